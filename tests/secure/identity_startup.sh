# A damaged identity file stops the start with exit code 1 and its diagnostics line, and is never
# overwritten. Sourced by wine-run.sh --shell with the program, the identity-open program and
# the window closer.
prog=$1
tool=$2
closer=$3
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../ui/run_normal_start.sh"
work=$(mktemp -d); cd "$work"
normal_start_run "$prog" "$closer"
[ "$start_window" = yes ] || { echo "FAIL: the first start did not get past start-up"; cat start-err.txt; exit 1; }
data=$(find "$WINEPREFIX/drive_c" -type d -name QuorvestiHalvern \( -path '*Application Data*' -o -path '*AppData*' \) | head -n1)
[ -f "$data/identity-v2.bin" ] || { echo "FAIL: no identity file after the first start"; exit 1; }
[ -f "$data/trust-v1.bin" ] || { echo "FAIL: no trust store after the first start"; exit 1; }
cp "$data/identity-v2.bin" good.bin
normal_start_run "$prog" "$closer"
[ "$start_window" = yes ] || { echo "FAIL: the identity did not load on the second start"; exit 1; }
cmp -s good.bin "$data/identity-v2.bin" || { echo "FAIL: the second start rewrote the identity"; exit 1; }

status=0
try() {  # name, expected log code (or empty for any)
    rm -f "$data/diagnostics-xp.log"
    cp "$data/identity-v2.bin" before.bin
    normal_start_run "$prog" "$closer"
    local rc=$start_rc
    local line; line=$(grep -a "event=identity-storage-failure" "$data/diagnostics-xp.log" 2>/dev/null | tr -d '\r')
    echo "$1: exit $rc, log [$line]"
    if [ $rc != 1 ] || [ "$start_window" = yes ]; then echo "FAIL: $1 was not refused at start-up"; status=1; fi
    if [ -z "$line" ] || { [ -n "$2" ] && [ "${line##*code=}" != "$2" ]; }; then echo "FAIL: $1 logged [$line]"; status=1; fi
    cmp -s before.bin "$data/identity-v2.bin" || { echo "FAIL: $1: the file was changed"; status=1; }
}
head -c 71 good.bin >"$data/identity-v2.bin"; try "truncated" 13
cp good.bin "$data/identity-v2.bin"; printf '\x01' | dd of="$data/identity-v2.bin" bs=1 seek=30 conv=notrunc 2>/dev/null; try "tampered id" 13
# the seal's last byte: Wine's data protection checks it (it leaves key ids, description and
# algorithm fields unchecked, which Windows refuses too); other bytes are the unit test's, with a stand-in
last=$(( $(stat -c %s good.bin) - 1 ))
cp good.bin "$data/identity-v2.bin"; printf '\xff' | dd of="$data/identity-v2.bin" bs=1 seek=$last conv=notrunc 2>/dev/null
cmp -s good.bin "$data/identity-v2.bin" && printf '\x00' | dd of="$data/identity-v2.bin" bs=1 seek=$last conv=notrunc 2>/dev/null
try "tampered seal" 13
# a whole, well-formed file sealed under another entropy label
win_data="C:\\$(echo "${data#"$WINEPREFIX/drive_c/"}" | tr / '\\')"
rm -f "$data/identity-v2.bin"
"$QV_WINE" "$tool" --foreign-entropy "$win_data" || { echo "FAIL: could not write the foreign-entropy file ($?, $win_data)"; status=1; }
try "foreign entropy" 13
cp good.bin "$data/identity-v2.bin"
normal_start_run "$prog" "$closer"
[ "$start_window" = yes ] || { echo "FAIL: the restored identity did not load"; status=1; }
exit $status
