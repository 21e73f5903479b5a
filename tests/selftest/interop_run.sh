# The cases of interop_lab.sh that run on the loopback of one lab namespace, in one Wine prefix.
# Sourced by wine-run.sh --shell with the source folder, the program, the work folder and the case.
src=$1; prog=$2; work=$3; case=$4
set -u
status=0
fail() { echo "FAIL: $*"; status=1; }
peers=$src/tests/selftest/interop_peers.py
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

# run_mode NAME SWITCH FOLDER: the mode in the background; its pid in mode_pid
run_mode() {
    "$QV_WINE" "$prog" "$2" "$(winpath "$3")" >"$work/$1.log" 2>&1 &
    mode_pid=$!
}
# wait_mode SECONDS: the mode's exit code, or 124 (and the mode ended) when it is still running
wait_mode() {
    local n=$(( $1 * 10 ))
    for _ in $(seq 1 "$n"); do
        kill -0 "$mode_pid" 2>/dev/null || { wait "$mode_pid"; return $?; }
        sleep 0.1
    done
    kill "$mode_pid" 2>/dev/null; wait "$mode_pid" 2>/dev/null
    return 124
}
report() { tr -d '\r' <"$1" 2>/dev/null; }
no_reports() {
    local f
    for f in "$1/server-error.txt" "$1/client-error.txt"; do
        [ -e "$f" ] && fail "$2: $(basename "$f"): $(report "$f")"
    done
}

case_pair() {
    local shared=$work/pair
    mkdir -p "$shared"; touch "$shared/chat-only.flag"
    run_mode server --interop-server "$shared"; local server=$mode_pid
    "$QV_WINE" "$prog" --interop-client "$(winpath "$shared")" >"$work/client.log" 2>&1
    local client_code=$?
    mode_pid=$server; wait_mode 60; local server_code=$?
    [ "$server_code" = 0 ] || fail "pair: --interop-server exited with $server_code"
    [ "$client_code" = 0 ] || fail "pair: --interop-client exited with $client_code"
    no_reports "$shared" pair
    # each side pinned the other: the server's trust file in the folder, the client's in its own
    [ -s "$shared/trust-v1.bin" ] || fail "pair: the server kept no trust file"
    [ -s "$shared/xp-client-trust/trust-v1.bin" ] || fail "pair: the client kept no trust file"
}

# python_server_case NAME PY_CASE WANT_CODE BOUND [transfer]: server against the Python modern
# peer, chat only unless the fifth argument is "transfer"
python_server_case() {
    local shared=$work/$1
    mkdir -p "$shared"; [ "${5:-}" = transfer ] || touch "$shared/chat-only.flag"
    /usr/bin/python3 "$peers" modern "$shared" "$2" >"$work/$1-peer.log" 2>&1 &
    local peer=$!
    local began=$SECONDS
    run_mode "$1" --interop-server "$shared"
    wait_mode "$4"; local code=$?
    local took=$(( SECONDS - began ))
    if [ "$2" = silent ]; then kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null; peer_code=0
    else wait "$peer"; peer_code=$?; fi
    cat "$work/$1-peer.log"
    [ "$code" = "$3" ] || fail "$1: --interop-server exited with $code after $took s, want $3"
    [ "$peer_code" = 0 ] || fail "$1: the Python peer failed"
    echo "$1: exit $code after $took s"
}

