#!/usr/bin/env python3
"""The XP import check, in one process, for the many test programs.

Same rule as check-xp-imports.sh: every function imported by name from a DLL
that has an export list must be in that list (DLL names case-insensitive, function names
case-sensitive); DLLs without a list and ordinal imports are warnings. The shipped
deliverables are checked with check-xp-imports.sh itself.
"""
import os
import re
import subprocess
import sys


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
    missing, warned, dll, inblock = [], 0, None, False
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
            key = dll.lower()
            if key.endswith(".dll"):
                key = key[:-4]
            if key not in lists:
                print("warning: no list for %s: %s" % (dll, fields[2]), file=sys.stderr)
                warned += 1
            elif fields[2] == "<none>":
                print("warning: %s imported by ordinal %s: not checked" % (dll, fields[1]), file=sys.stderr)
                warned += 1
            elif fields[2] not in lists[key]:
                missing.append("%s!%s" % (dll, fields[2]))
    for m in missing:
        print("NOT ON XP: " + m)
    if missing:
        print("FAIL: %s: %d import(s) not present on Windows XP SP3 (%d warning(s))" % (pe, len(missing), warned))
        return 1
    print("OK: %s: all imports of listed DLLs are present on Windows XP SP3 (%d warning(s))" % (pe, warned))
    return 0


if __name__ == "__main__":
    sys.exit(main())
