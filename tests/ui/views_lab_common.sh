# Shared by the labs that run the program with its windows (sourced): two instances in the
# network lab, each driven through tests/ui/views_lab_instance.sh by command files.
# Callers set src, build, prog, probe, desktop_check, rekey and artifacts before sourcing it.
# At the end the windows quit and their screenshots and logs are kept in the artifacts folder
# (a caller with more to keep defines views_lab_keep).
for tool in xdotool sqlite3 import iconv; do
    command -v $tool >/dev/null || { echo "FAIL: $tool is missing (scripts/install-packages.sh)"; exit 1; }
done
rm -rf "$artifacts"; mkdir -p "$artifacts"
lab_cleanup_first() {
    local i
    for i in 1 2; do
        [ -e "$work/p$i/window" ] && [ ! -e "$work/p$i/ended" ] && send $i quit >/dev/null 2>&1
    done
    declare -F views_lab_keep >/dev/null && views_lab_keep
    for i in 1 2; do cp "$work/p$i"/*.png "$artifacts/" 2>/dev/null; done
    for i in 1 2; do
        cp "$work/p$i.log" "$artifacts/instance-$i.log" 2>/dev/null
        cp "$work/p$i/program.log" "$artifacts/program-$i.log" 2>/dev/null
        cp "$(cat "$work/p$i/data" 2>/dev/null)/diagnostics-xp.log" "$artifacts/diagnostics-$i.log" 2>/dev/null
    done
}
. "$src/tests/support/lab_test.sh"
lab_begin "${views_lab_tag:-v}" 2

wait_for() {  # seconds command...: a probe takes seconds under qemu, so the clock decides
    local end=$(( SECONDS + $1 )); shift
    while :; do
        "$@" && return 0
        [ $SECONDS -lt $end ] || return 1
        sleep 0.2
    done
}
# send INSTANCE COMMAND...: waits until the instance carried it out, prints its output
QV_DEMO_DIR=$work . "$src/scripts/demo.sh"
send() { QV_SEND_WAIT=${send_wait:-60} demo_send "$@"; }
start() {  # instance args...
    local i=$1; shift
    mkdir -p "$work/p$i"
    bash "$netlab" exec "$lab-$i" "$src/scripts/wine-run.sh" --state "$build/wine" \
        --shell ". $src/tests/ui/views_lab_instance.sh" "$work/p$i" "$probe" "$desktop_check" "$rekey" "$prog" "$@" \
        >>"$work/p$i.log" 2>&1 &
}
# wait_windows: both instances show their main window, or the lab ends here
wait_windows() {
    local i
    for i in 1 2; do
        wait_for 400 test -e "$work/p$i/window" -o -e "$work/p$i/failed" || true
        if [ ! -e "$work/p$i/window" ]; then
            fail "instance $i shows no main window: $(cat "$work/p$i/failed" 2>/dev/null) $(head -c 600 "$work/p$i/program.log" 2>/dev/null)"
            exit 1
        fi
    done
}
# sql: for the polls, where a failed read only means "not yet"; sql_strict for the checks, where
# sqlite3's failure (the database still locked after the 10 s busy timeout, a missing file) fails
# the check instead of reading as no rows
sql() { sqlite3 -readonly -cmd '.timeout 10000' "$(cat "$work/p$1/data")/history-xp-v2.sqlite" "$2" 2>/dev/null; }
sql_strict() {
    local out rc
    out=$(sqlite3 -bail -readonly -cmd '.timeout 10000' "$(cat "$work/p$1/data")/history-xp-v2.sqlite" "$2" 2>&1)
    rc=$?
    [ $rc = 0 ] || { echo "sqlite3 failed with $rc: $out"; return 1; }
    printf '%s\n' "$out"
}
u16() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | od -An -tx1 | tr -d ' \n' | tr a-f A-F; }
devices() { send "$1" probe devices; }
lists_one() { [ "$(devices "$1" | head -n1)" = "count 1" ]; }
title_online() { send "$1" probe title | grep -q "Online"; }
