# "--self-test" must get past its network step: the receipt fixture's PASS line is printed, no
# network check fails, and the battery ends with the code of a later step or 0.
prog=$1
set -u
cd "$(mktemp -d)"
"$QV_WINE" "$prog" --self-test 2>err.txt
rc=$?
tr -d '\r' <err.txt >err.lf
cat err.lf
case "$rc" in 11|12|13) echo "FAIL: --self-test stopped at step $((rc - 10))"; exit 1;; esac
[ "$rc" -ge 0 ] && [ "$rc" -le 19 ] || { echo "FAIL: --self-test gave $rc"; exit 1; }
! grep -q "network self-test failed" err.lf || { echo "FAIL: a network check failed"; exit 1; }
grep -q "^PASS XP receipt: failed commit has no encrypted ACK" err.lf || { echo "FAIL: no receipt PASS line"; exit 1; }
echo "battery passed step 3, ended with $rc"
