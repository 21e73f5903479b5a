# "--agent-file-self-test" and "--agent-file-no-open-self-test" in one fresh prefix, with a
# recording opener registered there as the default application for ".txt". Without a record
# named to the mode, the open mode opens Note.txt through that default and passes on the open's
# own answer (the opener's file shows the one launch). With the record named, the open mode also
# counts the launches: it passes with exactly one (none on its replays) and fails (26) when the
# registered opener records nothing, and when ".txt" is handed to cmd.exe, which it refuses to
# start; the no-open mode passes with none.
# Sourced by wine-run.sh --shell with the program and the recording opener.
prog=$1; recorder=$2
set -u
cd "$(mktemp -d)"
fail() { echo "FAIL: $*"; cat err.lf 2>/dev/null; exit 1; }
mode() { "$QV_WINE" "$prog" "$@" 2>err.txt; rc=$?; tr -d '\r' <err.txt >err.lf; }
record_unix="$WINEPREFIX/drive_c/open-record.txt"
record='C:\open-record.txt'
opener() {  # the ".txt" open command
    "$QV_WINE" reg add 'HKCR\.txt' /ve /d QuorvestiRecordedText /f >/dev/null 2>&1 &&
    "$QV_WINE" reg add 'HKCR\QuorvestiRecordedText\shell\open\command' /ve /d "$1" /f >/dev/null 2>&1 ||
        fail "cannot register the opener"
}
recorder_w=$(winepath -w "$recorder")
opener "\"$recorder_w\" \"$record\" \"%1\""

# no recording opener named: opened through the default application, no launch count
mode --agent-file-self-test
[ "$rc" = 0 ] || fail "without a named record the open mode gave $rc"
grep -q '^PASS XP native file IPC: .* Native opener=1\. Fixture=' err.lf || fail "open without a record: no PASS line"
for _ in $(seq 1 100); do [ -s "$record_unix" ] && break; sleep 0.1; done
grep -q 'Root\\Note\.txt$' <(tr -d '\r' <"$record_unix" 2>/dev/null) ||
    fail "without a named record the default application did not open Note.txt"
echo "open without a record: the default application opened $(tr -d '\r' <"$record_unix")"
rm -f "$record_unix"

export QUORVESTI_FILE_OPEN_RECORD="$record"
mode --agent-file-no-open-self-test
[ "$rc" = 0 ] || fail "--agent-file-no-open-self-test gave $rc"
grep -q '^PASS XP native file IPC: .* Native opener=0\. Fixture=' err.lf || fail "no-open: no PASS line"
[ ! -s "$record_unix" ] || fail "the no-open mode launched: $(cat "$record_unix")"
echo "no-open: $(grep -o 'Native opener=0' err.lf)"

mode --agent-file-self-test
[ "$rc" = 0 ] || fail "--agent-file-self-test gave $rc"
grep -q '^PASS XP native file IPC: .* Native opener=1\. Fixture=' err.lf || fail "open: no PASS line"
sleep 1  # a late second launch would show here
lines=$(tr -d '\r' <"$record_unix" | grep -c .)
[ "$lines" = 1 ] || fail "$lines launches recorded: $(cat "$record_unix")"
grep -q 'Root\\Note\.txt$' <(tr -d '\r' <"$record_unix") || fail "the launch was not for Note.txt: $(cat "$record_unix")"
echo "open: one launch for $(tr -d '\r' <"$record_unix")"

# an opener that starts but records elsewhere: no launch is recorded and the mode fails
rm -f "$record_unix"
elsewhere_unix="$WINEPREFIX/drive_c/elsewhere-record.txt"
opener "\"$recorder_w\" \"C:\\elsewhere-record.txt\" \"%1\""
mode --agent-file-self-test
[ "$rc" = 26 ] || fail "with an opener that records nothing the open mode gave $rc"
grep -q '^FAIL XP received-file fixture: Recording opener launched once' err.lf || fail "no check text for the missing launch"
[ ! -s "$record_unix" ] || fail "a launch was recorded without the recorder"
for _ in $(seq 300); do [ -s "$elsewhere_unix" ] && break; sleep 0.1; done
[ -s "$elsewhere_unix" ] || fail "the other opener did not start"

# ".txt" handed to the command interpreter: the open is refused and nothing starts
rm -f "$elsewhere_unix"
opener '"C:\windows\system32\cmd.exe" /c echo>C:\cmd-ran.txt "%1"'
mode --agent-file-self-test
[ "$rc" = 26 ] || fail "with cmd.exe as the opener the open mode gave $rc"
grep -q '^FAIL XP received-file fixture: Native default file association' err.lf || fail "the open through cmd.exe was not refused"
[ ! -e "$WINEPREFIX/drive_c/cmd-ran.txt" ] || fail "cmd.exe ran for the received file"
echo "PASS agent file self-tests"
