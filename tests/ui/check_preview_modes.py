#!/usr/bin/env python3
"""Checks the screenshots of preview_modes.sh against what the preview must show, from constants
of its own: the theme's panel colour inside the conversation list, and the preview bitmap's
light rectangle (RGB 255, 246, 238; 169 x 129 of 480 x 240, at columns 41 to 209) as one solid
block with the bitmap's gradient beside it."""
import pathlib
import sys

PANEL = {"light": (255, 255, 255), "dark": (39, 42, 48), "contrast": (0, 0, 0)}
LIGHT_BOX = (255, 246, 238)


def read_ppm(path):
    data = path.read_bytes()
    parts = data.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    return width, height, parts[4][-width * height * 3:]


def main():
    folder = pathlib.Path(sys.argv[1])
    # the runs the caller made (three themes per language and the 96 DPI one): each must be checked
    want = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    failures = 0
    checked = 0
    for line in (folder / "shots.txt").read_text().splitlines():
        name, _, report = line.partition(" ")
        if not report:
            continue
        fields = dict(kv.split("=", 1) for kv in report.split()[3:] if "=" in kv)
        ppm = folder / f"{name}.ppm"
        if not ppm.exists():
            print(f"FAIL {name}: no screenshot")
            failures += 1
            continue
        width, height, data = read_ppm(ppm)

        def pixel(x, y):
            i = (y * width + x) * 3
            return tuple(data[i:i + 3])

        left, top, right, bottom = (int(v) for v in fields["history"].split(","))
        theme = "contrast" if fields.get("contrast") == "1" else "dark" if fields.get("dark") == "1" else "light"
        got = pixel(right - 6, bottom - 5)
        if got != PANEL[theme]:
            print(f"FAIL {name}: the conversation panel is {got}, want {PANEL[theme]} ({theme})")
            failures += 1
        box = [(x, y) for y in range(max(top, 0), min(bottom, height)) for x in range(max(left, 0), min(right, width))
               if pixel(x, y) == LIGHT_BOX]
        if not box:
            print(f"FAIL {name}: the preview picture's light rectangle is not on the screen")
            failures += 1
        else:
            xs, ys = [p[0] for p in box], [p[1] for p in box]
            w, h = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
            beside = pixel(min(xs) - 3, (min(ys) + max(ys)) // 2)
            ratio = (w / h) / (169 / 129)
            if len(box) < 0.97 * w * h or not 0.88 < ratio < 1.12 or w < 20:
                print(f"FAIL {name}: the light rectangle is {w}x{h} with {len(box)} pixels")
                failures += 1
            elif not (165 <= beside[0] <= 200 and 40 <= beside[2] <= 70):
                print(f"FAIL {name}: left of the light rectangle is {beside}, not the bitmap's gradient")
                failures += 1
        checked += 1
    if checked < want:
        print(f"FAIL: {checked} screenshots checked, want {want}")
        failures += 1
    print(f"check_preview_modes: {checked} screenshots, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
