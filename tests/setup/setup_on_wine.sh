# The shipped tool under Wine: status, the run mutex, the XP version check, and the warning box
# and terms dialog found by their captions on the virtual display (Return picks their default
# button, Cancel). Sourced by wine-run.sh --shell with the tool and the mutex holder.
tool=$1; holder=$2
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
    id=$(timeout 60 xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n1)
    [ -n "$id" ] || return 1
    xdotool windowfocus --sync "$id" 2>/dev/null
    sleep 0.5
    xdotool key --clearmodifiers Return
}

expect "status" 0 "owned_instances=0 cm_result=13 devnode_flags=0 problem=0" status
printf '[Version]\nSignature="$Windows NT$"\n' >"$WINEPREFIX/drive_c/other.inf"
expect "a foreign INF on XP gets past the version check" 1 \
    "stage=package_identity result=failed win32_error=13" install 'C:\other.inf' --lab-test

"$QV_WINE" "$holder" &
holder_pid=$!
for _ in $(seq 1 200); do [ -f mutex-held.flag ] && break; sleep 0.05; done
expect "a second run" 1 "stage=setup_in_progress result=failed win32_error=170" status
touch stop.flag; wait $holder_pid

set_version win7
expect "install on Windows 7" 1 "stage=requires_xp_x86 result=failed win32_error=1150" install 'C:\other.inf' --lab-test
expect "status on Windows 7" 0 "owned_instances=0 cm_result=13 devnode_flags=0 problem=0" status
set_version winxp

if [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null; then
    "$QV_WINE" "$tool" remove --lab-test >box.txt 2>&1 &
    pid=$!
    answer_dialog "Quorvesti audio bridge test" || echo "warning box not found"
    wait $pid; rc=$?
    if [ $rc != 1 ] || ! grep -qxF "stage=cancelled result=failed win32_error=1223" <(tr -d '\r' <box.txt); then
        echo "FAIL: the warning box: exit $rc, $(cat box.txt)"; failures=$((failures + 1))
    fi
    package=$(dirname "$tool")
    cp "$package/qvaudio.inf" "$package/qvaudio.sys" "$WINEPREFIX/drive_c/"
    "$QV_WINE" "$tool" install 'C:\qvaudio.inf' --lab-test >terms.txt 2>&1 &
    pid=$!
    answer_dialog "Quorvesti Windows XP 音频桥" || echo "terms dialog not found"
    wait $pid; rc=$?
    if [ $rc != 1 ] || ! grep -qxF "stage=cancelled result=failed win32_error=1223" <(tr -d '\r' <terms.txt); then
        echo "FAIL: the terms dialog: exit $rc, $(cat terms.txt)"; failures=$((failures + 1))
    fi
else
    echo "FAIL: no virtual display or xdotool for the dialog checks"; failures=$((failures + 1))
fi

[ $failures = 0 ] || exit 1
echo "setup tool on Wine: all checks passed"
