#!/usr/bin/env python3
"""Checks the screenshots of window_shots.sh: theme colours at known points of the window and,
at 96 DPI, the child rectangles of the fixed layout."""
import pathlib
import re
import sys

LIGHT = dict(background=(246, 248, 251), panel=(255, 255, 255), send=(35, 112, 181), button=(230, 237, 245),
             device_selected=(220, 238, 255), badge=(224, 241, 255), bubble_in=(241, 243, 246),
             bubble_out=(218, 239, 255))
DARK = dict(background=(30, 32, 36), panel=(39, 42, 48), send=(35, 112, 181), button=(52, 59, 70),
            device_selected=(47, 83, 122), badge=(42, 104, 158), bubble_in=(58, 62, 70), bubble_out=(32, 91, 143))
# the scheme the shots program sets: window black, button face black, highlight (26, 235, 255)
CONTRAST = dict(background=(0, 0, 0), panel=(0, 0, 0), send=(0, 0, 0), button=(0, 0, 0),
                device_selected=(26, 235, 255), badge=(26, 235, 255), bubble_in=(0, 0, 0), bubble_out=(0, 0, 0))
THEMES = dict(light=LIGHT, dark=DARK, contrast=CONTRAST)


def read_ppm(path):
    data = path.read_bytes()
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P6", path
    width, height = int(parts[1]), int(parts[2])
    return width, height, parts[4][-width * height * 3:]


def pixel(image, x, y):
    width, _, data = image
    i = (y * width + x) * 3
    return tuple(data[i:i + 3])


def s(dpi, n):
    return n * dpi // 96


def expected_layout(W, H, dpi=96):
    m, top, bar = s(dpi, 16), s(dpi, 54), s(dpi, 18)
    L = s(dpi, 230) if W < s(dpi, 780) else s(dpi, 300)
    R, RW = L + 2 * m, W - (L + 2 * m) - m
    HL = H - 3 * m - s(dpi, 40) - s(dpi, 92) - top
    cy = H - 2 * m - s(dpi, 40) - s(dpi, 92)
    return dict(list_title=(m, s(dpi, 12), L - s(dpi, 92), s(dpi, 32)), chat_title=(R, s(dpi, 12), RW, s(dpi, 32)),
                device_list=(m, top, L - bar, H - top - m), scroll_devices=(m + L - bar, top, bar, H - top - m),
                language=(m + L - s(dpi, 84), s(dpi, 10), s(dpi, 38), s(dpi, 34)),
                menu=(m + L - s(dpi, 40), s(dpi, 10), s(dpi, 38), s(dpi, 34)),
                history_list=(R, top, RW - bar, HL), scroll_history=(W - m - bar, top, bar, HL),
                composer=(R, cy, RW - bar, s(dpi, 92)), scroll_composer=(W - m - bar, cy, bar, s(dpi, 92)),
                attach=(R, H - s(dpi, 40) - m, s(dpi, 180), s(dpi, 40)),
                send=(W - m - s(dpi, 130), H - s(dpi, 40) - m, s(dpi, 130), s(dpi, 40)))


def main():
    folder = pathlib.Path(sys.argv[1])
    failures = 0
    shots = 0
    for log in sorted(folder.glob("shots-*.txt")):
        for line in log.read_text(errors="replace").replace("\r", "").splitlines():
            if not line.startswith("shot "):
                continue
            fields = dict(kv.split("=", 1) for kv in line.split()[2:])
            name = line.split()[1]
            dpi, theme, _ = name.split("-")
            dpi = int(dpi)
            box = {k: tuple(int(v) for v in fields[k].split(",")) for k in fields if "," in fields[k]}
            ox, oy = box["origin"]
            W, H = box["client"]
            if dpi == 96:
                for key, want in expected_layout(W, H).items():
                    if box[key] != want:
                        print(f"FAIL {name}: {key} at {box[key]}, the layout gives {want}")
                        failures += 1
            if dpi == 144 and (box["composer"][3] != 138 or box["scroll_composer"][2] != 27):
                print(f"FAIL {name}: composer height {box['composer'][3]}, bar width {box['scroll_composer'][2]}")
                failures += 1
            ppm = folder / f"{name}.ppm"
            if not ppm.exists():
                print(f"FAIL {name}: no screenshot")
                failures += 1
                continue
            image = read_ppm(ppm)
            shots += 1
            colors = THEMES[theme]
            dl, hl, send, attach = box["device_list"], box["history_list"], box["send"], box["attach"]
            row0 = box["device_row0"]
            hrow = box["history_row0"]
            # incoming bubble of the first conversation row: left + s(12), top + s(6)
            points = dict(
                background=(dl[0] + dl[2] + s(dpi, 18) + 4, dl[1] + 40),
                panel=(hl[0] + hl[2] - 5, hl[1] + hl[3] - 4),
                send=(send[0] + 3, send[1] + 3),
                button=(attach[0] + 3, attach[1] + 3),
                device_selected=(dl[0] + 1 + row0[2] - 4, dl[1] + 1 + row0[1] + 3),
                badge=(dl[0] + 1 + s(dpi, 10) + 3, dl[1] + 1 + row0[1] + s(dpi, 13) + 3),
                bubble_in=(hl[0] + 1 + s(dpi, 12) + 3, hl[1] + 1 + hrow[1] + s(dpi, 6) + 3),
            )
            for role, (x, y) in points.items():
                got = pixel(image, ox + x, oy + y)
                if got != colors[role]:
                    print(f"FAIL {name}: {role} at client {x},{y} is {got}, want {colors[role]}")
                    failures += 1
            if fields.get("boxes") != "0":
                print(f"FAIL {name}: {fields.get('boxes')} characters without a glyph")
                failures += 1
    if shots != 30:
        print(f"FAIL: {shots} screenshots checked, want 30")
        failures += 1
    print(f"check_shots: {shots} screenshots, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
