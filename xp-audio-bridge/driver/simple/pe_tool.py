#!/usr/bin/env python3
"""Build and test helper for qvaudio.sys.

  pe_tool.py checksum FILE          write the PE header checksum (the linker leaves it 0)
  pe_tool.py check-driver FILE      the image is one Windows XP loads as a driver
  pe_tool.py check-objects OBJ...   kernel objects carry no constructors, RTTI or unwinding
"""
import os
import struct
import subprocess
import sys

IMAGE_SUBSYSTEM_NATIVE = 1
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_DLL = 0x2000
ALLOWED_IMPORTS = {"ntoskrnl.exe", "hal.dll", "portcls.sys", "ks.sys"}


class PeError(Exception):
    pass


def pe_offsets(data):
    if data[:2] != b"MZ":
        raise PeError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    opt = pe + 24
    if struct.unpack_from("<H", data, opt)[0] != 0x10B:
        raise PeError("not a 32-bit image")
    return pe, opt


def checksum(data, checksum_offset):
    total = 0
    padded = data + (b"\0" if len(data) % 2 else b"")
    for i in range(0, len(padded), 2):
        if checksum_offset <= i < checksum_offset + 4:
            continue
        total += padded[i] | (padded[i + 1] << 8)
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def write_checksum(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    _, opt = pe_offsets(data)
    struct.pack_into("<I", data, opt + 64, checksum(bytes(data), opt + 64))
    with open(path, "wb") as f:
        f.write(data)


def sections(data, pe):
    count = struct.unpack_from("<H", data, pe + 6)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + opt_size
    result = []
    for i in range(count):
        raw = data[table + 40 * i:table + 40 * (i + 1)]
        name = raw[:8].rstrip(b"\0").decode("ascii", "replace")
        vsize, vaddr, rsize, rptr = struct.unpack_from("<IIII", raw, 8)
        flags = struct.unpack_from("<I", raw, 36)[0]
        result.append((name, vaddr, vsize, rptr, rsize, flags))
    return result


def rva_to_offset(secs, rva):
    for name, vaddr, vsize, rptr, rsize, _ in secs:
        if vaddr <= rva < vaddr + max(vsize, rsize):
            return rptr + rva - vaddr
    raise PeError("RVA 0x%x outside every section" % rva)


def imported_dlls(data, opt, secs):
    rva, size = struct.unpack_from("<II", data, opt + 96 + 8)
    dlls = []
    if not rva:
        return dlls
    off = rva_to_offset(secs, rva)
    while True:
        desc = struct.unpack_from("<IIIII", data, off)
        if not any(desc):
            break
        name_off = rva_to_offset(secs, desc[3])
        end = data.index(b"\0", name_off)
        dlls.append(data[name_off:end].decode("ascii").lower())
        off += 20
    return dlls


def check_driver(path):
    with open(path, "rb") as f:
        data = f.read()
    pe, opt = pe_offsets(data)
    problems = []
    characteristics = struct.unpack_from("<H", data, pe + 22)[0]
    os_major, os_minor = struct.unpack_from("<HH", data, opt + 40)
    sub_major, sub_minor = struct.unpack_from("<HH", data, opt + 48)
    stored = struct.unpack_from("<I", data, opt + 64)[0]
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    entry = struct.unpack_from("<I", data, opt + 16)[0]
    reloc_rva, reloc_size = struct.unpack_from("<II", data, opt + 96 + 5 * 8)
    export_rva = struct.unpack_from("<I", data, opt + 96)[0]
    secs = sections(data, pe)
    if subsystem != IMAGE_SUBSYSTEM_NATIVE:
        problems.append("subsystem %d, not 1 (native)" % subsystem)
    if (os_major, os_minor) != (5, 1) or (sub_major, sub_minor) != (5, 1):
        problems.append("OS version %d.%d, subsystem version %d.%d, not 5.01"
                        % (os_major, os_minor, sub_major, sub_minor))
    if characteristics & IMAGE_FILE_RELOCS_STRIPPED or not reloc_rva or not reloc_size:
        problems.append("no base relocations")
    if characteristics & IMAGE_FILE_DLL:
        problems.append("marked as a DLL")
    if stored == 0 or stored != checksum(data, opt + 64):
        problems.append("header checksum 0x%08x is not the image's 0x%08x"
                        % (stored, checksum(data, opt + 64)))
    if export_rva:
        problems.append("has an export table")
    names = [s[0] for s in secs]
    entry_section = [s[0] for s in secs if s[1] <= entry < s[1] + s[2]]
    if entry_section != ["INIT"]:
        problems.append("entry point in %s, not in INIT" % (entry_section or "no section"))
    if "PAGE" not in names:
        problems.append("no pageable PAGE section")
    for forbidden in (".tls", ".CRT", ".data", ".bss"):
        if forbidden in names:
            problems.append("section %s present" % forbidden)
    for dll in imported_dlls(data, opt, secs):
        if dll not in ALLOWED_IMPORTS:
            problems.append("imports from %s" % dll)
    for p in problems:
        print("qvaudio.sys: " + p, file=sys.stderr)
    return 1 if problems else 0


def check_objects(paths):
    nm = os.environ.get("NM", "i686-w64-mingw32-nm")
    objdump = os.environ.get("OBJDUMP", "i686-w64-mingw32-objdump")
    problems = []
    for path in paths:
        headers = subprocess.run([objdump, "-h", path], check=True, capture_output=True, text=True).stdout
        for section in (".ctors", ".init_array", ".eh_frame", ".gcc_except_table", ".tls"):
            if " %s " % section in headers or headers.rstrip().endswith(section):
                problems.append("%s: section %s" % (os.path.basename(path), section))
        symbols = subprocess.run([nm, path], check=True, capture_output=True, text=True).stdout
        for line in symbols.splitlines():
            sym = line.split()[-1]
            # Abstract interfaces' vtables name the pure-virtual handler weakly; it resolves to
            # nothing and pulls no runtime in.
            if "___cxa_pure_virtual" in sym:
                continue
            bad = (sym.startswith("__ZTI") or sym.startswith("__ZTS") or "__cxa_" in sym
                   or "_Unwind_" in sym or sym.startswith("__Znw") or sym.startswith("__Zna")
                   or sym == "__ZdlPv" or sym.startswith("__ZdlPvj") or "__gxx_personality" in sym
                   or sym.startswith("__GLOBAL__sub_I"))
            if bad:
                problems.append("%s: %s" % (os.path.basename(path), sym))
    for p in problems:
        print("kernel object: " + p, file=sys.stderr)
    return 1 if problems else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "checksum":
        write_checksum(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "check-driver":
        return check_driver(argv[2])
    if len(argv) >= 3 and argv[1] == "check-objects":
        return check_objects(argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, PeError, subprocess.CalledProcessError) as e:
        print("pe_tool: %s" % e, file=sys.stderr)
        sys.exit(2)
