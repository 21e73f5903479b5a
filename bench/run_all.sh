#!/usr/bin/env bash
# Every benchmark on both builds, x86-64 (64-bit Wine, native here) first and i686 (the product;
# 32-bit Wine, under qemu-user on machines without 32-bit code) beside it, each line labelled
# with the build it measured. Run by hand as root, never as a test:
#   bench/run_all.sh [TRANSFER_MiB] [CHAT_TEXTS]     (defaults 256 and 200)
set -u
src=$(cd "$(dirname "$0")/.." && pwd)
mb=${1:-256}; texts=${2:-200}
label_of() {  # build folder
    case "$(cat "$1/wine-arch" 2>/dev/null)" in
    win64) echo "x86-64, native" ;;
    win32)
        if grep -q qemu /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null; then echo "i686, emulated (qemu-user)"
        else echo "i686, native"; fi ;;
    *) echo "unknown build" ;;
    esac
}
run_labelled() {  # label command...
    local label=$1; shift
    "$@" 2>&1 | sed "s/^/[$label] /"
}
# OpenSSL natively on the same machine in the same run: the limit the build's figures stand beside
# (61,440-byte blocks as in crypto-speed-bench; `openssl speed` prints thousands of bytes per second)
openssl_native() {
    command -v openssl >/dev/null || { echo "openssl is not installed: no native limit"; return; }
    local algo kb
    for algo in sha256 chacha20-poly1305; do
        kb=$(openssl speed -evp "$algo" -seconds 2 -bytes 61440 2>/dev/null | awk 'END { sub(/k$/, "", $NF); print $NF }')
        awk -v a="$algo" -v k="$kb" 'BEGIN { printf "%s: %.1f MiB/s (openssl speed -evp, native)\n", a, k * 1000 / 1048576 }'
    done
    openssl speed -seconds 2 ecdhx25519 2>/dev/null |
        awk '/X25519/ { printf "X25519: %.1f us per operation (openssl speed ecdhx25519, native)\n", 1e6 / $NF }'
}
for build in "$src/build-x64" "$src/build-xp"; do
    [ -x "$build/bench/crypto-speed-bench.exe" ] || { echo "$build is not built (scripts/build.sh)"; continue; }
    label=$(label_of "$build")
    wine() { "$src/scripts/wine-run.sh" --state "$build/wine-bench" "$@"; }
    echo "== $build ($label)"
    run_labelled "$label" wine "$build/bench/crypto-speed-bench.exe" 256
    run_labelled "OpenSSL $(openssl version 2>/dev/null | awk '{print $2}'), native" openssl_native
    run_labelled "$label" wine "$build/bench/secure-bench.exe"
    run_labelled "$label" wine "$build/bench/store-bench.exe"
    run_labelled "$label" wine "$build/bench/chat-bench.exe" "$texts"
    run_labelled "$label" wine "$build/bench/rt-bench.exe" 5
    run_labelled "$label" wine "$build/bench/walk-bench.exe" 1000 4096
    run_labelled "$label" bash "$src/bench/transfer_bench.sh" "$build" "$mb"
done
