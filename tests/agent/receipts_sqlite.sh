# Request receipts in the database as Debian's sqlite3 reads them: the key is "agent-request-v1-"
# and the SHA-256 of the request id; a receipt is provisional after admission and final after
# settling; a program that ends between the two leaves it provisional, and the next run replays
# it without running the action. Sourced by wine-run.sh --shell with the receipt tool.
tool=$1
set -u
command -v sqlite3 >/dev/null || { echo "FAIL: Debian's sqlite3 tool is missing"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }
db_unix="$WINEPREFIX/drive_c/agent-receipts.sqlite"
db='C:\agent-receipts.sqlite'
run() { wine "$tool" "$db" "$@" 2>tool-err.txt | tr -d '\r'; }
row() {  # request id -> stored payload text
    local key="agent-request-v1-$(printf %s "$1" | sha256sum | cut -d' ' -f1)"
    # the payload is a blob of UTF-8 bytes (the database's text encoding is not UTF-8)
    sqlite3 "$db_unix" "SELECT hex(payload) FROM metadata WHERE name='$key'" | python3 -c 'import sys; sys.stdout.write(bytes.fromhex(sys.stdin.read().strip()).decode())'

}
work=$(mktemp -d); cd "$work"

out=$(run admit crash-1)
case "$out" in "fresh "*'"state":"outcome_unknown"'*) ;; *) fail "admission: $out $(cat tool-err.txt)" ;; esac
provisional=$(row crash-1)
case "$provisional" in
'{"fingerprint":"'*'","requestId":"crash-1","result":{"error":{"code":"outcome_unknown",'*'"requestId":"crash-1","state":"outcome_unknown"},"version":1}') ;;
*) fail "provisional row: $provisional" ;;
esac
echo "admitted: $provisional"

# a new process: the receipt is replayed as it stands and the action does not run
out=$(run settle crash-1)
case "$out" in 'replay {"error":{"code":"outcome_unknown"'*) ;; *) fail "replay after restart: $out" ;; esac
[ "$(row crash-1)" = "$provisional" ] || fail "the provisional row changed"
[ "$(run get crash-1)" = "${out#replay }" ] || fail "request_get differs from the replay"

out=$(run settle done-1)
case "$out" in 'ran {"refreshed":true,"requestId":"done-1"}') ;; *) fail "settling: $out $(cat tool-err.txt)" ;; esac
final=$(row done-1)
case "$final" in '{"fingerprint":"'*'","requestId":"done-1","result":{"refreshed":true,"requestId":"done-1"},"version":1}') ;;
*) fail "final row: $final" ;; esac
[ "$(run settle done-1)" = 'replay {"refreshed":true,"requestId":"done-1"}' ] || fail "final replay"
[ "$(sqlite3 "$db_unix" "SELECT count(*) FROM metadata WHERE name LIKE 'agent-request-v1-%'")" = 2 ] || fail "row count"
echo "settled: $final"
echo "PASS receipts: provisional, replayed after a restart, final"
