#!/usr/bin/env bash
# Whole transfers between two instances in the network lab, checked on the host with sha256sum.
#   transfer_lab.sh SOURCE_DIR BUILD_DIR PEER_EXE [tree|faults]
# tree: instance 1 sends a folder tree (empty folders, 1,000 small files, Unicode names, a large
#   sparse file) to instance 2, which accepts it into a destination already holding a folder of
#   the same name: the tree lands as "tree (1)" with every file equal, the old folder untouched,
#   nothing hidden and no ".partial" folder left.
# faults: the receiver killed and restarted, the sender killed and restarted, the receiver's link
#   cut and mended, the destination's disk full; each mid-transfer, each checked for the states
#   both sides end in, the staging gone and nothing half-committed, then the held batch retried
#   and landed once. QV_LAB_FAULT_MB sets the batch's big file (default 40), QV_LAB_FAULTS picks
#   scenarios (receiver_killed sender_killed link_cut disk_full).
# huge: one sparse file past 4 GiB (QV_LAB_HUGE_MB, default 4608, at least 4097) with data at
#   its start, across 2^31 and 2^32 and at its end lands equal by sha256sum; its time is logged.
# QV_LAB_SPARSE_MB sets the sparse file's size (default 2048), QV_LAB_SMALL_FILES the number of
# small files (default 1000, a multiple of 10).
set -u
src=$1; build=$2; peer=$3; part=${4:-all}
. "$(dirname "$0")/lab_common.sh"

make_tree() {
    local t=$1
    mkdir -p "$t/empty" "$t/nested/deeper/empty too" "$t/中文 文件夹/ünïcødé ✓" "$t/small"
    for d in 0 1 2 3 4 5 6 7 8 9; do
        mkdir -p "$t/small/d$d"
        for f in $(seq 0 $(( small / 10 - 1 ))); do printf 'small file %d-%d\n%s\n' "$d" "$f" "$RANDOM$RANDOM" >"$t/small/d$d/f$f.txt"; done
    done
    printf 'naïve café 😀\n' >"$t/中文 文件夹/文件 😀.txt"
    printf 'Ærøskøbing\n' >"$t/中文 文件夹/ünïcødé ✓/Ωmega.txt"
    : >"$t/nested/zero length.bin"
    head -c 300000 /dev/urandom >"$t/nested/deeper/random.bin"
    # sparse, with data at its start, middle and end
    truncate -s "${sparse_mb}M" "$t/sparse.bin"
    printf 'start' | dd of="$t/sparse.bin" conv=notrunc status=none
    printf 'middle' | dd of="$t/sparse.bin" bs=1M seek=$(( sparse_mb / 2 )) conv=notrunc status=none
    printf 'end' | dd of="$t/sparse.bin" bs=1 seek=$(( sparse_mb * 1048576 - 3 )) conv=notrunc status=none
}

