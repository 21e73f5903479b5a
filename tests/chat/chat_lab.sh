#!/usr/bin/env bash
# Chat between two instances in the network lab, checked in their databases with sqlite3.
#   chat_lab.sh SOURCE_DIR BUILD_DIR PEER_EXE [acceptance|durability|reset|all]
# acceptance: both start with "--acceptance-trigger" and "--acceptance-reply"; instance 2 sends
#   the trigger, instance 1 answers once; each text is stored on both sides and acknowledged, and
#   both outboxes end empty.
# durability: instance 1 sends 200 texts while instance 2 is SIGKILLed at random moments and
#   started again, several times: every text arrives exactly once, in the order sent, and the
#   sender's outbox ends empty.
# reset: instance 1 takes no new inbound TCP on its listening port (a rule in its lab namespace),
#   so every session is one it opened. After a text, instance 1 clears the conversation (the
#   peer is reset as "Clear conversation" does); a new text must still connect out and arrive.
set -u
src=$1; build=$2; peer=$3; part=${4:-all}
command -v sqlite3 >/dev/null || { echo "FAIL: Debian's sqlite3 is missing (scripts/install-packages.sh)"; exit 1; }
. "$src/tests/support/lab_test.sh"
lab_begin c 2
id1=11111111-1111-4111-8111-111111111111; id2=22222222-2222-4222-8222-222222222222
trigger="ping from two 中文"; reply="pong from one 😀"

start() {  # index id name args...
    local i=$1 id=$2 name=$3; shift 3
    # the previous start's shell ends first: it still appends its exit line to the log
    if [ -n "${start_pid[$i]:-}" ] && wait_for 60 sh -c "! kill -0 ${start_pid[$i]} 2>/dev/null"; then
        wait "${start_pid[$i]}" 2>/dev/null
    fi
    rm -f "$work/p$i/ready.txt" "$work/p$i/stop" "$work/p$i/stopped.txt" "$work/p$i/state.txt"
    lab_start_mark "$i"
    ( bash "$netlab" exec "$lab-$i" "$src/scripts/wine-run.sh" --state "$build/wine" \
        "$peer" "Z:${work//\//\\}\\p$i" "$id" "$name" "$@" >>"$work/p$i.log" 2>&1
      echo "exit=$?" >>"$work/p$i.log" ) &
    start_pid[$i]=$!
}
field() { grep "id=$2 " "$work/p$1/state.txt" 2>/dev/null | tr ' ' '\n' | sed -n "s/^$3=//p"; }
linked() { [ "$(field 1 $id2 session)" = 1 ] && [ "$(field 2 $id1 session)" = 1 ]; }
db() { sqlite3 -batch "file:$work/p$1/history-xp-v2.sqlite?mode=ro" "$2"; }
# UTF-16LE hex of a text, as a record's text field starts
u16() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | od -An -tx1 | tr -d ' \n' | tr a-f A-F; }
text_count() {  # instance hex direction(0 in, 1 out)
    db "$1" "SELECT count(*) FROM records WHERE kind=1 AND hex(substr(payload,57,$(( ${#2} / 2 + 2 ))))='${2}0000' \
             AND hex(substr(payload,37,4))='0${3}000000';"
}
pending() { db "$1" "SELECT count(*) FROM outbox WHERE state<4;"; }
send() { printf '%s\n' "$2" >"$work/p$1/send.tmp"; mv "$work/p$1/send.tmp" "$work/p$1/send.txt"; }
stop_both() {
    for i in 1 2; do touch "$work/p$i/stop"; done
    wait_for 60 test -e "$work/p1/stopped.txt" || fail "instance 1 did not stop"
    wait_for 60 test -e "$work/p2/stopped.txt" || fail "instance 2 did not stop"
    sleep 1
}

