#!/usr/bin/env python3
"""The delay-loaded imports of a PE image, for the XP import checkers.

    pe_delay_imports.py PE_FILE
        prints "DELAY-IMPORT<TAB>dll<TAB>name" for each delay-loaded import ("@N" for an ordinal)
        and "DELAY-FAULT<TAB>text" for delay loading that cannot be checked; exit 2 if the file
        is not a PE image

objdump -p prints no delay imports, and GNU ld leaves the delay import directory (data directory
13) empty for an import library made with "dlltool -y": the image still carries the descriptors
that library links in (and __delayLoadHelper2, which reads them). So the descriptors are found
both ways: those the directory names, and any descriptor in the image's sections, recognised by
its form (attributes 1, the RVAs of a DLL name, a module handle, an IAT and a name table that
holds only ordinals and hint/name entries). A stripped image is covered by that form; an image
whose symbols name the delay-load helper but where no descriptor is found is a fault.
"""
import re
import struct
import sys

DELAY_DIRECTORY = 13
DESCRIPTOR_SIZE = 32
MAX_NAME = 256
MAX_THUNKS = 65536
HELPER = re.compile(r"_*delayLoadHelper2(@\d+)?")


class NotPE(Exception):
    pass


class Image:
    def __init__(self, data):
        self.data = data
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise NotPE("no DOS header")
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise NotPE("no PE signature")
        nsections, = struct.unpack_from("<H", data, pe + 6)
        self.symbols, self.nsymbols = struct.unpack_from("<II", data, pe + 12)
        optsize, = struct.unpack_from("<H", data, pe + 20)
        opt = pe + 24
        magic, = struct.unpack_from("<H", data, opt)
        if magic == 0x10B:
            self.thunk, ndirs_at, dirs_at = 4, opt + 92, opt + 96
        elif magic == 0x20B:
            self.thunk, ndirs_at, dirs_at = 8, opt + 108, opt + 112
        else:
            raise NotPE("optional header magic 0x%x" % magic)
        ndirs = self.u32(ndirs_at)
        self.delay_dir = self.u32(dirs_at + 8 * DELAY_DIRECTORY) if ndirs > DELAY_DIRECTORY else 0
        self.sections = []
        for i in range(nsections):
            at = opt + optsize + 40 * i
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((va, max(vsize, rawsize), rawsize, rawptr))

    def u32(self, off):
        if off < 0 or off + 4 > len(self.data):
            raise NotPE("truncated at 0x%x" % off)
        return struct.unpack_from("<I", self.data, off)[0]

    def mapped(self, rva):
        """Whether the RVA lies in a section once loaded (file bytes or not)."""
        return any(va <= rva < va + size for va, size, _, _ in self.sections)

    def offset(self, rva, length=1):
        """The file offset of length bytes at the RVA, or None when they have no file bytes."""
        for va, _, rawsize, rawptr in self.sections:
            if va <= rva and rva + length <= va + rawsize and rawptr + rva - va + length <= len(self.data):
                return rawptr + rva - va
        return None

    def string(self, rva):
        """A NUL-terminated printable ASCII string at the RVA, or None."""
        off = self.offset(rva)
        if off is None:
            return None
        end = self.data.find(b"\0", off, off + MAX_NAME)
        text = self.data[off:end] if end > off else b""
        return text.decode("ascii") if text and all(0x21 <= c <= 0x7E for c in text) else None

    def descriptor(self, rva):
        """(dll, [names]) of a well-formed delay descriptor at the RVA, or None."""
        off = self.offset(rva, DESCRIPTOR_SIZE)
        if off is None:
            return None
        attrs, name, hmod, iat, names_rva = struct.unpack_from("<IIIII", self.data, off)
        if attrs != 1 or not all(self.mapped(r) for r in (name, hmod, iat, names_rva)):
            return None
        dll = self.string(name)
        if dll is None:
            return None
        names = []
        ordinal_flag = 1 << (8 * self.thunk - 1)
        for i in range(MAX_THUNKS):
            at = self.offset(names_rva + i * self.thunk, self.thunk)
            if at is None:
                return None
            value = int.from_bytes(self.data[at:at + self.thunk], "little")
            if value == 0:
                return (dll, names) if names else None
            if value & ordinal_flag:
                if value & ~ordinal_flag & ~0xFFFF:
                    return None
                names.append("@%d" % (value & 0xFFFF))
            else:
                function = self.string(value + 2) if value < 1 << 32 else None
                if function is None:
                    return None
                names.append(function)
        return None

    def symbol_names(self):
        """The names of the COFF symbol table, empty for a stripped image."""
        if not self.symbols or not self.nsymbols:
            return []
        strings = self.symbols + 18 * self.nsymbols
        names, i = [], 0
        while i < self.nsymbols:
            at = self.symbols + 18 * i
            if at + 18 > len(self.data):
                break
            raw = self.data[at:at + 8]
            if raw[:4] == b"\0\0\0\0":
                start = strings + struct.unpack_from("<I", raw, 4)[0]
                end = self.data.find(b"\0", start)
                raw = self.data[start:end] if end >= start else b""
            names.append(raw.rstrip(b"\0").decode("latin-1"))
            i += 1 + self.data[at + 17]
        return names


def delay_imports(data):
    """([(dll, name)], [fault]) of an image's bytes; NotPE if they are not an image."""
    image = Image(data)
    found, faults = {}, []
    if image.delay_dir:
        rva = image.delay_dir
        for _ in range(MAX_THUNKS):
            off = image.offset(rva, DESCRIPTOR_SIZE)
            if off is not None and data[off:off + DESCRIPTOR_SIZE] == bytes(DESCRIPTOR_SIZE):
                break
            entry = image.descriptor(rva)
            if entry is None:
                faults.append("the delay import directory has a descriptor that cannot be read at RVA 0x%x" % rva)
                break
            found[rva] = entry
            rva += DESCRIPTOR_SIZE
    for va, _, rawsize, rawptr in image.sections:
        section = data[rawptr:rawptr + rawsize]
        at = section.find(b"\x01\0\0\0")
        while at >= 0:
            rva = va + at
            if rva % 4 == 0 and rva not in found:
                entry = image.descriptor(rva)
                if entry is not None:
                    found[rva] = entry
            at = section.find(b"\x01\0\0\0", at + 1)
    if not found and any(HELPER.fullmatch(name) for name in image.symbol_names()):
        faults.append("the image carries __delayLoadHelper2 but no delay import descriptor was found")
    # a descriptor the directory names is also found by its form: each import once
    imports = []
    for _, (dll, names) in sorted(found.items()):
        imports += [(dll, name) for name in names if (dll, name) not in imports]
    return imports, faults


def main():
    if len(sys.argv) != 2:
        print("usage: %s PE_FILE" % sys.argv[0], file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], "rb") as f:
            imports, faults = delay_imports(f.read())
    except (OSError, NotPE, struct.error) as e:
        print("error: %s: %s" % (sys.argv[1], e), file=sys.stderr)
        return 2
    for dll, name in imports:
        print("DELAY-IMPORT\t%s\t%s" % (dll, name))
    for fault in faults:
        print("DELAY-FAULT\t%s" % fault)
    return 0


if __name__ == "__main__":
    sys.exit(main())
