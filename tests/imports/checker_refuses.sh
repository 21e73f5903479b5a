#!/usr/bin/env bash
# Both XP import checkers refuse a program that imports a function XP lacks, name it, and pass
# a program that imports only what XP has.
#   checker_refuses.sh SOURCE_DIR VISTA_EXE XP_EXE
set -u
src=$1; vista=$2; xp=$3
status=0
for checker in "bash $src/scripts/check-xp-imports.sh" "python3 $src/scripts/check-xp-imports-fast.py"; do
    out=$($checker "$vista" 2>&1); rc=$?
    [ $rc = 1 ] || { echo "FAIL: $checker gave exit $rc for the Vista import, want 1"; status=1; }
    grep -q "NOT ON XP: KERNEL32.dll!InitializeSRWLock" <<<"$out" ||
        { echo "FAIL: $checker did not name InitializeSRWLock:"; echo "$out"; status=1; }
    out=$($checker "$xp" 2>&1); rc=$?
    [ $rc = 0 ] || { echo "FAIL: $checker refused a program with XP imports only (exit $rc):"; echo "$out"; status=1; }
done
[ $status = 0 ] && echo "both checkers refuse InitializeSRWLock and pass XP-only imports"
exit $status
