# The fixture written and checked by the same build in one prefix. Sourced by wine-run.sh with the
# tool's path.
tool=$1
set -u
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d) || fail "no work folder"
trap 'rm -rf "$work"' EXIT
dir="Z:${work//\//\\}\\fixture"

"$QV_WINE" "$tool" write "$dir" >"$work/write.txt" 2>&1 || { cat "$work/write.txt"; fail "write failed"; }
for f in settings-xp.bin identity-v2.bin trust-v1.bin history-xp-v2.sqlite snapshot-xmp1.bin; do
    [ -s "$work/fixture/$f" ] || fail "write left no $f"
done
"$QV_WINE" "$tool" check "$dir" >"$work/check.txt" 2>&1 || { cat "$work/check.txt"; fail "check failed"; }
tr -d '\r' <"$work/check.txt" | tail -n1
for f in settings-xp.bin identity-v2.bin trust-v1.bin snapshot-xmp1.bin; do
    cmp "$work/fixture/$f" "$work/fixture/rewritten/$f" || fail "rewritten $f differs"
done
echo "self round trip: all formats read back as written and rewrite byte for byte"
