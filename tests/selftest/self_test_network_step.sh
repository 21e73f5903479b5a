# "--self-test" must pass all nine steps (exit 0), the network step's receipt fixture printing
# its PASS line and no network, image decoding or interface unit check reporting a failure.
# Any other code (a step's 11 to 19, abort's 3, a crash's large code) fails.
prog=$1
set -u
cd "$(mktemp -d)"
"$QV_WINE" "$prog" --self-test 2>err.txt
rc=$?
tr -d '\r' <err.txt >err.lf
cat err.lf
case "$rc" in
0) ;;
1[1-9]) echo "FAIL: --self-test stopped at step $((rc - 10))"; exit 1 ;;
*) echo "FAIL: --self-test gave $rc, not a code of the battery"; exit 1 ;;
esac
! grep -q "network self-test failed" err.lf || { echo "FAIL: a network check failed"; exit 1; }
grep -q "^PASS XP receipt: failed commit has no encrypted ACK" err.lf || { echo "FAIL: no receipt PASS line"; exit 1; }
grep -q "image decoder self-test failed\|UI unit check" err.lf && { echo "FAIL: step 4 or 5 reported a failure"; exit 1; }
echo "battery passed all nine steps"
