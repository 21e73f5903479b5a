# "--attachment-outbox-self-test" ends with 0, prints exactly its PASS line and leaves no fixture
# folder behind. Sourced by wine-run.sh --shell with the program.
prog=$1
set -u
cd "$(mktemp -d)"
"$QV_WINE" "$prog" --attachment-outbox-self-test 2>err.txt
rc=$?
tr -d '\r' <err.txt >err.lf
pass='PASS XP attachments: async prepare; storage failure preserves selection; per-root cards; DPAPI reference; reopen; directory and empty folder; source change; uncertain recovery; atomic cancel rollback; late callback and clear; completed receiver guard'
[ "$rc" = 0 ] || { echo "FAIL: the mode gave $rc"; cat err.lf; exit 1; }
grep -qxF "$pass" err.lf || { echo "FAIL: no exact PASS line"; cat err.lf; exit 1; }
! grep -q "failed line" err.lf || { echo "FAIL: a check failed"; cat err.lf; exit 1; }
left=$(find "$WINEPREFIX/drive_c" -name 'Quorvesti-Attachment-Own-*' 2>/dev/null)
[ -z "$left" ] || { echo "FAIL: fixture folder left: $left"; exit 1; }
grep -xF "$pass" err.lf
