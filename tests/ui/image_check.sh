# The JPEG table check with camera-style files that ImageMagick makes here.
# Sourced by wine-run.sh --shell with the test program, this folder and a work folder.
program=$1
here=$2
work=$3
set -u
command -v convert >/dev/null || { echo "FAIL: ImageMagick missing (scripts/install-packages.sh)"; exit 1; }
rm -rf "$work"; mkdir -p "$work"
python3 "$here/camera_jpeg.py" "$work/camera" || { echo "FAIL: camera_jpeg.py"; exit 1; }
QV_CAMERA_DIR="Z:${work//\//\\}\\camera" "$QV_WINE" "$program"
status=$?
rm -rf "$work"
exit $status
