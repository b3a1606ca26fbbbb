#!/bin/sh
# Installs a build into a prefix of its own and uses what it installed as a user would:
# the tool and its manual page, and a program built against the C++ API through the
# CMake package and through pkg-config.
# usage: install_test.sh BUILD SOURCE LIBDIR
set -eu
build=$1 source=$2 libdir=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$prefix/install.log"
for f in bin/orvbmp "$libdir/libOrvbmpu.so.0" "$libdir/libOrvkrnu.so.0" "$libdir/liborvapi.a" include/orvbmpu/api/Api.h \
         "$libdir/cmake/Orvbmpu/OrvbmpuConfig.cmake" "$libdir/pkgconfig/orvbmpu.pc" share/man/man1/orvbmp.1 \
         share/bash-completion/completions/orvbmp; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
for lib in Orvbmpu Orvkrnu; do
  soname=$(objdump -p "$prefix/$libdir/lib$lib.so" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = "lib$lib.so.0" ] || fail "lib$lib.so has the soname '$soname'"
done

# The installed tool finds its libraries by itself, and describes a file as the built one does.
sample="$source/samples/gradient.bmp"
expected=$("$build/orvbmp" info --json "$sample")
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/orvbmp" info --json "$sample")" = "$expected" ] || fail "the installed orvbmp differs"
[ -z "$(MANWIDTH=100 man --warnings -l "$prefix/share/man/man1/orvbmp.1" 2>&1 >/dev/null)" ] || fail "the manual page has warnings"

cmake -S "$source/tests/package" -B "$prefix/user" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/i686-linux.cmake" \
      -DCMAKE_PREFIX_PATH="$prefix" > "$prefix/user.log" 2>&1 || { cat "$prefix/user.log"; fail "find_package(Orvbmpu) failed"; }
cmake --build "$prefix/user" > "$prefix/user-build.log" 2>&1 || { cat "$prefix/user-build.log"; fail "the program did not build"; }
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" PKG_CONFIG_LIBDIR= pkg-config --cflags --libs orvbmpu > "$prefix/flags"
g++ -m32 "$source/tests/package/describe.cpp" $(cat "$prefix/flags") -o "$prefix/describe-pc" || fail "pkg-config's flags do not build the program"
want=$(printf '%s\n' "$expected" |
       sed -n 's/.*"format_name":"\([A-Z_0-9]*\)","width":\([0-9]*\),"height":\([0-9]*\),"bits_per_pixel":\([0-9]*\).*/\1 \2x\3 \4/p')
for program in "$prefix/user/describe" "$prefix/describe-pc"; do
  got=$(LD_LIBRARY_PATH="$prefix/$libdir" "$program" "$sample") || fail "$program failed: $got"
  [ "$got" = "$want" ] || fail "$program printed '$got', not '$want'"
done
echo "install: $prefix holds a working package"
