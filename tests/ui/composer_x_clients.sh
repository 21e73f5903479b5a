# The composer against real X clients under the harness's Xvfb: xclip puts a file list, an image
# and text on the clipboard (Wine maps them to Windows formats), xdotool presses Ctrl+V in the
# probe's composer; then a region screenshot is dragged over the overlay with xdotool and
# compared with the same crop of ImageMagick's screenshot of the root window, pixel for pixel;
# then a real OLE drag from a second Wine program (drag-source) of files and of virtual files;
# last the real add-files dialog, typed into with xdotool.
# Sourced by wine-run.sh --shell with the probe, the desktop check and the artifacts folder.
probe=$1
desktop_check=$2
artifacts=$3
drag_source=$4
here=$(dirname "${BASH_SOURCE[0]}")
set -u
if ip -o link show | grep -qv ': lo:'; then echo "FAIL: not in a loopback-only network namespace"; exit 1; fi
for tool in xclip xdotool import identify convert compare; do
    command -v $tool >/dev/null || { echo "FAIL: $tool missing (scripts/install-packages.sh)"; exit 1; }
done
rm -rf "$artifacts"; mkdir -p "$artifacts"
. "$here/run_normal_start.sh"  # fresh_desktop
fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
log=$artifacts/probe.txt
work=$(mktemp -d)
status=0
fail() { echo "FAIL: $*"; status=1; }
lines() { tr -d '\r' <"$log" | wc -l; }
# waits until the probe printed a report after line $1 and leaves its last report in $report
wait_report() {
    local from=$1 i
    for i in $(seq 1 300); do
        report=$(tr -d '\r' <"$log" | tail -n +$((from + 1)))
        echo "$report" | grep -q '^text ' && return 0
        sleep 0.1
    done
    return 1
}
# Exit 3 is the probe making no window. It is started again only when the desktop check fails
# after it too (Wine's desktop process gone under qemu, as in wine-run.sh); with a working
# desktop the failure is the probe's own.
for attempt in 1 2 3; do
    "$QV_WINE" "$probe" >"$log" 2>"$artifacts/probe.err" &
    pid=$!
    # a loaded machine can take Wine far longer to start a program than a quiet one
    for i in $(seq 1 450); do
        grep -q ready "$log" 2>/dev/null && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.2
    done
    grep -q ready "$log" && break
    if kill -0 $pid 2>/dev/null; then why="the probe did not report ready in 90 s"; kill $pid; rc=
    else wait $pid; rc=$?; why="the probe ended before it was ready, exit code $rc"; fi
    echo "-- the probe's output:"; cat "$log"; echo "-- its errors:"; cat "$artifacts/probe.err"
    [ "$rc" = 3 ] && [ $attempt -lt 3 ] || { echo "FAIL: $why"; exit 1; }
    "$QV_WINE" "$desktop_check" && { echo "FAIL: $why (Wine's desktop works)"; exit 1; }
    echo "composer x clients: environment: Wine's desktop was gone after the probe made no window (attempt $attempt); starting again"
    fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
done
win=$(xdotool search --sync --name 'Quorvesti composer probe' | head -n1)
paste() {  # target data...: puts the data on the clipboard with that target and presses Ctrl+V
    local target=$1 file=$2 from
    xclip -selection clipboard -t "$target" -i "$file"
    # Wine notices a new selection owner on its own schedule, not at once
    sleep 2
    from=$(lines)
    xdotool windowactivate --sync "$win" 2>/dev/null; xdotool windowfocus --sync "$win" 2>/dev/null
    xdotool key --window "$win" ctrl+v
    wait_report "$from" || { fail "no report after pasting $target"; report=; }
}
win_path() { echo "Z:$(echo "$1" | tr / '\\')"; }

# QV_COMPOSER_STEPS=drag: only the OLE drag (the i686 smoke run); steps 1 to 5 and 7 are said skipped
steps=${QV_COMPOSER_STEPS:-all}
case "$steps" in all|drag) ;; *) echo "FAIL: QV_COMPOSER_STEPS=$steps (all or drag)"; exit 1 ;; esac
if [ "$steps" = drag ]; then
    echo "SKIP: steps 1 to 5 and 7 (clipboard, images, text, screenshot, add-files dialog): QV_COMPOSER_STEPS=drag"
fi
if [ "$steps" = all ]; then
# 1. a file list: the user's own files, staged under their own names
mkdir -p "$work/files"; echo alpha >"$work/files/a.txt"; echo beta >"$work/files/b b.txt"
printf 'file://%s/files/a.txt\r\nfile://%s/files/b%%20b.txt\r\n' "$work" "$work" >"$work/uris"
paste text/uri-list "$work/uris"
echo "$report" | grep -qx 'staged 2' || fail "file list: want 2 staged, got: $report"
echo "$report" | grep -qxF "path $(win_path "$work/files/a.txt")" || fail "file list: a.txt not staged as itself"
echo "$report" | grep -qxF "path $(win_path "$work/files/b b.txt")" || fail "file list: 'b b.txt' not staged as itself"

