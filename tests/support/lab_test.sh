# Sourced by the tests that run instances in the network lab (scripts/netlab.sh).
# lab_begin TAG COUNT, with src set: the lab "qvTAG<pid>" with namespaces 1..COUNT, the work
# folder /tmp/qvTAGlab.XXXXXX, status and fail(), wait_for(). At exit the instances are asked to
# stop (a "stop" file in each work/pI), the test's jobs are ended, the lab is removed and, when
# every check passed and QV_LAB_KEEP is unset, the work folder too. A test that has more to do
# defines lab_cleanup_first (before the stop files) or lab_cleanup_last (after the lab is gone).
status=0
fail() { echo "FAIL: $*"; status=1; }
# Under qemu a Wine start now and then hangs before the program has done anything. Such a start
# may run again, but only when the instance's folder (work/pI) and log (work/pI.log) are as they
# were just before it: a start that wrote anything is the program's own failure. lab_start_mark I
# keeps their state before a start, lab_start_untouched I compares, lab_start_changes I shows
# what changed; lab_rerun TEXT counts and reports a rerun, and the total is printed at the end.
lab_reruns=0
lab_start_before=()
lab_start_state() {
    find "$work/p$1" -printf '%P %y %s %T@\n' 2>/dev/null | LC_ALL=C sort
    stat -c 'log %s %Y' "$work/p$1.log" 2>/dev/null
}
lab_start_mark() { lab_start_before[$1]=$(lab_start_state "$1"); }
lab_start_untouched() { [ "$(lab_start_state "$1")" = "${lab_start_before[$1]-}" ]; }
lab_start_changes() { diff <(printf '%s\n' "${lab_start_before[$1]-}") <(lab_start_state "$1") | head -n 20; }
lab_rerun() { lab_reruns=$((lab_reruns + 1)); echo "rerun $lab_reruns: $*"; }
# listing FOLDER: every file's digest and every folder, by relative path
listing() { (cd "$1" && find . -mindepth 1 -type d | LC_ALL=C sort | sed 's/^/dir /'
             find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum); }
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
    [ ${#lab_start_before[@]} -eq 0 ] || echo "reruns: $lab_reruns in total"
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
