#!/usr/bin/env bash
# Builds the program and starts the demonstration: two instances with their windows, each with its
# own Wine prefix, in two lab network namespaces joined by a veth bridge, so nothing reaches a real
# network. Each window is on a private Xvfb screen, or on $DISPLAY when that is set.
# "scripts/run.sh --lan" instead starts one instance on this machine's real network.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# QV_RUN_BUILT=1: the build is there already (the run command's own test runs inside it)
if [ -z "${QV_RUN_BUILT:-}" ]; then
    bash "$root/scripts/setup.sh" || exit 1
    bash "$root/scripts/build.sh" xp || exit 1
fi
build=$root/build-xp
exe=$build/quorvesti-xp.exe
if [ "${1:-}" = "--lan" ]; then
    QV_NETNS_READY=1 exec "$root/scripts/wine-run.sh" --state "$build/wine-lan" "$exe"
fi
. "$root/scripts/demo.sh"  # demo_send, demo_name
probe=$build/tests/ui/views-lab-probe.exe
check=$build/tests/support/wait-for-desktop.exe
rekey=$build/tests/ui/views-lab-rekey.exe
for f in "$probe" "$check" "$rekey"; do [ -f "$f" ] || { echo "demo: $f was not built" >&2; exit 1; }; done
[ -n "${DISPLAY:-}" ] && export QV_HOST_DISPLAY=$DISPLAY
lab=${QV_DEMO_LAB:-qvdemo}
rm -rf "$demo"; mkdir -p "$demo"
bash "$root/scripts/netlab.sh" up "$lab" 2 || exit 1
stop() {
    for i in 1 2; do [ -e "$demo/p$i/window" ] && [ ! -e "$demo/p$i/ended" ] && demo_send $i probe exit >/dev/null 2>&1; done
    for _ in $(seq 1 300); do [ -n "$(jobs -rp)" ] || break; sleep 0.1; done
    for p in $(jobs -rp); do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    bash "$root/scripts/netlab.sh" down "$lab" 2
}
trap stop EXIT
trap 'exit 130' INT TERM
# Each instance runs with a computer name of its own (its own UTS namespace), which is the name
# its announce carries: without it both would carry this machine's name and the two windows
# would list devices of the same name.
for i in 1 2; do
    mkdir -p "$demo/p$i"
    bash "$root/scripts/netlab.sh" exec "$lab-$i" unshare --uts -- sh -c 'hostname "$0" && exec "$@"' \
        "$(demo_name $i)" "$root/scripts/wine-run.sh" --state "$build/wine-demo" \
        --shell ". $root/tests/ui/views_lab_instance.sh" "$demo/p$i" "$probe" "$check" "$rekey" "$exe" \
        >"$demo/instance-$i.log" 2>&1 &
done
echo "demo: starting two instances, \"$(demo_name 1)\" and \"$(demo_name 2)\", in lab namespaces $lab-1 and $lab-2 (under qemu this takes a minute)"
for i in 1 2; do
    while [ ! -e "$demo/p$i/window" ] && [ ! -e "$demo/p$i/failed" ] && [ -n "$(jobs -rp)" ]; do sleep 0.5; done
    [ -e "$demo/p$i/window" ] || { echo "demo: instance $i shows no window: $(cat "$demo/p$i/failed" 2>/dev/null)"; exit 1; }
done
echo "demo: both windows are up; waiting until each lists the other device"
for i in 1 2; do
    found=no
    for _ in $(seq 1 30); do
        rows=$(demo_send $i probe devices)
        [ "$(head -n1 <<<"$rows")" = "count 1" ] && { found=yes; break; }
        sleep 1
    done
    [ $found = yes ] || { echo "demo: window $i lists no other device: $rows"; exit 1; }
    demo_send $i shot "found-$i" >/dev/null && cp "$demo/p$i/found-$i.png" "$demo/"
    echo "demo: window $i lists \"$(sed -n 2p <<<"$rows")\"; its screen: $demo/found-$i.png"
done
where="on its own Xvfb screen (look at the screenshots above; bash scripts/demo.sh shot 1|2 NAME takes new ones)"
[ -n "${QV_HOST_DISPLAY:-}" ] && where="on your display $QV_HOST_DISPLAY (click the device row and type there too)"
cat <<EOF
demo: the two devices found each other. Each window is $where.
  type into window 1:   bash scripts/demo.sh type 1 "hello from one"
  type into window 2:   bash scripts/demo.sh type 2 "hello from two"
  (each chooses the other device, types the text and presses Enter; the text shows in the other
   window, and the screenshot the command names shows the sender's window)
  exit:                 bash scripts/demo.sh exit   (the tray menu's Exit, in both), or Ctrl-C here
EOF
rc=0
for i in 1 2; do
    while [ ! -e "$demo/p$i/ended" ] && [ -n "$(jobs -rp)" ]; do sleep 1; done
    code=$(cat "$demo/p$i/exit" 2>/dev/null || echo "?")
    echo "demo: instance $i ended (exit code $code)"
    [ "$code" = 0 ] || rc=1
done
exit $rc
