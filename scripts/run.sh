#!/usr/bin/env bash
# Builds the program and starts the demonstration: two instances, each with its own Wine prefix,
# in two lab network namespaces joined by a veth bridge, so nothing reaches a real network.
# "scripts/run.sh --lan" instead starts one instance on this machine's real network.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" || exit 1
bash "$root/scripts/build.sh" || exit 1
exe="$root/build-xp/quorvesti-xp.exe"
if [ "${1:-}" = "--lan" ]; then
    QV_NETNS_READY=1 exec "$root/scripts/wine-run.sh" --state "$root/build-xp/wine-lan" "$exe"
fi
lab=qvdemo
bash "$root/scripts/netlab.sh" up "$lab" 2
trap 'bash "$root/scripts/netlab.sh" down "$lab" 2' EXIT
pids=()
for i in 1 2; do
    bash "$root/scripts/netlab.sh" exec "$lab-$i" "$root/scripts/wine-run.sh" \
        --state "$root/build-xp/wine-demo-$i" "$exe" &
    pids+=($!)
done
echo "demo: two instances started in lab namespaces $lab-1 and $lab-2 (Ctrl-C stops them)"
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=$?; done
echo "demo: both instances ended (last exit code $rc)"
echo "demo: this build has no main window yet, so each instance stops its network service and ends right after start-up"
