# One instance of the views lab, sourced by wine-run.sh --shell inside its lab namespace: starts
# the program on this run's own X server, waits for its main window, then carries out the
# orchestrator's commands (files cmd.N in its folder, answered by out.N and done.N).
#   views_lab_instance.sh FOLDER PROBE DESKTOP_CHECK REKEY PROGRAM [ARGS...]
# Commands: click-row N | rclick-row N | click-composer | click-yes | type TEXT | key KEYS | probe ARGS |
# shot NAME | restart-rekeyed (Exit, a new identity under the same device id, start again) | quit |
# clip TARGET FILE (xclip puts FILE on the X clipboard as TARGET) | dclick-history N |
# receive-folder NAME (a folder NAME on this prefix's desktop; prints its path) |
# choose-folder NAME (picks the desktop's folder NAME in the open folder dialog and presses OK) |
# other EXE ARGS (another probe program) | crash-restart (the program killed, as by a crash, and
# started again on the same prefix) | host COMMAND (bash runs it here; its output, then "exit N")
dir=$1; probe=$2; desktop_check=$3; rekey=$4; prog=$5; shift 5
set -u
. "$(dirname "${BASH_SOURCE[0]}")/run_normal_start.sh"  # fresh_desktop
p() { "$QV_WINE" "$probe" "$@" 2>/dev/null | tr -d '\r'; }
# start_program: the program with its window up (pid set). A start that failed without its
# window is made again only when the desktop check fails after it too (as in wine-run.sh); with a
# working desktop the failure is the program's own.
start_program() {
    local attempt rc up=no
    for attempt in 1 2 3; do
        fresh_desktop "$desktop_check" || { echo "Wine's desktop did not come up" >>"$dir/attempts"; return 1; }
        "$QV_WINE" "$prog" "$@" >>"$dir/program.log" 2>&1 &
        pid=$!
        for _ in $(seq 1 600); do
            [ "$(p visible)" = 1 ] && { up=yes; break; }
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.3
        done
        [ $up = yes ] && return 0
        wait "$pid"; rc=$?
        echo "attempt $attempt: no main window (program exit $rc)" >>"$dir/attempts"
        [ $rc != 0 ] || return 1
        if "$QV_WINE" "$desktop_check"; then
            echo "attempt $attempt: Wine's desktop works, so the failure is the program's own" >>"$dir/attempts"
            return 1
        fi
        [ $attempt -lt 3 ] || { echo "attempt $attempt: Wine's desktop was gone too; no more starts" >>"$dir/attempts"; break; }
        echo "attempt $attempt: Wine's desktop was gone too; starting again" | tee -a "$dir/attempts"
    done
    return 1
}
# end_program: as the tray menu's Exit does; its exit code in the file "exit"
end_program() {
    if kill -0 "$pid" 2>/dev/null; then
        p exit >/dev/null
        for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    wait "$pid" 2>/dev/null
    echo $? >"$dir/exit"
}
if ! start_program "$@"; then
    echo "no main window: $(cat "$dir/attempts" 2>/dev/null)" >"$dir/failed"
    exit 1
fi
echo "$pid" >"$dir/pid"
find "$WINEPREFIX/drive_c" -type d -name QuorvestiHalvern | head -n1 >"$dir/data"
echo "$WINEPREFIX" >"$dir/prefix"
touch "$dir/window"
n=0
while kill -0 "$pid" 2>/dev/null; do
    if [ -f "$dir/cmd.$n" ]; then
        line=$(cat "$dir/cmd.$n")
        verb=${line%% *}; arg=${line#* }
        : >"$dir/out.$n"
        case "$verb" in
        click-row) read -r x y < <(p row-point "$arg") && xdotool mousemove "$x" "$y" click 1 ;;
        rclick-row) read -r x y < <(p row-point "$arg") && xdotool mousemove "$x" "$y" click 3 ;;
        restart-rekeyed)
            end_program
            "$QV_WINE" "$rekey" "Z:$(tr / '\\' <"$dir/data")" 2>&1 | tr -d '\r' >"$dir/out.$n"
            start_program "$@" || echo "no main window after the restart" >>"$dir/out.$n"
            echo "$pid" >"$dir/pid" ;;
        crash-restart)
            kill -9 "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
            start_program "$@" || echo "no main window after the restart" >>"$dir/out.$n"
            echo "$pid" >"$dir/pid" ;;
        other) read -r exe rest <<<"$arg"; "$QV_WINE" "$exe" $rest 2>/dev/null | tr -d '\r' >"$dir/out.$n" ;;
        # a host command in this instance's namespace and Wine session (the assistant lab's client)
        host) bash -c "$arg" >"$dir/out.$n" 2>&1 </dev/null; echo "exit $?" >>"$dir/out.$n" ;;
        click-yes) read -r x y < <(p yes-point) && xdotool mousemove "$x" "$y" click 1 ;;
        click-composer) read -r x y < <(p composer-point) && xdotool mousemove "$x" "$y" click 1 ;;
        dclick-history) read -r x y < <(p history-point "$arg") &&
            xdotool mousemove "$x" "$y" click --repeat 2 --delay 100 1 ;;
        clip) xclip -selection clipboard -t "${arg%% *}" -i "${arg#* }" ;;
        receive-folder)
            # the template links the desktop to the host's home: a folder of this prefix instead
            desktop=$WINEPREFIX/drive_c/users/$(id -un)/Desktop
            [ -L "$desktop" ] && rm "$desktop"
            mkdir -p "$desktop/$arg" && echo "$desktop/$arg" >"$dir/out.$n" ;;
        choose-folder)
            # the folder dialog's tree lists the desktop's items; its first letter selects it
            box=
            for _ in $(seq 1 150); do
                box=$(xdotool search --name '^Browse for Folder$' 2>/dev/null | head -n1)
                [ -n "$box" ] && break
                sleep 0.2
            done
            if [ -z "$box" ]; then echo "no folder dialog" >"$dir/out.$n"; else
                xdotool windowfocus --sync "$box" 2>/dev/null
                sleep 0.5
                xdotool key "$(printf '%s' "${arg:0:1}" | tr A-Z a-z)"
                sleep 0.5
                import -window root "$dir/folder-dialog.png"
                xdotool key Return
            fi ;;
        type) xdotool type --delay 80 "$arg" ;;
        key) xdotool key $arg ;;
        probe) p $arg >"$dir/out.$n" ;;
        shot) import -window root "$dir/$arg.png" ;;
        quit) touch "$dir/done.$n"; break ;;
        esac
        touch "$dir/done.$n"
        n=$((n + 1))
    fi
    sleep 0.1
done
end_program
touch "$dir/ended"
