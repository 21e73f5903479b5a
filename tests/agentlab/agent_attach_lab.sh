#!/usr/bin/env bash
# Attachments sent through the assistant's tools between two instances in the network lab:
# instance 1 (the engine with its assistant runtime) gets a draft for instance 2 from the SDK's MCP
# client through the companion, prepares and sends it; instance 2 accepts every offer. What
# arrives is checked on the host with sha256sum.
#   agent_attach_lab.sh SOURCE_DIR BUILD_DIR TRANSFER_PEER AGENT_PEER COMPANION CLIENT_DIR
set -u
src=$1; build=$2; peer=$3; agent_peer=$4; companion=$5; client_dir=$6
[ -d "$client_dir/node_modules/@modelcontextprotocol/sdk" ] ||
    { echo "FAIL: the MCP client is not installed (scripts/install-packages.sh installs it)"; exit 1; }
. "$src/tests/transferlab/lab_common.sh"

mkdir -p "$work/p1" "$work/p2" "$work/dest" "$work/send/batch/sub/deeper" "$work/send/batch/empty"
printf 'first file\n' >"$work/send/batch/a.txt"
printf 'naïve café 😀\n' >"$work/send/batch/sub/ünïcødé.txt"
head -c 3000000 /dev/urandom >"$work/send/batch/sub/deeper/random.bin"
head -c 70000 /dev/urandom >"$work/send/single.bin"
sources="[\"$(win "$work/send/batch" | sed 's/\\/\\\\/g')\",\"$(win "$work/send/single.bin" | sed 's/\\/\\\\/g')\"]"

start 2 $id2 "Lab Two" --accept "$(win "$work/dest")"
bash "$netlab" exec "$lab-1" "$src/scripts/wine-run.sh" --state "$build/wine" \
    --shell ". $src/tests/agentlab/agent_side.sh" "$agent_peer" "$work/p1" $id1 "$companion" "$client_dir" $id2 \
    "$sources" >>"$work/p1.log" 2>&1 &
wait_for 600 test -e "$work/p1/client.rc" || fail "the MCP client did not finish"
cat "$work/p1/client.log" 2>/dev/null
[ "$(cat "$work/p1/client.rc" 2>/dev/null)" = 0 ] || fail "the MCP client failed: $(tail -n 30 "$work/p1/instance.log" 2>/dev/null)"
committed() { [ "$(line_field 2 incoming state)" = 3 ]; }
wait_for 120 committed || fail "instance 2 did not commit the batch: $(cat "$work/p2/state.txt")"
drained() { grep -q "id=$id2 .*pending=0" "$work/p1/state.txt"; }
wait_for 60 drained || fail "instance 1's outbox kept the batch: $(cat "$work/p1/state.txt")"
stop_both
if [ $status -eq 0 ]; then
    listing "$work/send/batch" >"$work/want.txt"
    listing "$work/dest/batch" >"$work/got.txt"
    diff -u "$work/want.txt" "$work/got.txt" >"$work/listing.diff" || fail "the folder differs: $(head -20 "$work/listing.diff")"
    [ "$(sha256sum <"$work/send/single.bin")" = "$(sha256sum <"$work/dest/single.bin" 2>/dev/null)" ] ||
        fail "the single file differs or is missing: $(ls -A "$work/dest")"
    [ -z "$(find "$work/dest" -name '*.partial')" ] || fail "a staging folder is left"
fi
[ $status -eq 0 ] && echo "PASS: the tools' batch arrived at instance 2, every file equal by sha256sum: $(grep -c . "$work/want.txt") entries and single.bin"
exit $status