tree() {
    mkdir -p "$work/p1" "$work/p2" "$work/send" "$work/dest/tree"
    make_tree "$work/send/tree"
    printf 'already here\n' >"$work/dest/tree/old.txt"
    start 1 $id1 "Lab One"
    start 2 $id2 "Lab Two" --accept "$(win "$work/dest")"
    wait_for 120 test -s "$work/p1/ready.txt" && wait_for 60 test -s "$work/p2/ready.txt" ||
        { fail "the instances did not start"; cat "$work"/p*.log; return; }
    wait_for 60 linked || { fail "the instances did not connect"; return; }
    local began=$SECONDS
    command_to 1 "send $(win "$work/send/tree")"
    committed() { [ "$(line_field 2 incoming state)" = 3 ]; }
    ended() { local s; s=$(line_field 2 incoming state); [ "$s" -ge 3 ] 2>/dev/null; }
    wait_for "${QV_LAB_TREE_SECONDS:-3000}" ended || fail "the transfer did not end"
    local took=$(( SECONDS - began ))
    committed || { fail "the receiver did not commit: $(cat "$work/p2/state.txt")"; return; }
    sent() { [ "$(line_field 1 outgoing state)" = 3 ]; }
    wait_for 60 sent || fail "the sender does not show complete: $(grep outgoing "$work/p1/state.txt")"
    drained() { [ "$(field 1 $id2 pending)" = 0 ]; }
    wait_for 60 drained || fail "the sender's outbox kept the batch"
    echo "tree of ${sparse_mb} MiB sparse + $small small files committed after $took s"
    stop_both
    [ -d "$work/dest/tree (1)" ] || { fail "no \"tree (1)\" in the destination: $(ls -a "$work/dest")"; return; }
    [ "$(cat "$work/dest/tree/old.txt")" = "already here" ] && [ "$(ls -A "$work/dest/tree")" = old.txt ] ||
        fail "the folder already there was changed"
    listing "$work/send/tree" >"$work/want.txt"
    listing "$work/dest/tree (1)" >"$work/got.txt"
    [ "$(grep -c '^dir ' "$work/want.txt")" -ge 17 ] && [ "$(grep -vc '^dir ' "$work/want.txt")" -ge $(( small + 5 )) ] ||
        fail "the source tree is not what this test makes"
    diff -u "$work/want.txt" "$work/got.txt" >"$work/listing.diff" || fail "the received tree differs: $(head -20 "$work/listing.diff")"
    local partial hidden
    partial=$(find "$work/dest" -name '*.partial')
    [ -z "$partial" ] || fail "a staging folder is left: $partial"
    [ -z "$(ls -A "$work/dest/.quorvesti-staging" 2>/dev/null)" ] || fail "the staging root is not empty"
    hidden=$(hidden_under "$work/dest/tree (1)")
    [ -z "$hidden" ] || fail "hidden items left: $hidden"
    [ "$(ls -A "$work/dest" | grep -v '^\.quorvesti-staging$' | LC_ALL=C sort | tr '\n' '|')" = "tree|tree (1)|" ] ||
        fail "the destination holds more: $(ls -A "$work/dest")"
    [ $status -eq 0 ] && echo "tree: every file equal by sha256sum, collision as \"tree (1)\", nothing hidden or staged left"
}

# ---- Faults: each scenario sends one batch, strikes mid-transfer, checks both sides' states, that
# the staging is gone and nothing half-committed, then (where the sender holds the batch) retries
# it and checks that it lands once, equal by sha256sum, without a "batch (1)".
fault_mb=${QV_LAB_FAULT_MB:-40}
mib=1048576

