# A second start while the first instance holds the instance mutex exits with 1 as soon as it
# finds the mutex: it writes nothing (no standard output or error, no diagnostics log line),
# brings up no main window and touches nothing in its folders. Sourced by wine-run.sh --shell with
# the program, the holder and the window closer.
prog=$1; holder=$2; closer=$3
set -u
work=$(mktemp -d); cd "$work"
snapshot() { find "$WINEPREFIX/drive_c" -path '*QuorvestiHalvern*' -type f -exec md5sum {} + 2>/dev/null | sort; \
             find "$WINEPREFIX/drive_c" -path '*QuorvestiHalvern*' | sort; }

# Without a holder the start gets past the mutex, makes its folders and brings up its window.
. "$(dirname "${BASH_SOURCE[0]}")/../ui/run_normal_start.sh"
normal_start_run "$prog" "$closer"
cp start-err.txt first.txt
[ "$start_window" = yes ] || { echo "FAIL: the first start brought up no window (rc $start_rc)"; cat first.txt; exit 1; }
data=$(find "$WINEPREFIX/drive_c" -type d -name QuorvestiHalvern -path '*Application Data*' -o -type d -name QuorvestiHalvern -path '*AppData*' | head -n1)
[ -n "$data" ] || { echo "FAIL: the first start made no data folder"; cat first.txt; exit 1; }
echo marker >"$data/marker.txt"
before=$(snapshot)

"$QV_WINE" "$holder" &
holder_pid=$!
for _ in $(seq 1 200); do [ -f mutex-held.flag ] && break; sleep 0.05; done
[ -f mutex-held.flag ] || { echo "FAIL: the holder did not start"; exit 1; }

"$QV_WINE" "$prog" >second-out.txt 2>second-err.txt &
second_pid=$!
# a start that got past the mutex would bring up its window and keep running: the closer finds
# the window and ends it, so that fault shows as a window and an exit code other than 1
"$QV_WINE" "$closer" 60 >second-close.txt 2>&1 &
closer_pid=$!
wait $second_pid
rc=$?
kill $closer_pid 2>/dev/null; wait $closer_pid 2>/dev/null
touch stop.flag; wait $holder_pid
after=$(snapshot)
status=0
if grep -q "main window found" second-close.txt; then
    echo "FAIL: second instance went past the mutex and brought up its main window"; status=1
fi
[ "$rc" = 1 ] || { echo "FAIL: second instance exited $rc, want 1"; status=1; }
for stream in "out:standard output" "err:standard error"; do
    f=second-${stream%%:*}.txt
    [ ! -s "$f" ] || { echo "FAIL: second instance wrote to ${stream#*:}: $(tr -d '\r' <"$f" | head -c 300)"; status=1; }
done
[ "$before" = "$after" ] || { echo "FAIL: the data folder changed"; diff <(echo "$before") <(echo "$after"); status=1; }
[ $status = 0 ] || exit 1
echo "second instance: exited 1, wrote nothing, no window, data folder unchanged"
