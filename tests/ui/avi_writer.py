#!/usr/bin/env python3
"""Writes an uncompressed RIFF AVI: one video stream of 24-bit bottom-up DIB frames ("00db"
chunks) with an "idx1" index, as the video tests play it.

Every frame has a top half of one colour and a bottom half of another, so a screenshot shows
both that frames were drawn and that they were drawn the right way up.

  avi_writer.py OUT.avi WIDTH HEIGHT FRAMES FPS TOP-RRGGBB BOTTOM-RRGGBB
"""
import struct
import sys


def chunk(fourcc, body):
    pad = b'\0' if len(body) % 2 else b''
    return fourcc + struct.pack('<I', len(body)) + body + pad


def riff_list(kind, fourcc, body):
    return kind + struct.pack('<I', len(body) + 4) + fourcc + body


def frame_bytes(width, height, top, bottom):
    stride = (width * 3 + 3) & ~3
    rows = []
    # DIB rows run bottom-up: the first rows written are the bottom of the picture
    for y in range(height):
        r, g, b = bottom if y < height // 2 else top
        row = bytes((b, g, r)) * width
        rows.append(row + b'\0' * (stride - len(row)))
    return b''.join(rows), stride * height


def write_avi(path, width, height, frames, fps, top, bottom):
    frame, size = frame_bytes(width, height, top, bottom)
    avih = struct.pack('<10I4I', 1000000 // fps, size * fps, 0, 0x10, frames, 0, 1, size, width,
                       height, 0, 0, 0, 0)  # 0x10: AVIF_HASINDEX
    strh = (b'vids' + b'DIB ' + struct.pack('<IHHIIIIIIiI', 0, 0, 0, 0, 1, fps, 0, frames, size,
                                            -1, 0)
            + struct.pack('<4h', 0, 0, width, height))
    strf = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, size, 0, 0, 0, 0)
    hdrl = riff_list(b'LIST', b'hdrl',
                     chunk(b'avih', avih) + riff_list(b'LIST', b'strl', chunk(b'strh', strh) + chunk(b'strf', strf)))
    movi_body = b''
    index = b''
    for _ in range(frames):
        # offsets in idx1 count from the "movi" fourcc
        index += b'00db' + struct.pack('<III', 0x10, 4 + len(movi_body), size)  # AVIIF_KEYFRAME
        movi_body += chunk(b'00db', frame)
    body = hdrl + riff_list(b'LIST', b'movi', movi_body) + chunk(b'idx1', index)
    with open(path, 'wb') as out:
        out.write(riff_list(b'RIFF', b'AVI ', body))


def colour(text):
    value = int(text, 16)
    return (value >> 16) & 255, (value >> 8) & 255, value & 255


if __name__ == '__main__':
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    write_avi(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
              colour(sys.argv[6]), colour(sys.argv[7]))
