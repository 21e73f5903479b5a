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
if ip -o link show | grep -qv ': lo:'; then echo "FAIL: not in a loopback-only network namespace"; exit 1; fi
command -v import >/dev/null || { echo "FAIL: ImageMagick import missing (scripts/install-packages.sh)"; exit 1; }
rm -rf "$artifacts"; mkdir -p "$artifacts"
. "$here/run_normal_start.sh"  # fresh_desktop
ack=$(mktemp -d)
win_ack="Z:$(echo "$ack" | tr / '\\')"
status=0
for dpi in 96 144; do
    log="$artifacts/shots-$dpi.txt"
    # a run that failed before any screenshot is made again only when the desktop check fails
    # after it too (as in wine-run.sh); with a working desktop the failure is the program's own
    for attempt in 1 2 3; do
        fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
        : >"$log"
        "$QV_WINE" "$shots" "$dpi" "$win_ack" >"$log" 2>"$artifacts/shots-$dpi.err" &
        pid=$!
        taken=0
        while kill -0 $pid 2>/dev/null; do
            while read -r kind name rest; do
                [ "$kind" = shot ] || continue
                [ -e "$ack/$name.ack" ] && continue
                import -window root "$artifacts/$name.png" && convert "$artifacts/$name.png" "$artifacts/$name.ppm"
                touch "$ack/$name.ack"
                taken=$((taken + 1))
            done < <(tr -d '\r' <"$log")
            sleep 0.3
        done
        wait $pid
        rc=$?
        [ $rc != 0 ] && [ $taken = 0 ] || break
        "$QV_WINE" "$desktop_check" && break
        [ $attempt -lt 3 ] || break
        echo "[$dpi] attempt $attempt: the run failed (exit $rc) and Wine's desktop was gone too; again"
    done
    tr -d '\r' <"$log" | grep -v '^shot ' | sed "s/^/[$dpi] /"
    [ $rc = 0 ] || { echo "FAIL: the window run at $dpi DPI ended with $rc"; status=1; }
    [ "$taken" = 15 ] || { echo "FAIL: $taken screenshots at $dpi DPI, want 15"; status=1; }
done
python3 "$here/check_shots.py" "$artifacts" || status=1
rm -f "$artifacts"/*.ppm
[ $status = 0 ] && echo "window shots: 30 screenshots in $artifacts; colours, geometry and glyphs checked"
exit $status
