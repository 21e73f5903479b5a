# Each switch reaches its own entry: the entry's failure code (or 0 once the mode passes) proves
# which one ran. Sourced by wine-run.sh --shell with the program as $1.
prog=$1
failures=0
check() {  # expected-codes... -- args...
    local want=() a
    while [ "$1" != "--" ]; do want+=("$1"); shift; done; shift
    "$QV_WINE" "$prog" "$@" >/dev/null 2>err.txt
    local rc=$?
    for a in "${want[@]}"; do [ "$rc" = "$a" ] && return 0; done
    echo "FAIL: $* gave $rc, want one of ${want[*]}: $(head -c 300 err.txt)"
    failures=$((failures + 1))
}
cd "$(mktemp -d)"
check 40 -- --network-access-helper=undo --path=C:\\x.exe
check 40 -- --network-access-helper=bogus
check 40 -- --self-test --network-access-helper=configure-private
check 21 -- --ui-preview --ui-preview-language xx
check 21 -- --UI-PREVIEW-96 --ui-preview-language Klingon
# The assistant self-tests are not in this build: each entry reports so and fails, so only its
# own failure code is right (0 would mean some other path ran and passed).
check 25 -- --agent-capture-self-test
check 26 -- --agent-file-no-open-self-test
check 28 -- --agent-system-language-self-test
check 27 -- --agent-route-self-test
check 24 -- --agent-boundary-self-test
check 23 -- --agent-attachment-self-test
check 0 22 -- --agent-self-test
check 0 -- --device-list-self-test
check 0 -- --outbox-self-test
check 0 -- --attachment-outbox-self-test
# the whole battery passes: all nine steps
check 0 -- --self-test
# the firewall helper through Wine's own firewall objects: undo removes nothing and succeeds,
# configure finds nothing when it reads its rule back (44); Wine stores no rule either way
check 0 -- --network-access-helper=undo
check 44 -- --network-access-helper=configure-private
# the capture self-test (row 2) comes before the battery (row 15)
check 25 -- --self-test --agent-capture-positive-self-test
# The test peers refuse a folder they cannot use before they touch the network: the long-text
# peer an existing folder (2), the interoperability peers an empty one (20, 21); the server's row
# comes before the battery's.
check 2 -- --long-text-peer C:\\windows
check 20 -- --self-test --interop-server ""
check 21 -- --interop-client ""
if [ $failures -ne 0 ]; then exit 1; fi
echo "exit codes: all checks passed"
