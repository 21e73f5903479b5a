# The reminder request against a stand-in service on 127.0.0.1:443 inside the run's own network
# namespace, with a CA, certificates and a rogue CA that this test makes with openssl.
# Sourced by wine-run.sh --shell with the test program and the server script.
probe_exe=$1; server=$2
set -u
work=$(mktemp -d)
. "$(dirname "$server")/notify_test_ca.sh"
notify_test_ca "$work" || { echo "FAIL: the test certificates could not be made"; exit 1; }
/usr/bin/python3 "$server" "$work" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [ -e "$work/ready" ] && break; sleep 0.1; done
[ -e "$work/ready" ] || { echo "FAIL: the stand-in service did not start"; cat "$work/server.log"; exit 1; }
QV_NOTIFY_WORK="Z:${work//\//\\}" "$QV_WINE" "$probe_exe"
status=$?
kill "$server_pid" 2>/dev/null
if [ $status -ne 0 ]; then
    echo "--- server"; cat "$work/server.log"; cat "$work/handshake-failures.txt" 2>/dev/null
fi
rm -rf "$work"
exit $status
