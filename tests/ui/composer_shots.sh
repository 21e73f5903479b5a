# Screenshots of the composer with staged attachments in the three themes, kept in the artifacts
# folder. Sourced by wine-run.sh --shell with the shots program, the desktop check and the folder.
shots=$1
desktop_check=$2
artifacts=$3
here=$(dirname "${BASH_SOURCE[0]}")
set -u
. "$here/run_normal_start.sh"  # fresh_desktop
. "$here/../support/shots.sh"
shots_prepare "$artifacts"
ack=$(mktemp -d)
win_ack="Z:$(echo "$ack" | tr / '\\')"
log=$artifacts/shots.txt
shots_run "$desktop_check" "$log" "$artifacts/shots.err" "$ack" "$artifacts" "$shots" "$win_ack"
rc=$shots_rc
taken=$shots_taken
rm -rf "$ack"
tr -d '\r' <"$log"
status=0
[ $rc = 0 ] || { echo "FAIL: the window run ended with $rc"; status=1; }
[ $taken = 3 ] || { echo "FAIL: $taken screenshots, want 3"; status=1; }
# the three themes must differ where the window is
for a in light dark contrast; do [ -s "$artifacts/composer-$a.png" ] || { echo "FAIL: no $a screenshot"; status=1; }; done
if [ $status = 0 ]; then
    shots_differ "$artifacts/composer-light.png" "$artifacts/composer-dark.png" &&
        shots_differ "$artifacts/composer-dark.png" "$artifacts/composer-contrast.png" ||
        { echo "FAIL: the themes look the same"; status=1; }
fi
[ $status = 0 ] && echo "composer shots: 3 screenshots in $artifacts"
exit $status
