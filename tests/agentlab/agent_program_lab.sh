#!/usr/bin/env bash
# The shipped program as an assistant sees it, in the network lab: two instances started normally
# with their windows; each allows assistant access from its settings menu and shows its endpoint
# (read from the endpoint box). Through the companion, the SDK's MCP client on instance 2 sends
# instance 1 a file (draft, prepare, send); the client on instance 1 reads "quorvesti_status",
# sends instance 2 a text with "quorvesti_message_send", accepts the file with
# "quorvesti_transfer_accept" and exports it with "quorvesti_file_export". On the host: the text
# is in instance 2's history and the export equals the file by sha256sum.
#   agent_program_lab.sh SOURCE_DIR BUILD_DIR PROGRAM PROBE DESKTOP_CHECK REKEY COMPANION CLIENT_DIR ARTIFACTS
set -u
src=$1; build=$2; prog=$3; probe=$4; desktop_check=$5; rekey=$6; companion=$7; client_dir=$8; artifacts=$9
[ -d "$client_dir/node_modules/@modelcontextprotocol/sdk" ] ||
    { echo "FAIL: the MCP client is not installed (scripts/install-packages.sh installs it)"; exit 1; }
command -v sha256sum >/dev/null || { echo "FAIL: sha256sum is missing"; exit 1; }
views_lab_keep() { cp "$work"/p*/client-*.log "$work"/p*/export.json "$artifacts/" 2>/dev/null; }
views_lab_tag=m
. "$src/tests/ui/views_lab_common.sh"
win_path() { printf 'Z:%s' "${1//\//\\}"; }
json_path() { win_path "$1" | sed 's/\\/\\\\/g'; }
has_text() {  # instance text direction: a text record that starts with TEXT
    local h; h=$(u16 "$2")
    [ -n "$(sql "$1" "SELECT 1 FROM records WHERE kind=1 AND hex(substr(payload,37,4))='0$3000000'
              AND hex(substr(payload,57,$(( ${#h} / 2 + 2 ))))='${h}0000' LIMIT 1")" ]
}

began=$SECONDS
start 1
start 2
wait_windows
echo "both windows up after $(( SECONDS - began )) s"
for i in 1 2; do wait_for 120 lists_one $i || fail "instance $i does not list the other device: $(devices $i)"; done
[ $status = 0 ] || exit 1

# each user allows assistant access and reads the endpoint from its box
declare -A endpoint id
for i in 1 2; do
    send $i probe allow-assistant >/dev/null
    endpoint[$i]=$(send_wait=120 send $i probe endpoint | head -n1)
    case "${endpoint[$i]}" in
    '\\.\pipe\Quorvesti.Agent.XP.'*) id[$i]=${endpoint[$i]##*.} ;;
    *) fail "instance $i shows no endpoint after allowing assistant access: ${endpoint[$i]}"; exit 1 ;;
    esac
    echo "instance $i: assistant endpoint ${endpoint[$i]}"
done
[ "${id[1]}" != "${id[2]}" ] || { fail "both instances show the same endpoint"; exit 1; }

# client COMMAND-FILE INSTANCE ENV...: the SDK's client in the instance's namespace and session
client() {
    local i=$1 file=$2; shift 2
    local vars="QV_COMPANION='$companion' QV_ENDPOINT='${endpoint[$i]}'" kv
    for kv in "$@"; do vars+=" '$kv'"; done
    send_wait=1500 send "$i" host "env $vars node --test --test-reporter=spec '$client_dir/$file' >'$work/p$i/client-$i.log' 2>&1"
}
client_ok() {  # instance output-of-client
    if grep -qx 'exit 0' <<<"$2"; then grep -E '^(✔|✖)' "$work/p$1/client-$1.log" | sed "s/^/instance $1's client: /"
    else fail "the MCP client on instance $1 failed:"; cat "$work/p$1/client-$1.log"; fi
}

# instance 2 offers a file; instance 1's client accepts it, so both clients run at once
mkdir -p "$work/send" "$work/accept" "$work/export"
head -c 1500000 /dev/urandom >"$work/send/lab-file.bin"
text="a text from the assistant of instance 1"
client 2 mcp_lab.test.mjs QV_PEER_ID="${id[1]}" QV_SOURCES="[\"$(json_path "$work/send/lab-file.bin")\"]" \
    QV_RESULT="$(win_path "$work/p2/sent.json")" >"$work/client-2.out" &
sender=$!
out1=$(client 1 mcp_program_lab.test.mjs QV_OWN_ID="${id[1]}" QV_PEER_ID="${id[2]}" QV_TEXT="$text" \
    QV_ACCEPT_DIR="$(win_path "$work/accept")" QV_EXPORT_DIR="$(win_path "$work/export")" \
    QV_RESULT="$(win_path "$work/p1/export.json")")
wait $sender
client_ok 1 "$out1"
client_ok 2 "$(cat "$work/client-2.out")"
echo "the MCP clients finished after $(( SECONDS - began )) s"

wait_for 60 has_text 2 "$text" 0 || fail "the text sent with quorvesti_message_send did not reach instance 2"
exported=$(find "$work/export" -type f -name lab-file.bin)
if [ "$(printf '%s\n' "$exported" | grep -c .)" != 1 ]; then
    fail "the export holds no single lab-file.bin: $(find "$work/export" | head)"
else
    [ "$(sha256sum <"$work/send/lab-file.bin")" = "$(sha256sum <"$exported")" ] || fail "the exported file differs from the one sent"
    echo "exported: ${exported#"$work/"}"
fi
[ "$(sha256sum <"$work/send/lab-file.bin")" = "$(sha256sum <"$work/accept/lab-file.bin" 2>/dev/null)" ] ||
    fail "the accepted file differs or is missing: $(ls -A "$work/accept")"
[ $status -eq 0 ] && echo "PASS: status, a text to the lab peer, a transfer accepted and a file exported through the shipped program"
exit $status
