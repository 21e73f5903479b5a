#!/usr/bin/env bash
# Every program the i686 smoke set runs is built and imports only what XP exports.
#   smoke_programs.sh SOURCE_DIR BUILD_DIR
set -u
src=$1; build=$2
list=$(python3 "$src/scripts/i686-programs.py" "$build" '^smoke$') || { echo "FAIL: no program list"; exit 1; }
[ -n "$list" ] || { echo "FAIL: the smoke set names no program"; exit 1; }
status=0; n=0
while read -r rel; do
    n=$((n + 1))
    if [ ! -f "$build/$rel" ]; then
        echo "FAIL: $rel is not built (scripts/build.sh xp builds what the smoke set names)"; status=1; continue
    fi
    python3 "$src/scripts/check-xp-imports-fast.py" "$build/$rel" || { echo "FAIL: $rel"; status=1; }
done <<<"$list"
[ $status -eq 0 ] && echo "smoke programs: $n checked"
exit $status
