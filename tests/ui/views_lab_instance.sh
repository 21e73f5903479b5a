# One instance of the views lab, sourced by wine-run.sh --shell inside its lab namespace:
# starts the program, finds its main window on this run's own X server, then carries out the
# orchestrator's commands (files cmd.N in its folder) with xdotool.
#   views_lab_instance.sh FOLDER PROGRAM [ARGS...]
dir=$1; prog=$2; shift 2
set -u
"$QV_WINE" "$prog" "$@" >"$dir/program.log" 2>&1 &
pid=$!
echo "$pid" >"$dir/pid"
win=
for _ in $(seq 1 1200); do
    win=$(xdotool search --onlyvisible --name '^Quorvesti 0\.1\.10$' 2>/dev/null | head -n1)
    [ -n "$win" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$win" ]; then
    echo "no main window (program exit: $(wait "$pid"; echo $?))" >"$dir/failed"
    exit 1
fi
echo "$win" >"$dir/window"
data=$(find "$WINEPREFIX/drive_c" -type d -name QuorvestiHalvern \( -path '*Application Data*' -o -path '*AppData*' \) | head -n1)
echo "$data" >"$dir/data"
# Wine draws the frame itself: client point (x, y) is at window point (x + fx, y + fy)
fx=${QV_LAB_FRAME_X:-4}; fy=${QV_LAB_FRAME_Y:-24}
n=0
while kill -0 "$pid" 2>/dev/null; do
    if [ -f "$dir/cmd.$n" ]; then
        read -r verb a b rest <"$dir/cmd.$n"
        eval "$(xdotool getwindowgeometry --shell "$win")"
        xdotool windowfocus --sync "$win" 2>/dev/null
        case "$verb" in
        click) xdotool mousemove $((X + a + fx)) $((Y + b + fy)) click 1 ;;
        rclick) xdotool mousemove $((X + a + fx)) $((Y + b + fy)) click 3 ;;
        type) xdotool type --delay 60 "$(cut -d' ' -f2- "$dir/cmd.$n")" ;;
        key) xdotool key "$a" ;;
        visible) xdotool search --onlyvisible --name '^Quorvesti 0\.1\.10$' >"$dir/visible.$n" 2>/dev/null ;;
        quit) break ;;
        esac
        touch "$dir/done.$n"
        n=$((n + 1))
    fi
    sleep 0.1
done
touch "$dir/ended"
