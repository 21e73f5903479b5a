# A preview left alone ends by its own two-minute timer with the quit code 0. It runs here
# without its picture (a temporary folder that cannot take the bitmaps), so the same run shows
# that such a preview keeps its two text records and that its failed paint check, which it
# reports, does not change the code.
# Sourced by wine-run.sh --shell with the program, the desktop check and this folder.
prog=$1; desktop_check=$2; here=$3
set -u
. "$here/run_normal_start.sh"  # fresh_desktop
err=$(mktemp)
for attempt in 1 2 3; do
    fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
    began=$SECONDS
    # bounded: the timer fires after 120 s; a preview still up after 400 s has not ended by itself
    timeout 400 "$QV_WINE" cmd /c "set TMP=C:\\Quorvesti-no-temp&& set TEMP=C:\\Quorvesti-no-temp&& Z:${prog//\//\\} --ui-preview" 2>"$err"
    rc=$?
    took=$(( SECONDS - began ))
    # exit 2: no window; made again only when the desktop died too (as in wine-run.sh)
    [ $rc = 2 ] || break
    "$QV_WINE" "$desktop_check" && break
    echo "attempt $attempt: no window (exit 2) and Wine's desktop was gone too; again"
done
status=0
fail() { echo "FAIL: $*"; status=1; }
echo "the preview ended after $took s with $rc"
[ $rc != 124 ] || fail "the preview did not end by itself within 400 s"
[ $took -ge 118 ] || fail "the preview ended after $took s, before its two-minute timer"
[ $rc = 0 ] || fail "the preview ended with $rc, want 0"
tr -d '\r' <"$err" | grep -q '^UI preview paint okay=0 .* records=2$' ||
    fail "the preview without its picture did not report its two records and the failed paint check"
[ $status = 0 ] || tr -d '\r' <"$err" | tail -n 5
[ $status = 0 ] && echo "preview: ended by its own timer with 0, two records, the missing picture reported"
exit $status
