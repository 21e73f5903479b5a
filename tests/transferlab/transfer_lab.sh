#!/usr/bin/env bash
# Whole transfers between two instances in the network lab, checked on the host with sha256sum.
#   transfer_lab.sh SOURCE_DIR BUILD_DIR PEER_EXE [tree|faults]
# tree: instance 1 sends a folder tree (empty folders, 1,000 small files, Unicode names, a large
#   sparse file) to instance 2, which accepts it into a destination already holding a folder of
#   the same name: the tree lands as "tree (1)" with every file equal, the old folder untouched,
#   nothing hidden and no ".partial" folder left.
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

# The fault scenarios are not built yet: they say so and fail.
faults() {
    for f in "receiver killed and restarted" "sender killed" "veth taken down" "destination disk full"; do
        fail "not built: transfer lab fault scenario \"$f\""
    done
}

case "$part" in
tree) tree ;;
faults) faults ;;
*) echo "usage: transfer_lab.sh SOURCE_DIR BUILD_DIR PEER_EXE tree|faults"; status=2 ;;
esac
[ $status -eq 0 ] && echo "transfer lab: all checks passed"
exit $status
