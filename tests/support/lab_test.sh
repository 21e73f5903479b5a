# Sourced by the tests that run instances in the network lab (scripts/netlab.sh).
# lab_begin TAG COUNT, with src set: the lab "qvTAG<pid>" with namespaces 1..COUNT, the work
# folder /tmp/qvTAGlab.XXXXXX, status and fail(), wait_for(). At exit the instances are asked to
# stop (a "stop" file in each work/pI), the test's jobs are ended, the lab is removed and, when
# every check passed and QV_LAB_KEEP is unset, the work folder too. A test that has more to do
# defines lab_cleanup_first (before the stop files) or lab_cleanup_last (after the lab is gone).
status=0
fail() { echo "FAIL: $*"; status=1; }
wait_for() {  # seconds command...
    local n=$(( $1 * 10 )); shift
    for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done
    return 1
}
lab_cleanup() {
    local i p
    declare -F lab_cleanup_first >/dev/null && lab_cleanup_first
    for i in $(seq 1 "$lab_count"); do touch "$work/p$i/stop" 2>/dev/null; done
    sleep 2
    for p in $(jobs -p); do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    bash "$netlab" down "$lab" "$lab_count"
    declare -F lab_cleanup_last >/dev/null && lab_cleanup_last
    [ $status -eq 0 ] && [ -z "${QV_LAB_KEEP:-}" ] && rm -rf "$work"
}
lab_begin() {
    lab=qv$1$(( $$ % 10000 ))
    lab_count=$2
    work=$(mktemp -d "/tmp/qv$1lab.XXXXXX")
    netlab=$src/scripts/netlab.sh
    trap lab_cleanup EXIT
    trap 'exit 1' INT TERM
    bash "$netlab" up "$lab" "$lab_count" || { echo "FAIL: lab setup"; exit 1; }
}
