# "--self-test" must get past its network step: the receipt fixture's PASS line is printed, no
# network check fails, and the battery ends with a code it can give past step 3: 0 when all nine
# steps pass, 14 to 19 for the first failing step. Anything else (abort gives 3, a crash a large
# code) is a failure even after the PASS line.
prog=$1
set -u
cd "$(mktemp -d)"
"$QV_WINE" "$prog" --self-test 2>err.txt
rc=$?
tr -d '\r' <err.txt >err.lf
cat err.lf
case "$rc" in
0|14|15|16|17|18|19) ;;
11|12|13) echo "FAIL: --self-test stopped at step $((rc - 10))"; exit 1 ;;
*) echo "FAIL: --self-test gave $rc, not a code of the battery"; exit 1 ;;
esac
! grep -q "network self-test failed" err.lf || { echo "FAIL: a network check failed"; exit 1; }
grep -q "^PASS XP receipt: failed commit has no encrypted ACK" err.lf || { echo "FAIL: no receipt PASS line"; exit 1; }
# A step not in this build says so and fails with its own code, and the battery stops there:
# the first such step fixes the code, and no later step may have run.
want=
for entry in "14:the image decoder self-test" "15:the UI unit checks"; do
    code=${entry%%:*}; what=${entry#*:}
    grep -qxF "quorvesti-xp: $what is not available in this build" err.lf || continue
    if [ -n "$want" ]; then echo "FAIL: step $((code - 10)) ran after step $((want - 10)) failed"; exit 1; fi
    want=$code
done
if [ -n "$want" ] && [ "$rc" != "$want" ]; then
    echo "FAIL: step $((want - 10)) is not in this build, yet the battery ended with $rc, want $want"; exit 1
fi
echo "battery passed step 3, ended with $rc"
