#!/usr/bin/env bash
# Builds everything and runs every test: unit tests and self-test modes under Wine, the native
# sanitizer tests and the XP import checks. Ends with CTest's summary of each build.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" || exit 1
bash "$root/scripts/build.sh" || exit 1
status=0
echo "== native build (sanitizers)"
ctest --test-dir "$root/build-native" --output-on-failure -j "$(nproc)" </dev/null || status=1
echo "== XP build under Wine"
ctest --test-dir "$root/build-xp" --output-on-failure -j "$(nproc)" </dev/null || status=1
exit $status