# 2. an image (BMP from X arrives as CF_DIB): a new PNG of the same size and colours
convert -size 7x5 xc:'#3366cc' -fill '#ff8800' -draw 'point 2,1' "BMP3:$work/small.bmp"
paste image/bmp "$work/small.bmp"
png=$(echo "$report" | grep '^path .*\\ComposerImages\\{' | tail -n1 | sed 's/^path //')
if [ -z "$png" ]; then fail "image: no PNG staged: $report"; else
    unix=$("$QV_WINE" winepath -u "$png" 2>/dev/null | tr -d '\r')
    name=$(basename "$unix"); folder=$(basename "$(dirname "$unix")")
    [ "$name" = "Image-${folder:1:36}.png" ] || fail "image: name $name in folder $folder"
    cp "$unix" "$artifacts/pasted.png"
    [ "$(identify -format '%m %w %h' "$unix")" = "PNG 7 5" ] || fail "image: $(identify "$unix")"
    [ "$(convert "$unix" -format '%[hex:p{0,0}]' info:)" = 3366CC ] || fail "image: background colour"
    [ "$(convert "$unix" -format '%[hex:p{2,1}]' info:)" = FF8800 ] || fail "image: the marked pixel"
fi

# 3. text is pasted as text
printf 'caf\xc3\xa9 au lait' >"$work/text"
paste UTF8_STRING "$work/text"
echo "$report" | grep -qx 'text 12' || { sleep 1; wait_report "$(( $(lines) - 1 ))"; }
echo "$report" | grep -qx 'text 12' || fail "text: want 12 units in the composer: $report"
echo "$report" | grep -qx 'staged 3' || fail "text: staged changed: $report"

# 4. images past the limits are refused with the composer's message; nothing more is staged.
# Wine maps no BMP wider than 16,384 pixels from X, so this one comes from a Windows program
# (the probe's F7)
from=$(lines)
xdotool windowactivate --sync "$win" 2>/dev/null
xdotool key --window "$win" F7
wait_report "$from" || fail "wide image: the probe did not set the clipboard"
echo "$report" | grep -qx 'clipboard wide' || fail "wide image: the clipboard was not set: $report"
from=$(lines)
xdotool key --window "$win" ctrl+v
wait_report "$from" || fail "wide image: no report"
echo "$report" | grep -qxF 'box Could not add the image or files. Check file access and image size.' ||
    fail "wide image: no refusal message: $report"
echo "$report" | grep -qx 'staged 3' || fail "wide image: the staged list changed: $report"

# 5. a region screenshot: drag over the overlay, compare with ImageMagick's root screenshot; the
# annotation editor opens on it and the probe presses Done, so what is staged is its export
from=$(lines)
xdotool windowactivate --sync "$win" 2>/dev/null
xdotool key --window "$win" F5
overlay=
for i in $(seq 1 100); do overlay=$(xdotool search --name '^Quorvesti$' 2>/dev/null | head -n1); [ -n "$overlay" ] && break; sleep 0.1; done
[ -n "$overlay" ] || fail "screenshot: no overlay"
sleep 1
import -window root "$artifacts/root.png"
x1=650 y1=340 x2=910 y2=520
xdotool mousemove $x1 $y1 mousedown 1 mousemove 700 400 mousemove $x2 $y2 mouseup 1
wait_report "$from" || fail "screenshot: no report"
echo "$report" | grep -qx "editor $((x2 - x1))x$((y2 - y1))" || fail "screenshot: the editor did not open on it: $report"
shot=$(echo "$report" | grep '^path .*\\ComposerImages\\{' | tail -n1 | sed 's/^path //')
if [ -z "$shot" ] || [ "$shot" = "$png" ]; then fail "screenshot: nothing staged: $report"; else
    unix=$("$QV_WINE" winepath -u "$shot" 2>/dev/null | tr -d '\r')
    cp "$unix" "$artifacts/region.png"
    w=$((x2 - x1)); h=$((y2 - y1))
    [ "$(identify -format '%w %h' "$unix")" = "$w $h" ] || fail "screenshot: size $(identify -format '%w %h' "$unix"), want $w $h"
    convert "$artifacts/root.png" -crop "${w}x${h}+${x1}+${y1}" +repage "$artifacts/root-crop.png"
    diff=$(compare -metric AE "$artifacts/root-crop.png" "$unix" null: 2>&1)
    [ "$diff" = 0 ] || fail "screenshot: $diff pixels differ from the root screenshot's crop"
fi

fi

