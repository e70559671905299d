#!/usr/bin/env python3
"""Checks that a shared library exports exactly the names its public header
marks with the export macro: nothing missing, nothing leaked."""
import re
import subprocess
import sys


def declared(header, macro):
    text = open(header, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"__attribute__\s*\(\((?:[^()]|\([^()]*\))*\)\)", " ", text)
    names = set()
    for m in re.finditer(re.escape(macro) + r"\b([^;{]*?)\b(\w+)\s*(\(|\[|;)", text):
        if m.group(2) != macro:
            names.add(m.group(2))
    return names


def exported(nm, lib):
    out = subprocess.run([nm, "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TDRBVWiu":
            name = parts[2].split("@")[0]
            # ASan adds one ODR indicator per exported variable.
            if not name.startswith("__odr_asan"):
                names.add(name)
    return names


def main():
    if len(sys.argv) < 5:
        print("usage: check_exports.py NM LIB MACRO HEADER...")
        return 2
    nm, lib, macro = sys.argv[1:4]
    want = set()
    for h in sys.argv[4:]:
        want |= declared(h, macro)
    have = exported(nm, lib)
    missing = sorted(want - have)
    leaked = sorted(have - want)
    for n in missing:
        print("declared but not exported:", n)
    for n in leaked:
        print("exported but not declared:", n)
    print(f"{len(want)} declared, {len(have)} exported")
    return 1 if missing or leaked else 0


if __name__ == "__main__":
    sys.exit(main())
