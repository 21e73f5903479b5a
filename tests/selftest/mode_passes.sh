# One self-test mode must end with 0 and print its PASS line.
# Sourced by wine-run.sh --shell with the program, the switch and the PASS line's start.
prog=$1; switch=$2; pass=$3
set -u
cd "$(mktemp -d)"
"$QV_WINE" "$prog" "$switch" 2>err.txt
rc=$?
tr -d '\r' <err.txt >err.lf
[ "$rc" = 0 ] || { echo "FAIL: $switch gave $rc"; cat err.lf; exit 1; }
grep -q "^$pass" err.lf || { echo "FAIL: $switch printed no PASS line"; cat err.lf; exit 1; }
grep "^$pass" err.lf
