# Shared by the transfer lab scripts (sourced): the lab, the two instances and their state files.
# Callers set src, build, peer before sourcing and call fail() for each failed check.
sparse_mb=${QV_LAB_SPARSE_MB:-2048}
small=${QV_LAB_SMALL_FILES:-1000}
lab_mounts=   # mounts a scenario made; removed once the lab is gone
lab_cleanup_last() { local m; for m in ${lab_mounts:-}; do umount -l "$m" 2>/dev/null; done; }
. "$src/tests/support/lab_test.sh"
lab_begin t 2
id1=11111111-1111-4111-8111-111111111111; id2=22222222-2222-4222-8222-222222222222
win() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

start() {  # index id name args...
    local i=$1 id=$2 name=$3; shift 3
    rm -f "$work/p$i/ready.txt" "$work/p$i/stop" "$work/p$i/stopped.txt" "$work/p$i/state.txt"
    lab_start_mark "$i"
    bash "$netlab" exec "$lab-$i" "$src/scripts/wine-run.sh" --state "$build/wine" \
        "$peer" "$(win "$work/p$i")" "$id" "$name" "$@" >>"$work/p$i.log" 2>&1 &
}
field() { grep "id=$2 " "$work/p$1/state.txt" 2>/dev/null | tr ' ' '\n' | sed -n "s/^$3=//p"; }
line_field() { grep "^$2 " "$work/p$1/state.txt" 2>/dev/null | tr ' ' '\n' | sed -n "s/^$3=//p"; }
# instance 1 sends, instance 2 receives: the state of each side's transfer
out_state() { line_field 1 outgoing state; }
in_state() { line_field 2 incoming state; }
linked() { [ "$(field 1 $id2 session)" = 1 ] && [ "$(field 2 $id1 session)" = 1 ]; }
command_to() { printf '%s\n' "$2" >"$work/p$1/cmd.tmp"; mv "$work/p$1/cmd.tmp" "$work/p$1/cmd.txt"; }
stop_both() {
    for i in 1 2; do touch "$work/p$i/stop"; done
    wait_for 60 test -e "$work/p1/stopped.txt" || fail "instance 1 did not stop"
    wait_for 60 test -e "$work/p2/stopped.txt" || fail "instance 2 did not stop"
    sleep 1
}
# files or folders that carry Wine's hidden attribute (kept in the user.DOSATTRIB xattr)
hidden_under() {
    python3 - "$1" <<'PY'
import os, sys
for root, dirs, files in os.walk(sys.argv[1]):
    for n in dirs + files:
        p = os.path.join(root, n)
        try:
            v = os.getxattr(p, "user.DOSATTRIB", follow_symlinks=False).split(b"\0")[0]
        except OSError:
            continue
        if int(v, 16) & 2:
            print(p)
PY
}
# A proxy (lab_proxy.py) in instance 1's namespace: instance 1's new connections to instance 2's
# listener are redirected to it by their first packet (a control connection already up stays as
# it is); its own onward connections carry mark 0x51 and pass, so they still come from instance
# 1's address. Its mode file and log are in $work/proxy.
proxy_port=47999
proxy_up() {
    local port
    command -v nft >/dev/null || { echo "nft missing (scripts/install-packages.sh)" >"$work/proxy.out"; return 1; }
    port=$(cut -d' ' -f1 "$work/p2/ready.txt")
    mkdir -p "$work/proxy"; echo pass >"$work/proxy/mode"; : >"$work/proxy/log"
    bash "$netlab" exec "$lab-1" python3 "$(dirname "${BASH_SOURCE[0]}")/lab_proxy.py" \
        $proxy_port 10.231.0.2 "$port" "$work/proxy" >>"$work/proxy.out" 2>&1 &
    wait_for 20 grep -q listening "$work/proxy/log" || return 1
    ip netns exec "$lab-1" nft -f - <<NFT
table ip qvlabproxy {
    chain out { type nat hook output priority -100; ip daddr 10.231.0.2 tcp dport $port tcp flags & (syn | ack) == syn meta mark != 0x51 redirect to :$proxy_port; }
}
NFT
}
proxy_mode() { echo "$*" >"$work/proxy/mode"; }
