#!/usr/bin/env bash
# xp-api-newer-names.py on a fixture of headers: the functions it names as declared only after XP
# (nested and #elif conditions, a version macro of the headers' own, a declaration both inside
# and outside a guard, a function type, a comment, a header the preprocessor stops on, the kernel
# unit); and its check of export lists against that set and the README's two tables.
#   newer_names.sh SOURCE_DIR CXX
set -u
src=$1; cxx=$2
tool=$src/scripts/xp-api-newer-names.py
fixture=$src/tests/imports/newer_names/include
status=0

want="BetweenXpAndVista
FromServer2003
FromVistaNested
FromWindows10
KernelFromServer2003Sp1
MentionedOnlyInAComment
OnlyServer2003"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
got=$(python3 "$tool" --cxx "$cxx" --include "$fixture" 2>"$work/err"); rc=$?
if [ $rc != 0 ] || [ "$got" != "$want" ]; then
    echo "FAIL: the fixture's newer names (exit $rc):"; diff <(echo "$want") <(echo "$got"); cat "$work/err"; status=1
fi
if ! grep -qxF "note: the preprocessor stops on these headers, left out: broken.h" "$work/err"; then
    echo "FAIL: the header the preprocessor stops on is not named:"; cat "$work/err"; status=1
fi
# list lines | kept rows | removed rows | exit wanted | line wanted in the output
cases=(
    "OnEveryVersion FromXp FromServer2003|FromServer2003|OnlyXp|0|"
    "OnEveryVersion FromServer2003 OnlyServer2003|FromServer2003|OnlyXp|1|NEWER THAN XP: fixture!OnlyServer2003"
    "OnEveryVersion FromServer2003 KernelFromServer2003Sp1|FromServer2003|OnlyXp|1|NEWER THAN XP: fixture!KernelFromServer2003Sp1"
    "OnEveryVersion FromServer2003 OnlyXp|FromServer2003|OnlyXp|1|REMOVED BUT LISTED: fixture!OnlyXp"
    "OnEveryVersion FromXp|FromServer2003|OnlyXp|1|KEPT BUT NOT LISTED: fixture!FromServer2003"
    "OnEveryVersion FromXp FromServer2003|FromServer2003 FromXp|OnlyXp|1|KEPT BUT NOT NEWER: fixture!FromXp (the headers now declare it for XP: drop its row)"
    "OnEveryVersion FromServer2003|FromServer2003||1|FAIL: $work/README.md has no table of kept or of removed names"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r names kept removed want line <<<"$entry"
    { echo "# fixture list"; tr ' ' '\n' <<<"$names"; } >"$work/fixture.txt"
    {
        echo "# Fixture lists"
        echo "## Kept though the headers declare them only after XP"
        echo "| List | Name | Why |"; echo "|---|---|---|"
        for n in $kept; do echo "| \`fixture\` | \`$n\` | fixture |"; done
        echo "## Removed by hand"
        echo "| List | Name | Came with |"; echo "|---|---|---|"
        for n in $removed; do echo "| \`fixture\` | \`$n\` | fixture |"; done
    } >"$work/README.md"
    out=$(python3 "$tool" --cxx "$cxx" --include "$fixture" --check "$work" 2>&1); rc=$?
    if [ "$rc" != "$want" ]; then
        echo "FAIL: list [$names] kept [$kept] removed [$removed]: exit $rc, want $want:"; echo "$out"; status=1
    elif [ -n "$line" ] && ! grep -qxF "$line" <<<"$out"; then
        echo "FAIL: list [$names] kept [$kept] removed [$removed]: no \"$line\" in:"; echo "$out"; status=1
    fi
done
[ $status = 0 ] && echo "newer names: the fixture's set, and the check refuses each kind of fault"
exit $status
