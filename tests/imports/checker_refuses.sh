#!/usr/bin/env bash
# Both XP import checkers refuse a program that imports a function XP lacks (one from Vista, and
# one from Server 2003 SP1 that the headers declare for XP), one that imports from a DLL they
# have no list for, one that delay-loads that DLL (stripped or not), and one that imports or
# delay-loads by an ordinal its DLL's list does not name; each failure is named. A delay import
# is held to its DLL's list like any other; delay loading they cannot read (a delay import
# directory that does not hold descriptors, or the delay-load helper without a descriptor they
# recognise) is refused. They pass a program that imports only what XP has, and the ordinal and
# delay imports once a list names them.
#   checker_refuses.sh SOURCE_DIR VISTA_EXE REGISTRY_EXE UNLISTED_DLL_EXE DELAY_EXE ORDINAL_EXE
#                      ORDINAL_DELAY_EXE XP_EXE
# (NM and STRIP name the toolchain's nm and strip, for the delay probe's variants)
set -u
src=$1; vista=$2; registry=$3; unlisted=$4; delay=$5; ordinal=$6; ordinal_delay=$7; xp=$8
lists=$src/scripts/xp-api
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# the lists with ws2_32's ordinal 3 and a bcrypt list naming BCryptGenRandom, for the cases that
# allow them; and with a bcrypt list that lacks it
mkdir "$work/extended" "$work/narrow"
cp "$lists"/*.txt "$work/extended/"
cp "$lists"/*.txt "$work/narrow/"
echo "@3" >>"$work/extended/ws2_32.txt"
printf '# fixture\nBCryptGenRandom\n' >"$work/extended/bcrypt.txt"
printf '# fixture\nBCryptOpenAlgorithmProvider\n' >"$work/narrow/bcrypt.txt"
# the delay probe stripped of its symbols, and with its descriptor or delay directory altered
stripped=$work/delay-stripped.exe
"${STRIP:-i686-w64-mingw32-strip}" -o "$stripped" "$delay" || { echo "FAIL: cannot strip $delay"; exit 1; }
variant() { python3 "$src/tests/imports/delay_probe_variant.py" "$delay" "$work/delay-$1.exe" "$1"; }
variant directory-at-copy || { echo "FAIL: no directory-at-copy variant"; exit 1; }
garbage=$(variant directory-at-garbage) || { echo "FAIL: no directory-at-garbage variant"; exit 1; }
variant descriptor-broken || { echo "FAIL: no descriptor-broken variant"; exit 1; }

status=0
# program | list folder | exit wanted | line wanted in the output
cases=(
    "$vista|$lists|1|NOT ON XP: KERNEL32.dll!InitializeSRWLock"
    "$registry|$lists|1|NOT ON XP: ADVAPI32.dll!RegGetValueW"
    "$unlisted|$lists|1|NO XP LIST: bcrypt.dll!BCryptGenRandom"
    "$delay|$lists|1|NO XP LIST: bcrypt.dll!BCryptGenRandom (delay-loaded)"
    "$delay|$work/narrow|1|NOT ON XP: bcrypt.dll!BCryptGenRandom (delay-loaded)"
    "$delay|$work/extended|0|"
    "$stripped|$lists|1|NO XP LIST: bcrypt.dll!BCryptGenRandom (delay-loaded)"
    "$stripped|$work/extended|0|"
    "$work/delay-directory-at-copy.exe|$lists|1|NO XP LIST: bcrypt.dll!BCryptGenRandom (delay-loaded)"
    "$work/delay-directory-at-copy.exe|$work/extended|0|"
    "$work/delay-directory-at-garbage.exe|$work/extended|1|DELAY LOAD NOT CHECKED: the delay import directory has a descriptor that cannot be read at RVA $garbage"
    "$work/delay-descriptor-broken.exe|$work/extended|1|DELAY LOAD NOT CHECKED: the image carries __delayLoadHelper2 but no delay import descriptor was found"
    "$ordinal|$lists|1|NOT ON XP: WS2_32.dll!@3 (by ordinal, not in its list)"
    "$ordinal|$work/extended|0|"
    "$ordinal_delay|$lists|1|NOT ON XP: WS2_32.dll!@3 (delay-loaded, by ordinal, not in its list)"
    "$ordinal_delay|$work/extended|0|"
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
[ $status = 0 ] && echo "both checkers refuse a Vista and a Server 2003 import, a DLL without a list, its delay loading and an unlisted ordinal"
exit $status
