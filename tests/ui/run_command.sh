#!/usr/bin/env bash
# The README's run command on a built tree: both windows come up in the lab and list each other
# under names that differ (each instance's own computer name), a text typed into window 1 with
# the demo script arrives in window 2, and the demo's exit ends both instances with exit code 0.
#   run_command.sh SOURCE_DIR
set -u
src=$1
demo=$(mktemp -d /tmp/qvrun.XXXXXX)
log=$demo.log
export QV_RUN_BUILT=1 QV_DEMO_DIR=$demo QV_DEMO_LAB=qvr$(( $$ % 10000 ))
status=0
fail() { echo "FAIL: $*"; status=1; }
bash "$src/scripts/run.sh" >"$log" 2>&1 </dev/null &
run=$!
cleanup() { kill "$run" 2>/dev/null; wait "$run" 2>/dev/null; rm -rf "$demo" "$log"; }
trap cleanup EXIT
for _ in $(seq 1 600); do
    grep -q "found each other" "$log" && break
    kill -0 "$run" 2>/dev/null || break
    sleep 1
done
grep -q "found each other" "$log" || { cat "$log"; echo "FAIL: the run command did not show two devices finding each other"; exit 1; }
# each window lists the other instance by that instance's own computer name, so the two differ
. "$src/scripts/demo.sh"  # demo_name (its demo folder is this test's, QV_DEMO_DIR)
row1=$(bash "$src/scripts/demo.sh" devices 1 | sed -n 2p); row2=$(bash "$src/scripts/demo.sh" devices 2 | sed -n 2p)
case "$row1" in "$(demo_name 2)"*) ;; *) fail "window 1 lists \"$row1\", not instance 2's name $(demo_name 2)" ;; esac
case "$row2" in "$(demo_name 1)"*) ;; *) fail "window 2 lists \"$row2\", not instance 1's name $(demo_name 1)" ;; esac
[ "$row1" != "$row2" ] || fail "both windows list a device named \"$row1\""
bash "$src/scripts/demo.sh" type 1 "typed by the run test" >/dev/null || fail "demo.sh type 1 failed"
# window 2's device row shows one unread text
arrived() { bash "$src/scripts/demo.sh" devices 2 | sed -n 2p | grep -q "  (1)\$"; }
ok=no
for _ in $(seq 1 60); do arrived && { ok=yes; break; }; sleep 1; done
[ $ok = yes ] || fail "window 2's device row shows no unread text: $(bash "$src/scripts/demo.sh" devices 2)"
bash "$src/scripts/demo.sh" exit >/dev/null || fail "demo.sh exit failed"
for _ in $(seq 1 120); do kill -0 "$run" 2>/dev/null || break; sleep 1; done
wait "$run"; rc=$?
[ $rc = 0 ] || fail "the run command ended with exit code $rc"
[ "$(grep -c 'ended (exit code 0)' "$log")" = 2 ] || fail "not both instances ended with exit code 0: $(tail -n 3 "$log")"
[ $status = 0 ] && echo "run command: two devices found each other as \"$row2\" and \"$row1\", a typed text arrived, both ended with 0" || cat "$log"
exit $status
