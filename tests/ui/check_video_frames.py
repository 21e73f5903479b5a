#!/usr/bin/env python3
"""Checks that the video screenshots of preview_shots.sh show the video's frames: for each theme
the shots program printed the video window's screen rectangle ("video-window L T R B"), and in
that theme's screenshot the window's top quarter holds the frames' top colour and its bottom
quarter their bottom colour (so the frames are drawn, and the right way up).

  check_video_frames.py SHOTS-LOG ARTIFACTS TOP-RRGGBB BOTTOM-RRGGBB
"""
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from check_shots import pixel, read_ppm  # noqa: E402

THEMES = ("light", "dark", "contrast")
TOLERANCE = 8  # per channel: the renderer may dither or convert through 16 bits on some displays


def colour(text):
    return tuple(bytes.fromhex(text))


def main():
    log, folder, top, bottom = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), colour(sys.argv[3]), colour(sys.argv[4])
    rects = [tuple(int(v) for v in line.split()[1:5])
             for line in log.read_text(errors="replace").splitlines() if line.startswith("video-window ")]
    failures = 0
    if len(rects) != len(THEMES):
        print(f"FAIL: the video window was placed in {len(rects)} of the {len(THEMES)} themes")
        failures += 1
    for theme, (left, top_y, right, bottom_y) in zip(THEMES, rects):
        png = folder / f"video-{theme}.png"
        ppm = folder / f"video-{theme}.ppm"
        if not png.exists() or subprocess.run(["convert", str(png), f"ppm:{ppm}"]).returncode != 0:
            print(f"FAIL: {theme}: no video screenshot")
            failures += 1
            continue
        image = read_ppm(ppm)
        width, height = right - left, bottom_y - top_y
        for name, want, fy in (("top", top, 0.25), ("bottom", bottom, 0.75)):
            for fx in (0.25, 0.5, 0.75):
                x, y = left + int(width * fx), top_y + int(height * fy)
                got = pixel(image, x, y)
                ok = max(abs(a - b) for a, b in zip(got, want)) <= TOLERANCE
                print(f"{theme}: {name} of the video at {x},{y}: {got}, frame colour {want}")
                if not ok:
                    print(f"FAIL: {theme}: the video window does not show the frames' {name} colour at {x},{y}")
                    failures += 1
    print(f"video frames: {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
