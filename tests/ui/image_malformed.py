#!/usr/bin/env python3
"""Malformed images through the loader: truncated files, huge declared sizes, bad chunks and
segments, and broken EXIF directories, made here from small valid images. Each must come back
with its expected code (or, for a truncation, any code with a consistent result), the budget
at 0 and the probe alive; a broken EXIF block only loses the orientation.
usage: image_malformed.py WORK_DIR PROBE_COMMAND...   (the probe's paths are Z:\\... under Wine)"""
import base64
import os
import struct
import subprocess
import sys
import zlib

work = os.path.abspath(sys.argv[1])
probe = sys.argv[2:]
under_wine = any(p.endswith('.exe') for p in probe)
os.makedirs(work, exist_ok=True)


def probe_path(path):
    return 'Z:' + path.replace('/', '\\') if under_wine else path


def make(fmt, coder=''):
    path = os.path.join(work, 'valid.' + fmt)
    subprocess.run(['convert', '-size', '37x23', 'plasma:', coder + path], check=True, capture_output=True)
    return open(path, 'rb').read()


valid = {'png': make('png'), 'jpg': make('jpg'), 'bmp': make('bmp', 'BMP3:'), 'gif': make('gif')}

REFUSED = 'refused'      # a code other than 0
ANY = 'any'              # any code, with a consistent record
cases = []               # (label, bytes, want: REFUSED, ANY, or (0, width, height))


def png_chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))


def png_with_ihdr(width, height, depth=8, colour=2, tail=None):
    ihdr = struct.pack('>IIBBBBB', width, height, depth, colour, 0, 0, 0)
    idat = png_chunk(b'IDAT', zlib.compress(b'\0' * 16))
    return b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) + (idat if tail is None else tail) + png_chunk(b'IEND', b'')


