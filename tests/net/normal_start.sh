# The normal start runs the network service and stops it first at shutdown: its log shows the
# four shutdown steps in order, and no listener failure. The main window is not in this build,
# so the start ends with its message and code 1. Sourced by wine-run.sh --shell (loopback only)
# with the program as $1.
prog=$1
cd "$(mktemp -d)"
"$QV_WINE" "$prog" >out.txt 2>err.txt
rc=$?
status=0
[ "$rc" = 1 ] || { echo "FAIL: the normal start gave $rc, want 1"; status=1; }
grep -q "main window is not available" err.txt || { echo "FAIL: no main-window message"; status=1; }
data=$(find "$WINEPREFIX/drive_c" -type d -name QuorvestiHalvern \( -path '*Application Data*' -o -path '*AppData*' \) | head -n1)
log="$data/diagnostics-xp.log"
events=$(sed -n 's/.*event=\(shutdown-[a-z-]*\|firewall-listener-[a-z-]*\) code=.*/\1/p' "$log" 2>/dev/null | tr '\n' ' ')
want="shutdown-producers shutdown-connections shutdown-workers-joined shutdown-network-complete "
[ "$events" = "$want" ] || { echo "FAIL: log events '$events', want '$want'"; cat "$log"; status=1; }
# the discovery thread ran: in this namespace, without a multicast route, it cannot join the
# group, and the shutdown joins it before "shutdown-connections"
sed -n '1,/event=shutdown-connections/p' "$log" | grep -q "event=firewall-multicast-membership-failure" ||
    { echo "FAIL: no sign that the discovery thread ran"; status=1; }
[ $status -eq 0 ] && echo "normal start: the service started and stopped in order"
exit $status
