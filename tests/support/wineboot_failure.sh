#!/usr/bin/env bash
# The harness's prefix making against a Wine whose wineboot fails (a stand-in named through
# QV_WINE_BIN): the template run and a program run both end with 125 and say "environment
# failure", and no template is left for the next run to copy.
set -u
here=$(cd "$(dirname "$0")" && pwd)
run=$(cd "$here/../../scripts" && pwd)/wine-run.sh
work=$(mktemp -d /tmp/qvwineboot.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
# wine: answers --version; its wineboot fails as a broken installation's does; anything else
# is recorded so that a run made from no template shows
cat >"$work/wine" <<'SH'
#!/bin/sh
case "$1" in
    --version) echo wine-stand-in; exit 0 ;;
    wineboot) echo "wineboot: could not load kernel32.dll, status c0000135" >&2; exit 1 ;;
    *) echo "$*" >>"$QV_STAND_IN_LOG"; exit 0 ;;
esac
SH
printf '#!/bin/sh\nexit 0\n' >"$work/wineserver"
chmod +x "$work/wine" "$work/wineserver"
export QV_WINE_BIN=$work/wine QV_WINESERVER_BIN=$work/wineserver QV_WINE_ARCH=win32 QV_NETNS_READY=1
export QV_STAND_IN_LOG=$work/calls.log
while read -r what args; do
    rm -rf "$work/state"
    # shellcheck disable=SC2086 # the arguments are single words
    bash "$run" --state "$work/state" $args >"$work/out.txt" 2>"$work/err.txt"
    rc=$?
    echo "$what: exit $rc, $(head -n1 "$work/err.txt")"
    [ $rc = 125 ] || fail "$what: exit $rc, want 125 (an environment failure)"
    grep -q '^wine-run: environment failure: wineboot exited with 1' "$work/err.txt" ||
        fail "$what: the failed wineboot is not reported: $(cat "$work/err.txt")"
    grep -q 'could not load kernel32.dll' "$work/err.txt" || fail "$what: wineboot's own output is not shown"
    [ ! -e "$work/state/template" ] || fail "$what: a template was kept from the failed boot"
    [ ! -e "$work/state/template.new" ] || fail "$what: the half-made prefix was left"
done <<'CASES'
template --make-template
program-run program.exe
CASES
[ ! -s "$work/calls.log" ] || fail "programs ran without a booted prefix: $(cat "$work/calls.log")"
[ $status = 0 ] && echo "PASS: a failed wineboot is an environment failure"
exit $status
