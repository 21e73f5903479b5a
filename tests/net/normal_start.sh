# The normal start runs the network service and stops it first at shutdown: its log shows the
# four shutdown steps in order, and no listener failure. The main window comes up and the tray
# menu's Exit ends the start with code 0. Sourced by wine-run.sh --shell (loopback only) with
# the program and the window closer as $1 and $2.
prog=$1
closer=$2
. "$(dirname "${BASH_SOURCE[0]}")/../ui/run_normal_start.sh"
cd "$(mktemp -d)"
normal_start_run "$prog" "$closer"
status=0
[ "$start_window" = yes ] || { echo "FAIL: no main window came up"; tr -d '\r' <start-err.txt; status=1; }
[ "$start_rc" = 0 ] || { echo "FAIL: the normal start gave $start_rc, want 0"; status=1; }
# only what the last attempt logged
log=last-start.log
tail -c +$((start_log_from + 1)) "$(diag_log_file)" >"$log" 2>/dev/null
events=$(sed -n 's/.*event=\(shutdown-[a-z-]*\|firewall-listener-[a-z-]*\) code=.*/\1/p' "$log" 2>/dev/null | tr '\n' ' ')
want="shutdown-producers shutdown-connections shutdown-workers-joined shutdown-network-complete "
[ "$events" = "$want" ] || { echo "FAIL: log events '$events', want '$want'"; cat "$log"; status=1; }
# the discovery thread ran: in this namespace, without a multicast route, it cannot join the
# group, and the shutdown joins it before "shutdown-connections"
sed -n '1,/event=shutdown-connections/p' "$log" | grep -q "event=firewall-multicast-membership-failure" ||
    { echo "FAIL: no sign that the discovery thread ran"; status=1; }
[ $status -eq 0 ] && echo "normal start: the service started and stopped in order"
exit $status
