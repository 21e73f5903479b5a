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
# check_without_temp: the same through cmd, with a temporary folder that does not exist, so a
# mode that needs a fixture folder fails at once at its fixture with its own code
check_without_temp() {
    local want=() a
    while [ "$1" != "--" ]; do want+=("$1"); shift; done; shift
    "$QV_WINE" cmd /c "set TMP=C:\\Quorvesti-no-temp&& set TEMP=C:\\Quorvesti-no-temp&& Z:${prog//\//\\} $*" \
        >/dev/null 2>err.txt
    local rc=$?
    for a in "${want[@]}"; do [ "$rc" = "$a" ] && return 0; done
    echo "FAIL: (no temporary folder) $* gave $rc, want one of ${want[*]}: $(head -c 300 err.txt)"
    failures=$((failures + 1))
}
cd "$(mktemp -d)"
# one server for every run: a run that starts while the last one's server is shutting down can
# end 1 before the program runs, with nothing written
"$(dirname "$QV_WINE")/wineserver" -p
check 40 -- --network-access-helper=undo --path=C:\\x.exe
check 40 -- --network-access-helper=bogus
check 40 -- --self-test --network-access-helper=configure-private
check 21 -- --ui-preview --ui-preview-language xx
check 21 -- --UI-PREVIEW-96 --ui-preview-language Klingon
# The assistant self-tests pass on their own private profiles (their own tests check each PASS
# line). The capture self-tests wait for a user at the screen and the file self-test that opens
# files needs a recording opener (agent_capture.sh and agent_file_self_test.sh drive them); here,
# without a temporary folder, each fails at its fixture with its own code.
check_without_temp 25 -- --agent-capture-self-test
check_without_temp 26 -- --agent-file-self-test
check 0 -- --agent-file-no-open-self-test
check 0 -- --agent-system-language-self-test
check 0 -- --agent-route-self-test
check 0 -- --agent-boundary-self-test
check 0 -- --agent-attachment-self-test
# without "--agent-companion" the companion run is skipped, and the mode must say so
check 0 -- --agent-self-test
grep -q "^SKIP companion run" err.txt || { echo "FAIL: --agent-self-test skipped its companion run silently"; failures=$((failures + 1)); }
check 0 -- --device-list-self-test
check 0 -- --outbox-self-test
check 0 -- --attachment-outbox-self-test
# the whole battery passes: all nine steps
check 0 -- --self-test
# the firewall helper through Wine's own firewall objects: undo removes nothing and succeeds,
# configure finds nothing when it reads its rule back (44); Wine stores no rule either way
check 0 -- --network-access-helper=undo
check 44 -- --network-access-helper=configure-private
# the capture self-test (row 2) comes before the battery (row 15, whose first step would fail
# with 11 without a temporary folder)
check_without_temp 25 -- --self-test --agent-capture-positive-self-test
check_without_temp 11 -- --self-test
# The test peers refuse a folder they cannot use before they touch the network: the long-text
# peer an existing folder (2), the interoperability peers an empty one (20, 21); the server's row
# comes before the battery's.
check 2 -- --long-text-peer C:\\windows
check 20 -- --self-test --interop-server ""
check 21 -- --interop-client ""
if [ $failures -ne 0 ]; then exit 1; fi
echo "exit codes: all checks passed"