# 6. a real OLE drag from a second Wine program onto the composer: files, then virtual files
drag() {  # mode args...: presses the source's window and drags it onto the probe's composer
    local from src slog=$artifacts/drag-$1.txt
    "$QV_WINE" "$drag_source" "$@" >"$slog" 2>&1 &
    src=$!
    # under qemu the second program takes far longer to start
    for i in $(seq 1 600); do grep -q source-ready "$slog" 2>/dev/null && break; sleep 0.1; done
    from=$(lines)
    xdotool mousemove 1000 135; sleep 0.3
    xdotool mousedown 1; sleep 0.3
    for step in 900 700 500 300 200; do xdotool mousemove $step 150; sleep 0.15; done
    sleep 0.3
    xdotool mouseup 1
    for i in $(seq 1 300); do kill -0 $src 2>/dev/null || break; sleep 0.2; done
    kill $src 2>/dev/null; wait $src 2>/dev/null
    wait_report "$from" || { report=; }
    sleep 1
    report=$(tr -d '\r' <"$log" | tail -n +$((from + 1)))
}
mkdir -p "$work/drag"; echo one >"$work/drag/one.txt"
drag files "$(win_path "$work/drag/one.txt")" "$(win_path "$work/drag")"
echo "$report" | grep -qxF "path $(win_path "$work/drag/one.txt")" || fail "drag of files: not staged: $report $(cat "$artifacts/drag-files.txt")"
echo "$report" | grep -qxF "path $(win_path "$work/drag")" || fail "drag of a folder: not staged"
drag virtual
mail=$(echo "$report" | grep '^path .*\\ComposerFiles\\{.*}\\mail.eml$' | tail -n1 | sed 's/^path //')
notes=$(echo "$report" | grep '^path .*\\ComposerFiles\\{.*}\\notes.txt$' | tail -n1 | sed 's/^path //')
if [ -z "$mail" ] || [ -z "$notes" ]; then fail "drag of virtual files: not staged: $report $(cat "$artifacts/drag-virtual.txt")"; else
    [ "$(cat "$("$QV_WINE" winepath -u "$notes" 2>/dev/null | tr -d '\r')")" = notes ] || fail "virtual file contents"
fi

# 7. the real add-files dialog: a file picked in a received folder that holds a rundll32.exe.
# The dialog moves the current folder there (programs the shell starts for received files would
# inherit it); once it returns the probe's current folder is the one from before.
if [ "$steps" = all ]; then
mkdir -p "$work/received"; echo jpeg >"$work/received/photo.jpg"; echo MZ >"$work/received/rundll32.exe"
received=$(win_path "$work/received")
from=$(lines)
# the drag left the keyboard elsewhere: a click into the composer gives it back
xdotool windowactivate --sync "$win" 2>/dev/null; xdotool mousemove 200 140 click 1; sleep 0.5
xdotool key F8
dialog=
for i in $(seq 1 300); do dialog=$(xdotool search --name '^Open$' 2>/dev/null | head -n1); [ -n "$dialog" ] && break; sleep 0.1; done
if [ -z "$dialog" ]; then fail "add-files dialog: it did not open"; else
    sleep 1
    xdotool windowactivate --sync "$dialog" 2>/dev/null; xdotool windowfocus --sync "$dialog" 2>/dev/null
    # the folder first, as a user browses into it, then the file
    xdotool type --delay 30 "$received"; xdotool key Return; sleep 1
    xdotool type --delay 30 photo.jpg; xdotool key Return
    wait_report "$from" || fail "add-files dialog: no report after it"
    sleep 0.5
    report=$(tr -d '\r' <"$log" | tail -n +$((from + 1)))
    before=$(echo "$report" | sed -n 's/^folder-before //p')
    after=$(echo "$report" | sed -n 's/^folder-after //p')
    echo "$report" | grep -qixF "folder $received" || fail "add-files dialog: the current folder never was the received folder: $report"
    [ -n "$before" ] && [ "$after" = "$before" ] || fail "add-files dialog: the current folder was $before, after it $after"
    echo "$report" | grep -qxF "path $received\\photo.jpg" || fail "add-files dialog: photo.jpg not staged: $report"
fi
fi

xdotool windowclose "$win" 2>/dev/null || "$QV_WINE" cmd /c exit 0
for i in $(seq 1 50); do kill -0 $pid 2>/dev/null || break; sleep 0.2; done
kill $pid 2>/dev/null
wait $pid
rm -rf "$work"
tr -d '\r' <"$log" | sed 's/^/probe: /' | tail -n 40
[ $status = 0 ] && [ "$steps" = all ] && echo "composer x clients: file list, image, refused image, text and region screenshot checked"
[ $status = 0 ] && echo "composer x clients: OLE drags of files and of virtual files staged"
[ $status = 0 ] && [ "$steps" = all ] && echo "composer x clients: the add-files dialog left the current folder as it was"
exit $status
