# The long-text battery of "--long-text-ui-test" on a 40,000-byte text (long-text-ui: the mode's
# fixture, window and battery with a shorter message): the reader holds the whole message and
# copies it exactly in both themes, the run ends with 0 and leaves no fixture folder behind.
# Sourced by wine-run.sh --shell with the program, the desktop check and this folder.
prog=$1; desktop_check=$2; here=$3
set -u
if ip -o link show | grep -qv ': lo:'; then echo "FAIL: not in a loopback-only network namespace"; exit 1; fi
. "$here/../ui/run_normal_start.sh"  # fresh_desktop
cd "$(mktemp -d)"
bytes=40000
status=0
fail() { echo "FAIL: $*"; status=1; }
for attempt in 1 2 3; do
    fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
    "$QV_WINE" "$prog" $bytes 2>err.raw
    rc=$?
    tr -d '\r' <err.raw >long.txt
    # exit 2: no window; made again only when the desktop died too (as in wine-run.sh)
    [ $rc = 2 ] || break
    "$QV_WINE" "$desktop_check" && break
    echo "attempt $attempt: no window (exit 2) and Wine's desktop was gone too; again"
    find "$WINEPREFIX/drive_c" -name 'Quorvesti-History-UI-Own-*' -prune -exec rm -rf {} + 2>/dev/null
done
cat long.txt
[ $rc = 0 ] || fail "the long-text battery gave $rc"
grep -qx "XP 1 MiB full reader and exact copy including original newlines: passed=1" long.txt ||
    fail "the long-text battery did not pass"
for theme in light dark; do
    held=$(sed -n "s/^long text: the reader opened with \([0-9]*\) units in [0-9]* ms ($theme theme)$/\1/p" long.txt)
    [ -n "$held" ] && [ "$held" -ge $bytes ] || fail "the reader did not open the whole text in the $theme theme"
done
left=$(find "$WINEPREFIX/drive_c" -name 'Quorvesti-History-UI-Own-*' 2>/dev/null)
[ -z "$left" ] || fail "fixture folder left after a passed run: $left"
[ $status = 0 ] && echo "long-text UI: the battery passed on a $bytes-byte text, no fixture left"
exit $status
