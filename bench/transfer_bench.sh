#!/usr/bin/env bash
# A random file between two instances in the network lab, next to scp (chacha20-poly1305) to an
# sshd this script starts on 127.0.0.1 inside a lab namespace; then a tree of small random
# files, next to scp -r of the same tree; beside this build's SHA-256 and ChaCha20-Poly1305
# speeds and OpenSSL's (openssl speed, natively). Run by hand as root, never as a test:
#   bench/transfer_bench.sh BUILD_DIR [MiB] [FILES] [FILE-BYTES]   (default 1024, 10000, 4096)
# A batch holds at most 4,096 entries, so the tree goes as folders of 3,334 files or fewer,
# one batch after another; its figure is from the first send to the last commit. FILES 0 skips it.
# Beside each workload the raw floor: bench/raw_copy.cpp between the same two lab namespaces
# under the same Wine (one TCP connection, large reads, each file written, flushed and renamed;
# no hash, no cipher), and the design floor, the raw floor plus the sender's two hash passes
# (preparation and revalidation) at this build's SHA-256 speed measured above; this build's time
# is printed as a multiple of it, and of the floor with the third pass the sender makes while it
# sends (the digest checked on the way). The peak working set of both instances (the Wine process's
# VmHWM, Wine's own memory included, beside its VmRSS once linked) is printed at the end.
set -u
src=$(cd "$(dirname "$0")/.." && pwd); build=$(cd "$1" && pwd); mb=${2:-1024}
files=${3:-10000}; file_bytes=${4:-4096}
peer=$build/tests/transferlab/transfer-lab-peer.exe
raw=$build/bench/raw-copy.exe
[ -x "$raw" ] || { echo "$raw is not built"; exit 1; }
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
"$src/scripts/wine-run.sh" --state "$build/wine" "$build/bench/crypto-speed-bench.exe" 256 | tail -n 2 |
    tee "$work/crypto.txt"
sha=$(sed -n 's/^sha256: \([0-9.]*\) MiB\/s.*/\1/p' "$work/crypto.txt")
[ -n "$sha" ] || { echo "no SHA-256 speed"; exit 1; }
if command -v openssl >/dev/null; then
    echo "== openssl speed, natively (one core)"
    openssl speed -seconds 2 -evp sha256 2>/dev/null | tail -n 1
    openssl speed -seconds 2 -evp chacha20-poly1305 2>/dev/null | tail -n 1
fi

# the Wine process of instance I: the program itself (not its wine-run.sh) given its folder
instance_pid() {
    local f p want
    want=$(win "$work/p$1")
    for f in /proc/[0-9]*/cmdline; do
        p=${f#/proc/}; p=${p%/cmdline}
        tr '\0' '\n' <"$f" 2>/dev/null | head -n 2 |
            want=$want awk 'NR == 1 && $0 ~ /transfer-lab-peer\.exe$/ { ok = 1 } NR == 2 && ok && $0 == ENVIRON["want"] { found = 1 }
                              END { exit !found }' && { echo "$p"; return 0; }
    done
    return 1
}
memory_kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status" 2>/dev/null; }
# raw_floor NAME SOURCE: copies SOURCE into $work/raw-NAME, prints the seconds
raw_floor() {
    rm -rf "$work/raw-$1"; mkdir -p "$work/raw-$1"
    bash "$netlab" exec "$lab-2" "$src/scripts/wine-run.sh" --state "$build/wine" "$raw" receive 47001 \
        "$(win "$work/raw-$1")" >"$work/raw-$1.receiver.log" 2>&1 &
    local receiver=$!
    bash "$netlab" exec "$lab-1" "$src/scripts/wine-run.sh" --state "$build/wine" "$raw" send "$(bash "$netlab" addr 2)" \
        47001 "$(win "$2")" >"$work/raw-$1.sender.log" 2>&1
    wait "$receiver"
    tr -d "\r" <"$work/raw-$1.sender.log" | sed -n "s/^raw copy: .* in \([0-9.]*\) s$/\1/p"
}
# floor_lines WORK OURS_S RAW_S MIB UNIT_COUNT UNIT: the floors and our multiple of the design floor
floor_lines() {
    awk -v w="$1" -v ours="$2" -v raw="$3" -v mib="$4" -v sha="$sha" -v n="$5" -v u="$6" 'BEGIN {
        hash = 2 * mib / sha; design = raw + hash
        printf "raw floor (%s): %.1f s, %.1f %s/s\n", w, raw, n / raw, u
        printf "design floor (%s): %.1f s = raw %.1f s + two SHA-256 passes over %.1f MiB at %.1f MiB/s (%.1f s)\n",
               w, design, raw, mib, sha, hash
        printf "this build (%s): %.1f s = %.2fx the design floor (%.2fx the raw floor)\n", w, ours, ours / design, ours / raw
        # the sender hashes every file a third time while it sends (the digest checked on the way)
        printf "with the digest on the way (%s): %.1f s = raw + three passes (%.1f s); this build %.2fx of it\n",
               w, raw + 1.5 * hash, 1.5 * hash, ours / (raw + 1.5 * hash) }'
}

echo "== two instances, $mb MiB"
id1=11111111-1111-4111-8111-111111111111; id2=22222222-2222-4222-8222-222222222222
bash "$netlab" exec "$lab-1" "$src/scripts/wine-run.sh" --state "$build/wine" "$peer" "$(win "$work/p1")" $id1 One \
    >"$work/p1.log" 2>&1 &
bash "$netlab" exec "$lab-2" "$src/scripts/wine-run.sh" --state "$build/wine" "$peer" "$(win "$work/p2")" $id2 Two \
    --accept "$(win "$work/dest")" >"$work/p2.log" 2>&1 &
