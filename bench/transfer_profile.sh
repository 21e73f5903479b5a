#!/usr/bin/env bash
# Where the data phase of one large file waits, and with FILES the preparation of a tree of small
# files: bench/transfer_bench.sh over a tree configured
# with -DQV_TRANSFER_PROFILE=ON (stage counters compiled in, app/data_path_profile.h), then
# the counters of both instances lined up per stage and over time (bench/transfer_profile.py).
# Run by hand as root, never as a test:
#   bench/transfer_profile.sh PROFILE_BUILD_DIR [MiB] [FILES]   (default 1024 and 0: no tree; the
#   counters of a tree are summed with the large file's, so profile a tree beside a small MiB)
# The profile tree: cmake -S . -B build-prof -G Ninja -DCMAKE_BUILD_TYPE=Release
#   -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-mingw.cmake -DQV_TRANSFER_PROFILE=ON
#   cmake --build build-prof --target transfer-lab-peer raw-copy crypto-speed-bench
set -u
src=$(cd "$(dirname "$0")/.." && pwd); build=$(cd "$1" && pwd); mb=${2:-1024}; files=${3:-0}
grep -q '^QV_TRANSFER_PROFILE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null ||
    { echo "$build is not configured with -DQV_TRANSFER_PROFILE=ON"; exit 1; }
out=$(mktemp /tmp/qv-transfer-profile.XXXXXX)
win_out=$(printf 'Z:%s' "${out//\//\\}")
QV_PROFILE_OUT=$win_out bash "$src/bench/transfer_bench.sh" "$build" "$mb" "$files"
status=$?
[ -s "$out" ] || { echo "no counters were written ($out)"; exit 1; }
python3 "$src/bench/transfer_profile.py" "$out" "$mb"
echo "(counters kept in $out)"
exit $status
