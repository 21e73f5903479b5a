# Screenshots of the composer with staged attachments in the three themes, kept in the artifacts
# folder. Sourced by wine-run.sh --shell with the shots program, the desktop check and the folder.
shots=$1
desktop_check=$2
artifacts=$3
here=$(dirname "${BASH_SOURCE[0]}")
set -u
if ip -o link show | grep -qv ': lo:'; then echo "FAIL: not in a loopback-only network namespace"; exit 1; fi
command -v import >/dev/null || { echo "FAIL: ImageMagick import missing (scripts/install-packages.sh)"; exit 1; }
rm -rf "$artifacts"; mkdir -p "$artifacts"
. "$here/run_normal_start.sh"  # fresh_desktop
fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
ack=$(mktemp -d)
win_ack="Z:$(echo "$ack" | tr / '\\')"
log=$artifacts/shots.txt
# a run that made no window (exit 2) is made again only when the desktop check fails after it
# too, as in wine-run.sh: with a working desktop the failure is the program's own
for attempt in 1 2 3; do
    : >"$log"
    "$QV_WINE" "$shots" "$win_ack" >"$log" 2>"$artifacts/shots.err" &
    pid=$!
    taken=0
    while kill -0 $pid 2>/dev/null; do
        while read -r kind name rest; do
            [ "$kind" = shot ] || continue
            [ -e "$ack/$name.ack" ] && continue
            import -window root "$artifacts/$name.png"
            touch "$ack/$name.ack"
            taken=$((taken + 1))
        done < <(tr -d '\r' <"$log")
        sleep 0.3
    done
    wait $pid
    rc=$?
    [ $rc = 2 ] && [ $taken = 0 ] || break
    "$QV_WINE" "$desktop_check" && break
    echo "attempt $attempt: no window (exit 2) and Wine's desktop was gone too; again"
    fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
done
rm -rf "$ack"
tr -d '\r' <"$log"
status=0
[ $rc = 0 ] || { echo "FAIL: the window run ended with $rc"; status=1; }
[ $taken = 3 ] || { echo "FAIL: $taken screenshots, want 3"; status=1; }
# the three themes must differ where the window is
for a in light dark contrast; do [ -s "$artifacts/composer-$a.png" ] || { echo "FAIL: no $a screenshot"; status=1; }; done
if [ $status = 0 ]; then
    d1=$(compare -metric AE "$artifacts/composer-light.png" "$artifacts/composer-dark.png" null: 2>&1)
    d2=$(compare -metric AE "$artifacts/composer-dark.png" "$artifacts/composer-contrast.png" null: 2>&1)
    [ "${d1%% *}" != 0 ] && [ "${d2%% *}" != 0 ] || { echo "FAIL: the themes look the same"; status=1; }
fi
[ $status = 0 ] && echo "composer shots: 3 screenshots in $artifacts"
exit $status
