#!/usr/bin/env bash
# Builds the libFuzzer targets of the readers (host build with clang, in build-fuzz/) and runs them.
#   bash scripts/fuzz.sh --bounded SECONDS [--jobs N] [TARGET...]   every target for SECONDS, fails on any finding
#   bash scripts/fuzz.sh --long RUNS [--time SECONDS] [--jobs N] [TARGET...]   a long run by hand
# Each target starts from seeds written by fuzz-seeds and keeps its corpus in build-fuzz/corpus/;
# findings go to build-fuzz/fuzz-findings/<target>/, logs to build-fuzz/fuzz-logs/. The closing
# table gives executions and coverage per target from libFuzzer's final stats.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_FUZZ_BUILD:-$here/build-fuzz}
mode= amount= time_limit=0 jobs=$(nproc) targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    --bounded) mode=bounded amount=${2:?seconds}; shift 2 ;;
    --long) mode=long amount=${2:?runs}; shift 2 ;;
    --time) time_limit=${2:?seconds}; shift 2 ;;
    --jobs) jobs=${2:?count}; shift 2 ;;
    -h|--help) sed -n 2,8p "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
    esac
done
if [ -z "$mode" ]; then
    echo "usage: fuzz.sh --bounded SECONDS | --long RUNS [--time SECONDS] [--jobs N] [TARGET...]" >&2
    exit 2
fi
case "$amount$time_limit$jobs" in *[!0-9]*) echo "fuzz.sh: counts must be whole numbers" >&2; exit 2 ;; esac

# Debian's clang-14 package names its drivers with the version; the clang package adds the plain names
cc=$(command -v clang || command -v clang-14 || true)
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
    echo "fuzz.sh: clang is missing (scripts/install-packages.sh installs clang-14)" >&2
    exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
    # optimised with debug lines: the targets run many times faster than at -O0
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
fi
cmake --build "$build" --target fuzz-all -j "$jobs"
[ ${#targets[@]} -gt 0 ] || mapfile -t targets <"$build/fuzz-targets.txt"

rm -rf "$build/seeds"
"$build/fuzz/fuzz-seeds" "$build/seeds"
mkdir -p "$build/fuzz-logs" "$build/corpus" "$build/fuzz-findings"

# inputs longer than libFuzzer's default 4,096 bytes where the reader needs them
extra_flags() {
    case "$1" in
    fuzz_frame) echo "-max_len=70000" ;;           # past the assembler's first 65,536-byte buffer
    fuzz_secure_receiver) echo "-max_len=70000" ;; # a largest transport message, or 4,096 small ones
    fuzz_wire_json|fuzz_json_syntax) echo "-max_len=16384" ;;
    fuzz_trust|fuzz_snapshot|fuzz_history) echo "-max_len=8192" ;;
    *) ;;
    esac
}
# AddressSanitizer holds 256 MiB of freed blocks back by default; targets that free 10-60 KiB
# blocks on every run (the secure receiver's) then touch fresh pages each run and ran five times
# slower. 16 MiB is still far more than one run frees: a use after free inside a run is caught.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}

run_one() {
    local t=$1 log="$build/fuzz-logs/$1.log" findings="$build/fuzz-findings/$1/"
    rm -rf "$findings"
    mkdir -p "$findings" "$build/corpus/$t"
    local limits rc=0
    if [ "$mode" = bounded ]; then
        limits="-max_total_time=$amount"
    else
        limits="-runs=$amount"
        [ "$time_limit" = 0 ] || limits="$limits -max_total_time=$time_limit"
    fi
    # shellcheck disable=SC2046,SC2086
    "$build/fuzz/$t" $limits $(extra_flags "$t") -print_final_stats=1 -artifact_prefix="$findings" \
        -timeout=25 -rss_limit_mb=2048 "$build/corpus/$t" "$build/seeds/$t" >"$log" 2>&1 || rc=$?
    echo "${rc:-0}" >"$build/fuzz-logs/$t.rc"
}

running=0
for t in "${targets[@]}"; do
    [ -x "$build/fuzz/$t" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

failed=0
printf '%-20s %14s %8s %8s %s\n' target executions cov ft result
for t in "${targets[@]}"; do
    log="$build/fuzz-logs/$t.log"
    rc=$(cat "$build/fuzz-logs/$t.rc" 2>/dev/null || echo missing)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    result=ok
    if [ "$rc" != 0 ] || [ -n "$(ls -A "$build/fuzz-findings/$t")" ]; then
        result="FINDING (exit $rc, see $log and $build/fuzz-findings/$t/)"
        failed=1
    fi
    printf '%-20s %14s %8s %8s %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $failed
