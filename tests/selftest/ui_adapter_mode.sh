# "--ui-adapter-test" runs the main window's adapter battery: it must end with 0 with every
# check's line passed, and the two evidence bitmaps it writes must hold the theme's fixed
# colours where row 0's bubble and the panel lie (check_evidence.py, from constants of its own).
# With an evidence folder of 230 units or more the same mode must fail with 20.
# Sourced by wine-run.sh --shell with the program, the desktop check, the artifacts folder and
# this folder.
prog=$1; desktop_check=$2; artifacts=$3; here=$4
set -u
if ip -o link show | grep -qv ': lo:'; then echo "FAIL: not in a loopback-only network namespace"; exit 1; fi
. "$here/../ui/run_normal_start.sh"  # fresh_desktop
rm -rf "$artifacts"; mkdir -p "$artifacts"
win_artifacts="Z:$(echo "$artifacts" | tr / '\\')"
status=0
fail() { echo "FAIL: $*"; status=1; }
run_mode() {  # log, then the environment's evidence folder
    local log=$1 attempt
    for attempt in 1 2 3; do
        fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
        QUORVESTI_UI_EVIDENCE_DIR=$2 "$QV_WINE" "$prog" --ui-adapter-test 2>"$log.raw"
        rc=$?
        tr -d '\r' <"$log.raw" >"$log"
        # exit 2: no window; made again only when the desktop died too (as in wine-run.sh)
        [ $rc = 2 ] || return 0
        "$QV_WINE" "$desktop_check" && return 0
        echo "attempt $attempt: no window (exit 2) and Wine's desktop was gone too; again"
    done
}
run_mode "$artifacts/adapter.txt" "$win_artifacts"
cat "$artifacts/adapter.txt"
[ $rc = 0 ] || fail "--ui-adapter-test gave $rc"
for line in "idle phase okay=1" "rename phase okay=1" "appearance phase okay=1" "text layout and full reader okay=1" \
    "coalesced progress and preserved controls okay=1" \
    "XP device-list UI: build version/five languages, reset, rediscovery, composer/attachments/history preserved=1"; do
    grep -q "^$line" "$artifacts/adapter.txt" || fail "no line \"$line\""
done
for l in 0 1 2 3 4; do
    for d in 0 1; do
        grep -qx "XP native text language=$l dark=$d copy/selection/link/no-open-on-drag/menu/live-update/keyboard=1" \
            "$artifacts/adapter.txt" || fail "native text round language $l dark $d did not pass"
    done
done
! grep -q "not available in this build\|^SKIP" "$artifacts/adapter.txt" || fail "a part of the battery is not built or was skipped"
python3 "$here/check_evidence.py" "$artifacts/xp-text-light.bmp" "$artifacts/xp-text-dark.bmp" || status=1

# the first language's rounds fail on an evidence folder the battery refuses
long="Z:\\$(printf 'e%.0s' $(seq 1 240))"
run_mode "$artifacts/adapter-long-evidence.txt" "$long"
[ $rc = 20 ] || fail "an evidence folder of 243 units gave $rc, want 20"
grep -q "^XP native text language=0 dark=0 .*=0$" "$artifacts/adapter-long-evidence.txt" ||
    fail "the first native text round did not fail on the long evidence folder"
[ $status = 0 ] && echo "adapter test: every check passed; evidence checked; a refused evidence folder fails it"
exit $status
