#!/usr/bin/env bash
# The assistant lab's wait for instance 1's link, without Wine or a network: a stand-in instance
# serves state.txt through a FIFO, linked to the first reader only, as when instance 1 claims a
# connection that instance 2 then refuses at its HELLO (it has not heard instance 1's announce
# yet) and the lasting session comes with the next announce. The client must still run: its
# send waits in the outbox for the session. A stand-in node records that it ran.
#   agent_side_wait.sh SOURCE_DIR
set -u
src=$1
work=$(mktemp -d /tmp/qvlinkwait.XXXXXX)
trap 'rm -rf "$work"' EXIT
folder=$work/p1; mkdir -p "$folder" "$work/bin"
other=22222222-2222-4222-8222-222222222222
cat >"$work/instance.sh" <<'EOF'
#!/usr/bin/env bash
# stand-in instance: FAKE_FOLDER, FAKE_OTHER
f=$FAKE_FOLDER
mkfifo "$f/state.txt"
echo "1 11111111-1111-4111-8111-111111111111" >"$f/ready.txt"
n=0
while [ ! -e "$f/stop" ]; do
    session=0; [ $n = 0 ] && session=1
    # blocks until a reader opens the FIFO; each reader gets one whole state
    (printf 'slot 0 id=%s session=%s pinned=1 pending=0\noutgoing state=-1\n' "$FAKE_OTHER" $session) \
        >"$f/state.txt" 2>/dev/null
    n=$((n + 1))
done
EOF
cat >"$work/bin/node" <<EOF
#!/usr/bin/env bash
echo ran >"$work/node-ran"
EOF
chmod +x "$work/instance.sh" "$work/bin/node"

PATH=$work/bin:$PATH QV_WINE=$work/instance.sh FAKE_FOLDER=$folder FAKE_OTHER=$other \
    timeout 120 bash -c ". $src/tests/agentlab/agent_side.sh" agent-side agent-lab-peer.exe "$folder" \
    11111111-1111-4111-8111-111111111111 companion.exe "$work/client" $other '[]' &
side=$!
for _ in $(seq 1 600); do [ -e "$folder/client.rc" ] && break; sleep 0.1; done
touch "$folder/stop"
timeout 5 cat "$folder/state.txt" >/dev/null 2>&1   # frees a stand-in waiting for a reader
wait $side
status=0
[ -e "$work/node-ran" ] || { echo "FAIL: the client did not run: $(cat "$folder/client.log" 2>/dev/null)"; status=1; }
[ "$(cat "$folder/client.rc" 2>/dev/null)" = 0 ] || { echo "FAIL: client.rc is '$(cat "$folder/client.rc" 2>/dev/null)'"; status=1; }
[ $status = 0 ] && echo "PASS: a link seen once starts the client"
exit $status
