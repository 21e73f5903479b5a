#!/usr/bin/env bash
# Transfers between two instances in the network lab that are cancelled, or whose bytes are
# changed on the way, checked on the host. Instance 1 sends, instance 2 receives; its data
# connections pass a proxy in its namespace (lab_proxy.py) that can flip a bit, stall or hold.
#   transfer_lab_cancel.sh SOURCE_DIR BUILD_DIR PEER_EXE
# changed: a bit flipped in a sender's record, in a receiver's record, in the sender's last
#   handshake message, and a source byte changed after the manifest was made. Each fails the
#   sender with the batch held and nothing in the destination; the receiver fails with its
#   staging gone, or after the handshake flip refuses the connection and its accept waits on.
#   The retry lands the file once, equal, and no staging is left.
# cancel: from either side while the offer waits, after the accept (data connection stalled),
#   mid-data (slowed) and with every byte staged (the sender's completion held back). Both sides
#   end cancelled, the batch leaves the outbox, nothing staged or committed is left.
set -u
src=$1; build=$2; peer=$3
. "$(dirname "$0")/lab_common.sh"

final() { local s; s=$(line_field "$1" "$2" state); [ "${s:-0}" -ge 3 ] 2>/dev/null; }
both_final() { final 1 outgoing && final 2 incoming; }
offered() { [ "$(in_state)" = 1 ] && [ "$(out_state)" = 1 ]; }
received_at_least() { [ "$(in_state)" = 2 ] && [ "$(line_field 2 incoming received)" -ge "$1" ] 2>/dev/null; }
staged() { [ "$(in_state)" = 2 ] && [ -n "$(find "$1/.quorvesti-staging" -name '*.partial' 2>/dev/null)" ]; }
proxy_saw() { grep -q "$1" "$work/proxy/log"; }
late() { [ "$(line_field 2 incoming stage)" = 350 ] && proxy_saw " holding"; }
states() { echo "sender: $(grep -E '^(outgoing|batch)' "$work/p1/state.txt" | tr '\n' ' ') receiver: $(grep -E '^(incoming|batch)' "$work/p2/state.txt" | tr '\n' ' ')"; }

# Nothing of the case left in its destination: no staging folder, nothing hidden, no item.
nothing_left() {  # case destination
    local partial hidden
    partial=$(find "$2" -name '*.partial')
    [ -z "$partial" ] || fail "$1: a staging folder is left: $partial"
    hidden=$(hidden_under "$2" | grep -vxF "$2/.quorvesti-staging")
    [ -z "$hidden" ] || fail "$1: hidden items left: $hidden"
    [ -z "$(ls -A "$2" | grep -v '^\.quorvesti-staging$')" ] || fail "$1: the destination holds: $(ls -A "$2")"
    [ -z "$(ls -A "$2/.quorvesti-staging" 2>/dev/null)" ] || fail "$1: the staging root is not empty"
}
expect() {  # case instance line field value
    local got
    got=$(line_field "$2" "$3" "$4")
    [ "$got" = "$5" ] || fail "$1: instance $2 $3 $4=$got, expected $5"
}
# A new file for a case, sent; waits for the offer on both sides.
offer() {  # case size-in-KiB
    mkdir -p "$work/dest/$1"
    head -c "$(( $2 * 1024 ))" /dev/urandom >"$work/send/$1.bin"
    command_to 1 "send $(win "$work/send/$1.bin")"
    wait_for 90 offered || { fail "$1: no offer: $(states)"; return 1; }
}
accept() { command_to 2 "accept $(win "$work/dest/$1")"; }
log_count() { grep -c "event=$2 " "$work/p$1/diagnostics-xp.log" 2>/dev/null; }

