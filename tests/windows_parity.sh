#!/bin/sh
# The Windows tool under Wine against the Linux tool, over every file of the
# corpus: info --json prints the same bytes, and every conversion to BMP, RLE
# BMP, OS/2, ICO and CUR writes the same file, or fails with the same status
# and message.
#
# usage: windows_parity.sh LINUX_ORVBMP WINDOWS_ORVBMP_EXE CORPUS_DIR
set -eu
linux=$1
windows=$2
if [ ! -d "$3" ]; then
  echo "skipped: the shared corpus is not at $3"
  exit 77
fi
corpus=$(cd "$3" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvbmp-parity.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)

cd "$corpus"
set -- g/*.bmp b/*.bmp x/*.bmp

# Relative names, so that both tools print the same ones.
describe() {  # OUTPUT TOOL...
  out=$1
  shift
  status=0
  "$@" info --json g/*.bmp b/*.bmp x/*.bmp > "$out" 2>&1 || status=$?
  echo "exit status $status" >> "$out"
}
describe "$work/info.linux" "$linux"
describe "$work/info.windows" wine "$windows"
if ! cmp -s "$work/info.linux" "$work/info.windows"; then
  echo "info --json differs (< Linux, > Windows):"
  diff "$work/info.linux" "$work/info.windows" | head -40
  exit 1
fi

# Every file to every format; each tool writes into a folder of its own, under
# the same relative name, and what it said and its exit status go beside.
for f in "$@"; do
  for format in bmp bmp-rle os2v1 ico cur; do echo "$f $format"; done
done > "$work/jobs"
convert_all() {  # FOLDER TOOL...
  mkdir "$1"
  FOLDER=$1 CORPUS=$corpus
  shift
  TOOL="$*"
  export FOLDER CORPUS TOOL
  xargs -P "$jobs" -n 2 sh -c '
    name=$(echo "$1" | tr / _).$2
    cd "$FOLDER" || exit 1
    $TOOL convert "$CORPUS/$1" "$name" --format "$2" > "$name.said" 2>&1
    echo $? > "$name.status"
  ' convert < "$work/jobs"
}
convert_all "$work/linux" "$linux"
convert_all "$work/windows" wine "$windows"
if ! diff -r "$work/linux" "$work/windows" > "$work/differences"; then
  echo "conversions differ (< Linux, > Windows):"
  head -40 "$work/differences"
  exit 1
fi

conversions=$(wc -l < "$work/jobs")
written=$(grep -lx 0 "$work/linux"/*.status | wc -l)
echo "parity: $# files described alike; $conversions conversions alike ($written written, byte for byte the same; $((conversions - written)) refused with the same message)"