make_batch() {
    mkdir -p "$1/empty" "$1/sub/deeper"
    head -c $(( fault_mb * mib )) /dev/urandom >"$1/big.bin"
    printf 'note %s\n' "$RANDOM" >"$1/note.txt"
    head -c 100000 /dev/urandom >"$1/sub/deeper/small.bin"
    printf 'ünïcødé %s\n' "$RANDOM" >"$1/sub/文件.txt"
}
record_is() { [ "$(record_field "$1" status)" = "$2" ]; }
record_field() { grep '^record ' "$work/p$1/state.txt" 2>/dev/null | head -1 | tr ' ' '\n' | sed -n "s/^$2=//p"; }
is_eq() { [ "$($1)" = "$2" ]; }
mid_transfer() {
    [ "$(in_state)" = 2 ] && [ "$(line_field 2 incoming received)" -ge $(( 4 * mib )) ] 2>/dev/null
}
# the instance's own process (not its wine-run shell) in its namespace
instance_pids() {
    local pid
    for pid in $(ip netns pids "$lab-$1" 2>/dev/null); do
        tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q 'transfer-lab-peer' || continue
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = bash ] && [ "${2:-}" != all ] && continue
        echo "$pid"
    done
}
kill_instance() {
    local pids
    pids=$(instance_pids "$1")
    [ -n "$pids" ] || { fail "$scenario: no process of instance $1 to kill"; return 1; }
    kill -KILL $pids
    # its wine-run shell ends too once Wine has gone
    ended_all() { [ -z "$(instance_pids "$1" all)" ]; }
    wait_for 60 ended_all "$1" || fail "$scenario: instance $1 did not end after SIGKILL"
}
started() {  # index
    wait_for 120 test -s "$work/p$1/ready.txt" || { fail "$scenario: instance $1 did not start"; return 1; }
}
log_has() { grep -q "event=$2 " "$work/p$1/diagnostics-xp.log" 2>/dev/null; }
sender_step_failed() {
    grep -Eo 'event=data-(connect|secure-handshake|hello-exchange|authorization|file-begin|file-read|file-chunk|stream-feedback|file-end|sender-complete|await-commit) code=[0-9]+' \
        "$work/p1/diagnostics-xp.log" 2>/dev/null | tail -1
}
# nothing but the hidden staging root in the destination
nothing_committed() {
    local left
    left=$(ls -A "$1" | grep -v '^\.quorvesti-staging$' | tr '\n' '|')
    [ -z "$left" ] || fail "$scenario: the destination holds $left"
}
staging_gone() {
    local d=$1 partial
    partial=$(find "$d" -name '*.partial')
    [ -z "$partial" ] || fail "$scenario: staging left: $partial"
    [ -z "$(ls -A "$d/.quorvesti-staging" 2>/dev/null)" ] || fail "$scenario: the staging root is not empty"
}
# the Part's end states of a failed data phase: sender failed with its batch held (records 8),
# receiver failed (records 4)
sender_held() {
    wait_for "${1:-90}" is_eq out_state 4 || { fail "$scenario: the sender did not fail: $(grep outgoing "$work/p1/state.txt")"; return 1; }
    held() { record_is 1 8 && [ "$(field 1 $id2 pending)" = 1 ]; }
    wait_for 30 held || fail "$scenario: the sender's batch is not held: $(grep -E '^(record|slot)' "$work/p1/state.txt")"
}
receiver_failed() {
    wait_for "${1:-60}" is_eq in_state 4 || { fail "$scenario: the receiver did not fail: $(grep incoming "$work/p2/state.txt")"; return 1; }
    wait_for 10 record_is 2 4 || fail "$scenario: the receiver's record is not failed: $(grep '^record' "$work/p2/state.txt")"
    log_has 2 data-receive-failure || fail "$scenario: no data-receive-failure logged"
}
fault_begin() {  # scenario destination
    scenario=$1; dest=$2
    rm -rf "$work/p1" "$work/p2" "$work/p1.log" "$work/p2.log"
    mkdir -p "$work/p1" "$work/p2" "$dest"
    batch=$work/src-$scenario/batch
    make_batch "$batch"
    start 1 $id1 "Lab One"
    start 2 $id2 "Lab Two" --accept "$(win "$dest")"
    started 1 && started 2 || return 1
    wait_for 60 linked || { fail "$scenario: the instances did not connect"; return 1; }
    command_to 1 "send $(win "$batch")"
    began=$SECONDS
    wait_for 240 mid_transfer || { fail "$scenario: never mid-transfer: $(grep -E '^(outgoing|incoming)' "$work"/p*/state.txt)"; return 1; }
    echo "$scenario: mid-transfer after $(( SECONDS - began )) s ($(line_field 2 incoming received) bytes of big.bin)"
}
# Under qemu a Wine start now and then hangs before the program has done anything; such a start
# (still running, not ready after 120 s, its folder and log as they were before it) is ended and
# run once more. One that ends, or that wrote anything and still is not ready, is a failure.
restart() {  # index
    local try
    for try in 1 2; do
        if [ "$1" = 1 ]; then start 1 $id1 "Lab One"; else start 2 $id2 "Lab Two" --accept "$(win "$dest")"; fi
        wait_for 120 test -s "$work/p$1/ready.txt" && break
        [ -n "$(instance_pids "$1" all)" ] && [ $try = 1 ] ||
            { fail "$scenario: instance $1 did not start"; tail -n5 "$work/p$1.log"; return 1; }
        if ! lab_start_untouched "$1"; then
            fail "$scenario: instance $1 not ready after 120 s although its start wrote to its folder or log"
            lab_start_changes "$1"
            tail -n5 "$work/p$1/diagnostics-xp.log" 2>/dev/null
            return 1
        fi
        lab_rerun "$scenario: instance $1 still not ready after 120 s, nothing written to its folder or log; its start runs once more"
        kill -KILL $(instance_pids "$1" all) 2>/dev/null
        no_instance() { [ -z "$(instance_pids "$1" all)" ]; }
        wait_for 60 no_instance "$1" || { fail "$scenario: the hung start of instance $1 did not end"; return 1; }
    done
    wait_for 90 linked || { fail "$scenario: the instances did not reconnect"; return 1; }
}
# the window's retry of the held batch; refused while the entry is still waiting to be held
retry_batch() {
    local n
    for n in $(seq 1 20); do
        command_to 1 retry
        wait_for 10 test ! -e "$work/p1/cmd.txt"
        sleep 0.5
        grep -q '^retry -> ok' "$work/p1/state.txt" && return 0
        sleep 2
    done
    fail "$scenario: the retry was refused: $(grep -E '^(record|retry)' "$work/p1/state.txt" | tr '\n' ' ')"
    return 1
}
# after the retry: committed and delivered on both sides, the batch in place once, every file equal
landed() {
    local t0=$SECONDS
    # the failed record stays installed until the retried offer replaces it
    renewed() { case "$(in_state)" in 0|1|2|3) return 0 ;; esac; return 1; }
    wait_for 120 renewed || { fail "$scenario: the retried batch was not offered: $(grep -E '^(incoming|auto)' "$work/p2/state.txt")"; return 1; }
    ended() { [ "$(in_state)" -ge 3 ] 2>/dev/null; }
    wait_for 300 ended || { fail "$scenario: the retried transfer did not end: $(grep -E '^(incoming|auto)' "$work/p2/state.txt")"; return 1; }
    [ "$(in_state)" = 3 ] || { fail "$scenario: the retried transfer was not committed: $(grep -E '^(incoming|record|auto)' "$work/p2/state.txt")"; return 1; }
    done_both() { [ "$(out_state)" = 3 ] && [ "$(field 1 $id2 pending)" = 0 ] && record_is 1 3; }
    wait_for 60 done_both || fail "$scenario: the sender does not show delivered: $(grep -E '^(outgoing|record|slot)' "$work/p1/state.txt")"
    record_is 2 3 || fail "$scenario: the receiver's record is not complete: $(grep '^record' "$work/p2/state.txt")"
    retry_took=$(( SECONDS - t0 ))
    stop_both
    listing "$batch" >"$work/want-$scenario.txt"
    listing "$dest/batch" >"$work/got-$scenario.txt" 2>/dev/null
    diff -u "$work/want-$scenario.txt" "$work/got-$scenario.txt" >"$work/diff-$scenario.txt" ||
        fail "$scenario: the landed batch differs: $(head -20 "$work/diff-$scenario.txt")"
    nothing_committed_but_batch "$dest"
    staging_gone "$dest"
    local hidden
    hidden=$(hidden_under "$dest/batch")
    [ -z "$hidden" ] || fail "$scenario: hidden items left: $hidden"
}
# the window's retry, and the batch lands once ([TEXT] goes before "retried" in the line it prints)
retry_lands() {
    retry_batch || return 1
    landed || return 1
    echo "$scenario: ${1:-}retried batch landed once after $retry_took s, staging gone"
}
nothing_committed_but_batch() {
    local left
    left=$(ls -A "$1" | grep -v '^\.quorvesti-staging$' | LC_ALL=C sort | tr '\n' '|')
    [ "$left" = "batch|" ] || fail "$scenario: the destination holds $left (the batch once, no \"batch (1)\", was wanted)"
}
# a scenario that stopped early leaves its instances running: stop them before the next one
fault_end() {
    local i
    touch "$work/p1/stop" "$work/p2/stop"
    gone() { [ -z "$(instance_pids 1 all)$(instance_pids 2 all)" ]; }
    wait_for 60 gone || for i in 1 2; do kill -KILL $(instance_pids $i) 2>/dev/null; done
    wait_for 30 gone || fail "$scenario: instances still running"
    bash "$netlab" link "$lab" 2 up
    for i in 1 2; do
        mv "$work/p$i" "$work/$scenario-p$i" 2>/dev/null
        mv "$work/p$i.log" "$work/$scenario-p$i.log" 2>/dev/null
    done
}

