#!/usr/bin/env python3
"""check-xp-gdiplus-names.py PE_FILE [LIST]

GDI+ is loaded at run time by name (GetProcAddress), so the import check never sees it. This
lists every GDI+ flat-API name stored in PE_FILE (a NUL-terminated "Gdip..." or "Gdiplus..."
string) that XP SP3's gdiplus.dll does not export (LIST, default scripts/xp-api/gdiplus.txt).
  exit 0  every name is exported on XP
  exit 1  at least one name is not
  exit 2  usage error
"""
import os
import re
import sys


def main():
    if len(sys.argv) not in (2, 3) or not os.path.isfile(sys.argv[1]):
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    listed = sys.argv[2] if len(sys.argv) == 3 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                  "xp-api", "gdiplus.txt")
    with open(listed, encoding="ascii") as f:
        have = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    names = sorted({m.group(1).decode() for m in re.finditer(rb"(?<![A-Za-z0-9_])(Gdip[A-Za-z0-9_]{3,})\0", data)})
    missing = [n for n in names if n not in have]
    for n in missing:
        print("NOT ON XP: gdiplus.dll!" + n)
    if missing:
        print(f"FAIL: {sys.argv[1]}: {len(missing)} of {len(names)} GDI+ names not on Windows XP SP3", file=sys.stderr)
        return 1
    print(f"OK: {sys.argv[1]}: {len(names)} GDI+ names, all on Windows XP SP3", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
