# The shipped tool under Wine: status, the run mutex, the XP version check, and the warning box
# and terms dialog found by their captions on the virtual display (Return picks their default
# button, Cancel). Sourced by wine-run.sh --shell with the tool, the mutex holder and the
# desktop check.
tool=$1; holder=$2; desktop=$3
set -u
failures=0
work=$(mktemp -d); cd "$work"
expect() {  # name, wanted exit code, wanted output line, then the tool's arguments
    local name=$1 code=$2 line=$3; shift 3
    "$QV_WINE" "$tool" "$@" >out.txt 2>err.txt
    local rc=$?
    if [ "$rc" != "$code" ] || ! grep -qxF "$line" <(tr -d '\r' <out.txt); then
        echo "FAIL: $name: exit $rc, output: $(cat out.txt) $(head -c 200 err.txt)"
        failures=$((failures + 1))
    fi
}
set_version() { "$QV_WINE" reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d "$1" /f >/dev/null 2>&1; }
answer_dialog() {  # caption: waits for the window and presses Return in it
    local id
    id=$(timeout 90 xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n1)
    [ -n "$id" ] || return 1
    xdotool windowfocus --sync "$id" 2>/dev/null
    sleep 0.5
    xdotool key --clearmodifiers Return
}
expect_cancelled() {  # name, caption, then the tool's arguments: the window must show, Return cancels
    local name=$1 caption=$2; shift 2
    "$QV_WINE" "$tool" "$@" >dialog.txt 2>&1 &
    local pid=$! rc
    if ! answer_dialog "$caption"; then
        # A tool that cannot show its window also ends "cancelled": that is no pass.
        echo "FAIL: $name: no window \"$caption\" appeared, $(head -c 200 dialog.txt)"
        failures=$((failures + 1))
        kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
        return
    fi
    wait "$pid"; rc=$?
    if [ $rc != 1 ] || ! grep -qxF "stage=cancelled result=failed win32_error=1223" <(tr -d '\r' <dialog.txt); then
        echo "FAIL: $name: exit $rc, $(cat dialog.txt)"; failures=$((failures + 1))
    fi
}

expect "status" 0 "owned_instances=0 cm_result=13 devnode_flags=0 problem=0" status
printf '[Version]\nSignature="$Windows NT$"\n' >"$WINEPREFIX/drive_c/other.inf"
expect "a foreign INF on XP gets past the version check" 1 \
    "stage=package_identity result=failed win32_error=13" install 'C:\other.inf' --lab-test

"$QV_WINE" "$holder" &
holder_pid=$!
for _ in $(seq 1 1200); do
    [ -f mutex-held.flag ] && break
    kill -0 $holder_pid 2>/dev/null || break
    sleep 0.1
done
if [ -f mutex-held.flag ]; then
    expect "a second run" 1 "stage=setup_in_progress result=failed win32_error=170" status
else
    echo "FAIL: the mutex holder did not start"; failures=$((failures + 1))
fi
touch stop.flag; wait $holder_pid

set_version win7
expect "install on Windows 7" 1 "stage=requires_xp_x86 result=failed win32_error=1150" install 'C:\other.inf' --lab-test
expect "status on Windows 7" 0 "owned_instances=0 cm_result=13 devnode_flags=0 problem=0" status
set_version winxp

if [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null; then
    # Wine's desktop process sometimes fails to start under qemu and load, and its server then
    # remembers the failure: start over with a fresh server a few times, and keep the server
    # (and with it the desktop) that worked for the dialog runs.
    wineserver=${QV_WINE%/*}/wineserver
    desktop_up=no
    for _ in 1 2 3; do
        "$wineserver" -p
        if "$QV_WINE" "$desktop"; then desktop_up=yes; break; fi
        "$wineserver" -k
        sleep 5
    done
    if [ $desktop_up = yes ]; then
        expect_cancelled "the warning box" "Quorvesti audio bridge test" remove --lab-test
        package=$(dirname "$tool")
        cp "$package/qvaudio.inf" "$package/qvaudio.sys" "$WINEPREFIX/drive_c/"
        expect_cancelled "the terms dialog" "Quorvesti Windows XP 音频桥" install 'C:\qvaudio.inf' --lab-test
    else
        echo "FAIL: Wine's desktop did not come up for the dialog checks"; failures=$((failures + 1))
    fi
else
    echo "FAIL: no virtual display or xdotool for the dialog checks"; failures=$((failures + 1))
fi

[ $failures = 0 ] || exit 1
echo "setup tool on Wine: all checks passed"
