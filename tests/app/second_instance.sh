# A second start while the first instance holds the instance mutex exits with 1 and touches
# nothing in the data folder. Sourced by wine-run.sh --shell with the program, the holder and the
# window closer.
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

"$QV_WINE" "$prog" 2>second.txt
rc=$?
touch stop.flag; wait $holder_pid
after=$(snapshot)
[ "$rc" = 1 ] || { echo "FAIL: second instance exited $rc"; exit 1; }
if grep -q "main window" second.txt; then echo "FAIL: second instance went past the mutex"; exit 1; fi
[ "$before" = "$after" ] || { echo "FAIL: the data folder changed"; diff <(echo "$before") <(echo "$after"); exit 1; }
echo "second instance: exited 1, data folder unchanged"