# a. the receiver's process killed mid-transfer and started again
fault_receiver_killed() {
    fault_begin receiver-killed "$work/dest-a" || return
    kill_instance 2 || return
    local t0=$SECONDS
    sender_held || return
    echo "$scenario: sender failed after $(( SECONDS - t0 )) s ($(sender_step_failed)), batch held"
    nothing_committed "$dest"
    # a killed process cleans nothing: its staging stays until that transfer is accepted again
    echo "$scenario: left by the kill: $(find "$dest" -name '*.partial' | sed "s|$dest/||")"
    restart 2 || return
    [ "$(in_state)" = -1 ] && wait_for 10 record_is 2 4 ||
        fail "$scenario: after the restart the receiver shows $(grep -E '^(incoming|record)' "$work/p2/state.txt" | tr '\n' ' ')"
    retry_lands
}

# b. the sender's process killed mid-transfer and started again
fault_sender_killed() {
    fault_begin sender-killed "$work/dest-b" || return
    kill_instance 1 || return
    local t0=$SECONDS
    receiver_failed || return
    echo "$scenario: receiver failed after $(( SECONDS - t0 )) s (stage $(line_field 2 incoming stage))"
    staging_gone "$dest"
    nothing_committed "$dest"
    restart 1 || return
    # no delivery survives a restart: the batch comes back held, waiting for the user
    back_held() { record_is 1 8 && [ "$(field 1 $id2 pending)" = 1 ]; }
    wait_for 30 back_held ||
        fail "$scenario: after the restart the sender shows $(grep -E '^(outgoing|record|slot)' "$work/p1/state.txt" | tr '\n' ' ')"
    retry_lands
}

