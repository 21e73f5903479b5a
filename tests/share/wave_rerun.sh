# The wave layer's test program, run again only when Wine itself died after GoogleTest had
# reported every test it ran as passed. Exit 139 is Wine killed by SIGSEGV (a crash of the
# program's own code would end with its exception code, 5 in the low byte); seen on a loaded
# machine in Wine's sound driver at exit. Sourced by wave_layer.sh; wave_rerun_check.sh drives it
# with stand-in programs.

# wave_all_passed OUTPUT: GoogleTest's summary in OUTPUT says N tests ran and N passed, and no
# line reports a failure (GoogleTest prints "[  PASSED  ] 0 tests." when the only test failed).
wave_all_passed() {
    local text ran passed
    text=$(tr -d '\r' <"$1")
    grep -q '^\[  FAILED  \]' <<<"$text" && return 1
    ran=$(sed -n 's/^\[==========\] \([0-9][0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' <<<"$text")
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9][0-9]*\) tests\{0,1\}\.$/\1/p' <<<"$text")
    [ -n "$ran" ] && [ "$ran" = "$passed" ]
}

# wave_run_retried OUTPUT COMMAND...: COMMAND with its output in OUTPUT (and shown), at most
# three times; again only after exit 139 with every test passed. Returns the last exit code.
wave_run_retried() {
    local out=$1 attempt rc
    shift
    for attempt in 1 2 3; do
        "$@" >"$out" 2>&1
        rc=$?
        cat "$out"
        [ $rc = 139 ] && wave_all_passed "$out" || return $rc
        echo "wave layer: environment: Wine died by SIGSEGV after every test passed (attempt $attempt); running again"
    done
    return $rc
}
