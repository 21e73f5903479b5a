# "--agent-self-test" passes under Wine and says that its companion part was skipped when no
# companion is given; a companion path that cannot be one fails the mode (22) with its check text.
# Sourced by wine-run.sh --shell with the program and, optionally, a companion program.
prog=$1; companion=${2:-}
set -u
cd "$(mktemp -d)"
fail() { echo "FAIL: $*"; cat err.lf 2>/dev/null; exit 1; }
mode() { "$QV_WINE" "$prog" "$@" 2>err.txt; rc=$?; tr -d '\r' <err.txt >err.lf; }

mode --agent-self-test
[ "$rc" = 0 ] || fail "--agent-self-test gave $rc"
grep -q '^PASS XP native same-user pipe' err.lf || fail "no PASS line"
grep -q '^SKIP companion run: no --agent-companion PATH was given' err.lf || fail "the skipped companion part is not said"
! grep -q '^PASS actual XP companion process' err.lf || fail "a companion PASS without a companion"
echo "without companion: $(grep '^SKIP companion' err.lf)"

mode --agent-self-test --agent-companion 'C:\no"such.exe'
[ "$rc" = 22 ] || fail "a quoted companion path gave $rc"
grep -q 'XP Agent self-test failed: Invalid companion fixture path' err.lf || fail "no check text for the path"
mode --agent-self-test --agent-companion 'C:\no-such-companion.exe'
[ "$rc" = 22 ] || fail "a missing companion gave $rc"
grep -q 'XP Agent self-test failed: Native XP companion did not launch' err.lf || fail "no launch failure text"

if [ -n "$companion" ]; then
    mode --agent-self-test --agent-companion "$(winepath -w "$companion")"
    [ "$rc" = 0 ] || fail "--agent-self-test with the companion gave $rc"
    grep -q '^PASS actual XP companion process' err.lf || fail "no companion PASS line"
    echo "with companion: $(grep '^PASS actual' err.lf)"
fi
echo "PASS agent self-test"
