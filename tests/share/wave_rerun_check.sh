#!/usr/bin/env bash
# The wave test's rerun (wave_rerun.sh) against stand-in programs that print what GoogleTest
# prints and end as told: only a death by SIGSEGV after every test that ran had passed is run
# again, and said so in the log; a failed run that also died is not, whatever PASSED line it has.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wave_rerun.sh"
work=$(mktemp -d /tmp/qvwaverun.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
# stub.sh SUMMARY END: prints a run's lines and the summary SUMMARY (pass3, pass3-crlf, pass1of2,
# failed, failed-bare, none); END is segv-once (SIGSEGV on the first call, exit 0 after), segv
# (always) or a plain exit code. Each call is a line in $QV_STUB_CALLS.
cat >"$work/stub.sh" <<'SH'
echo call >>"$QV_STUB_CALLS"
echo "[==========] Running 3 tests from 2 test suites."
echo "[ RUN      ] WavePlaybackTest.RampReachesTheDeviceInFull"
case "$1" in
    pass3) printf '%s\n' "[       OK ] WavePlaybackTest.RampReachesTheDeviceInFull (812 ms)" \
        "[==========] 3 tests from 2 test suites ran. (1500 ms total)" "[  PASSED  ] 3 tests." ;;
    pass3-crlf) printf '%s\r\n' "[       OK ] WavePlaybackTest.RampReachesTheDeviceInFull (812 ms)" \
        "[==========] 3 tests from 2 test suites ran. (1500 ms total)" "[  PASSED  ] 3 tests." ;;
    pass1of2) printf '%s\n' "[  SKIPPED ] WavePlaybackTest.RampReachesTheDeviceInFull (0 ms)" \
        "[==========] 2 tests from 1 test suite ran. (3 ms total)" "[  PASSED  ] 1 test." \
        "[  SKIPPED ] 1 test, listed below:" "[  SKIPPED ] WavePlaybackTest.RampReachesTheDeviceInFull" ;;
    failed) printf '%s\n' "test_wave_layer.cpp:301: Failure" "playback stalled" \
        "[  FAILED  ] WavePlaybackTest.RampReachesTheDeviceInFull (60000 ms)" \
        "[==========] 1 test from 1 test suite ran. (60000 ms total)" "[  PASSED  ] 0 tests." \
        "[  FAILED  ] 1 test, listed below:" "[  FAILED  ] WavePlaybackTest.RampReachesTheDeviceInFull" \
        "" " 1 FAILED TEST" ;;
    failed-bare) printf '%s\n' "[  FAILED  ] WavePlaybackTest.RampReachesTheDeviceInFull (60000 ms)" ;;
    none) ;;
esac
case "$2" in
    segv-once) [ "$(wc -l <"$QV_STUB_CALLS")" -gt 1 ] && exit 0; kill -SEGV $$ ;;
    segv) kill -SEGV $$ ;;
    *) exit "$2" ;;
esac
SH
export QV_STUB_CALLS=$work/calls
# NAME SUMMARY END: the exit code, the number of runs and of "running again" lines wanted
while read -r name summary end want_rc want_runs want_lines; do
    rm -f "$QV_STUB_CALLS"
    wave_run_retried "$work/run.txt" bash "$work/stub.sh" "$summary" "$end" >"$work/log.txt" 2>&1
    rc=$?
    runs=$(wc -l <"$QV_STUB_CALLS")
    reruns=$(grep -c '^wave layer: environment: Wine died by SIGSEGV' "$work/log.txt")
    echo "$name: exit $rc after $runs run(s)"
    [ "$rc" = "$want_rc" ] || fail "$name: exit $rc, want $want_rc"
    [ "$runs" = "$want_runs" ] || fail "$name: $runs run(s), want $want_runs"
    [ "$reruns" = "$want_lines" ] || fail "$name: $reruns \"running again\" line(s), want $want_lines"
    grep -q 'Running 3 tests' "$work/log.txt" || fail "$name: the program's output is not shown"
done <<'CASES'
passed                      pass3       0           0   1 0
passed-died-once            pass3       segv-once   0   2 1
passed-died-once-crlf       pass3-crlf  segv-once   0   2 1
passed-died-every-time      pass3       segv        139 3 3
failed-died                 failed      segv        139 1 0
failed-bare-died            failed-bare segv        139 1 0
passed-fewer-than-ran-died  pass1of2    segv        139 1 0
died-before-the-summary     none        segv        139 1 0
failed-exit-1               failed      1           1   1 0
CASES
[ $status = 0 ] && echo "PASS: the wave test runs again only when Wine died by SIGSEGV after every test passed"
exit $status
