#!/usr/bin/env python3
"""Checks the evidence bitmaps of the adapter test ("xp-text-light.bmp", "xp-text-dark.bmp"):
the headers of a 24-bit bottom-up bitmap, and at 144 DPI the fixed colours of the theme where
the incoming sample message's bubble (row 0 at the top) and the panel beside it lie."""
import struct
import sys

# (panel, incoming bubble) of each theme
THEMES = {"light": ((255, 255, 255), (241, 243, 246)), "dark": ((39, 42, 48), (58, 62, 70))}


def s(n, dpi=144):
    return n * dpi // 96


def check(path, theme):
    data = open(path, "rb").read()
    failures = []
    if data[:2] != b"BM":
        return [f"{path}: not a bitmap"]
    size, _, offset, header, width, height, planes, bits, compression = struct.unpack_from("<IIIIiiHHI", data, 2)
    stride = (width * 3 + 3) & ~3
    if (size, offset, header, planes, bits, compression) != (len(data), 54, 40, 1, 24, 0) or height <= 0 or \
            len(data) != 54 + stride * height:
        return [f"{path}: headers {size, offset, header, width, height, planes, bits, compression}, {len(data)} bytes"]

    def pixel(x, y):  # top-down y
        i = 54 + (height - 1 - y) * stride + x * 3
        b, g, r = data[i:i + 3]
        return (r, g, b)

    panel, bubble = THEMES[theme]
    y = s(6) + 3
    if pixel(2, y) != panel:
        failures.append(f"{path}: panel at 2,{y} is {pixel(2, y)}, want {panel}")
    if pixel(s(12) + 3, y) != bubble:
        failures.append(f"{path}: bubble at {s(12) + 3},{y} is {pixel(s(12) + 3, y)}, want {bubble}")
    # the text of the link line: some pixel of its band is neither bubble nor panel
    band = [pixel(x, yy) for yy in range(s(15), s(15) + s(12)) for x in range(s(26), min(width, s(26) + 200))]
    if not any(p not in (bubble, panel) for p in band):
        failures.append(f"{path}: no text where the first line lies")
    return failures


def main():
    failures = []
    for path in sys.argv[1:]:
        theme = "dark" if path.endswith("-dark.bmp") else "light"
        try:
            failures += check(path, theme)
        except OSError as error:
            failures.append(f"{path}: {error}")
    for f in failures:
        print("FAIL", f)
    print(f"check_evidence: {len(sys.argv) - 1} bitmaps, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