# c. the receiver's link cut mid-transfer (its veth down at the bridge), then mended
fault_link_cut() {
    fault_begin link-cut "$work/dest-c" || return
    bash "$netlab" link "$lab" 2 down || { fail "$scenario: cannot cut the link"; return; }
    local t0=$SECONDS
    # the receiver gives up after its 15 s receive time-out and cleans up while the link is down
    receiver_failed 60
    echo "$scenario: receiver failed after $(( SECONDS - t0 )) s with the link down (stage $(line_field 2 incoming stage)); sender state $(out_state)"
    staging_gone "$dest"
    nothing_committed "$dest"
    bash "$netlab" link "$lab" 2 up || { fail "$scenario: cannot mend the link"; return; }
    t0=$SECONDS
    sender_held 120 || return
    echo "$scenario: sender failed $(( SECONDS - t0 )) s after the link came back ($(sender_step_failed)), batch held"
    wait_for 90 linked || { fail "$scenario: the instances did not reconnect"; return; }
    retry_lands
}

# d. the destination's disk fills up mid-transfer (a small tmpfs that the test mounts)
fault_disk_full() {
    local mount=$work/small-disk
    mkdir -p "$mount"
    mount -t tmpfs -o size=$(( fault_mb + 16 ))m qvlab "$mount" || { fail "disk-full: cannot mount a tmpfs"; return; }
    lab_mounts="$lab_mounts $mount"
    fault_begin disk-full "$mount/dest" || return
    # another writer takes every free byte
    head -c $(( (fault_mb + 32) * mib )) /dev/zero >"$mount/filler" 2>/dev/null
    local t0=$SECONDS
    receiver_failed || return
    log_has 2 data-receive-failure && grep -q 'event=data-receive-failure code=337' "$work/p2/diagnostics-xp.log" ||
        fail "$scenario: the failure was not the chunk write (337): $(grep data-receive "$work/p2/diagnostics-xp.log")"
    echo "$scenario: receiver failed after $(( SECONDS - t0 )) s at stage 337 (writing a chunk)"
    staging_gone "$dest"
    nothing_committed "$dest"
    sender_held || return
    echo "$scenario: sender failed ($(sender_step_failed)), batch held"
    rm -f "$mount/filler"
    retry_lands "after freeing the space the "
}