acceptance() {
    mkdir -p "$work/p1" "$work/p2"
    start 1 $id1 "Lab One" --acceptance-trigger "$trigger" --acceptance-reply "$reply"
    start 2 $id2 "Lab Two" --acceptance-trigger "never sent" --acceptance-reply "not this one"
    wait_for 120 test -s "$work/p1/ready.txt" && wait_for 60 test -s "$work/p2/ready.txt" ||
        { fail "the instances did not start"; cat "$work"/p*.log; return; }
    wait_for 60 linked || { fail "the instances did not connect"; return; }
    send 2 "text $trigger"
    got_reply() { [ "$(text_count 2 "$(u16 "$reply")" 0 2>/dev/null)" = 1 ]; }
    wait_for 60 got_reply || fail "instance 2 got no reply"
    settled() { [ "$(pending 1)" = 0 ] && [ "$(pending 2)" = 0 ]; }
    wait_for 30 settled || fail "texts stayed pending"
    sleep 1
    stop_both
    local t r
    t=$(u16 "$trigger"); r=$(u16 "$reply")
    [ "$(text_count 2 "$t" 1)" = 1 ] || fail "instance 2 does not hold the trigger it sent"
    [ "$(text_count 1 "$t" 0)" = 1 ] || fail "instance 1 does not hold the trigger once"
    [ "$(text_count 1 "$r" 1)" = 1 ] || fail "instance 1 does not hold the reply it sent"
    [ "$(text_count 2 "$r" 0)" = 1 ] || fail "instance 2 does not hold the reply once"
    for i in 1 2; do
        [ "$(db $i "SELECT count(*) FROM records WHERE kind=1;")" = 2 ] || fail "instance $i holds other texts"
        [ "$(db $i "SELECT count(*) FROM outbox WHERE state=4;")" = 1 ] || fail "instance $i: its text not delivered"
        [ "$(pending $i)" = 0 ] || fail "instance $i: outbox not empty"
        [ "$(db $i "SELECT count(*) FROM incoming_receipts;")" = 1 ] || fail "instance $i: no receipt of its text"
        # an acknowledged text shows delivered (text state 1 at offset 40)
        [ "$(db $i "SELECT hex(substr(payload,41,4)) FROM records WHERE kind=1 AND hex(substr(payload,37,4))='01000000';")" = 01000000 ] ||
            fail "instance $i: its sent text does not show delivered"
    done
    [ "$(grep -c "event=acceptance-reply-sent code=0" "$work/p1/diagnostics-xp.log" 2>/dev/null)" = 1 ] ||
        fail "instance 1 did not log one acceptance reply"
    [ "$(grep -c "event=acceptance-reply" "$work/p2/diagnostics-xp.log" 2>/dev/null)" = 0 ] ||
        fail "instance 2 answered although its trigger never came"
    [ $status -eq 0 ] && echo "acceptance: trigger and reply stored on both sides, acknowledged, outboxes empty"
}

# this lab's instance only (its work folder is in the command line): another chat lab may be
# running on the machine at the same time
# this lab's instance: its Wine process (under qemu its qemu-i386 process), not the shells that
# started it, whose command lines name the program too
wine_pid() {
    local pid
    for pid in $(pgrep -f "chat-lab-peer.exe .*${work##*/}\\\\p$1 "); do
        case "$(cat "/proc/$pid/comm" 2>/dev/null)" in bash|sh|unshare|ip|env|'') ;; *) echo "$pid"; return ;; esac
    done
}

