#!/usr/bin/env bash
# The interoperability and long-text test peers in the network lab.
#   interop_lab.sh SOURCE_DIR BUILD_DIR PROGRAM CASE
# CASE pair: "--interop-server" against "--interop-client" (chat only, both on the loopback of
#            namespace 1);
#      python-server: "--interop-server" against the Python peer of the other edition (a passing
#            run with the transfer session, whose trees are compared with sha256sum, a passing
#            chat-only run, a peer that never connects, a key changed before the reconnect);
#      python-client: "--interop-client" against the Python XP side (a passing run, a key the
#            exchange file does not name);
#      long-text: "--long-text-peer" in namespace 1 against the Python fixture in namespace 2.
set -u
src=$1; build=$2; prog=$3; case=$4
. "$src/tests/support/lab_test.sh"
if [ "$case" = long-text ]; then
    lab_begin lt 2
    folder=$work/long-text
    bash "$netlab" exec "$lab-1" "$src/scripts/wine-run.sh" --state "$build/wine" \
        "$prog" --long-text-peer "Z:${folder//\//\\}" >"$work/xp.log" 2>&1 &
    xp_pid=$!
    (cd "$work" && bash "$netlab" exec "$lab-2" /usr/bin/python3 "$src/tests/selftest/long_text_fixture.py" \
        "$(bash "$netlab" addr 1)" 170) >"$work/fixture.log" 2>&1
    fixture=$?
    wait "$xp_pid"
    code=$?
    cat "$work/fixture.log"
    [ "$fixture" = 0 ] || fail "the Python fixture ended with $fixture"
    [ "$code" = 0 ] || fail "--long-text-peer exited with $code"
    result=$(tr -d '\r' <"$folder/result.json" 2>/dev/null)
    echo "result.json: $result"
    [ "$result" = '{"passed":true,"receivedExact":true,"outgoingAcknowledged":true,"utf8Bytes":240008}' ] ||
        fail "result.json does not say passed"
    # the folder must be new for each run
    bash "$netlab" exec "$lab-1" "$src/scripts/wine-run.sh" --state "$build/wine" \
        "$prog" --long-text-peer "Z:${folder//\//\\}" >>"$work/xp.log" 2>&1
    code=$?
    [ "$code" = 2 ] || fail "a second run on the same folder exited with $code, want 2"
    [ $status -eq 0 ] || { cat "$work/xp.log"; tail -n 20 "$folder/diagnostics-xp.log" 2>/dev/null; }
    [ $status -eq 0 ] && echo "long-text lab: all checks passed"
    exit $status
fi
lab_begin io 1
bash "$netlab" exec "$lab-1" "$src/scripts/wine-run.sh" --state "$build/wine" \
    --shell ". $src/tests/selftest/interop_run.sh" "$src" "$prog" "$work" "$case" || status=1
[ $status -eq 0 ] && echo "interop lab ($case): all checks passed"
exit $status
