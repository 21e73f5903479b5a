# normal_start_run PROG CLOSER [ARGS...]: one normal start of PROG, which the tray menu's Exit
# ends once its main window is up (CLOSER waits for the window and exits the program).
# Sets start_rc to the program's exit code and start_window to yes when the window came up.
# Standard error of the program goes to start-err.txt; start_log_from is the size of the
# diagnostics log before the last attempt (a start run again because Wine's desktop was gone may
# have logged its own start and shutdown). Only ever sourced by scripts that
# wine-run.sh runs in their own loopback-only network namespace.
# fresh_desktop CHECK [ARGS]: a fresh Wine server whose desktop has been seen to work. Under
# qemu Wine's desktop process sometimes fails to start for a new program ("the explorer process
# failed to start"), after which that server makes no window; the check makes one.
fresh_desktop() {
    local wineserver try
    wineserver=$(dirname "$QV_WINE")/wineserver
    for try in 1 2 3; do
        "$wineserver" -k >/dev/null 2>&1
        "$wineserver" -p
        "$QV_WINE" "$@" && return 0
    done
    return 1
}

normal_start_run() {
    local prog=$1 closer=$2 attempt
    shift 2
    # A start that failed without its window runs again only when the desktop check fails after
    # it too, as in wine-run.sh: with a working desktop the failure is the program's own.
    for attempt in 1 2 3; do
        fresh_desktop "$closer" --desktop-check || echo "normal_start_run: Wine's desktop did not come up" >&2
        normal_start_once "$prog" "$closer" "$@"
        if [ "$start_window" = yes ] || [ "$start_rc" = 0 ]; then return 0; fi
        "$QV_WINE" "$closer" --desktop-check && return 0
        [ $attempt -lt 3 ] || break
        echo "normal_start_run: Wine's desktop was gone after a failed start (exit $start_rc, attempt $attempt); starting again" >&2
    done
    return 0
}

# diag_log_file: the program's diagnostics log in this prefix (empty before the first start).
diag_log_file() {
    local data
    data=$(find "$WINEPREFIX/drive_c" -type d -name QuorvestiHalvern \( -path '*Application Data*' -o -path '*AppData*' \) 2>/dev/null | head -n1)
    [ -n "$data" ] && echo "$data/diagnostics-xp.log"
}

normal_start_once() {
    local prog=$1 closer=$2 log
    shift 2
    log=$(diag_log_file)
    start_log_from=0
    [ -n "$log" ] && [ -f "$log" ] && start_log_from=$(stat -c %s "$log")
    "$QV_WINE" "$prog" "$@" >start-out.txt 2>start-err.txt &
    local pid=$!
    "$QV_WINE" "$closer" 150 >close.txt 2>&1 &
    local closer_pid=$!
    # whichever ends first: a start that failed before its window, or a window that never came
    while kill -0 "$pid" 2>/dev/null && kill -0 "$closer_pid" 2>/dev/null; do sleep 0.5; done
    if ! kill -0 "$closer_pid" 2>/dev/null && ! grep -q "main window found" close.txt; then
        kill "$pid" 2>/dev/null
    fi
    wait "$pid"
    start_rc=$?
    kill "$closer_pid" 2>/dev/null
    wait "$closer_pid" 2>/dev/null
    start_window=no
    grep -q "main window found" close.txt && start_window=yes
    return 0
}
