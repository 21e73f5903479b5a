#!/usr/bin/env bash
# Two service instances in the network lab: they find each other, connect from both sides at
# the same moment, keep exactly the connection the tie-break names and pin each other's key.
# Then instance 2 comes back with a new key under the same device id: instance 1 records the
# conflict, notes it once and refuses every connection until the user decides.
#   session_lab.sh SOURCE_DIR BUILD_DIR PEER_EXE
set -u
src=$1; build=$2; peer=$3
. "$src/tests/support/lab_test.sh"
lab_begin s 2
mkdir -p "$work/p1" "$work/p2"
id1=11111111-1111-4111-8111-111111111111; id2=22222222-2222-4222-8222-222222222222
start() {  # index id name [--hold-connectors]
    rm -f "$work/p$1/ready.txt" "$work/p$1/stop" "$work/p$1/shutdown.txt"
    bash "$netlab" exec "$lab-$1" "$src/scripts/wine-run.sh" --state "$build/wine" \
        "$peer" "Z:${work//\//\\}\\p$1" "$2" "$3" ${4:-} >>"$work/p$1.log" 2>&1 &
}
slot_line() { grep "id=$2 " "$work/p$1/state.txt" 2>/dev/null; }
field() { slot_line "$1" "$2" | tr ' ' '\n' | sed -n "s/^$3=//p"; }
pub() { cut -d' ' -f3 "$work/p$1/ready.txt"; }
sees() { [ "$(field "$1" "$2" online)" = 1 ]; }
bound() { [ "$(field 1 $id2 current)" = 1 ] && [ "$(field 2 $id1 current)" = 2 ]; }

other() { [ "$1" = 1 ] && echo $id2 || echo $id1; }
gate_state() { sed -n 's/^gate state=\([0-9]*\) .*/\1/p' "$work/p$1/state.txt" 2>/dev/null; }
gate_decided() { local g; g=$(gate_state "$1"); [ -n "$g" ] && [ "$g" != 0 ]; }
gated() { sed -n "s/^gated role=$2 hash=//p" "$work/first-$1.txt"; }

# Both instances start with their connectors held, find each other and connect at once. Each
# session waits after its handshake until its instance holds an outgoing and an accepted
# connection, so both connections exist on both ends before either side sends a HELLO.
start 1 $id1 "Lab One" --hold-connectors
start 2 $id2 "Lab Two" --hold-connectors
wait_for 120 test -s "$work/p1/ready.txt" && wait_for 60 test -s "$work/p2/ready.txt" ||
    { fail "the instances did not start"; cat "$work"/p*.log; exit 1; }
wait_for 30 sees 1 $id2 && wait_for 30 sees 2 $id1 || { fail "the instances did not find each other"; exit 1; }
pub1=$(pub 1); pub2=$(pub 2)
for i in 1 2; do touch "$work/p$i/go"; done
for i in 1 2; do
    wait_for 90 gate_decided $i || { fail "instance $i: no connection reached the hello gate"; exit 1; }
    [ "$(gate_state $i)" = 1 ] ||
        { fail "instance $i never held an outgoing and an accepted connection at once"; cat "$work/p$i/state.txt"; exit 1; }
done
wait_for 60 bound || { fail "the slots were not claimed by the lower id's connection"; exit 1; }
sleep 3   # the refused or displaced connection has ended by now
for i in 1 2; do cp "$work/p$i/state.txt" "$work/first-$i.txt"; done
kept=$(field 1 $id2 current_hash)
for i in 1 2; do
    o=$(other $i)
    [ "$(field $i "$o" known)" = 1 ] || fail "instance $i did not mark the key known"
    want=$([ $i = 1 ] && echo "$pub2" || echo "$pub1")
    [ "$(field $i "$o" pinned)" = "$want" ] || fail "instance $i pinned another key"
    grep -q "note peer=$o text=35" "$work/first-$i.txt" || fail "instance $i wrote no first-contact note"
    [ "$(field $i "$o" unread)" = 0 ] || fail "the first-contact note on instance $i counts as unread"
    alive=$(grep -c "alive=1" "$work/first-$i.txt")
    [ "$alive" = 1 ] || fail "instance $i has $alive live sessions, want 1"
    grep "alive=1" "$work/first-$i.txt" | grep -q "hash=$kept" || fail "instance $i's live session is not the kept one"
done
[ "$(field 1 $id2 current)" = 1 ] || fail "instance 1 (lower id) does not keep its own connection"
[ "$(field 2 $id1 current)" = 2 ] || fail "instance 2 does not keep the connection instance 1 opened"
h2=$(field 2 $id1 current_hash)
[ -n "$kept" ] && [ "$kept" = "$h2" ] || fail "the two instances kept different connections ($kept / $h2)"
# the gate records show the overlap: the kept connection and one that instance 2 opened, each
# held on both ends before the HELLOs
gated 1 1 | grep -qx "$kept" && gated 2 2 | grep -qx "$kept" ||
    fail "the kept connection was not held on both ends before the HELLOs"
lost=$(for h in $(gated 2 1); do gated 1 2 | grep -qx "$h" && echo "$h"; done | head -n 1)
[ -n "$lost" ] && [ "$lost" != "$kept" ] ||
    fail "no connection from instance 2 to instance 1 was held on both ends before the HELLOs"
echo "simultaneous connects: $(cat "$work"/p?/diagnostics-xp.log 2>/dev/null | grep -c claim-failure) claim refusals"

# instance 2 comes back with a new key under the same device id
touch "$work/p2/stop"
wait_for 60 test -s "$work/p2/shutdown.txt" || fail "instance 2 did not stop"
sleep 1
rm -f "$work/p2/lab-key.txt"
start 2 $id2 "Lab Two"
wait_for 120 test -s "$work/p2/ready.txt" || { fail "instance 2 did not restart"; exit 1; }
pub2new=$(pub 2)
[ "$pub2new" != "$pub2" ] || fail "instance 2 kept its key"
conflicted() { [ "$(field 1 $id2 conflict)" = 1 ]; }
wait_for 60 conflicted || fail "instance 1 recorded no key conflict"
# several more announces and connection attempts from both sides: none may claim the slot
for _ in $(seq 1 40); do
    [ "$(field 1 $id2 current)" = 0 ] || { fail "instance 1 let the changed peer claim its slot"; break; }
    sleep 0.2
done
[ "$(field 1 $id2 conflict)" = 1 ] || fail "the conflict did not stay"
[ "$(field 1 $id2 pinned)" = "$pub2" ] || fail "the pinned key changed without a decision"
[ "$(field 1 $id2 conflicting)" = "$pub2new" ] || fail "the conflicting key is not the new one"
notes=$(grep -c "note peer=$id2 text=36" "$work/p1/state.txt")
[ "$notes" = 1 ] || fail "$notes key-change notes, want 1"
[ "$(field 1 $id2 unread)" = 1 ] || fail "the key-change note does not count as unread once"
refusals=$(grep -c "event=identity-key-conflict code=0" "$work/p1/diagnostics-xp.log")
[ "$refusals" -ge 2 ] || fail "only $refusals refused connections with the changed key"
[ $status -eq 0 ] && echo "session lab: all checks passed"
exit $status
