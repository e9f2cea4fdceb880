#!/usr/bin/env python3
"""Checks what a built libapiutil.so.0 shows the system, against the public
header: it exports exactly the names the header declares with API_EXPORT
(no C++ names, no internal helpers), and it needs no C++ runtime, libgcc_s
or libm at run time.

    python3 scripts/check-library.py build/rel/libapiutil.so.0 include/apiutil.h [readelf]
"""
import re
import subprocess
import sys


def header_names(path):
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
    names = set()
    for decl in re.findall(r"\bAPI_EXPORT\b([^;{]*)", text):
        # The declared name is the last identifier before the parameter
        # list, an array bound or the end of the declaration.
        m = re.match(r"[^(\[]*?\b([A-Za-z_]\w*)\s*(?:\(|\[|$)", decl.strip())
        if m:
            names.add(m.group(1))
    return names


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    lib, header = sys.argv[1], sys.argv[2]
    readelf = sys.argv[3] if len(sys.argv) == 4 else "readelf"
    declared = header_names(header)
    syms = subprocess.run([readelf, "--dyn-syms", "-W", lib], check=True,
                          capture_output=True, text=True).stdout
    exported = set()
    for line in syms.splitlines():
        f = line.split()
        if len(f) >= 8 and f[0].endswith(":") and f[6] != "UND" and f[4] in ("GLOBAL", "WEAK"):
            exported.add(f[7].split("@")[0])
    dyn = subprocess.run([readelf, "-d", "-W", lib], check=True,
                         capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn)

    failures = []
    if len(declared) < 100:
        failures.append(f"only {len(declared)} declarations found in {header}")
    for name in sorted(exported - declared):
        failures.append(f"exported but not declared by the header: {name}")
    for name in sorted(declared - exported):
        failures.append(f"declared by the header but not exported: {name}")
    for lib_name in needed:
        if re.match(r"lib(stdc\+\+|gcc_s|m)\.so", lib_name):
            failures.append(f"needs {lib_name} at run time")
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(exported)} exported names, {len(declared)} declared; needs {', '.join(needed)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
