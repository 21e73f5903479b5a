#!/usr/bin/env python3
"""Writes an uncompressed AVI (RIFF "AVI ", 24-bit bottom-up DIB frames, an idx1 index):
make_avi.py OUT WIDTH HEIGHT FRAMES. Each frame is a colour band that moves, over stripes."""
import struct
import sys

out, width, height, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
stride = (width * 3 + 3) & ~3
size = stride * height


def chunk(tag, body):
    return tag + struct.pack('<I', len(body)) + body + (b'\0' if len(body) % 2 else b'')


def lst(kind, body):
    return chunk(b'LIST', kind + body)


def frame(n):
    rows = bytearray()
    for y in range(height):
        row = bytearray()
        for x in range(width):
            if (x + n * 8) % width < width // 4:
                row += bytes((40, 200, 240))            # B G R: the moving band
            else:
                row += bytes((90, 60, 30)) if (y // 8) % 2 else bytes((160, 120, 70))
        rows += row + bytes(stride - width * 3)
    return bytes(rows)


us_per_frame = 100000
avih = struct.pack('<IIIIIIIIII4I', us_per_frame, size * 10, 0, 0x10, frames, 0, 1, size, width, height, 0, 0, 0, 0)
strh = b'vids' + b'DIB ' + struct.pack('<IHHIIIIIIIIhhhh', 0, 0, 0, 0, 1, 10, 0, frames, size, 0xFFFFFFFF, 0,
                                         0, 0, width, height)
strf = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, size, 0, 0, 0, 0)
hdrl = lst(b'hdrl', chunk(b'avih', avih) + lst(b'strl', chunk(b'strh', strh) + chunk(b'strf', strf)))
movi_body = b''
index = b''
offset = 4
for n in range(frames):
    c = chunk(b'00db', frame(n))
    index += b'00db' + struct.pack('<III', 0x10, offset, size)
    offset += len(c)
    movi_body += c
data = b'AVI ' + hdrl + lst(b'movi', movi_body) + chunk(b'idx1', index)
open(out, 'wb').write(b'RIFF' + struct.pack('<I', len(data)) + data)
