#!/usr/bin/env bash
# The lab peers' guard: outside a lab namespace nothing may be sent, and inside one only to
# loopback and to addresses on that namespace's own lab link.
#   test_lab_guard.sh SOURCE_DIR
set -u
src=$1
. "$src/tests/support/lab_test.sh"
guard=$src/tests/support/lab_guard.py
lab_begin g 2
a1=$(bash "$netlab" addr 1); a2=$(bash "$netlab" addr 2)
# where the guard runs | address | expected exit code. The guard only reads the address as text
# (it opens no socket); every "lab" row runs inside this test's own namespace $lab-1, and the
# private addresses off its link (192.168.1.1, 10.231.1.2) must be refused there.
while read -r where address want; do
    if [ "$where" = host ]; then /usr/bin/python3 "$guard" "$address" 2>"$work/err"; got=$?
    else bash "$netlab" exec "$lab-1" /usr/bin/python3 "$guard" "$address" 2>"$work/err"; got=$?; fi
    [ "$got" -eq "$want" ] || { fail "$where $address: exit $got, expected $want"; cat "$work/err"; }
done <<CASES
host $a2 3
host 127.0.0.1 3
lab $a2 0
lab $a1 0
lab 127.0.0.1 0
lab 192.168.1.1 3
lab 10.231.1.2 3
lab 239.255.53.17 3
lab not-an-address 3
CASES
# a peer started outside the lab stops before it connects to the private address
out=$(/usr/bin/python3 "$src/tests/net/reminder_peer.py" "$work" "$a1" "$work" 2>&1); got=$?
[ "$got" -ne 0 ] && grep -q "reminder_peer: refused" <<<"$out" || fail "reminder_peer outside the lab: exit $got, $out"
out=$(/usr/bin/python3 "$src/tests/net/lab_observer.py" flood "$a1" 1 1 2>&1); got=$?
[ "$got" -ne 0 ] && grep -q "lab_observer: refused" <<<"$out" || fail "lab_observer outside the lab: exit $got, $out"
[ $status -eq 0 ] && echo "lab guard: all cases passed"
exit $status
