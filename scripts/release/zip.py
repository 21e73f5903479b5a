#!/usr/bin/env python3
"""Zips a folder with the folder itself as the top entry, files in sorted order.
    zip.py OUT.zip FOLDER"""
import os
import sys
import zipfile


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out, folder = sys.argv[1], os.path.normpath(sys.argv[2])
    top = os.path.basename(folder)
    files = []
    for base, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(base, name)
            files.append((path, top + "/" + os.path.relpath(path, folder).replace(os.sep, "/")))
    partial = out + ".partial"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as z:
        for path, name in files:
            z.write(path, name)
    os.replace(partial, out)


if __name__ == "__main__":
    main()
