# Screenshots of the main window under Xvfb in the five languages and three themes at 96 and
# 144 DPI, kept in the artifacts folder; then the theme colours at known points and, at 96 DPI,
# the layout geometry are checked against the screenshots and the reported child rectangles.
# Sourced by wine-run.sh --shell with the shots program, the desktop check and the folder.
shots=$1
desktop_check=$2
artifacts=$3
here=$(dirname "${BASH_SOURCE[0]}")
set -u
# The window runs in its preview start mode (no network service); still, only loopback here.
. "$here/run_normal_start.sh"  # fresh_desktop
. "$here/../support/shots.sh"
shots_prepare "$artifacts"
shots_after() { convert "$1" "${1%.png}.ppm"; }
ack=$(mktemp -d)
win_ack="Z:$(echo "$ack" | tr / '\\')"
status=0
for dpi in 96 144; do
    log="$artifacts/shots-$dpi.txt"
    shots_run "$desktop_check" "$log" "$artifacts/shots-$dpi.err" "$ack" "$artifacts" "$shots" "$dpi" "$win_ack"
    rc=$shots_rc
    taken=$shots_taken
    tr -d '\r' <"$log" | grep -v '^shot ' | sed "s/^/[$dpi] /"
    [ $rc = 0 ] || { echo "FAIL: the window run at $dpi DPI ended with $rc"; status=1; }
    [ "$taken" = 15 ] || { echo "FAIL: $taken screenshots at $dpi DPI, want 15"; status=1; }
done
python3 "$here/check_shots.py" "$artifacts" || status=1
rm -f "$artifacts"/*.ppm
[ $status = 0 ] && echo "window shots: 30 screenshots in $artifacts; colours, geometry and glyphs checked"
exit $status