# Changed bytes. mode: the proxy's mode, or "source" for a byte changed in the sending file
# after its manifest was made. receiver: the receiver's state after the change, 4 failed, or
# 2 when the data connection was refused before it proved itself (the accept waits on).
changed_case() {  # case receiver mode...
    local c=$1 want=$2; shift 2
    local recv_fail send_fail refused
    recv_fail=$(log_count 2 data-receive-failure); send_fail=$(log_count 1 data-file-end)
    refused=$(log_count 2 data-connection-refused)
    offer "$c" 8192 || return
    if [ "$1" = source ]; then
        cp -p "$work/send/$c.bin" "$work/$c.orig"
        python3 - "$work/send/$c.bin" <<'PY'
import os, sys
p = sys.argv[1]; st = os.stat(p)
with open(p, "r+b") as f:
    f.seek(st.st_size // 2); b = f.read(1); f.seek(st.st_size // 2); f.write(bytes([b[0] ^ 0x5a]))
os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
PY
    else
        proxy_mode "$@"
    fi
    accept "$c"
    wait_for 120 eval 'final 1 outgoing && [ "$(in_state)" = $want ]' || { fail "$c: the transfer did not end: $(states)"; return; }
    sleep 2
    echo "$c: after the change: $(states)"
    expect "$c" 2 incoming state $want; expect "$c" 2 batch in_status $want
    expect "$c" 1 outgoing state 4; expect "$c" 1 batch out_status 8; expect "$c" 1 batch outbox 3
    if [ "$want" = 4 ]; then
        [ "$(log_count 2 data-receive-failure)" -gt "${recv_fail:-0}" ] 2>/dev/null || fail "$c: the receiver logged no failure"
        nothing_left "$c" "$work/dest/$c"
    else
        [ "$(log_count 2 data-connection-refused)" -gt "${refused:-0}" ] 2>/dev/null ||
            fail "$c: the receiver did not refuse the connection"
        [ -z "$(ls -A "$work/dest/$c" | grep -v '^\.quorvesti-staging$')" ] || fail "$c: the destination holds: $(ls -A "$work/dest/$c")"
    fi
    if [ "$1" = source ]; then
        [ "$(log_count 1 data-file-end)" -gt "${send_fail:-0}" ] 2>/dev/null ||
            fail "$c: the sender did not refuse the changed file at its digest check"
        cp -p "$work/$c.orig" "$work/send/$c.bin"
    else
        proxy_saw "flipped $2" || fail "$c: the proxy flipped nothing"
    fi
    proxy_mode pass
    command_to 1 retry
    wait_for 90 offered || { fail "$c: the retry made no offer: $(states)"; return; }
    accept "$c"
    wait_for 180 both_final || { fail "$c: the retry did not end: $(states)"; return; }
    sleep 1
    echo "$c: after the retry: $(states)"
    expect "$c" 2 incoming state 3; expect "$c" 1 outgoing state 3
    expect "$c" 1 batch out_status 3; expect "$c" 1 batch outbox -1
    [ "$(ls -A "$work/dest/$c" | grep -v '^\.quorvesti-staging$')" = "$c.bin" ] ||
        fail "$c: the retry did not land the file once: $(ls -A "$work/dest/$c")"
    [ "$(sha256sum <"$work/send/$c.bin")" = "$(sha256sum <"$work/dest/$c/$c.bin" 2>/dev/null)" ] ||
        fail "$c: the file landed differs"
    [ -z "$(ls -A "$work/dest/$c/.quorvesti-staging" 2>/dev/null)$(hidden_under "$work/dest/$c" | grep -vxF "$work/dest/$c/.quorvesti-staging")" ] ||
        fail "$c: staging left after the retry: $(ls -A "$work/dest/$c/.quorvesti-staging")"
}

# Cancels. stage: offered, accepted, data, late; side: the instance that cancels.
cancel_case() {  # case stage side
    local c=$1 stage=$2 side=$3 size=4096 who=1
    [ "$side" = sender ] || who=2
    case $stage in
    accepted) proxy_mode stall ;;
    data) proxy_mode slow 1000000; size=8192 ;;
    late) proxy_mode hold $(( size * 1024 )) ;;
    *) proxy_mode pass ;;
    esac
    local conns
    conns=$(grep -c ' data mode=' "$work/proxy/log")
    offer "$c" $size || return
    case $stage in
    accepted) accept "$c"
              wait_for 60 eval '[ "$(grep -c " data mode=stall" "$work/proxy/log")" -gt 0 ] && [ "$(grep -c " data mode=" "$work/proxy/log")" -gt $conns ] && staged "$work/dest/$c"' ||
                  { fail "$c: the accept did not reach the stalled data connection: $(states)"; return; } ;;
    data) accept "$c"
          wait_for 60 received_at_least 1048576 || { fail "$c: no data arrived: $(states)"; return; } ;;
    late) accept "$c"
          wait_for 120 late || { fail "$c: the receiver did not reach its last wait: $(states)"; return; } ;;
    esac
    local before cancels
    before=$(states)
    cancels=$(grep -c "^cancel-.* -> ok" "$work/p$who/state.txt")
    if [ "$side" = sender ]; then command_to 1 cancel-out; else command_to 2 cancel-in; fi
    wait_for 60 both_final || { fail "$c: the transfer did not end: $(states)"; return; }
    sleep 2
    echo "$c: before the cancel: $before"
    echo "$c: after: $(states)"
    expect "$c" 1 outgoing state 6; expect "$c" 1 batch out_status 6; expect "$c" 1 batch outbox -1
    expect "$c" 2 incoming state 6; expect "$c" 2 batch in_status 6
    [ "$(field 1 $id2 pending)" = 0 ] || fail "$c: the sender's outbox still holds the batch"
    [ "$(grep -c "^cancel-.* -> ok" "$work/p$who/state.txt")" -gt "$cancels" ] || fail "$c: the cancel was refused"
    nothing_left "$c" "$work/dest/$c"
    # a cancelled batch is not sent again
    sleep 3
    [ "$(out_state)" = 6 ] && [ "$(in_state)" = 6 ] || fail "$c: the transfer moved on after the cancel: $(states)"
}

