# The capturer on a 1920x1080 Xvfb screen filled by a window of four colour quadrants: the
# test program captures it as a 640x360 JPEG and checks the one-byte-short overflow; here
# ImageMagick decodes the JPEG and finds each quadrant's colour at its centre.
# Sourced by wine-run.sh --shell with the test program, the desktop check and the artifacts folder.
program=$1
desktop_check=$2
artifacts=$3
here=$(dirname "${BASH_SOURCE[0]}")
set -u
for tool in identify convert; do
    command -v $tool >/dev/null || { echo "FAIL: $tool missing (scripts/install-packages.sh)"; exit 1; }
done
rm -rf "$artifacts"; mkdir -p "$artifacts"
. "$here/../ui/run_normal_start.sh"  # fresh_desktop
fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
jpeg=$artifacts/quadrants.jpg
QV_CAPTURE_JPEG="Z:${jpeg//\//\\}" "$QV_WINE" "$program" || {
    echo "FAIL: the capturer test program failed"; exit 1; }
[ -s "$jpeg" ] || { echo "FAIL: no JPEG written"; exit 1; }
status=0
size=$(identify -format '%m %w %h' "$jpeg")
[ "$size" = "JPEG 640 360" ] || { echo "FAIL: the capture is '$size', want JPEG 640 360"; status=1; }
# centre of each quadrant; JPEG is lossy, so each channel within 24 of the painted value
check() {
    local x=$1 y=$2 want=$3 name=$4 got
    got=$(convert "$jpeg" -format "%[fx:int(255*p{$x,$y}.r)] %[fx:int(255*p{$x,$y}.g)] %[fx:int(255*p{$x,$y}.b)]" info:)
    python3 - "$got" "$want" "$name" <<'PY' || status=1
import sys
got = [int(v) for v in sys.argv[1].split()]
want = [int(v) for v in sys.argv[2].split()]
if any(abs(a - b) > 24 for a, b in zip(got, want)):
    print("FAIL: %s quadrant is %s, want %s" % (sys.argv[3], got, want))
    sys.exit(1)
print("%s quadrant %s" % (sys.argv[3], got))
PY
}
check 160 90 "255 0 0" top-left
check 480 90 "0 255 0" top-right
check 160 270 "0 0 255" bottom-left
check 480 270 "255 255 255" bottom-right
[ $status -eq 0 ] && echo "PASS: 640x360 JPEG with the four quadrants"
exit $status
