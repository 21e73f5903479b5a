# The outside Python peer against one service instance, over 127.0.0.1 inside the run's own
# network namespace. Sourced by wine-run.sh --shell with the instance program and the peer.
peer_exe=$1; python_peer=$2
set -u
work=$(mktemp -d)
folder=$work/instance
mkdir -p "$folder"
"$QV_WINE" "$peer_exe" "Z:${folder//\//\\}" 55555555-5555-4555-8555-555555555555 "Service One" \
    >"$work/instance.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do [ -s "$folder/ready.txt" ] && break; sleep 0.1; done
if [ ! -s "$folder/ready.txt" ]; then
    echo "FAIL: the instance did not start"; cat "$work/instance.log"; exit 1
fi
/usr/bin/python3 "$python_peer" "$folder"
status=$?
touch "$folder/stop"
wait "$pid"
code=$?
[ "$code" = 0 ] || { echo "FAIL: the instance exited with $code"; status=1; }
if [ $status -ne 0 ]; then
    echo "--- diagnostics"; cat "$folder/diagnostics-xp.log" 2>/dev/null
    echo "--- state"; cat "$folder/state.txt" 2>/dev/null
    cat "$work/instance.log"
fi
exit $status
