# The annotation editor under the harness's Xvfb: screenshots in the light, dark and high-contrast
# themes (kept in the artifacts folder), then xdotool draws a rectangle on the canvas, undoes and
# redoes it with Ctrl+Z and Ctrl+Y, and presses Done; ImageMagick then reads the exported PNG:
# the source pattern outside the rectangle, the pen's red on its edge.
# Sourced by wine-run.sh --shell with the shots program, the desktop check and the folder.
shots=$1
desktop_check=$2
artifacts=$3
here=$(dirname "${BASH_SOURCE[0]}")
set -u
if ip -o link show | grep -qv ': lo:'; then echo "FAIL: not in a loopback-only network namespace"; exit 1; fi
for tool in xdotool import convert compare identify; do
    command -v $tool >/dev/null || { echo "FAIL: $tool missing (scripts/install-packages.sh)"; exit 1; }
done
rm -rf "$artifacts"; mkdir -p "$artifacts"
. "$here/run_normal_start.sh"  # fresh_desktop
. "$here/../support/shots.sh"
fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
ack=$(mktemp -d)
win_path() { echo "Z:$(echo "$1" | tr / '\\')"; }
# the source: bands of exact 8-bit colours, so a shifted or scaled export shows
convert -size 480x320 xc:'#2040c0' -fill '#e0e0a0' -draw 'rectangle 0,200 479,319' -fill '#30a050' \
    -draw 'rectangle 0,150 479,170' -fill '#c03060' -draw 'rectangle 20,0 60,319' \
    -fill '#f0f0f0' -draw 'rectangle 150,90 250,110' -depth 8 "PNG24:$ack/source.png"
log=$artifacts/shots.txt
status=0
fail() { echo "FAIL: $*"; status=1; }
# 1. the three themes. A program that ended before its first screenshot runs again only when the
# desktop check fails after it too: under load Wine's desktop can die, and then no window opens
rc=
for attempt in 1 2 3; do
    : >"$log"
    "$QV_WINE" "$shots" "$(win_path "$ack")" "$(win_path "$ack/source.png")" >"$log" 2>"$artifacts/shots.err" &
    pid=$!
    shots_take_announced "$log" "$ack" "$artifacts" $pid 3
    taken=$shots_taken
    { [ "$taken" -gt 0 ] || kill -0 $pid 2>/dev/null; } && break
    wait $pid
    rc=$?
    "$QV_WINE" "$desktop_check" && break
    [ $attempt -lt 3 ] || break
    echo "annotate shots: Wine's desktop was gone after the shots program ended with $rc before any screenshot (attempt $attempt); running again on a fresh server"
    fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
    rc=
done
[ $taken = 3 ] || fail "$taken screenshots, want 3"
# 2. the driven editor
state() { tr -d '\r' <"$log" | grep '^state ' | tail -n1 | cut -d' ' -f2-; }
wait_state() {  # want: "STROKES UNDO REDO"
    local i
    for i in $(seq 1 100); do [ "$(state)" = "$1" ] && return 0; sleep 0.1; done
    return 1
}
for i in $(seq 1 300); do tr -d '\r' <"$log" | grep -q '^image ' && break; sleep 0.2; done
pos() { tr -d '\r' <"$log" | grep "^button $1 " | tail -n1 | cut -d' ' -f3-; }
read -r ix iy iw ih _ scale < <(tr -d '\r' <"$log" | grep '^image ' | tail -n1 | cut -d' ' -f2-)
if [ -z "${ix:-}" ]; then fail "the driven editor did not start"; else
    wait_state "0 0 0" || fail "no first state: $(state)"
    # image pixel (x, y) on the screen
    sx() { awk -v o="$ix" -v s="$scale" -v v="$1" 'BEGIN { printf "%d", o + v * s + 0.5 }'; }
    sy() { awk -v o="$iy" -v s="$scale" -v v="$1" 'BEGIN { printf "%d", o + v * s + 0.5 }'; }
    read -r bx by < <(pos 103)
    xdotool mousemove "$bx" "$by" click 1
    sleep 0.5
    xdotool mousemove "$(sx 100)" "$(sy 60)" mousedown 1
    sleep 0.2
    xdotool mousemove "$(sx 200)" "$(sy 120)"; sleep 0.2
    xdotool mousemove "$(sx 300)" "$(sy 200)"; sleep 0.2
    xdotool mouseup 1
    wait_state "1 1 0" || fail "the rectangle was not drawn: $(state)"
    import -window root "$artifacts/annotate-drawn.png"
    xdotool key ctrl+z
    wait_state "0 0 1" || fail "Ctrl+Z did not undo: $(state)"
    xdotool key ctrl+y
    wait_state "1 1 0" || fail "Ctrl+Y did not redo: $(state)"
    # Escape is not pressed: Done exports
    read -r dx dy < <(pos 204)
    xdotool mousemove "$dx" "$dy" click 1
fi
if [ -z "$rc" ]; then
    for i in $(seq 1 150); do kill -0 $pid 2>/dev/null || break; sleep 0.2; done
    kill $pid 2>/dev/null
    wait $pid
    rc=$?
fi
tr -d '\r' <"$log" | sed 's/^/shots: /' | tail -n 20
[ $rc = 0 ] || fail "the shots program ended with $rc"
png=$(tr -d '\r' <"$log" | grep '^exported ' | sed 's/^exported //')
if [ -z "$png" ]; then fail "nothing exported"; else
    unix=$("$QV_WINE" winepath -u "$png" 2>/dev/null | tr -d '\r')
    cp "$unix" "$artifacts/exported.png"
    [ "$(identify -format '%m %w %h' "$unix")" = "PNG 480 320" ] || fail "export: $(identify "$unix")"
    # the rectangle spans about (100,60)-(300,200) with a 4-pixel pen: everything left of x 90 is
    # the source untouched, and the middle of its left edge is the pen's red
    convert "$ack/source.png" -crop 90x320+0+0 +repage "$ack/left-source.png"
    convert "$unix" -crop 90x320+0+0 +repage "$ack/left-export.png"
    d=$(compare -metric AE "$ack/left-source.png" "$ack/left-export.png" null: 2>&1)
    [ "$d" = 0 ] || fail "export: $d pixels left of the rectangle differ from the source"
    edge=$(convert "$unix" -format '%[hex:p{100,130}]' info:)
    case "$edge" in E53935*) ;; *) fail "export: the rectangle's edge is $edge, not the pen's red";; esac
    convert "$ack/source.png" -crop 180x120+110+70 +repage "$ack/inside-source.png"
    convert "$unix" -crop 180x120+110+70 +repage "$ack/inside-export.png"
    inside=$(compare -metric AE "$ack/inside-source.png" "$ack/inside-export.png" null: 2>&1)
    [ "$inside" = 0 ] || fail "export: $inside pixels inside the rectangle differ from the source"
fi
for a in light dark contrast; do [ -s "$artifacts/annotate-$a.png" ] || fail "no $a screenshot"; done
if [ -s "$artifacts/annotate-light.png" ] && [ -s "$artifacts/annotate-dark.png" ]; then
    shots_differ "$artifacts/annotate-light.png" "$artifacts/annotate-dark.png" || fail "the light and dark editors look the same"
fi
rm -rf "$ack"
[ $status = 0 ] && echo "annotate shots: 3 themes in $artifacts; drawn, undone, redone and exported with xdotool"
exit $status
