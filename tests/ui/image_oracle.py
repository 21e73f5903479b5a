#!/usr/bin/env python3
"""The image loader against ImageMagick: generated PNG, JPEG, BMP and GIF images at each limit
(box, side, pixel count, file size) and one past it, and JPEGs with EXIF orientations 1 to 8,
loaded through image-probe; every decoded result must equal `convert [-auto-orient] -sample
WxH!` pixel for pixel (premultiplied B, G, R, A), every refused one must give its code with the
budget back at 0.
usage: image_oracle.py WORK_DIR PROBE_COMMAND...   (the probe's paths are Z:\\... under Wine)"""
import os
import struct
import subprocess
import sys
import zlib

work = os.path.abspath(sys.argv[1])
probe = sys.argv[2:]
under_wine = any(p.endswith('.exe') for p in probe)
os.makedirs(work, exist_ok=True)
failures = []


def fail(text):
    failures.append(text)
    print('FAIL:', text)


def probe_path(path):
    return 'Z:' + path.replace('/', '\\') if under_wine else path


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


def pattern_rgb(w, h):
    """Every pixel distinct enough to show a wrong source row or column."""
    xs = bytes(x * 7 & 255 for x in range(w))
    xh = bytes((x >> 5) * 29 & 255 for x in range(w))
    out = bytearray(w * h * 3)
    for y in range(h):
        row = bytearray(w * 3)
        row[0::3] = xs
        row[1::3] = bytes([y * 5 & 255]) * w
        row[2::3] = bytes((v + (y >> 3) * 41) & 255 for v in xh) if h <= 2048 else xh
        out[y * w * 3:(y + 1) * w * 3] = row
    return bytes(out)