# truncations of every format at many lengths
for fmt, data in valid.items():
    for n in sorted(set(list(range(0, 64)) + [len(data) * k // 16 for k in range(1, 16)] + [len(data) - 1])):
        cases.append((f'{fmt} cut to {n} bytes', data[:n], ANY))

# PNG: declared sizes, bit depths and colour types it cannot have, bad and unknown chunks
for w, h in ((0, 1), (1, 0), (0x7FFFFFFF, 1), (0xFFFFFFFF, 0xFFFFFFFF), (8193, 1), (65535, 65535)):
    cases.append((f'png declaring {w}x{h}', png_with_ihdr(w, h), REFUSED))
for depth, colour in ((3, 2), (16, 3), (8, 5), (8, 7)):
    cases.append((f'png depth {depth} colour type {colour}', png_with_ihdr(4, 4, depth, colour), REFUSED))
cases.append(('png with an unknown critical chunk', png_with_ihdr(4, 4, tail=png_chunk(b'QUXP', b'x') +
              png_chunk(b'IDAT', zlib.compress(b'\0' * 16))), REFUSED))
cases.append(('png with a chunk length past the end', png_with_ihdr(4, 4, tail=struct.pack('>I', 0xFFFFFFF0) + b'IDAT' + b'\0' * 8), REFUSED))
cases.append(('png with no IDAT', png_with_ihdr(4, 4, tail=b''), REFUSED))
cases.append(('png with a broken zlib stream', png_with_ihdr(4, 4, tail=png_chunk(b'IDAT', b'\x78\x9c\xff\xff\xff\xff')), REFUSED))
cases.append(('png with too little image data', png_with_ihdr(64, 64, tail=png_chunk(b'IDAT', zlib.compress(b'\0' * 10))), REFUSED))
cases.append(('png palette image without a palette', png_with_ihdr(4, 4, colour=3), REFUSED))

# JPEG: frame sizes, segment lengths
jpg = valid['jpg']
sof = jpg.index(b'\xff\xc0')
for w, h in ((0, 23), (37, 0), (65535, 65535), (8193, 8)):
    data = bytearray(jpg)
    data[sof + 5:sof + 9] = struct.pack('>HH', h, w)
    cases.append((f'jpg frame of {w}x{h}', bytes(data), REFUSED))
for length in (0, 1, 0xFFFF):
    data = bytearray(jpg)
    data[sof + 2:sof + 4] = struct.pack('>H', length)
    cases.append((f'jpg frame segment length {length}', bytes(data), REFUSED))
dht = jpg.index(b'\xff\xc4')
data = bytearray(jpg)
data[dht + 4:dht + 40] = b'\xff' * 36
cases.append(('jpg with a broken Huffman table', bytes(data), REFUSED))
# Huffman counts that sum past 256: the decoder builds the table before it checks the sum and
# writes past it, so such a file is refused before it reaches the decoder (also behind fill bytes,
# which the decoder skips before the SOI)
data = bytearray(jpg)
data[dht + 4] = 0x10
data[dht + 5:dht + 21] = bytes([0] * 14 + [255, 2])
cases.append(('jpg with Huffman counts summing to 257', bytes(data), REFUSED))
cases.append(('the same behind fill bytes', b'\xff' + bytes(data), REFUSED))
cases.append(('jpg with Huffman counts past 256 found by the fuzzer', base64.b64decode(
    'BAb/2P/hACJFeGlmAABNTQAqAAAA6wABARIAAwAAAAEABgAAAAAAAP/gABBKRklGAAEBAAABAAEAAP/bAEMAAwICAwICAwMDAwQDAwQFCAUF'
    'BAQFCgcHBggMtAoMDAsUFRUVDA8XGBYUGBIUFRT/wAALCAAIABABAREA/8QAFQABAQAAAAAAAAAAAAAAAAAAAQD/xAAXEAADAQAAAAAAAAAA'
    'AAAAAP///xAQEBAQEBAQEBAQEBAAABllo//aAAgBAQAAPwCKwkZhWEjM/9k=')[2:], REFUSED))
cases.append(('jpg whose Huffman table follows a short APP0 the decoder skips past', base64.b64decode(
    'BAb/2P/hACJFeGlmQABNTQAqAAAACAABARIAAwAAAAEABgAAAAAAAP/gABBKRgEAAQAA/wH/xAAXAgIDAgIDAwMDAwQFBAMIBQUEBAFORwAA'
    'AAAAAf/EABcQAP3+//////YAAAAAAAAAAAAZZaP/2gAIAQEAAD8AisJGYVhIzP/Z')[2:], REFUSED))
# an empty IDAT chunk first: the decoder copies its zero bytes into a block it has not made yet
cases.append(('png whose first IDAT chunk is empty found by the fuzzer', base64.b64decode(
    'HiiJUE5HDQoaCgAAAA1JSERSAAAAAQAAAAEIBAAAAAAAAAYAAAAASURBVHjaW2T4D////x8BJxjjZgAAAABJRU5ErkJggg==')[2:], ANY))
# stb_image takes a frame without a scan as a blank image of the frame's size (the budget
# allocator hands out zeroed blocks, so it is black, not old heap contents)
cases.append(('jpg with no scan', jpg[:jpg.index(b'\xff\xda')] + b'\xff\xd9', (0, 37, 23)))

# BMP: header fields
bmp = valid['bmp']
for label, offset, fmt, value in (('width 0', 18, '<i', 0), ('height 0', 22, '<i', 0), ('width 2^31-1', 18, '<i', 0x7FFFFFFF),
                                  ('height -2^31', 22, '<i', -0x80000000), ('8193 wide', 18, '<i', 8193),
                                  ('0 bits per pixel', 28, '<H', 0), ('7 bits per pixel', 28, '<H', 7),
                                  ('header size 0', 14, '<I', 0), ('compression 9', 30, '<I', 9)):
    data = bytearray(bmp)
    data[offset:offset + struct.calcsize(fmt)] = struct.pack(fmt, value)
    cases.append((f'bmp {label}', bytes(data), REFUSED))

# GIF: screen and frame sizes, LZW code size
gif = valid['gif']
for w, h in ((0, 0), (65535, 65535), (8193, 1)):
    data = bytearray(gif)
    data[6:10] = struct.pack('<HH', w, h)
    cases.append((f'gif screen of {w}x{h}', bytes(data), REFUSED))


def gif_image_descriptor(data):
    """Offset of the first image descriptor, past the colour table and any extension blocks."""
    at = 13 + (3 * 2 ** ((data[10] & 7) + 1) if data[10] & 0x80 else 0)
    while data[at] == 0x21:
        at += 2
        while data[at]:
            at += data[at] + 1
        at += 1
    assert data[at] == 0x2C
    return at


image_at = gif_image_descriptor(gif)
data = bytearray(gif)
data[image_at + 5:image_at + 9] = struct.pack('<HH', 60000, 60000)
cases.append(('gif frame far larger than its screen', bytes(data), REFUSED))
lzw = image_at + 10 + (3 * 2 ** ((gif[image_at + 9] & 7) + 1) if gif[image_at + 9] & 0x80 else 0)
data = bytearray(gif)
data[lzw] = 13
cases.append(('gif LZW code size 13', bytes(data), REFUSED))
cases.append(('4 bytes of a PNG signature', b'\x89PNG', REFUSED))
cases.append(('a text named as an image', b'not an image at all\n' * 4, REFUSED))

# EXIF directories that point outside their segment: the image still loads, not turned
grey = bytearray(jpg)


def with_exif(tiff):
    body = b'Exif\0\0' + tiff
    return jpg[:2] + b'\xff\xe1' + struct.pack('>H', len(body) + 2) + body + jpg[2:]


def tiff(ifd_offset=8, count=1, tag=0x0112, kind=3, value=6, magic=42, order=b'II', cut=None):
    e = '<' if order == b'II' else '>'
    t = order + struct.pack(e + 'HI', magic, ifd_offset) + struct.pack(e + 'H', count)
    t += struct.pack(e + 'HHIHH', tag, kind, 1, value, 0) + struct.pack(e + 'I', 0)
    return t[:cut] if cut is not None else t


for label, t in (('directory offset past the segment', tiff(ifd_offset=4000)),
                 ('directory offset inside the header', tiff(ifd_offset=2)),
                 ('directory offset 2^32-1', tiff(ifd_offset=0xFFFFFFFF)),
                 ('65,535 entries', tiff(count=65535)),
                 ('entry cut short', tiff(cut=20)),
                 ('orientation as a LONG', tiff(kind=4)),
                 ('orientation 9', tiff(value=9)),
                 ('orientation 0', tiff(value=0)),
                 ('wrong TIFF magic', tiff(magic=43)),
                 ('unknown byte order', tiff(order=b'XX')),
                 ('segment of the TIFF header alone', tiff(cut=8))):
    cases.append((f'jpg EXIF {label}', with_exif(t), (0, 37, 23)))
body = b'Exif\0\0' + tiff()
cases.append(('jpg EXIF segment length past the file', jpg[:2] + b'\xff\xe1\xff\xff' + body, ANY))

listing = os.path.join(work, 'list.txt')
with open(listing, 'w') as f:
    for i, (label, data, want) in enumerate(cases):
        p = os.path.join(work, f'case-{i}.img')
        open(p, 'wb').write(data)
        f.write(f'64 64 {probe_path(p)} {probe_path(os.path.join(work, f"out-{i}.bin"))}\n')
# output to files, not pipes: processes the Wine loader starts (its server, the desktop) inherit
# the handles and keep a pipe open long after the probe has ended
with open(os.path.join(work, 'probe.out'), 'w+') as out, open(os.path.join(work, 'probe.err'), 'w+') as err:
    result = subprocess.run(probe + [probe_path(listing)], stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    out.seek(0)
    err.seek(0)
    probe_out, probe_err = out.read(), err.read()
print(probe_out.strip())
if result.returncode != 0:
    print(probe_err[-2000:])
    print(f'FAIL: the probe ended with {result.returncode}')
    sys.exit(1)

failures = 0
for i, (label, data, want) in enumerate(cases):
    raw = open(os.path.join(work, f'out-{i}.bin'), 'rb').read()
    header, pixels = raw.split(b'\n', 1)
    code, w, h, sw, sh, budget = (int(v) for v in header.split())
    problem = None
    if budget != 0:
        problem = f'{budget} budget bytes held'
    elif code not in range(0, 7):
        problem = f'unknown code {code}'
    elif code != 0 and (w, h, sw, sh, len(pixels)) != (0, 0, 0, 0, 0):
        problem = 'refused with a record left filled'
    elif code == 0 and (not (1 <= w <= 64 and 1 <= h <= 64) or len(pixels) != w * h * 4):
        problem = f'decoded to {w}x{h} with {len(pixels)} bytes'
    elif want == REFUSED and code == 0:
        problem = f'decoded to {w}x{h}, want refused'
    elif isinstance(want, tuple) and (code, sw, sh) != want:
        problem = f'code {code} {sw}x{sh}, want code {want[0]} {want[1]}x{want[2]}'
    if problem:
        failures += 1
        print(f'FAIL: {label}: {problem}')
print(f'malformed images: {len(cases) - failures} of {len(cases)} handled as expected')
sys.exit(1 if failures else 0)
