#!/usr/bin/env bash
# Two instances of the program with their windows in the network lab: each lists the other; a
# text typed into one window (xdotool) reaches the other's conversation and shows as delivered
# on the sender; with "--acceptance-trigger" and "--acceptance-reply" the reply comes back by
# itself; closing the window only hides it. Needs the main window: without it the instances
# show no window and this test fails.
#   views_lab.sh SOURCE_DIR BUILD_DIR PROGRAM
set -u
src=$1; build=$2; prog=$3
lab=qvv$(( $$ % 10000 ))
work=$(mktemp -d /tmp/qvvlab.XXXXXX)
netlab=$src/scripts/netlab.sh
status=0
fail() { echo "FAIL: $*"; status=1; }
for tool in xdotool sqlite3; do command -v $tool >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }; done
cleanup() {
    for i in 1 2; do
        [ -e "$work/p$i/window" ] && [ ! -e "$work/p$i/ended" ] && send $i quit 2>/dev/null
    done
    sleep 2
    for p in $(jobs -p); do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    bash "$netlab" down "$lab" 2
    [ $status -eq 0 ] && [ -z "${QV_LAB_KEEP:-}" ] && rm -rf "$work"
}
trap cleanup EXIT INT TERM
bash "$netlab" up "$lab" 2 || { echo "FAIL: lab setup"; exit 1; }
declare -A next=([1]=0 [2]=0)
send() {  # instance command...; waits until the instance carried it out
    local i=$1; shift
    local n=${next[$i]}
    echo "$*" >"$work/p$i/cmd.tmp" && mv "$work/p$i/cmd.tmp" "$work/p$i/cmd.$n"
    next[$i]=$((n + 1))
    wait_for 30 test -e "$work/p$i/done.$n"
}
wait_for() {  # seconds command...
    local k=$(( $1 * 10 )); shift
    for _ in $(seq 1 "$k"); do "$@" && return 0; sleep 0.1; done
    return 1
}
start() {  # instance args...
    local i=$1; shift
    mkdir -p "$work/p$i"
    bash "$netlab" exec "$lab-$i" "$src/scripts/wine-run.sh" --state "$build/wine" \
        --shell ". $src/tests/ui/views_lab_instance.sh" "$work/p$i" "$prog" "$@" >>"$work/p$i.log" 2>&1 &
}
db() { echo "$(cat "$work/p$1/data")/history-xp-v2.sqlite"; }
sql() { sqlite3 -readonly "$(db "$1")" "$2" 2>/dev/null; }
utf16hex() { printf '%s' "$1" | iconv -t UTF-16LE | od -An -tx1 | tr -d ' \n' | tr a-f A-F; }
# slot 0 of the other instance's directory: in use and online
lists_other() { [ "$(sql "$1" "SELECT hex(substr(payload,1,4))||hex(substr(payload,621,4)) FROM metadata WHERE name='xp-peers-v1'")" = 0100000001000000 ]; }
# a text record holding the text; direction 1 outgoing, 0 incoming; state printed
text_state() {  # instance text outgoing
    sql "$1" "SELECT hex(substr(payload,41,4)) FROM records WHERE kind=1 AND hex(substr(payload,37,4))='0$3000000' AND instr(hex(payload),'$(utf16hex "$2")')>0 LIMIT 1"
}
has_text() { [ -n "$(text_state "$1" "$2" "$3")" ]; }
delivered() { [ "$(text_state "$1" "$2" 1)" = 01000000 ]; }

start 1
start 2 --acceptance-trigger "ping from the lab" --acceptance-reply "pong from the lab"
for i in 1 2; do
    wait_for 180 test -e "$work/p$i/window" -o -e "$work/p$i/failed" || true
    if [ ! -e "$work/p$i/window" ]; then
        fail "instance $i shows no main window: $(cat "$work/p$i/failed" 2>/dev/null) $(head -c 400 "$work/p$i/program.log" 2>/dev/null)"
        exit 1
    fi
done

for i in 1 2; do wait_for 60 lists_other $i || fail "instance $i does not list the other device"; done

# instance 1: choose the first device row (the composer gets the focus), type, Enter
send 1 click 116 82
send 1 type "hello from window one"
send 1 key Return
wait_for 30 has_text 2 "hello from window one" 0 || fail "the typed text did not reach instance 2"
wait_for 30 delivered 1 "hello from window one" || fail "the sender does not show the text delivered"

# the acceptance reply comes back by itself
send 1 type "ping from the lab"
send 1 key Return
wait_for 30 has_text 1 "pong from the lab" 0 || fail "no acceptance reply arrived at instance 1"
wait_for 30 delivered 2 "pong from the lab" || fail "instance 2 does not show its reply delivered"

# and the other way round, typed into window two
send 2 click 116 82
send 2 type "hello back from two"
send 2 key Return
wait_for 30 has_text 1 "hello back from two" 0 || fail "the text typed into window two did not reach instance 1"

# closing the window only hides it; the program keeps running
send 1 key alt+F4
sleep 3
send 1 visible
[ -s "$work/p1/visible.$(( ${next[1]} - 1 ))" ] && fail "the window is still shown after closing it"
if ! kill -0 "$(cat "$work/p1/pid")" 2>/dev/null || [ -e "$work/p1/ended" ]; then fail "closing the window ended the program"; fi

[ $status -eq 0 ] && echo "views lab: both windows list each other, typed texts arrive and show delivered, the acceptance reply returns, closing hides"
exit $status
