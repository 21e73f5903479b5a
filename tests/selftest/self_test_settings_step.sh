# "--self-test" runs the settings step first: without the store's history cache the step says
# what it lacks and the battery ends with 11; with it, the whole battery passes (0). Two runs
# in one prefix (Wine gives both the same process id) must each pass, and neither may leave its
# settings fixture folder behind; the folders are found by their visible name.
# Sourced by wine-run.sh --shell with the program and 1 or 0 (history cache built) as $1, $2.
prog=$1; have_cache=$2
set -u
cd "$(mktemp -d)"
fixtures() { find "$WINEPREFIX/drive_c" -name 'Quorvesti-XP-设置测试-*' 2>/dev/null; }
for run in 1 2; do
    "$QV_WINE" "$prog" --self-test 2>err.txt
    rc=$?
    tr -d '\r' <err.txt >err.lf
    if [ "$have_cache" = 1 ]; then
        [ "$rc" = 0 ] || { echo "FAIL: run $run: --self-test gave $rc, want 0"; cat err.lf; exit 1; }
        if grep -q "settings self-test" err.lf; then echo "FAIL: run $run: the settings step reported"; cat err.lf; exit 1; fi
        echo "self-test run $run: settings step and the whole battery passed"
    else
        [ "$rc" = 11 ] || { echo "FAIL: run $run: --self-test gave $rc, want 11"; cat err.lf; exit 1; }
        # the program's own lines begin with its name; Wine may add lines of its own
        ours=$(grep -c '^quorvesti-xp: ' err.lf)
        grep -q "history cache (interrupted-transfer check of the settings self-test) is not available in this build" err.lf &&
            [ "$ours" = 1 ] || { echo "FAIL: run $run: want only the missing history cache named"; cat err.lf; exit 1; }
        echo "self-test run $run: settings step names the missing history cache and fails with 11"
    fi
    left=$(fixtures)
    [ -z "$left" ] || { echo "FAIL: run $run left its settings fixture: $left"; exit 1; }
done
