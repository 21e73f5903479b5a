#!/usr/bin/env python3
"""Writes JPEGs laid out the way a camera writes them: an APP1 "Exif" segment first, holding a
TIFF directory for the main image (held sideways: orientation 6) and a second one whose
JPEGInterchangeFormat points at an embedded thumbnail (a whole JPEG with its own tables), then
the main image from ImageMagick.
usage: camera_jpeg.py OUT_DIR   -> baseline.jpg and progressive.jpg, plus NAME.tables with the
number of 0xFF 0xC4 pairs in each file, counted here."""
import os
import struct
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def encode(size, extra, path):
    subprocess.run(['convert', '-seed', '7', '-size', size, 'plasma:', '-strip', '-quality', '88'] + extra + [path],
                   check=True, capture_output=True)
    return open(path, 'rb').read()


def ifd(entries, next_offset):
    """entries: (tag, type, count, 4-byte value) sorted by tag; big-endian."""
    body = struct.pack('>H', len(entries))
    for tag, kind, count, value in entries:
        body += struct.pack('>HHI', tag, kind, count) + value
    return body + struct.pack('>I', next_offset)


def exif_with_thumbnail(thumbnail):
    make = b'QVCam\0'          # 6 bytes: stored after the directories
    ifd0_at = 8
    ifd0_size = 2 + 2 * 12 + 4
    ifd1_at = ifd0_at + ifd0_size
    ifd1_size = 2 + 3 * 12 + 4
    make_at = ifd1_at + ifd1_size
    thumb_at = make_at + len(make)
    ifd0 = ifd([(0x010F, 2, len(make), struct.pack('>I', make_at)),      # Make
                (0x0112, 3, 1, struct.pack('>HH', 6, 0))],                # Orientation: turned right
               ifd1_at)
    ifd1 = ifd([(0x0103, 3, 1, struct.pack('>HH', 6, 0)),                 # Compression: JPEG
                (0x0201, 4, 1, struct.pack('>I', thumb_at)),              # JPEGInterchangeFormat
                (0x0202, 4, 1, struct.pack('>I', len(thumbnail)))],       # ...Length
               0)
    tiff = b'MM\0\x2a' + struct.pack('>I', ifd0_at) + ifd0 + ifd1 + make + thumbnail
    body = b'Exif\0\0' + tiff
    assert len(body) + 2 <= 0xFFFF
    return b'\xff\xe1' + struct.pack('>H', len(body) + 2) + body


thumbnail = encode('160x120', [], os.path.join(out, 'thumbnail.jpg'))
for name, extra in (('baseline', []), ('progressive', ['-interlace', 'JPEG'])):
    main = encode('1600x1200', extra, os.path.join(out, name + '-plain.jpg'))
    assert main[:2] == b'\xff\xd8'
    data = main[:2] + exif_with_thumbnail(thumbnail) + main[2:]
    open(os.path.join(out, name + '.jpg'), 'wb').write(data)
    open(os.path.join(out, name + '.tables'), 'w').write(str(data.count(b'\xff\xc4')))
