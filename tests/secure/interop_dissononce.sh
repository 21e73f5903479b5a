# Our secure channel against Debian's python3-dissononce, as initiator and as responder, over
# 127.0.0.1 (under Wine inside the run's own network namespace). Sourced by wine-run.sh --shell,
# or run by bash on the host, with the peer program and the Python peer.
peer=$1; python_peer=$2
set -u
run_peer() { if [ -n "${QV_WINE:-}" ]; then "$QV_WINE" "$@"; else "$@"; fi; }
wait_port() {  # file -> the port printed after "listening"
    for _ in $(seq 1 300); do
        p=$(tr -d '\r' <"$1" 2>/dev/null | sed -n 's/^listening \([0-9]*\)$/\1/p')
        [ -n "$p" ] && { echo "$p"; return 0; }
        sleep 0.1
    done
    return 1
}
work=$(mktemp -d); cd "$work"
keys=$(/usr/bin/python3 -c 'import os; print(" ".join(os.urandom(32).hex() for _ in range(2)))')
read -r ours theirs <<<"$keys"
pub() { /usr/bin/python3 -c "
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey as K
from cryptography.hazmat.primitives import serialization as s
print(K.from_private_bytes(bytes.fromhex('$1')).public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())"; }
our_pub=$(pub "$ours"); their_pub=$(pub "$theirs")
# 4,200 small messages pass the rekey at message 4,097; 1,200 of 61,440 bytes then pass 64 MiB
small=4200; big=1200
status=0
for our_role in initiator responder; do
    rm -f py.out py.log ours.out ours.err
    if [ $our_role = initiator ]; then
        /usr/bin/python3 "$python_peer" responder 0 "$theirs" "$our_pub" $small $big py.out >py.log 2>&1 &
        py=$!
        port=$(wait_port py.log) || { echo "FAIL: dissononce did not listen"; cat py.log; exit 1; }
        run_peer "$peer" initiator "$port" "$ours" "$their_pub" $small $big >ours.out 2>ours.err
        rc=$?
    else
        run_peer "$peer" responder 0 "$ours" "$their_pub" $small $big >ours.out 2>ours.err &
        wp=$!
        port=$(wait_port ours.out) || { echo "FAIL: our peer did not listen"; cat ours.err; exit 1; }
        /usr/bin/python3 "$python_peer" initiator "$port" "$theirs" "$our_pub" $small $big py.out >py.log 2>&1 &
        py=$!
        wait $wp; rc=$?
    fi
    wait $py; prc=$?
    tr -d '\r' <ours.out >ours.txt
    ours_hash=$(sed -n 's/^hash=//p' ours.txt); their_hash=$(sed -n 's/^hash=//p' py.out 2>/dev/null)
    echo "we are the $our_role: exit $rc, dissononce exit $prc, hash $ours_hash / $their_hash"
    echo "  ours: $(grep rekeys ours.txt | tr '\n' ' ')  dissononce: $(grep rekeys py.out 2>/dev/null | tr '\n' ' ')"
    if [ $rc != 0 ] || [ $prc != 0 ]; then
        echo "FAIL"; cat ours.err py.log; status=1; continue
    fi
    if [ -z "$ours_hash" ] || [ "$ours_hash" != "$their_hash" ]; then echo "FAIL: handshake hashes differ"; status=1; fi
    # both directions rekeyed once by count and at least once by bytes, on both ends alike
    grep -qx 'sent_rekeys=1,[1-9]' py.out || { echo "FAIL: dissononce side did not rekey as expected"; status=1; }
    grep -qx 'received_rekeys=1,[1-9]' py.out || { echo "FAIL: dissononce side did not rekey as expected"; status=1; }
    ours_in=$(sed -n 's/^received_rekeys=//p' ours.txt); ours_out=$(sed -n 's/^sent_rekeys=//p' ours.txt)
    theirs_out=$(sed -n 's/^sent_rekeys=\([0-9]*\),\([0-9]*\)/\1 \2/p' py.out | awk '{print $1+$2}')
    [ "$ours_in" = "$theirs_out" ] && [ "$ours_out" = "$ours_in" ] || { echo "FAIL: rekey counts differ"; status=1; }
done
exit $status