linked() { grep -q "session=1" "$work/p1/state.txt" 2>/dev/null && grep -q "session=1" "$work/p2/state.txt" 2>/dev/null; }
wait_for 180 linked || { echo "the instances did not connect"; exit 1; }
pid1=$(instance_pid 1); pid2=$(instance_pid 2)
rss1=$(memory_kib "$pid1" VmRSS); rss2=$(memory_kib "$pid2" VmRSS)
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
ours_large=$(awk -v a="$began" -v e="$ended" 'BEGIN { printf "%.3f", e - a }')
hwm1_large=$(memory_kib "$pid1" VmHWM); hwm2_large=$(memory_kib "$pid2" VmHWM)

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

echo "== raw floor, $mb MiB: raw-copy.exe from lab namespace 1 to 2 under the same Wine"
raw_large=$(raw_floor large "$work/send/random.bin")
[ -n "$raw_large" ] && cmp -s "$work/send/random.bin" "$work/raw-large/random.bin" ||
    { echo "the raw copy failed"; cat "$work"/raw-large.*.log; exit 1; }
rm -rf "$work/raw-large"
floor_lines "$mb MiB" "$ours_large" "$raw_large" "$mb" "$mb" MiB
memory_lines() {
    echo "== peak working set (VmHWM of the Wine process; VmRSS once linked in brackets)"
    printf 'sender:   %s KiB after %s (%s KiB idle)\n' "$3" "$1" "$rss1"
    printf 'receiver: %s KiB after %s (%s KiB idle)\n' "$4" "$1" "$rss2"
    [ -z "${5:-}" ] || printf 'sender:   %s KiB after %s\nreceiver: %s KiB after %s\n' "$5" "$2" "$6" "$2"
}
[ "$files" -gt 0 ] 2>/dev/null || { memory_lines "the $mb MiB file" "" "$hwm1_large" "$hwm2_large"; exit 0; }

echo "== a tree of $files files of $file_bytes bytes"
python3 - "$work/send/tree" "$files" "$file_bytes" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = 3334
for i in range(count):
    folder = os.path.join(root, "part%d" % (i // per), "d%02d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
PY
parts=$(ls "$work/send/tree")
committed() { grep -c "^record .* out=0 status=3" "$work/p2/state.txt" 2>/dev/null; }
before=$(committed); done_parts=0; preparing=0
t0=$(date +%s.%N)
for part in $parts; do
    wait_for 60 eval '[ "$(line_field 1 outgoing state)" != 0 ] && [ "$(line_field 1 outgoing state)" != 1 ] && [ "$(line_field 1 outgoing state)" != 2 ] && [ "$(line_field 1 outgoing preparing)" = 0 ]' ||
        { echo "the sender did not become free for $part"; exit 1; }
    p0=$(date +%s.%N)
    printf 'send %s\n' "$(win "$work/send/tree/$part")" >"$work/p1/cmd.tmp"; mv "$work/p1/cmd.tmp" "$work/p1/cmd.txt"
    done_parts=$(( done_parts + 1 ))
    # the data phase begins when the sender reports state 2 (a fast batch may be at 3 already)
    wait_for 600 eval '[ "$(line_field 1 outgoing state)" = 2 ] || [ "$(committed)" -ge $(( before + done_parts )) ]' ||
        { echo "$part did not start sending"; exit 1; }
    preparing=$(awk -v p="$preparing" -v a="$p0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", p + b - a }')
    wait_for 600 eval '[ "$(committed)" -ge $(( before + done_parts )) ]' || { echo "$part did not commit"; exit 1; }
done
t1=$(date +%s.%N)
for part in $parts; do
    diff -r "$work/send/tree/$part" "$work/dest/$part" >/dev/null || { echo "the received $part differs"; exit 1; }
done
awk -v a="$t0" -v e="$t1" -v n="$files" -v b="$file_bytes" -v k="$(echo $parts | wc -w)" -v p="$preparing" 'BEGIN {
    printf "ours: %.0f files/s, %.1f MiB/s (%.1f s, %d batches; preparation with hashing %.1f s, data phases %.0f files/s)\n",
           n / (e - a), n * b / 1048576 / (e - a), e - a, k, p, n / (e - a - p) }'
ours_tree=$(awk -v a="$t0" -v e="$t1" 'BEGIN { printf "%.3f", e - a }')
t0=$(date +%s.%N)
bash "$netlab" exec "$lab-1" scp -q -r -P 2222 -c chacha20-poly1305@openssh.com -i "$work/ssh/user" \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "$work/send/tree" "root@127.0.0.1:$work/scp-tree"
t1=$(date +%s.%N)
diff -r "$work/send/tree" "$work/scp-tree" >/dev/null || { echo "scp's tree differs"; exit 1; }
awk -v a="$t0" -v e="$t1" -v n="$files" -v b="$file_bytes" 'BEGIN {
    printf "scp -r: %.0f files/s, %.1f MiB/s (%.1f s)\n", n / (e - a), n * b / 1048576 / (e - a), e - a }'

echo "== raw floor, $files files: raw-copy.exe from lab namespace 1 to 2 under the same Wine"
raw_tree=$(raw_floor tree "$work/send/tree")
[ -n "$raw_tree" ] && diff -r "$work/send/tree" "$work/raw-tree/tree" >/dev/null ||
    { echo "the raw copy of the tree failed"; cat "$work"/raw-tree.*.log; exit 1; }
floor_lines "$files files" "$ours_tree" "$raw_tree" "$(awk -v n="$files" -v b="$file_bytes" 'BEGIN { print n * b / 1048576 }')" \
    "$files" files
memory_lines "the $mb MiB file" "the tree" "$hwm1_large" "$hwm2_large" "$(memory_kib "$pid1" VmHWM)" "$(memory_kib "$pid2" VmHWM)"
