#!/usr/bin/env bash
# The network lab: network namespaces joined by veth pairs on one bridge, so that instances of
# the program find each other without any traffic reaching the host's interfaces.
#   netlab.sh up NAME N      make namespaces NAME-1 .. NAME-N (addresses 10.231.0.1 .. .N/24)
#   netlab.sh down NAME N    remove them
#   netlab.sh exec NAME-I CMD...   run a command inside one of them
#   netlab.sh addr I         print namespace I's lab address (reachable only from the lab)
#   netlab.sh link NAME I down|up  cut or mend namespace I's link at the bridge (its routes stay,
#                                  so bringing it up again restores the path as it was)
#   netlab.sh rate NAME I RATE|off  limit what the bridge sends toward namespace I (tc's tbf)
set -euo pipefail
cmd=${1:-}; name=${2:-qvlab}; count=${3:-2}
lab_address() { echo "10.231.0.$1"; }
case "$cmd" in
up)
    "$0" down "$name" "$count" 2>/dev/null || true
    ip netns add "$name-br"
    ip -n "$name-br" link add br0 type bridge
    ip -n "$name-br" link set br0 up
    ip -n "$name-br" link set lo up
    for i in $(seq 1 "$count"); do
        ns="$name-$i"
        ip netns add "$ns"
        ip link add "v$name$i" netns "$ns" type veth peer name "p$i" netns "$name-br"
        ip -n "$name-br" link set "p$i" master br0 up
        ip -n "$ns" link set lo up
        ip -n "$ns" addr add "$(lab_address "$i")/24" broadcast "$(lab_address 255)" dev "v$name$i"
        ip -n "$ns" link set "v$name$i" up
        # everything, multicast and the limited broadcast included, leaves through the lab link;
        # the bridge's namespace has no other link, so nothing reaches the host
        ip -n "$ns" route add default dev "v$name$i"
        ip -n "$ns" route add 224.0.0.0/4 dev "v$name$i"
    done
    ;;
down)
    for i in $(seq 1 "$count"); do ip netns del "$name-$i" 2>/dev/null || true; done
    ip netns del "$name-br" 2>/dev/null || true
    ;;
exec)
    ns=$2; shift 2
    exec ip netns exec "$ns" env QV_NETNS_READY=1 "$@"
    ;;
link)
    case "${4:-}" in down|up) ;; *) echo "usage: $0 link NAME I down|up" >&2; exit 2 ;; esac
    ip -n "$name-br" link set "p$count" "$4"
    ;;
rate)
    # the bridge's port toward instance I sends at most RATE (a tc rate, e.g. 32mbit), or as fast
    # as it can with "off"
    case "${4:-}" in '') echo "usage: $0 rate NAME I RATE|off" >&2; exit 2 ;; esac
    tc -n "$name-br" qdisc del dev "p$count" root 2>/dev/null || true
    [ "$4" = off ] || tc -n "$name-br" qdisc add dev "p$count" root tbf rate "$4" burst 256kb latency 200ms
    ;;
addr)
    case "$name" in ''|*[!0-9]*) echo "usage: $0 addr I" >&2; exit 2 ;; esac
    lab_address "$name"
    ;;
*)
    echo "usage: $0 up|down NAME N | exec NS CMD... | link NAME I down|up | rate NAME I RATE|off | addr I" >&2; exit 2 ;;
esac