mkdir -p "$work/p1" "$work/p2" "$work/send" "$work/dest"
start 1 $id1 "Lab One"
start 2 $id2 "Lab Two"
wait_for 120 test -s "$work/p1/ready.txt" && wait_for 60 test -s "$work/p2/ready.txt" ||
    { fail "the instances did not start"; cat "$work"/p*.log; exit $status; }
wait_for 60 linked || { fail "the instances did not connect"; exit $status; }
proxy_up || { fail "the proxy did not start: $(cat "$work/proxy.out")"; exit $status; }

# QV_LAB_CASES: the cases run, by name (the i686 smoke run takes one cancel); a name that is in
# neither table fails
picked() { [ -z "${QV_LAB_CASES:-}" ] || case " $QV_LAB_CASES " in *" $1 "*) ;; *) return 1 ;; esac; }
ran=()
while read -r c receiver mode; do
    picked "$c" || continue
    ran+=("$c")
    changed_case "$c" "$receiver" $mode
done <<'CASES'
flip-to-receiver 4 flip c2s 40
flip-to-sender 4 flip s2c 5
flip-in-handshake 2 flip c2s 0
source-changed 4 source
CASES

while read -r stage side; do
    picked "cancel-$stage-$side" || continue
    ran+=("cancel-$stage-$side")
    cancel_case "cancel-$stage-$side" "$stage" "$side"
done <<'CASES'
offered sender
offered receiver
accepted sender
accepted receiver
data sender
data receiver
late sender
late receiver
CASES

for c in ${QV_LAB_CASES:-}; do
    case " ${ran[*]} " in *" $c "*) ;; *) fail "QV_LAB_CASES names $c, which is no case here" ;; esac
done
echo "cases run: ${ran[*]}"
stop_both
[ $status -eq 0 ] && echo "transfer lab cancel: all checks passed"
exit $status
