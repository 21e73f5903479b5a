# The database the program writes, read with Debian's sqlite3 tool: integrity, version and the
# exact schema; a database of a newer version refused unchanged; the older history file imported
# once and left alone. Sourced by wine-run.sh --shell with the program, the schema script and the window closer.
prog=$1; schema=$2; closer=$3
set -u
command -v sqlite3 >/dev/null || { echo "FAIL: Debian's sqlite3 tool is missing"; exit 1; }
work=$(mktemp -d); cd "$work"
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "${BASH_SOURCE[0]}")/../ui/run_normal_start.sh"
start() {  # one normal start, ended from the tray menu once its main window is up
    normal_start_run "$prog" "$closer"
    [ "$start_window" = yes ] || fail "start did not reach the main window (rc $start_rc): $(head -c 300 start-err.txt)"
}

start
data=$(find "$WINEPREFIX/drive_c" -type d -name QuorvestiHalvern \( -path '*Application Data*' -o -path '*AppData*' \) | head -n1)
[ -n "$data" ] || fail "no data folder"
db="$data/history-xp-v2.sqlite"
[ -f "$db" ] || fail "no database"

# 1. integrity, version, schema
[ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ] || fail "integrity_check"
[ "$(sqlite3 "$db" 'PRAGMA user_version')" = 1 ] || fail "user_version"
sqlite3 reference.sqlite <"$schema" || fail "reference schema"
diff <(sqlite3 "$db" .schema) <(sqlite3 reference.sqlite .schema) >schema.diff || { cat schema.diff; fail "schema differs"; }
[ "$(sqlite3 "$db" "SELECT hex(payload) FROM metadata WHERE name='xp-legacy-v1'")" = 636F6D706C65746500 ] ||
    fail "xp-legacy-v1"
[ "$(sqlite3 "$db" "SELECT length(payload), payload=zeroblob(323584) FROM metadata WHERE name='xp-peers-v1'")" = "323584|1" ] ||
    fail "xp-peers-v1 of a first start"
echo "database: integrity ok, version 1, schema as specified"

# 2. a newer database is refused unchanged; the program runs on without history
sqlite3 "$db" 'PRAGMA user_version=2; CREATE TABLE later(x); INSERT INTO later VALUES(1);'
before=$(sha256sum "$db" | cut -d' ' -f1)
logs_before=$(grep -c 'event=history-storage-failure' "$data/diagnostics-xp.log" 2>/dev/null)
start
[ "$(sha256sum "$db" | cut -d' ' -f1)" = "$before" ] || fail "the newer database changed"
[ ! -e "$db-journal" ] || fail "a journal was left beside the newer database"
logs_after=$(grep -c 'event=history-storage-failure' "$data/diagnostics-xp.log" 2>/dev/null)
[ "${logs_after:-0}" -gt "${logs_before:-0}" ] || fail "no history-storage-failure logged"
echo "newer database: refused, unchanged, logged"

# 3. the older history file, built byte by byte, with one record twice and a running transfer
rm -f "$db" "$data/diagnostics-xp.log"
python3 - "$data/history-xp.bin" <<'PY' || fail "fixture"
import struct, sys
path = sys.argv[1]
def peer(first, name):
    e = bytes([first]) + bytes(15) + name.encode('utf-16-le').ljust(256, b'\0')
    return e + b'f' * 64 + b'\0' + b'windows'.ljust(33, b'\0')
def record(peer_first, id_first, kind, text, status=0):
    r = bytes([peer_first]) + bytes(15) + bytes([id_first]) + bytes(15)
    r += struct.pack('<IIiIQ', kind, 0, 0, 0, 42)
    r += text.encode('utf-16-le').ljust(8192, b'\0') + bytes(2048)
    r += struct.pack('<QQII', 0, 0, status, 0)
    assert len(r) == 10320
    return r
peers = [peer(1, 'Fixture \u4e2d\u6587'), peer(2, 'Other')]
recs = [record(1, 99, 1, 'Original \U0001F600'), record(1, 98, 3, 'file.bin', 2),
        record(1, 99, 1, 'Original \U0001F600'), record(2, 97, 2, 'note')]
head = b'XPH2' + struct.pack('<III', 1, len(peers), len(recs))
assert all(len(p) == 370 for p in peers)
open(path, 'wb').write(head + b''.join(peers) + b''.join(recs))
PY
legacy_sha=$(sha256sum "$data/history-xp.bin" | cut -d' ' -f1)
start
rows=$(sqlite3 "$db" "SELECT hex(substr(peer,1,1))||':'||kind||':'||hex(substr(id,1,1))||':'||item||':'||length(payload) FROM records ORDER BY seq" | tr '\n' ' ')
[ "$rows" = "01:1:63:0:10320 01:3:62:0:10320 02:2:61:0:10320 " ] || fail "imported rows: $rows"
[ "$(sqlite3 "$db" "SELECT hex(substr(payload,10313,4)) FROM records WHERE kind=3")" = 04000000 ] ||
    fail "the interrupted transfer is not marked failed"
[ "$(sqlite3 "$db" "SELECT hex(substr(payload,1,1))||hex(substr(payload,5,1))||hex(substr(payload,637,1)) FROM metadata WHERE name='xp-peers-v1'")" = 010102 ] ||
    fail "imported directory"
[ "$(sha256sum "$data/history-xp.bin" | cut -d' ' -f1)" = "$legacy_sha" ] || fail "the older file changed"
grep -q 'history-storage-failure' "$data/diagnostics-xp.log" 2>/dev/null && fail "the import logged a failure"

# a second start does not import again, even from a replaced file
python3 - "$data/history-xp.bin" 1 <<'PY' || fail "fixture 2"
import struct, sys
path = sys.argv[1]
e = bytes([3]) + bytes(15) + 'Replacement'.encode('utf-16-le').ljust(256, b'\0') + bytes(98)
r = bytes([3]) + bytes(15) + bytes([50]) + bytes(15) + struct.pack('<IIiIQ', 1, 0, 0, 0, 42) + bytes(8192 + 2048 + 24)
open(path, 'wb').write(b'XPH2' + struct.pack('<III', 1, 1, 1) + e + r)
PY
replaced_sha=$(sha256sum "$data/history-xp.bin" | cut -d' ' -f1)
start
[ "$(sqlite3 "$db" 'SELECT count(*) FROM records')" = 3 ] || fail "the second start imported again"
[ "$(sha256sum "$data/history-xp.bin" | cut -d' ' -f1)" = "$replaced_sha" ] || fail "the replaced file changed"
[ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ] || fail "integrity after the import"
echo "legacy import: rows once, duplicate taken, file unchanged, not imported again"
