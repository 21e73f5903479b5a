#!/usr/bin/env bash
# Builds everything and runs every test: the native sanitizer tests, the whole suite on the
# x86-64 build under 64-bit Wine, and on the i686 product build its XP import checks and a smoke
# set of real runs under 32-bit Wine (qemu-user here). Prints each phase's duration and, at the
# end, each CTest run's summary.
# The fuzz phase runs every libFuzzer target of the readers for 20 s (scripts/fuzz.sh, its own
# clang build in build-fuzz) and fails on any finding.
#   QV_TEST_PHASES="native fuzz x64 xp"   runs only the named test phases (setup and the builds always
#   run, except that below four cores the native tree is built by its phase)
# The suite waits on Wine, its labs and timers far more than it computes (two cores stayed under
# 40 % busy running it two at a time), so the x86-64 phase runs at least four tests at once and
# the other phases run beside it (below four cores one after the other, from four up the i686
# phase beside native then fuzz); below four cores the native tree is built in its phase.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
logs=$root/build-logs
mkdir -p "$logs"
jobs=$(nproc)
phases=${QV_TEST_PHASES:-native fuzz x64 xp}
status=0
summary=()
began=$SECONDS

phase() {  # name command...: runs one phase and records its duration
    local name=$1 start=$SECONDS rc
    shift
    echo "== $name"
    "$@"
    rc=$?
    local took=$(( SECONDS - start ))
    printf '== %s: %d min %02d s (exit %d)\n' "$name" $(( took / 60 )) $(( took % 60 )) "$rc"
    summary+=("$(printf '%-28s %3d min %02d s  %s' "$name" $(( took / 60 )) $(( took % 60 )) \
        "$( [ $rc -eq 0 ] && echo ok || echo FAILED )")")
    return $rc
}
fuzz_phase() {  # seconds per target
    # it runs beside the Wine phases, whose labs and timers want the machine not saturated: half
    # the cores (the phase still ends long before the x86-64 one)
    bash "$root/scripts/fuzz.sh" --bounded "$1" --jobs $(( jobs > 1 ? jobs / 2 : 1 )) </dev/null 2>&1 | tee "$logs/fuzz.log"
    return "${PIPESTATUS[0]}"
}
ctest_phase() {  # log-name build-dir ctest-args...
    local log=$logs/$1.log dir=$2
    shift 2
    # a filter or tree that selects no test fails the phase instead of passing it empty
    ctest --test-dir "$dir" --output-on-failure --no-tests=error "$@" </dev/null 2>&1 | tee "$log"
    return "${PIPESTATUS[0]}"
}
wine_jobs=$(( jobs < 4 ? 4 : jobs ))

phase "setup" bash "$root/scripts/setup.sh" || exit 1
phase "build i686 (build-xp)" bash "$root/scripts/build.sh" xp || exit 1
phase "build x86-64 (build-x64)" bash "$root/scripts/build.sh" x64 || exit 1
small=$(( jobs < 4 ))
# below four cores the native tree is built beside the x86-64 phase, before its own tests
[ $small = 1 ] || phase "build native (build-native)" bash "$root/scripts/build.sh" native || exit 1
native_phase() {
    if [ $small = 1 ]; then
        phase "build native (build-native)" bash "$root/scripts/build.sh" native || return 1
    fi
    phase "tests native (sanitizers)" ctest_phase native "$root/build-native" -j "$jobs"
}

run_phase() {  # phase key: one test phase, its output on stdout
    case "$1" in
    native) native_phase ;;
    fuzz) phase "fuzz targets, 20 s each" fuzz_phase 20 ;;
    x64) phase "tests x86-64 under Wine" ctest_phase x64 "$root/build-x64" -j "$wine_jobs" ;;
    # the product: every import check, and the smoke set of real i686 runs
    xp) phase "tests i686: imports, smoke" ctest_phase xp "$root/build-xp" -j "$jobs" -L '^(imports|smoke)$' ;;
    *) echo "test.sh: unknown phase '$1'" >&2; return 1 ;;
    esac
}
# The phases overlap, since the suite mostly waits: the x86-64 phase runs here while the i686
# phase and the native and fuzz phases run beside it, each phase's output kept in its own file and
# shown when the x86-64 phase is done. From four cores up they are two chains beside it (the
# i686 phase alone, which waits on qemu the longest, and native then fuzz); below four, one chain
# (i686, native, fuzz) so that at most two phases run at once.
xp_chain=(); other_chain=(); here_phases=()
for p in $phases; do
    case "$p" in
    xp) xp_chain+=(xp) ;;
    native|fuzz) other_chain+=("$p") ;;
    *) here_phases+=("$p") ;;
    esac
done
if [ $small = 1 ]; then chains=("${xp_chain[*]} ${other_chain[*]}"); else chains=("${xp_chain[*]}" "${other_chain[*]}"); fi
run_chain() {  # phases...: one after the other, each one's output, closing lines and exit code in build-logs
    local p rc
    for p in "$@"; do
        run_phase "$p" >"$logs/$p.phase" 2>&1
        rc=$?
        # each phase's closing line (the native one has two below four cores: its build and its tests)
        grep -E '^== .*: [0-9]+ min [0-9]+ s \(exit [0-9]+\)$' "$logs/$p.phase" >"$logs/$p.summary"
        echo "$rc" >"$logs/$p.rc"
    done
}
beside=(); chain_pids=()
for chain in "${chains[@]}"; do
    # shellcheck disable=SC2206 # phase names are single words
    chain_phases=($chain)
    [ ${#chain_phases[@]} -gt 0 ] || continue
    for p in "${chain_phases[@]}"; do rm -f "$logs/$p.phase" "$logs/$p.summary" "$logs/$p.rc"; done
    beside+=("${chain_phases[@]}")
    run_chain "${chain_phases[@]}" &
    chain_pids+=($!)
done
for p in "${here_phases[@]}"; do run_phase "$p" || status=1; done
for pid in "${chain_pids[@]}"; do wait "$pid"; done
for p in "${beside[@]}"; do
    echo; echo "== output of the $p phase (it ran beside the x86-64 phase)"
    cat "$logs/$p.phase"
    # a phase that left no exit code did not finish: a failure
    [ "$(cat "$logs/$p.rc" 2>/dev/null)" = 0 ] || status=1
    summary+=("$(sed -E 's/^== (.*): ([0-9]+) min ([0-9]+) s \(exit ([0-9]+)\)$/\1|\2|\3|\4/' "$logs/$p.summary" |
        awk -F'|' '{ printf "%-28s %3d min %02d s  %s\n", $1, $2, $3, ($4 == 0 ? "ok" : "FAILED") }')")
done

echo
echo "== summary"
for line in "${summary[@]}"; do echo "$line"; done
for p in $phases; do
    [ -f "$logs/$p.log" ] || continue
    echo "-- $p:"
    if [ "$p" = fuzz ]; then sed -n '/^target /,$p' "$logs/$p.log"; continue; fi
    sed -n '/tests passed, .* tests failed out of/,$p' "$logs/$p.log" | grep -v '^Errors while running CTest' | sed '/^$/d'
done
total=$(( SECONDS - began ))
printf 'total: %d min %02d s\n' $(( total / 60 )) $(( total % 60 ))
exit $status