# After a kill: instance 2 starts again. Under qemu a Wine start now and then hangs before the
# program has done anything (nothing logged, no exit); such a start, still running after 120 s
# with its folder and log as they were before it, is ended and run once more. A start that ends
# without getting ready, or that wrote anything and still is not ready, is the program's failure.
end_hung_receiver() {
    local pid
    echo "instance 2's processes:"
    pgrep -af 'p2 ' | grep -v pgrep | cut -c1-200
    pid=$(wine_pid 2)
    [ -n "$pid" ] && kill -9 "$pid"
    wait_for 30 sh -c "! kill -0 ${start_pid[2]} 2>/dev/null" || pkill -P "${start_pid[2]}"
    wait "${start_pid[2]}" 2>/dev/null
}
restart_receiver() {
    local try
    for try in 1 2; do
        start 2 $id2 "Lab Two"
        wait_for 120 test -s "$work/p2/ready.txt" && return 0
        if ! kill -0 "${start_pid[2]}" 2>/dev/null; then
            echo "instance 2 ended before it was ready ($(tail -n1 "$work/p2.log"))"
            tail -n5 "$work/p2/diagnostics-xp.log" 2>/dev/null
            return 1
        fi
        if ! lab_start_untouched 2; then
            echo "instance 2 not ready after 120 s although its start wrote to its folder or log (start $try):"
            lab_start_changes 2
            tail -n5 "$work/p2/diagnostics-xp.log" 2>/dev/null
            end_hung_receiver
            return 1
        fi
        if [ $try = 2 ]; then
            echo "instance 2 hung again before doing anything (start $try); no more reruns"
            end_hung_receiver
            return 1
        fi
        lab_rerun "instance 2 still not ready after 120 s, nothing written to its folder or log (start $try); ended and started again"
        end_hung_receiver
    done
    return 1
}

durability() {
    rm -rf "$work/p1" "$work/p2" "$work"/p?.log
    mkdir -p "$work/p1" "$work/p2"
    start 1 $id1 "Lab One"
    start 2 $id2 "Lab Two"
    wait_for 120 test -s "$work/p1/ready.txt" && wait_for 60 test -s "$work/p2/ready.txt" ||
        { fail "the instances did not start"; cat "$work"/p*.log; return; }
    wait_for 60 linked || { fail "the instances did not connect"; return; }
    local total=200 kills=${QV_LAB_KILLS:-4}
    send 1 "burst $total durable 60"
    local began=$SECONDS
    for k in $(seq 1 "$kills"); do
        # a random moment while texts flow into a running receiver
        wait_for 60 linked || fail "instance 2 did not come back into a session"
        sleep "$(( RANDOM % 3 )).$(( RANDOM % 10 ))"
        local pid
        pid=$(wine_pid 2)
        [ -n "$pid" ] || { fail "no Wine process of instance 2 to kill"; return; }
        kill -9 "$pid"
        echo "kill $k after $(( SECONDS - began )) s at $(grep -o 'queued=[0-9]*' "$work/p1/state.txt") ($(db 2 'SELECT count(*) FROM records WHERE kind=1;' 2>/dev/null) stored)"
        wait_for 30 sh -c "! kill -0 $pid 2>/dev/null" || fail "instance 2 did not die"
        sleep 1
        restart_receiver || { fail "instance 2 did not restart"; return; }
    done
    all_sent() { grep -q "burst queued=$total of $total" "$work/p1/state.txt"; }
    wait_for 300 all_sent || fail "instance 1 did not queue all texts"
    drained() { [ "$(field 1 $id2 pending)" = 0 ]; }
    wait_for 300 drained || fail "instance 1 kept texts pending"
    echo "all delivered after $(( SECONDS - began )) s"
    stop_both
    [ "$(pending 1)" = 0 ] || fail "the sender's outbox is not empty"
    [ "$(db 1 "SELECT count(*) FROM outbox WHERE state=4;")" = $total ] || fail "not all $total texts delivered"
    # the receiver's texts in store order, decoded from their UTF-16 fields
    db 2 "SELECT hex(substr(payload,57,24)) FROM records WHERE kind=1 ORDER BY seq;" >"$work/received.hex"
    local want=""
    for i in $(seq 0 $(( total - 1 ))); do want+=$(u16 "$(printf 'durable-%04d' "$i")")$'\n'; done
    printf '%s' "$want" >"$work/wanted.hex"
    local got
    got=$(wc -l <"$work/received.hex")
    [ "$got" = $total ] || fail "the receiver holds $got texts, want $total (each exactly once)"
    cmp -s "$work/received.hex" "$work/wanted.hex" || fail "the receiver's texts are not those sent, in order"
    [ "$(db 2 "SELECT count(*) FROM incoming_receipts;")" = $total ] || fail "receipts do not match the texts"
    [ $status -eq 0 ] && echo "durability: $total texts through $kills kills, each stored once and in order; sender outbox empty"
}

