#!/usr/bin/env bash
# Screen sharing between two instances in the network lab: instance 1 invites over its real
# control session, instance 2 accepts, the media connection runs between the two lab addresses,
# 640x360 frames arrive byte-equal, and a stop on instance 1 closes instance 2 with reason 2.
#   rt_lab.sh SOURCE_DIR BUILD_DIR PEER_EXE
set -u
src=$1; build=$2; peer=$3
. "$src/tests/support/lab_test.sh"
lab_begin r 2
id1=11111111-1111-4111-8111-111111111111; id2=22222222-2222-4222-8222-222222222222
start() {  # index id name role
    local i=$1
    mkdir -p "$work/p$i"
    ( bash "$netlab" exec "$lab-$i" "$src/scripts/wine-run.sh" --state "$build/wine" \
        "$peer" "Z:${work//\//\\}\\p$i" "$2" "$3" "$4" >>"$work/p$i.log" 2>&1
      echo "exit=$?" >>"$work/p$i.log" ) &
}
value() { sed -n "s/.* $2=\([0-9]*\).*/\1/p" "$work/p$1/state.txt" 2>/dev/null; }
start 1 $id1 "Lab One" --invite
start 2 $id2 "Lab Two" --view
wait_for 120 test -s "$work/p1/ready.txt" && wait_for 60 test -s "$work/p2/ready.txt" ||
    { fail "the instances did not start"; cat "$work"/p*.log; exit 1; }
both_active() { [ "$(value 1 state)" = 4 ] && [ "$(value 2 state)" = 4 ]; }
wait_for 90 both_active || { fail "the sharing did not become active"; cat "$work"/p*/state.txt; exit 1; }
[ "$(value 1 inviter)" = 1 ] && [ "$(value 2 inviter)" = 0 ] || fail "roles: instance 1 must invite"
all_sent() { [ "$(value 1 sent)" = 20 ]; }
wait_for 30 all_sent || fail "instance 1 sent $(value 1 sent) of 20 frames"
sleep 1
taken=$(value 2 taken); bad=$(value 2 bad); received=$(value 2 received)
echo "viewer: received=$received taken=$taken bad=$bad"
[ "${bad:-1}" = 0 ] || fail "frames that were never sent reached the viewer"
[ "${taken:-0}" -ge 15 ] || fail "only ${taken:-0} of 20 frames taken"
touch "$work/p1/stop-share"
closed() { [ "$(value 2 state)" = 5 ] && [ "$(value 2 reason)" = 2 ] && [ "$(value 1 reason)" = 1 ]; }
wait_for 30 closed || fail "after the stop: $(cat "$work/p1/state.txt" "$work/p2/state.txt")"
[ $status -eq 0 ] && echo "PASS" || { cat "$work"/p*/state.txt; tail -n 20 "$work"/p*.log; }
exit $status