# listing FOLDER: every folder and every file's SHA-256 by sorted relative path, the server's
# hidden staging root left out
listing() {
    (cd "$1" || exit 1
     find . -mindepth 1 -name .quorvesti-staging -prune -o -type d -print | LC_ALL=C sort | sed 's/^/dir /'
     find . -name .quorvesti-staging -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# the transfer session: A arrived at the server whole, B (the server's copy sent back) here
check_transfer_trees() {
    local shared=$work/$1 tree
    local want; want=$(listing "$shared/modern-source")
    printf '%s\n' "$want" | grep -q '大文件.bin$' || fail "$1: the modern source tree is not there"
    for tree in xp-received modern-received; do
        [ -d "$shared/$tree" ] || { fail "$1: there is no $tree"; continue; }
        [ -d "$shared/$tree/跨版目录/嵌套/空目录" ] || fail "$1: $tree lacks the empty folder"
        [ "$(listing "$shared/$tree")" = "$want" ] || {
            fail "$1: $tree differs from the source tree"
            diff <(printf '%s\n' "$want") <(listing "$shared/$tree")
        }
    done
    # the rejected and the cancelled batch left nothing, the committed ones no staging
    [ -z "$(ls -A "$shared/xp-received/.quorvesti-staging" 2>/dev/null)" ] ||
        fail "$1: the server's staging root still holds $(ls -A "$shared/xp-received/.quorvesti-staging")"
    [ -z "$(ls -A "$shared/modern-staging" 2>/dev/null)" ] || fail "$1: the peer's staging folder is not empty"
}

case_python_server() {
    python_server_case modern-pass pass 0 150 transfer
    no_reports "$work/modern-pass" modern-pass
    check_transfer_trees modern-pass
    python_server_case modern-chat pass 0 90
    no_reports "$work/modern-chat" modern-chat
    # the peer exchanges announces and never connects: the wait for it is bounded
    python_server_case modern-silent silent 20 90
    local line; line=$(report "$work/modern-silent/server-error.txt" | head -n 1)
    case "$line" in "XP interop failure stage=101 wsa="*) ;; *) fail "modern-silent: report '$line'" ;; esac
    # the reconnect presents another key: stage 103, both fingerprints named
    python_server_case modern-changed-key changed-key 20 90
    local text; text=$(report "$work/modern-changed-key/server-error.txt")
    echo "$text"
    local want; want=$(sed -n 3p "$work/modern-changed-key/modern.info")
    case "$text" in "XP interop failure stage=103 wsa="*) ;; *) fail "modern-changed-key: stage not 103" ;; esac
    printf '%s\n' "$text" | grep -qx "expected=$want" || fail "modern-changed-key: the expected fingerprint is not named"
    printf '%s\n' "$text" | grep -Eqx "actual=[0-9a-f]{64}" && ! printf '%s\n' "$text" | grep -qx "actual=$want" ||
        fail "modern-changed-key: the presented fingerprint is not named"
}

# python_client_case NAME PY_CASE WANT_CODE
python_client_case() {
    local shared=$work/$1
    mkdir -p "$shared"
    /usr/bin/python3 "$peers" xp "$shared" "$2" >"$work/$1-peer.log" 2>&1 &
    local peer=$!
    run_mode "$1" --interop-client "$shared"
    wait_mode 90; local code=$?
    wait "$peer"; local peer_code=$?
    cat "$work/$1-peer.log"
    [ "$code" = "$3" ] || fail "$1: --interop-client exited with $code, want $3"
    [ "$peer_code" = 0 ] || fail "$1: the Python peer failed"
}

case_python_client() {
    python_client_case xp-pass pass 0
    no_reports "$work/xp-pass" xp-pass
    [ -s "$work/xp-pass/xp-client-trust/trust-v1.bin" ] || fail "xp-pass: the client kept no trust file"
    python_client_case xp-wrong-key wrong-key 21
    local line; line=$(report "$work/xp-wrong-key/client-error.txt" | head -n 1)
    case "$line" in "XP client failure stage=203 wsa="*) ;; *) fail "xp-wrong-key: report '$line'" ;; esac
}

case "$case" in
    pair) case_pair ;;
    python-server) case_python_server ;;
    python-client) case_python_client ;;
    *) fail "unknown case $case" ;;
esac
if [ $status -ne 0 ]; then
    for f in "$work"/*.log; do echo "--- $f"; tr -d '\r' <"$f"; done
fi
exit $status
