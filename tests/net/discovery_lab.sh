#!/usr/bin/env bash
# Discovery in the network lab: two instances in namespaces 1 and 2, an observer in namespace 3.
#   discovery_lab.sh SOURCE_DIR BUILD_DIR PEER_EXE
set -u
src=$1; build=$2; peer=$3
. "$src/tests/support/lab_test.sh"
lab_begin d 3
mkdir -p "$work/p1" "$work/p2"

fp1=$(printf '%064x' 17); fp2=$(printf '%064x' 34)
n1=$(printf '%064x' 51); n2=$(printf '%064x' 68)
id1=11111111-1111-4111-8111-111111111111; id2=22222222-2222-4222-8222-222222222222
start_peer() {  # index id name port fp nonce
    bash "$netlab" exec "$lab-$1" "$src/scripts/wine-run.sh" --state "$build/wine" \
        "$peer" "Z:${work//\//\\}\\p$1" "$2" "$3" "$4" "$5" "$6" >"$work/p$1.log" 2>&1 &
}
bash "$netlab" exec "$lab-3" python3 "$src/tests/net/lab_observer.py" observe 40 "$work/observed.jsonl" 10.231.0.3 &
start_peer 1 $id1 "Lab One" 40001 $fp1 $n1
start_peer 2 $id2 "Lab Two" 40002 $fp2 $n2

# both instances announce: from the moment both are heard they must know each other within 3 s
both=""
for _ in $(seq 1 600); do
    if grep -q '"from": "10.231.0.1"' "$work/observed.jsonl" 2>/dev/null && \
       grep -q '"from": "10.231.0.2"' "$work/observed.jsonl"; then
        both=$(date +%s.%N); break
    fi
    sleep 0.1
done
[ -n "$both" ] || { fail "the observer heard no announces from both instances"; cat "$work"/p*.log; exit 1; }
found=""
for _ in $(seq 1 30); do
    if grep -q "$id2 10.231.0.2 40002 $fp2 1 Lab Two" "$work/p1/directory.txt" 2>/dev/null && \
       grep -q "$id1 10.231.0.1 40001 $fp1 1 Lab One" "$work/p2/directory.txt" 2>/dev/null; then
        found=$(date +%s.%N); break
    fi
    sleep 0.1
done
[ -n "$found" ] || fail "the instances did not fill each other's slot within 3 s"

sleep 7   # several announce rounds for the timing checks
python3 - "$work/observed.jsonl" <<'PY' || status=1
import json, sys
keys = ["magic", "wire_major", "wire_minor", "device_id", "display_name", "tcp_port", "secure_channel",
        "public_key_fingerprint", "process_nonce", "capabilities", "sequence", "platform"]
want = {"10.231.0.1": ("11111111-1111-4111-8111-111111111111", "Lab One", 40001, "%064x" % 17, "%064x" % 51),
        "10.231.0.2": ("22222222-2222-4222-8222-222222222222", "Lab Two", 40002, "%064x" % 34, "%064x" % 68)}
rows = [json.loads(l) for l in open(sys.argv[1])]
bad = 0
for sender, (device, name, port, fp, nonce) in want.items():
    mine = [r for r in rows if r["from"] == sender]
    group = [r for r in mine if r["to"] == "239.255.53.17"]
    if len(group) < 4:
        print("FAIL: %s: only %d multicast announces" % (sender, len(group))); bad += 1; continue
    last_seq, last_t = None, None
    for r in group:
        msg = json.loads(r["text"], object_pairs_hook=lambda p: p)
        if [k for k, _ in msg] != keys:
            print("FAIL: %s: keys %s" % (sender, [k for k, _ in msg])); bad += 1
        m = dict(msg)
        fixed = (m["magic"], m["wire_major"], m["wire_minor"], m["secure_channel"], m["capabilities"], m["platform"])
        if fixed != ("QUORVESTI_DISCOVERY", 2, 0, "quorguard-v1", 15, "windows"):
            print("FAIL: %s: fixed values %s" % (sender, fixed)); bad += 1
        if (m["device_id"], m["display_name"], m["tcp_port"], m["public_key_fingerprint"], m["process_nonce"]) != \
                (device, name, port, fp, nonce):
            print("FAIL: %s: identity values %s" % (sender, m)); bad += 1
        if r["ttl"] != 1:
            print("FAIL: %s: multicast TTL %s" % (sender, r["ttl"])); bad += 1
        if last_seq is not None:
            if m["sequence"] != last_seq + 1:
                print("FAIL: %s: sequence %d after %d" % (sender, m["sequence"], last_seq)); bad += 1
            # a burst or a lost round, not scheduling jitter (the emulated CPU adds some)
            if not 1.0 <= r["t"] - last_t <= 3.0:
                print("FAIL: %s: %.3f s between announces" % (sender, r["t"] - last_t)); bad += 1
        last_seq, last_t = m["sequence"], r["t"]
    span = (group[-1]["t"] - group[0]["t"]) / (len(group) - 1)
    if not 1.8 <= span <= 2.2:
        print("FAIL: %s: announces every %.3f s on average, want 2" % (sender, span)); bad += 1
    if not any(r["to"] == "255.255.255.255" for r in mine):
        print("FAIL: %s: no limited broadcast copy" % sender); bad += 1
    if not any(r["to"] == "10.231.0.255" for r in mine):
        print("FAIL: %s: no directed broadcast copy" % sender); bad += 1
sys.exit(1 if bad else 0)
PY

# The observer plays many devices towards instance 1: 511 fit beside instance 2, the rest are
# refused with one rate-limited log line although every refused announce arrives three times.
# Played devices announce again as real ones would, until all 511 are held: under load the
# instance can fall behind a burst of datagrams and the kernel drops some, which would leave
# room for the devices meant to be refused.
for round in 1 2 3 4 5; do
    bash "$netlab" exec "$lab-3" python3 "$src/tests/net/lab_observer.py" flood 10.231.0.1 511 1
    sleep 1
    [ "$(wc -l <"$work/p1/directory.txt")" = 512 ] && break
    echo "discovery lab: instance 1 holds $(wc -l <"$work/p1/directory.txt") slots after round $round of the played devices; they announce again"
done
for _ in 1 2 3; do bash "$netlab" exec "$lab-3" python3 "$src/tests/net/lab_observer.py" flood 10.231.0.1 2 600; done
sleep 1
slots=$(wc -l <"$work/p1/directory.txt")
[ "$slots" = 512 ] || fail "instance 1 holds $slots slots, want 512"
grep -q "f0000000-0000-4000-8000-000000000258" "$work/p1/directory.txt" && fail "a refused device got a slot"
lines=$(grep -c 'event=peer-directory-capacity code=512' "$work/p1/diagnostics-xp.log" 2>/dev/null || echo 0)
[ "$lines" = 1 ] || fail "$lines capacity lines in the log, want 1"
# once the played devices fall silent they go offline and the oldest may be reused
sleep 9
bash "$netlab" exec "$lab-3" python3 "$src/tests/net/lab_observer.py" flood 10.231.0.1 1 700
sleep 1
grep -q "f0000000-0000-4000-8000-0000000002bc" "$work/p1/directory.txt" || fail "no slot was reclaimed for a new device"
grep -q "event=peer-slot-reclaimed" "$work/p1/diagnostics-xp.log" || fail "no reclaim line in the log"
grep -q "$id2 10.231.0.2" "$work/p1/directory.txt" || fail "the live instance lost its slot"
[ $status -eq 0 ] && echo "discovery lab: all checks passed"
exit $status
