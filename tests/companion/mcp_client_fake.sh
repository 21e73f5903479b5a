# The SDK's MCP client drives the companion in front of a pipe server. Sourced by wine-run.sh
# --shell with the companion, the server and the client's folder. The server is started as
# "SERVER ENDPOINT READY-FILE", serves the pipe of device 51000000-0000-4000-8000-000000000001
# with 52000000-0000-4000-8000-000000000001 in its device list, writes READY-FILE once it
# serves and stops when that file is removed: fake-agent-pipe.exe, or a host of the program's
# own runtime on a private profile.
companion=$1; fake=$2; client_dir=$3
# QV_MCP_TEST names another test file of the client's folder
test_file=${QV_MCP_TEST:-mcp_client.test.mjs}
set -u
[ -d "$client_dir/node_modules/@modelcontextprotocol/sdk" ] ||
    { echo "FAIL: the MCP client is not installed (scripts/install-packages.sh installs it)"; exit 1; }
work=$(mktemp -d)
endpoint='\\.\pipe\Quorvesti.Agent.XP.51000000-0000-4000-8000-000000000001'
ready="$work/ready"
"$QV_WINE" "$fake" "$endpoint" "Z:${ready//\//\\}" &
fake_pid=$!
for _ in $(seq 1 1200); do [ -f "$ready" ] && break; kill -0 $fake_pid 2>/dev/null || break; sleep 0.05; done
[ -f "$ready" ] || { echo "FAIL: the pipe server did not start"; exit 1; }
QV_COMPANION=$companion QV_ENDPOINT=$endpoint QV_DEVICE_ID=51000000-0000-4000-8000-000000000001 \
    QV_PEER_ID=52000000-0000-4000-8000-000000000001 \
    node --test --test-reporter=spec "$client_dir/$test_file" </dev/null
rc=$?
rm -f "$ready"; wait $fake_pid
rm -rf "$work"
exit $rc
