# "--self-test" must get past its network, image decoding and interface unit steps: the receipt
# fixture's PASS line is printed, no network check fails, and the battery ends with a code it
# can give past step 5: 0 when all nine steps pass, 16 to 19 for the first failing later step.
# Anything else (abort gives 3, a crash a large code) is a failure even after the PASS line.
prog=$1
set -u
cd "$(mktemp -d)"
"$QV_WINE" "$prog" --self-test 2>err.txt
rc=$?
tr -d '\r' <err.txt >err.lf
cat err.lf
case "$rc" in
0|16|17|18|19) ;;
11|12|13|14|15) echo "FAIL: --self-test stopped at step $((rc - 10))"; exit 1 ;;
*) echo "FAIL: --self-test gave $rc, not a code of the battery"; exit 1 ;;
esac
! grep -q "network self-test failed" err.lf || { echo "FAIL: a network check failed"; exit 1; }
grep -q "^PASS XP receipt: failed commit has no encrypted ACK" err.lf || { echo "FAIL: no receipt PASS line"; exit 1; }
grep -q "image decoder self-test failed\|UI unit check" err.lf && { echo "FAIL: step 4 or 5 reported a failure"; exit 1; }
echo "battery passed steps 3 to 5, ended with $rc"
