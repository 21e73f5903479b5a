#!/usr/bin/env python3
"""Writes a variant of the delay-loading probe (a 32-bit image), for the import checks to read.

    delay_probe_variant.py PROBE OUT MODE
    directory-at-copy     data directory 13 names a copy of the descriptor that "dlltool -y"
                          linked in, followed by the all-zero one that ends a directory, in the
                          zero padding past a section's virtual size
    directory-at-garbage  data directory 13 names the start of the first section (code); prints
                          that RVA
    descriptor-broken     the descriptor's attributes word is 0, so it no longer has its form

The descriptor is found by its symbol, __DELAY_IMPORT_DESCRIPTOR_* (NM, default
i686-w64-mingw32-nm), not by the checkers' own reader.
"""
import os
import re
import struct
import subprocess
import sys


def sections(data):
    """(rva, virtual size, file offset, file size) of each section, and the image base."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, = struct.unpack_from("<H", data, pe + 6)
    optional, = struct.unpack_from("<H", data, pe + 20)
    base, = struct.unpack_from("<I", data, pe + 24 + 28)
    found = []
    for i in range(count):
        vsize, rva, rawsize, rawptr = struct.unpack_from("<IIII", data, pe + 24 + optional + 40 * i + 8)
        found.append((rva, vsize, rawptr, rawsize))
    return found, pe + 24 + 96 + 8 * 13, base


def main():
    probe, out, mode = sys.argv[1:4]
    nm = os.environ.get("NM", "i686-w64-mingw32-nm")
    data = bytearray(open(probe, "rb").read())
    table, directory, base = sections(data)
    symbols = subprocess.run([nm, probe], capture_output=True, text=True, check=True).stdout
    found = [int(m.group(1), 16) - base for m in re.finditer(r"^([0-9a-f]+) \S __DELAY_IMPORT_DESCRIPTOR_", symbols, re.M)]
    if len(found) != 1:
        sys.exit("error: %s has %d delay descriptors, want 1" % (probe, len(found)))
    rva = found[0]
    rva0, _, ptr0, _ = next(s for s in table if s[0] <= rva < s[0] + s[1])
    at = ptr0 + rva - rva0
    if mode == "directory-at-copy":
        for srva, vsize, rawptr, rawsize in table:
            copy = (vsize + 31) // 32 * 32
            if copy + 64 <= rawsize and data[rawptr + copy:rawptr + copy + 64] == bytes(64):
                break
        else:
            sys.exit("error: no section of %s has 64 bytes of padding" % probe)
        data[rawptr + copy:rawptr + copy + 32] = data[at:at + 32]
        struct.pack_into("<II", data, directory, srva + copy, 64)
    elif mode == "directory-at-garbage":
        struct.pack_into("<II", data, directory, table[0][0], 64)
        print("0x%x" % table[0][0])
    elif mode == "descriptor-broken":
        struct.pack_into("<I", data, at, 0)
    else:
        sys.exit("error: unknown mode " + mode)
    open(out, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