faults() {
    local all=$SECONDS s t
    # every strike must land while the batch is still on its way, however fast this machine
    # moves it: the link toward the receiver carries at most 4 MB/s, so the 40 MiB take about 10 s
    bash "$netlab" rate "$lab" 2 32mbit || { fail "faults: cannot limit the link's rate"; return; }
    for s in ${QV_LAB_FAULTS:-receiver_killed sender_killed link_cut disk_full}; do
        t=$SECONDS
        local before=$status
        status=0
        "fault_$s"
        fault_end
        [ $status -eq 0 ] && echo "$s: passed in $(( SECONDS - t )) s" || echo "$s: FAILED after $(( SECONDS - t )) s"
        [ $before -ne 0 ] && status=1
    done
    echo "faults took $(( SECONDS - all )) s"
}

huge() {
    local huge_mb=${QV_LAB_HUGE_MB:-4608}
    [ "$huge_mb" -ge 4097 ] || { fail "QV_LAB_HUGE_MB=$huge_mb does not pass 4 GiB"; return; }
    mkdir -p "$work/p1" "$work/p2" "$work/send" "$work/dest"
    local f=$work/send/huge.bin bytes=$(( huge_mb * mib )) at n=0
    truncate -s "$bytes" "$f"
    # eight bytes of data at each place, those at 2^31 and 2^32 across the boundary
    for at in 0 $(( (1 << 31) - 4 )) $(( (1 << 32) - 4 )) $(( bytes - 8 )); do
        printf 'qvhuge%02d' $n | dd of="$f" bs=1 seek=$at conv=notrunc status=none
        n=$(( n + 1 ))
    done
    local t0=$SECONDS want
    want=$(sha256sum "$f" | cut -d' ' -f1)
    echo "huge: source of $bytes bytes hashed by sha256sum in $(( SECONDS - t0 )) s"
    start 1 $id1 "Lab One"
    start 2 $id2 "Lab Two" --accept "$(win "$work/dest")"
    wait_for 120 test -s "$work/p1/ready.txt" && wait_for 60 test -s "$work/p2/ready.txt" ||
        { fail "the instances did not start"; cat "$work"/p*.log; return; }
    wait_for 60 linked || { fail "the instances did not connect"; return; }
    local began=$SECONDS
    command_to 1 "send $(win "$f")"
    ended() { local s; s=$(line_field 2 incoming state); [ "$s" -ge 3 ] 2>/dev/null; }
    wait_for "${QV_LAB_HUGE_SECONDS:-1500}" ended || fail "the transfer did not end: $(grep -E '^(outgoing|incoming)' "$work"/p*/state.txt)"
    local took=$(( SECONDS - began ))
    [ "$(line_field 2 incoming state)" = 3 ] || { fail "the receiver did not commit: $(cat "$work/p2/state.txt")"; return; }
    sent() { [ "$(line_field 1 outgoing state)" = 3 ]; }
    wait_for 60 sent || fail "the sender does not show complete: $(grep outgoing "$work/p1/state.txt")"
    echo "huge: $bytes bytes committed after $took s ($(( bytes / 1048576 / (took > 0 ? took : 1) )) MiB/s, walk and hashing included)"
    stop_both
    local got=$work/dest/huge.bin
    [ -f "$got" ] || { fail "no huge.bin in the destination: $(ls -a "$work/dest")"; return; }
    [ "$(stat -c %s "$got")" = "$bytes" ] || fail "the received file has $(stat -c %s "$got") bytes, want $bytes"
    t0=$SECONDS
    local have
    have=$(sha256sum "$got" | cut -d' ' -f1)
    echo "huge: received file hashed by sha256sum in $(( SECONDS - t0 )) s"
    [ "$have" = "$want" ] || fail "the received file's SHA-256 is $have, want $want"
    for at in 0 $(( (1 << 31) - 4 )) $(( (1 << 32) - 4 )) $(( bytes - 8 )); do
        echo "huge: at $at: $(dd if="$got" bs=1 skip=$at count=8 status=none)"
    done
    rm -f "$got"
    [ $status -eq 0 ] && echo "huge: the file past 4 GiB landed equal by sha256sum"
}

case "$part" in
tree) tree ;;
faults) faults ;;
huge) huge ;;
*) echo "usage: transfer_lab.sh SOURCE_DIR BUILD_DIR PEER_EXE tree|faults|huge"; status=2 ;;
esac
[ $status -eq 0 ] && echo "transfer lab: all checks passed"
exit $status
