#!/usr/bin/env python3
"""The XP import check, in one process, for the many test programs.

Same rule as check-xp-imports.sh: every import by name must be in its DLL's
export list, every import by ordinal N must be listed as "@N", and a DLL without a list
fails (DLL names case-insensitive, function names case-sensitive); delay-loaded imports
(pe_delay_imports.py) alike, and delay loading that cannot be read fails. The shipped
deliverables are checked with check-xp-imports.sh itself.
"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_delay_imports  # noqa: E402  (beside this script)


def main():
    pe = sys.argv[1]
    listdir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "xp-api")
    objdump = os.environ.get("OBJDUMP", "i686-w64-mingw32-objdump")
    dump = subprocess.run([objdump, "-p", pe], capture_output=True, text=True)
    if dump.returncode != 0:
        print("error: %s -p %s failed" % (objdump, pe), file=sys.stderr)
        return 2
    lists = {}
    for name in os.listdir(listdir):
        if name.endswith(".txt"):
            with open(os.path.join(listdir, name)) as f:
                lists[name[:-4].lower()] = {l.strip() for l in f if l.strip() and not l.startswith("#")}
    try:
        with open(pe, "rb") as f:
            delayed, faults = pe_delay_imports.delay_imports(f.read())
    except (OSError, pe_delay_imports.NotPE, struct.error) as e:
        print("error: reading the delay imports of %s failed: %s" % (pe, e), file=sys.stderr)
        return 2
    missing, seen, dll, inblock = [], 0, None, False

    def check(dll, name, by_ordinal, delay_loaded):
        key = dll.lower()
        if key.endswith(".dll"):
            key = key[:-4]
        how = " (delay-loaded)" if delay_loaded else ""
        if key not in lists:
            missing.append("NO XP LIST: %s!%s%s" % (dll, name, how))
        elif name not in lists[key]:
            if by_ordinal:
                how = " (%sby ordinal, not in its list)" % ("delay-loaded, " if delay_loaded else "")
            missing.append("NOT ON XP: %s!%s%s" % (dll, name, how))

    for line in dump.stdout.splitlines():
        m = re.match(r"^\s*DLL Name:\s*(\S+)", line)
        if m:
            dll, inblock = m.group(1), True
            continue
        if not inblock:
            continue
        if re.match(r"^\s*vma:", line):
            continue
        if not line.strip():
            inblock = False
            continue
        fields = line.split()
        if len(fields) >= 3 and re.fullmatch(r"[0-9a-fA-F]+", fields[0]) and fields[1].isdigit():
            seen += 1
            by_ordinal = fields[2] == "<none>"
            check(dll, "@" + fields[1] if by_ordinal else fields[2], by_ordinal, False)
    for dll, name in delayed:
        seen += 1
        check(dll, name, name.startswith("@"), True)
    missing += ["DELAY LOAD NOT CHECKED: " + fault for fault in faults]
    for m in missing:
        print(m)
    if missing:
        print("FAIL: %s: %d of %d import(s) not shown present on Windows XP SP3" % (pe, len(missing), seen))
        return 1
    print("OK: %s: all %d import(s) are present on Windows XP SP3" % (pe, seen))
    return 0


if __name__ == "__main__":
    sys.exit(main())
