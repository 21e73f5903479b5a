#!/usr/bin/env bash
# Reminders in the network lab: instance 1 (the messenger's engine, chat-lab-peer) with the
# stand-in notification service on its own 127.0.0.1:443, and in namespace 2 the granting peer
# (reminder_peer.py), which checks the reminder after an undelivered text, none after delivery,
# and that a grant with a bad date leaves the connection up.
#   reminder_lab.sh SOURCE_DIR BUILD_DIR PEER_EXE
set -u
src=$1; build=$2; peer=$3
. "$src/tests/support/lab_test.sh"
. "$src/tests/net/notify_test_ca.sh"
lab_begin n 2
mkdir -p "$work/p1" "$work/service"
notify_test_ca "$work/service" || { fail "the test certificates could not be made"; exit 1; }
echo "good error" >"$work/service/mode.txt"
printf 'localhost\n' >"$work/p1/notify-host.txt"
bash "$netlab" exec "$lab-1" /usr/bin/python3 "$src/tests/net/notify_tls_server.py" "$work/service" \
    >"$work/service.log" 2>&1 &
wait_for 20 test -e "$work/service/ready" || { fail "the stand-in service did not start"; cat "$work/service.log"; exit 1; }
lab_start_mark 1
( bash "$netlab" exec "$lab-1" "$src/scripts/wine-run.sh" --state "$build/wine" \
    "$peer" "Z:${work//\//\\}\\p1" 11111111-1111-4111-8111-111111111111 "Lab One" \
    --notify-roots "Z:${work//\//\\}\\service\\ca.crt" >>"$work/p1.log" 2>&1
  echo "exit=$?" >>"$work/p1.log" ) &
bash "$netlab" exec "$lab-2" /usr/bin/python3 "$src/tests/net/reminder_peer.py" "$work/p1" "$(bash "$netlab" addr 1)" \
    "$work/service" || status=1
if [ $status -ne 0 ]; then
    echo "--- instance"; cat "$work/p1.log"; cat "$work/p1/state.txt" 2>/dev/null
    echo "--- diagnostics"; cat "$work/p1/diagnostics-xp.log" 2>/dev/null
    echo "--- service"; cat "$work/service.log"; cat "$work/service/handshake-failures.txt" 2>/dev/null
fi
touch "$work/p1/stop"
wait_for 60 test -e "$work/p1/stopped.txt" || fail "instance 1 did not stop"
[ $status -eq 0 ] && echo "reminder lab: all checks passed"
exit $status
