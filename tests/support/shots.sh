# Screenshots of Wine windows on the harness's private Xvfb display, shared by the shot scripts.
# Sourced (after tests/ui/run_normal_start.sh, for fresh_desktop) by scripts that wine-run.sh
# runs in their own loopback-only network namespace.
#
# shots_take_announced LOG ACK ARTIFACTS PID [WANT]
#   While PID runs (and until WANT screenshots, when given), every "shot NAME" line of LOG gets
#   a screenshot of the whole screen in ARTIFACTS/NAME.png, then ACK/NAME.ack tells the program
#   it was taken. A function shots_after, when defined, is called with each PNG's path.
#   Sets shots_taken.
# shots_run DESKTOP_CHECK LOG ERR ACK ARTIFACTS PROG [ARGS...]
#   Runs PROG (standard output to LOG, standard error to ERR) and takes what it announces. A run
#   that failed before any screenshot is made again, on a fresh Wine server, only when the
#   desktop check fails after it too (as in wine-run.sh): with a working desktop the failure is
#   the program's own. Sets shots_rc and shots_taken.
# shots_capture ARTIFACTS NAME
#   One screenshot now, ARTIFACTS/NAME.png.
# shots_differ A B
#   Succeeds when the two screenshots differ in at least one pixel.

# shots_prepare ARTIFACTS: fails unless in a loopback-only namespace with ImageMagick, then
#   empties the artifacts folder.
shots_prepare() {
    if ip -o link show | grep -qv ': lo:'; then echo "FAIL: not in a loopback-only network namespace"; exit 1; fi
    command -v import >/dev/null || { echo "FAIL: ImageMagick import missing (scripts/install-packages.sh)"; exit 1; }
    rm -rf "$1"; mkdir -p "$1"
}

shots_take_announced() {
    local log=$1 ack=$2 artifacts=$3 pid=$4 want=${5:-} kind name rest
    shots_taken=0
    while :; do
        while read -r kind name rest; do
            [ "$kind" = shot ] || continue
            [ -e "$ack/$name.ack" ] && continue
            shots_capture "$artifacts" "$name"
            touch "$ack/$name.ack"
            shots_taken=$((shots_taken + 1))
        done < <(tr -d '\r' <"$log")
        [ -n "$want" ] && [ "$shots_taken" -ge "$want" ] && return 0
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.3
    done
}

shots_capture() {
    import -window root "$1/$2.png"
    if declare -F shots_after >/dev/null; then shots_after "$1/$2.png"; fi
}

shots_run() {
    local desktop_check=$1 log=$2 err=$3 ack=$4 artifacts=$5 attempt pid
    shift 5
    for attempt in 1 2 3; do
        fresh_desktop "$desktop_check" || { echo "shots: Wine's desktop did not come up"; shots_rc=1; shots_taken=0; return 1; }
        : >"$log"
        "$QV_WINE" "$@" >"$log" 2>"$err" &
        pid=$!
        shots_take_announced "$log" "$ack" "$artifacts" $pid
        wait $pid
        shots_rc=$?
        [ $shots_rc != 0 ] && [ $shots_taken = 0 ] || return 0
        "$QV_WINE" "$desktop_check" && return 0
        echo "shots: attempt $attempt failed (exit $shots_rc) before any screenshot and Wine's desktop was gone too; again"
    done
    return 0
}

shots_differ() {
    local d
    d=$(compare -metric AE "$1" "$2" null: 2>&1)
    [ "${d%% *}" != 0 ]
}
