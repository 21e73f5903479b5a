#!/usr/bin/env bash
# Takes the README's screenshots again: runs the project's own screenshot tests on the x86-64
# tree (the real window code under Wine and Xvfb) and writes three of their screenshots, cut to
# the window and reduced, to docs/images/.
#   docs-shots.sh [BUILD_DIR]   (default build-x64, built first when it is not configured)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-x64}
out=$root/docs/images
if [ ! -f "$build/build.ninja" ]; then bash "$root/scripts/build.sh" xp x64; fi
ctest --test-dir "$build" -R '^ui\.(window-shots|preview-shots|annotate-shots)$' --output-on-failure
mkdir -p "$out"

# small, and the same bytes for the same pixels: no time or text chunks
small() {  # small IN OUT [convert options...]
    local in=$1 target=$2
    shift 2
    convert "$in" "$@" -strip -define png:exclude-chunks=date,time,tEXt,zTXt -colors 256 "PNG8:$target"
}

# the main window in English, light theme, 96 DPI: its client area, from the test's own log
shot=$build/ui-shots/96-light-en.png
line=$(tr -d '\r' <"$build/ui-shots/shots-96.txt" | grep '^shot 96-light-en ' | head -n1)
origin=$(sed -n 's/.* origin=\([0-9]*,[0-9]*\) .*/\1/p' <<<"$line")
client=$(sed -n 's/.* client=\([0-9]*,[0-9]*\) .*/\1/p' <<<"$line")
[ -n "$origin" ] && [ -n "$client" ] || { echo "docs-shots: no geometry for 96-light-en" >&2; exit 1; }
small "$shot" "$out/main-window.png" -crop "${client/,/x}+${origin/,/+}" +repage

# received pictures in a conversation, dark theme; the annotation editor, light theme: each
# screenshot is the window on the empty screen, so trimming the screen's colour leaves the window
# (the main window's top and left edge keep a line of Wine's white frame: cut off)
small "$build/ui-preview-shots/preview-dark.png" "$out/previews-dark.png" -trim +repage -gravity NorthWest -chop 1x1
small "$build/ui-annotate-shots/annotate-light.png" "$out/annotate.png" -trim +repage
ls -l "$out"
