# Instance 1 of the assistant lab, in one Wine prefix: the instance with its assistant runtime
# and, once it is connected to instance 2 and has pinned its key, the SDK's MCP client with the
# companion as its stdio server. Sourced by wine-run.sh --shell with the instance, its folder
# (Linux path), its device id, the companion, the client's folder, the other device's id and the
# sources (a JSON array of Windows paths). The client's exit code goes to FOLDER/client.rc.
agent_peer=$1; folder=$2; id=$3; companion=$4; client_dir=$5; other=$6; sources=$7
set -u
"$QV_WINE" "$agent_peer" "Z:${folder//\//\\}" "$id" "Lab Agent" >>"$folder/instance.log" 2>&1 &
instance=$!
ready() { [ -s "$folder/ready.txt" ]; }
linked() { grep -q "id=$other session=1 pinned=1" "$folder/state.txt" 2>/dev/null; }
# Read once and kept: a connection instance 2 refuses at its HELLO (it has not heard this
# instance's announce yet) shows here as a session for a moment; the next announce brings the
# lasting one, and the client's send waits in the outbox for it.
up=0
for _ in $(seq 1 1200); do
    if ready && linked; then up=1; break; fi
    kill -0 $instance 2>/dev/null || break
    sleep 0.1
done
if [ $up = 1 ]; then
    QV_COMPANION=$companion QV_ENDPOINT="\\\\.\\pipe\\Quorvesti.Agent.XP.$id" QV_PEER_ID=$other \
        QV_SOURCES=$sources QV_RESULT="$folder/sent.json" \
        node --test --test-reporter=spec "$client_dir/mcp_lab.test.mjs" </dev/null >"$folder/client.log" 2>&1
    echo $? >"$folder/client.rc"
else
    echo "instance 1 did not start or connect: $(cat "$folder/state.txt" 2>/dev/null)" >"$folder/client.log"
    echo 1 >"$folder/client.rc"
fi
# the host's stop file ends the instance
wait $instance
