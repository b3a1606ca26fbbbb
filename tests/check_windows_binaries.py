#!/usr/bin/env python3
"""The export and import tables of the Windows binaries, as objdump -p reads them:
the filter exports its four names at ordinals 1 to 4 and imports the kernel by
ordinal only; the kernel exports every service by ordinal without a name; no
binary needs a DLL of the MinGW runtime.

usage: check_windows_binaries.py OBJDUMP ORDINALS_H ORVBMPU_DLL ORVKRNU_DLL ORVBMP_EXE
"""
import re
import subprocess
import sys


def table(header, name):
    block = re.search(name + r"\[\] = \{(.*?)\};", header, re.S)
    return {n: int(o) for n, o in re.findall(r'\{"(\w+)", (\d+)\}', block.group(1))}


def read_tables(objdump, binary):
    text = subprocess.run([objdump, "-p", binary], check=True, capture_output=True, text=True).stdout
    imports, dll = {}, None
    exported, named = set(), {}
    section = None
    for line in text.splitlines():
        if m := re.match(r"\s*DLL Name: (\S+)", line):
            dll = m.group(1)
            imports[dll] = []
            section = "imports"
        elif line.startswith("Export Address Table -- Ordinal Base"):
            base = int(line.split()[-1])
            section = "addresses"
        elif line.startswith("[Ordinal/Name Pointer] Table"):
            section = "names"
        elif not line.strip():
            if section in ("addresses", "names"):
                section = None
        elif section == "imports" and (m := re.match(r"\t[0-9a-f]+\t\s*(\d+)\s+(\S+)", line)):
            imports[dll].append((int(m.group(1)), None if m.group(2) == "<none>" else m.group(2)))
        elif section == "addresses" and (m := re.match(r"\s*\[\s*\d+\] \+base\[\s*(\d+)\]", line)):
            exported.add(int(m.group(1)))
        elif section == "names" and (m := re.match(r"\s*\[\s*(\d+)\] (\S+)", line)):
            named[int(m.group(1)) + base] = m.group(2)
    return imports, exported, named


def main():
    objdump, ordinals_h, filter_dll, kernel_dll, tool_exe = sys.argv[1:6]
    header = open(ordinals_h).read()
    kernel_ordinals = table(header, "kKernelOrdinals")
    filter_ordinals = table(header, "kFilterOrdinals")
    problems = []

    imports, exported, named = read_tables(objdump, filter_dll)
    if exported != set(filter_ordinals.values()):
        problems.append(f"Orvbmpu.dll exports ordinals {sorted(exported)}, not {sorted(filter_ordinals.values())}")
    if named != {o: n for n, o in filter_ordinals.items()}:
        problems.append(f"Orvbmpu.dll exports the names {named}")
    if set(imports) != {"KERNEL32.dll", "Orvkrnu.dll"} | ({"msvcrt.dll"} & set(imports)):
        problems.append(f"Orvbmpu.dll imports from {sorted(imports)}")
    for ordinal, name in imports.get("Orvkrnu.dll", []):
        if name is not None:
            problems.append(f"Orvbmpu.dll imports {name} from Orvkrnu.dll by name")
        elif ordinal not in kernel_ordinals.values():
            problems.append(f"Orvbmpu.dll imports ordinal {ordinal}, which is no kernel service")
    system = sorted(name for _, name in imports.get("KERNEL32.dll", []))
    if system != ["GlobalLock", "GlobalUnlock"]:
        problems.append(f"Orvbmpu.dll imports {system} from KERNEL32.dll")

    imports, exported, named = read_tables(objdump, kernel_dll)
    for name, ordinal in sorted(kernel_ordinals.items()):
        if ordinal not in exported:
            problems.append(f"Orvkrnu.dll does not export {name} at ordinal {ordinal}")
        if ordinal in named:
            problems.append(f"Orvkrnu.dll exports ordinal {ordinal} by the name {named[ordinal]}")
    for ordinal, name in named.items():
        if not name.startswith("_ZN7orvkrnu"):
            problems.append(f"Orvkrnu.dll exports {name}, outside its C++ interface")

    runtime = re.compile(r"^(libgcc|libstdc\+\+|libwinpthread|libatomic|libssp|libgomp|libquadmath|zlib1|libz)", re.I)
    for binary in (filter_dll, kernel_dll, tool_exe):
        for dll in read_tables(objdump, binary)[0]:
            if runtime.match(dll):
                problems.append(f"{binary} needs {dll}")

    for p in problems:
        print(p)
    print(f"windows binaries: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
