# "--history-ui-test" runs the history battery over its private database: it must end with 0
# with every round's line passed and leave no fixture folder behind. ("--long-text-ui-test" is not
# run: Wine's RichEdit needs hours to lay out its text, one paragraph of a million letters, since
# it shapes the rest of a paragraph again for every line it wraps; see docs/testing.md.)
# Sourced by wine-run.sh --shell with the program, the desktop check and this folder.
prog=$1; desktop_check=$2; here=$3
set -u
if ip -o link show | grep -qv ': lo:'; then echo "FAIL: not in a loopback-only network namespace"; exit 1; fi
. "$here/../ui/run_normal_start.sh"  # fresh_desktop
cd "$(mktemp -d)"
status=0
fail() { echo "FAIL: $*"; status=1; }
run_mode() {
    local attempt
    for attempt in 1 2 3; do
        fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
        "$QV_WINE" "$prog" "$1" 2>err.raw
        rc=$?
        tr -d '\r' <err.raw >"$2"
        # exit 2: no window; made again only when the desktop died too (as in wine-run.sh)
        [ $rc = 2 ] || return 0
        "$QV_WINE" "$desktop_check" && return 0
        echo "attempt $attempt: no window (exit 2) and Wine's desktop was gone too; again"
        # that run kept its fixture for inspection, as a failed run does; the check below is
        # about the run that follows
        find "$WINEPREFIX/drive_c" -name 'Quorvesti-History-UI-Own-*' -prune -exec rm -rf {} + 2>/dev/null
    done
}
run_mode --history-ui-test history.txt
cat history.txt
[ $rc = 0 ] || fail "--history-ui-test gave $rc"
for l in 0 1 2 3 4; do
    for d in 0 1; do
        grep -q "^XP history UI language=$l dark=$d anchor=[0-9]* passed=1$" history.txt ||
            fail "history round language $l dark $d did not pass"
    done
done
grep -qx "XP history UI pinned active transfer, cache bound, selected clear and composer passed=1" history.txt ||
    fail "the pinned transfer and clearing checks did not pass"
! grep -q "not available in this build" history.txt || fail "a part of the battery is not built"
left=$(find "$WINEPREFIX/drive_c" -name 'Quorvesti-History-UI-Own-*' 2>/dev/null)
[ -z "$left" ] || fail "fixture folder left after passed runs: $left"
[ $status = 0 ] && echo "history UI mode: the battery passed, no fixture left"
exit $status
