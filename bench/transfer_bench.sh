#!/usr/bin/env bash
# A random file between two instances in the network lab, next to scp (chacha20-poly1305) to an
# sshd this script starts on 127.0.0.1 inside a lab namespace, and this build's SHA-256 and
# ChaCha20-Poly1305 speeds. Run by hand as root, never as a test:
#   bench/transfer_bench.sh BUILD_DIR [MiB]      (default 1024)
set -u
src=$(cd "$(dirname "$0")/.." && pwd); build=$(cd "$1" && pwd); mb=${2:-1024}
peer=$build/tests/transferlab/transfer-lab-peer.exe
command -v /usr/sbin/sshd >/dev/null && command -v scp >/dev/null ||
    { echo "openssh is missing (scripts/install-packages.sh)"; exit 1; }
lab_cleanup_first() { [ -f "$work/sshd.pid" ] && kill "$(cat "$work/sshd.pid")" 2>/dev/null; }
. "$src/tests/support/lab_test.sh"
lab_begin b 2
win() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
line_field() { grep "^$2 " "$work/p$1/state.txt" 2>/dev/null | tr ' ' '\n' | sed -n "s/^$3=//p"; }
mkdir -p "$work/p1" "$work/p2" "$work/send" "$work/dest" "$work/ssh"
head -c "$(( mb * 1048576 ))" /dev/urandom >"$work/send/random.bin"

echo "== this build ($(cat "$build/wine-arch" 2>/dev/null))"
"$src/scripts/wine-run.sh" --state "$build/wine" "$build/bench/crypto-speed-bench.exe" 256 | tail -n 2

echo "== two instances, $mb MiB"
id1=11111111-1111-4111-8111-111111111111; id2=22222222-2222-4222-8222-222222222222
bash "$netlab" exec "$lab-1" "$src/scripts/wine-run.sh" --state "$build/wine" "$peer" "$(win "$work/p1")" $id1 One \
    >"$work/p1.log" 2>&1 &
bash "$netlab" exec "$lab-2" "$src/scripts/wine-run.sh" --state "$build/wine" "$peer" "$(win "$work/p2")" $id2 Two \
    --accept "$(win "$work/dest")" >"$work/p2.log" 2>&1 &
linked() { grep -q "session=1" "$work/p1/state.txt" 2>/dev/null && grep -q "session=1" "$work/p2/state.txt" 2>/dev/null; }
wait_for 180 linked || { echo "the instances did not connect"; exit 1; }
began=$(date +%s.%N); sending=""
printf 'send %s\n' "$(win "$work/send/random.bin")" >"$work/p1/cmd.tmp"; mv "$work/p1/cmd.tmp" "$work/p1/cmd.txt"
while :; do
    s=$(line_field 2 incoming state)
    [ -z "$sending" ] && [ "$(line_field 1 outgoing state)" = 2 ] && sending=$(date +%s.%N)
    [ "${s:-0}" -ge 3 ] 2>/dev/null && break
    sleep 0.1
done
ended=$(date +%s.%N)
[ "$s" = 3 ] || { echo "the transfer did not commit (state $s)"; exit 1; }
cmp -s "$work/send/random.bin" "$work/dest/random.bin" || { echo "the received file differs"; exit 1; }
awk -v a="$began" -v s="${sending:-$began}" -v e="$ended" -v mb="$mb" 'BEGIN {
    printf "ours: %.1f MiB/s from send to commit (%.1f s, preparation with hashing %.1f s); data phase %.1f MiB/s\n",
           mb / (e - a), e - a, s - a, mb / (e - s) }'

echo "== scp -c chacha20-poly1305@openssh.com over 127.0.0.1, $mb MiB"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host" && ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user"
cp "$work/ssh/user.pub" "$work/ssh/authorized_keys"; chmod 700 "$work/ssh"; chmod 600 "$work/ssh/authorized_keys"
mkdir -p /run/sshd
bash "$netlab" exec "$lab-1" /usr/sbin/sshd -f /dev/null -p 2222 -o ListenAddress=127.0.0.1 \
    -o HostKey="$work/ssh/host" -o AuthorizedKeysFile="$work/ssh/authorized_keys" -o StrictModes=no \
    -o PidFile="$work/sshd.pid" -o PasswordAuthentication=no -o Ciphers=chacha20-poly1305@openssh.com \
    -o "Subsystem=sftp internal-sftp"
wait_for 10 test -s "$work/sshd.pid" || { echo "sshd did not start"; exit 1; }
t0=$(date +%s.%N)
bash "$netlab" exec "$lab-1" scp -q -P 2222 -c chacha20-poly1305@openssh.com -i "$work/ssh/user" \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "$work/send/random.bin" "root@127.0.0.1:$work/scp.bin"
t1=$(date +%s.%N)
cmp -s "$work/send/random.bin" "$work/scp.bin" || { echo "scp's copy differs"; exit 1; }
awk -v a="$t0" -v e="$t1" -v mb="$mb" 'BEGIN { printf "scp: %.1f MiB/s (%.1f s)\n", mb / (e - a), e - a }'