def gray_blocks(w, h):
    """Flat 8 x 8 blocks: a quality-100 grey JPEG of them decodes exactly in any decoder."""
    out = bytearray(w * h)
    for y in range(h):
        by = y // 8
        row = bytes(((bx * 37 + by * 101) % 251) for bx in range((w + 7) // 8))
        out[y * w:(y + 1) * w] = bytes(row[x // 8] for x in range(w)) if w <= 4096 else \
            b''.join(bytes([v]) * 8 for v in row)[:w]
    return bytes(out)


def make(fmt, w, h, name, flat=False):
    """An image file of fmt and size; flat ones are one colour (for sizes past a limit)."""
    path = os.path.join(work, name)
    if flat:
        extra = ['-quality', '100'] if fmt == 'jpg' else []
        run('convert', '-size', f'{w}x{h}', 'xc:#3c6e91', *extra, path)
        return path
    if fmt == 'jpg':
        run('convert', '-size', f'{w}x{h}', '-depth', '8', 'gray:-', '-quality', '100', path,
            input=gray_blocks(w, h))
    elif fmt == 'png':
        # RGBA with a varying alpha, so premultiplication is checked as well
        rgb = pattern_rgb(w, h)
        rgba = bytearray(w * h * 4)
        for c in range(3):
            rgba[c::4] = rgb[c::3]
        rgba[3::4] = bytes(((i * 13) & 255) | 1 for i in range(w)) * h if w * h <= 4_000_000 else b'\xff' * (w * h)
        run('convert', '-size', f'{w}x{h}', '-depth', '8', 'rgba:-', path, input=bytes(rgba))
    elif fmt == 'gif':
        # at most 256 colours, so the GIF holds them exactly
        rgb = bytearray(pattern_rgb(w, h))
        for i in range(0, len(rgb), 3):
            pass
        idx = bytes(((x // 3) * 17 + (y // 2) * 5) % 256 for y in range(min(h, 64)) for x in range(w))
        pal = [((i * 37) & 255, (i * 91) & 255, (i * 53 + 7) & 255) for i in range(256)]
        body = bytearray()
        for y in range(h):
            row = idx[(y % 64) * w:(y % 64 + 1) * w] if h > 64 else idx[y * w:(y + 1) * w]
            for v in row:
                body += bytes(pal[v])
        run('convert', '-size', f'{w}x{h}', '-depth', '8', 'rgb:-', '+dither', '-colors', '256', path,
            input=bytes(body))
    else:
        run('convert', '-size', f'{w}x{h}', '-depth', '8', 'rgb:-', 'BMP3:' + path, input=pattern_rgb(w, h))
    return path


def expected(path, w, h, orient=False):
    """ImageMagick's nearest-neighbour result, premultiplied as the loader does, in B G R A."""
    # ImageMagick samples at 0.5 - epsilon of a pixel, which breaks exact ties downward; the
    # loader samples at the centre, so ImageMagick is asked for the centre (a hair above 50%)
    args = ['convert', path] + (['-auto-orient'] if orient else []) + [
        '-define', 'sample:offset=50.0000001', '-sample', f'{w}x{h}!', '-depth', '8', 'RGBA:-']
    rgba = run(*args)
    if rgba[3::4] == b'\xff' * (len(rgba) // 4):
        return bytes(b for i in range(0, len(rgba), 4) for b in (rgba[i + 2], rgba[i + 1], rgba[i], 255))
    out = bytearray(len(rgba))
    for i in range(0, len(rgba), 4):
        r, g, b, a = rgba[i:i + 4]
        out[i] = (b * a + 127) // 255
        out[i + 1] = (g * a + 127) // 255
        out[i + 2] = (r * a + 127) // 255
        out[i + 3] = a
    return bytes(out)


def fitted(sw, sh, bw, bh):
    bw = 1 if bw <= 0 else min(bw, 640)
    bh = 1 if bh <= 0 else min(bh, 480)
    if sw <= bw and sh <= bh:
        return sw, sh
    if sw * bh < sh * bw:
        return max(1, (bh * sw + sh // 2) // sh), bh
    return bw, max(1, (bw * sh + sw // 2) // sw)


cases = []  # (label, path, box w, box h, want code, source w, source h, orient)


def case(label, path, bw, bh, code, sw=0, sh=0, orient=False, reference=None, compare=True):
    """compare=False: a colour JPEG, whose decoders differ by rounding; size and code only."""
    cases.append((label, path, bw, bh, code, sw, sh, orient, (reference or path) if compare else None))


for fmt in ('png', 'jpg', 'bmp', 'gif'):
    # the box: 640 x 480 is kept, one more pixel either way is fitted; a box past 640 x 480 is
    # clamped to it; a 0 x 0 box gives 1 x 1
    p = make(fmt, 640, 480, f'box-{fmt}.{fmt}')
    case(f'{fmt} 640x480 in its box', p, 640, 480, 0, 640, 480)
    case(f'{fmt} 640x480 in a 641x481 box', p, 641, 481, 0, 640, 480)
    case(f'{fmt} 640x480 in a 0x0 box', p, 0, 0, 0, 640, 480)
    case(f'{fmt} 640x480 in a 320x100 box', p, 320, 100, 0, 640, 480)
    for w, h in ((641, 480), (640, 481), (1280, 480), (480, 1440), (100, 50)):
        case(f'{fmt} {w}x{h}', make(fmt, w, h, f'fit-{w}x{h}.{fmt}'), 640, 480, 0, w, h)
    # a side of 8,192 pixels passes, 8,193 is refused before decoding
    case(f'{fmt} 8192x1', make(fmt, 8192, 1, f'side-8192x1.{fmt}'), 640, 480, 0, 8192, 1)
    case(f'{fmt} 1x8192', make(fmt, 1, 8192, f'side-1x8192.{fmt}'), 640, 480, 0, 1, 8192)
    case(f'{fmt} 8193x1', make(fmt, 8193, 1, f'side-8193x1.{fmt}', flat=True), 640, 480, 4)
    case(f'{fmt} 1x8193', make(fmt, 1, 8193, f'side-1x8193.{fmt}', flat=True), 640, 480, 4)
    # 16,777,216 pixels pass the dimension check, one row more does not
    case(f'{fmt} 8192x2049', make(fmt, 8192, 2049, f'pixels-8192x2049.{fmt}', flat=True), 640, 480, 4)

# 8,192 x 2,048 within the 96 MiB budget: a grey JPEG (one plane and the RGBA output), a 4:2:0
# colour JPEG and a 1-bit BMP decode; a 4:4:4 colour JPEG, an RGB PNG and a GIF need more and
# are refused as too large to preview (code 6), with the budget given back. 4,000 x 3,000: an
# 8-bit RGB PNG fits, a 16-bit one does not.
case('grey jpg 8192x2048', make('jpg', 8192, 2048, 'pixels-8192x2048.jpg'), 640, 480, 0, 8192, 2048)
bmp = os.path.join(work, 'pixels-8192x2048.bmp')
rows = b''.join(bytes([0x0F if (y // 3) % 2 else 0xF3, 0x3C] * 512) for y in range(2048))
open(bmp, 'wb').write(b'BM' + struct.pack('<IHHI', 62 + len(rows), 0, 0, 62) +
                      struct.pack('<IiiHHIIiiII', 40, 8192, 2048, 1, 1, 0, len(rows), 2835, 2835, 2, 0) +
                      b'\0\0\0\0\xff\xff\xff\0' + rows)
case('1-bit bmp 8192x2048', bmp, 640, 480, 0, 8192, 2048)
colour = os.path.join(work, 'colour-420-8192x2048.jpg')
run('convert', '-size', '8192x2048', 'gradient:red-blue', '-quality', '85', '-sampling-factor', '2x2', colour)
case('4:2:0 colour jpg 8192x2048', colour, 640, 480, 0, 8192, 2048, compare=False)
colour = os.path.join(work, 'budget-444-8192x2048.jpg')
run('convert', '-size', '8192x2048', 'gradient:red-blue', '-quality', '85', '-sampling-factor', '1x1', colour)
case('4:4:4 colour jpg 8192x2048 over the budget', colour, 640, 480, 6)
p = os.path.join(work, 'budget-8192x2048.png')
run('convert', '-size', '8192x2048', 'gradient:red-blue', 'PNG24:' + p)
case('rgb png 8192x2048 over the budget', p, 640, 480, 6)
case('gif 8192x2048 over the budget', make('gif', 8192, 2048, 'budget-8192x2048.gif', flat=True), 640, 480, 6)
p = os.path.join(work, 'rgb8-4000x3000.png')
run('convert', '-size', '4000x3000', 'gradient:yellow-navy', '-depth', '8', 'PNG24:' + p)
case('8-bit rgb png 4000x3000', p, 640, 480, 0, 4000, 3000)
p = os.path.join(work, 'budget-rgb16-4000x3000.png')
run('convert', '-size', '4000x3000', 'gradient:yellow-navy', '-depth', '16', 'PNG48:' + p)
case('16-bit rgb png 4000x3000 over the budget', p, 640, 480, 6)

# file size: exactly 16 MiB is read, one byte more is refused before opening
small = make('png', 300, 200, 'size-source.png')
data = open(small, 'rb').read()
iend = data.rindex(b'IEND') - 4
for total, code in ((16 * 1024 * 1024, 0), (16 * 1024 * 1024 + 1, 4)):
    pad = total - len(data)
    chunks = bytearray()
    while pad > 0:
        n = min(pad - 12, 1 << 20)
        if n < 0:
            raise SystemExit('padding arithmetic')
        body = b'quXp' + bytes(n)
        chunks += struct.pack('>I', n) + body + struct.pack('>I', zlib.crc32(body))
        pad -= n + 12
    padded = data[:iend] + bytes(chunks) + data[iend:]
    assert len(padded) == total, (len(padded), total)
    p = os.path.join(work, f'size-{total}.png')
    open(p, 'wb').write(padded)
    case(f'png of {total} bytes', p, 640, 480, code, 300, 200, reference=small)

# EXIF orientations 1 to 8 in either byte order, against convert -auto-orient, fitted and not
base = open(make('jpg', 320, 208, 'orient-base.jpg'), 'rb').read()


def exif_segment(orientation, big_endian):
    e = '>' if big_endian else '<'
    tiff = (b'MM' if big_endian else b'II') + struct.pack(e + 'HI', 42, 8) + struct.pack(e + 'H', 2)
    tiff += struct.pack(e + 'HHI', 0x010F, 2, 4) + b'QvX\0'
    tiff += struct.pack(e + 'HHIHH', 0x0112, 3, 1, orientation, 0) + struct.pack(e + 'I', 0)
    body = b'Exif\0\0' + tiff
    return b'\xff\xe1' + struct.pack('>H', len(body) + 2) + body


for o in range(1, 9):
    for big_endian in (False, True):
        p = os.path.join(work, f'orient-{o}-{"mm" if big_endian else "ii"}.jpg')
        open(p, 'wb').write(base[:2] + exif_segment(o, big_endian) + base[2:])
        sw, sh = (208, 320) if o >= 5 else (320, 208)
        case(f'orientation {o} {"MM" if big_endian else "II"}', p, 640, 480, 0, sw, sh, orient=True)
        case(f'orientation {o} {"MM" if big_endian else "II"} in 100x90', p, 100, 90, 0, sw, sh, orient=True)

# QV_IMAGE_ORACLE=smoke: the i686 run's lean set, a decode of each format, a side refused, the
# budget's edges (sizes that would wrap in 32 bits) and one orientation; every one must exist
if os.environ.get('QV_IMAGE_ORACLE', 'all') == 'smoke':
    smoke = [f'{fmt} 640x480 in a 320x100 box' for fmt in ('png', 'jpg', 'bmp', 'gif')] + \
        [f'{fmt} 8193x1' for fmt in ('png', 'jpg', 'bmp', 'gif')] + \
        ['grey jpg 8192x2048', '1-bit bmp 8192x2048', 'rgb png 8192x2048 over the budget',
         'gif 8192x2048 over the budget', f'png of {16 * 1024 * 1024 + 1} bytes', 'orientation 6 MM in 100x90']
    labels = [c[0] for c in cases]
    missing = [label for label in smoke if label not in labels]
    if missing:
        raise SystemExit(f'image oracle: smoke cases not in the table: {missing}')
    cases = [c for c in cases if c[0] in smoke]
    print(f'image oracle: the smoke set, {len(cases)} cases')
elif os.environ.get('QV_IMAGE_ORACLE', 'all') != 'all':
    raise SystemExit('image oracle: QV_IMAGE_ORACLE is all or smoke')
listing = os.path.join(work, 'list.txt')
with open(listing, 'w') as f:
    for i, (label, path, bw, bh, *_rest) in enumerate(cases):
        f.write(f'{bw} {bh} {probe_path(path)} {probe_path(os.path.join(work, f"out-{i}.bin"))}\n')
# output to a file, not a pipe: processes the Wine loader starts (its server, the desktop)
# inherit the handle and keep a pipe open long after the probe has ended
with open(os.path.join(work, 'probe.out'), 'w+') as out:
    subprocess.run(probe + [probe_path(listing)], check=True, stdout=out, stdin=subprocess.DEVNULL)
    out.seek(0)
    print(out.read().strip())

checked = 0
for i, (label, path, bw, bh, code, sw, sh, orient, reference) in enumerate(cases):
    raw = open(os.path.join(work, f'out-{i}.bin'), 'rb').read()
    header, pixels = raw.split(b'\n', 1)
    got_code, w, h, gsw, gsh, budget = (int(v) for v in header.split())
    if budget != 0:
        fail(f'{label}: {budget} budget bytes still held')
    if got_code != code:
        fail(f'{label}: code {got_code}, want {code}')
        continue
    if code != 0:
        if (w, h, len(pixels)) != (0, 0, 0):
            fail(f'{label}: refused, yet the record holds {w}x{h}')
        checked += 1
        continue
    want_w, want_h = fitted(sw, sh, bw, bh)
    if (w, h, gsw, gsh) != (want_w, want_h, sw, sh):
        fail(f'{label}: {w}x{h} of {gsw}x{gsh}, want {want_w}x{want_h} of {sw}x{sh}')
        continue
    if reference is None:
        checked += 1
        continue
    want = expected(reference, w, h, orient)
    if pixels != want:
        first = next(k for k in range(min(len(want), len(pixels))) if want[k] != pixels[k]) if len(want) == len(pixels) else -1
        fail(f'{label}: {w}x{h} differs from convert -sample {w}x{h}! (first differing byte {first})')
        continue
    checked += 1

print(f'image oracle: {checked} of {len(cases)} cases as ImageMagick has them')
sys.exit(1 if failures else 0)
