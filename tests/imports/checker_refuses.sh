#!/usr/bin/env bash
# Both XP import checkers refuse a program that imports a function XP lacks, one that imports from
# a DLL they have no list for, and one that imports by an ordinal its DLL's list does not name;
# each failure is named. They pass a program that imports only what XP has, and the ordinal
# import once a list names that ordinal.
#   checker_refuses.sh SOURCE_DIR VISTA_EXE UNLISTED_DLL_EXE ORDINAL_EXE XP_EXE
set -u
src=$1; vista=$2; unlisted=$3; ordinal=$4; xp=$5
lists=$src/scripts/xp-api
# the lists with ws2_32's ordinal 3 added, for the one case that allows it
extended=$(mktemp -d)
trap 'rm -rf "$extended"' EXIT
cp "$lists"/*.txt "$extended/"
echo "@3" >>"$extended/ws2_32.txt"

status=0
# program | list folder | exit wanted | line wanted in the output
cases=(
    "$vista|$lists|1|NOT ON XP: KERNEL32.dll!InitializeSRWLock"
    "$unlisted|$lists|1|NO XP LIST: bcrypt.dll!BCryptGenRandom"
    "$ordinal|$lists|1|NOT ON XP: WS2_32.dll!@3 (by ordinal, not in its list)"
    "$ordinal|$extended|0|"
    "$xp|$lists|0|"
)
for checker in "bash $src/scripts/check-xp-imports.sh" "python3 $src/scripts/check-xp-imports-fast.py"; do
    for entry in "${cases[@]}"; do
        IFS='|' read -r program listdir want line <<<"$entry"
        out=$($checker "$program" "$listdir" 2>&1); rc=$?
        name="$(basename "$program") against $(basename "$listdir")"
        if [ "$rc" != "$want" ]; then
            echo "FAIL: $checker gave exit $rc for $name, want $want:"; echo "$out"; status=1
        elif [ -n "$line" ] && ! grep -qxF "$line" <<<"$out"; then
            echo "FAIL: $checker did not print \"$line\" for $name:"; echo "$out"; status=1
        fi
    done
done
[ $status = 0 ] && echo "both checkers refuse a Vista import, a DLL without a list and an unlisted ordinal"
exit $status