# Drops new inbound TCP connections to PORT in instance I's namespace (SYN without ACK; the
# replies to its own connects still come in), counting what it dropped.
block_inbound() {  # instance port
    ip netns exec "$lab-$1" nft -f - <<EOF
table inet qvlab {
    chain input {
        type filter hook input priority 0; policy accept;
        tcp dport $2 tcp flags & (syn | ack) == syn counter drop
    }
}
EOF
}
dropped() { ip netns exec "$lab-$1" nft list table inet qvlab 2>/dev/null | grep -o 'packets [0-9]*' | cut -d' ' -f2; }

reset_peer() {
    rm -rf "$work/p1" "$work/p2" "$work"/p?.log
    mkdir -p "$work/p1" "$work/p2"
    local before="before the clear 一" after="after the clear 二" port
    start 1 $id1 "Lab One"
    wait_for 120 test -s "$work/p1/ready.txt" || { fail "instance 1 did not start"; cat "$work/p1.log"; return; }
    port=$(cut -d' ' -f1 "$work/p1/ready.txt")
    block_inbound 1 "$port" || { fail "the firewall rule could not be set in $lab-1"; return; }
    # the rule holds: a connect from the other namespace gets no answer
    if ip netns exec "$lab-2" timeout 3 bash -c "exec 3<>/dev/tcp/10.231.0.1/$port" 2>/dev/null; then
        fail "a connect into instance 1 got through the rule"; return
    fi
    [ "$(dropped 1)" -gt 0 ] || { fail "the rule dropped nothing"; return; }
    start 2 $id2 "Lab Two"
    wait_for 120 test -s "$work/p2/ready.txt" || { fail "instance 2 did not start"; cat "$work/p2.log"; return; }
    wait_for 60 linked || { fail "instance 1 did not connect out"; return; }
    local b a
    b=$(u16 "$before"); a=$(u16 "$after")
    send 1 "text $before"
    arrived() { [ "$(text_count 2 "$1" 0 2>/dev/null)" = 1 ] && [ "$(pending 1)" = 0 ]; }
    wait_for 60 arrived "$b" || { fail "the text before the clear was not delivered"; return; }
    send 1 clear
    wait_for 30 grep -qx cleared "$work/p1/state.txt" || { fail "instance 1 did not clear the conversation"; return; }
    [ "$(db 1 "SELECT count(*) FROM records WHERE kind=1;")" = 0 ] || fail "instance 1 still holds the text it cleared"
    local cleared_at=$SECONDS
    send 1 "text $after"
    wait_for 60 arrived "$a" ||
        { fail "the text after the clear was not delivered ($(grep "id=$id2" "$work/p1/state.txt"))"; return; }
    echo "the text after the clear arrived $(( SECONDS - cleared_at )) s after the clear; $(dropped 1) inbound connects dropped"
    stop_both
    [ "$(text_count 2 "$b" 0)" = 1 ] && [ "$(text_count 2 "$a" 0)" = 1 ] || fail "instance 2 does not hold both texts once"
    [ "$(db 1 "SELECT count(*) FROM records WHERE kind=1;")" = 1 ] && [ "$(text_count 1 "$a" 1)" = 1 ] ||
        fail "instance 1 holds other texts than the one sent after the clear"
    [ "$(pending 1)" = 0 ] || fail "instance 1's outbox is not empty"
    [ $status -eq 0 ] && echo "reset: after the clear, with inbound connects dropped, a new text connected out and arrived"
}

case "$part" in
acceptance) acceptance ;;
durability) durability ;;
reset) reset_peer ;;
*) acceptance; [ $status -eq 0 ] && durability ;;
esac
[ $status -eq 0 ] && echo "chat lab: all checks passed"
exit $status
