# The loader against ImageMagick and the malformed corpus, through image-probe under Wine.
# Sourced by wine-run.sh --shell with the probe, this folder and a work folder.
probe=$1
here=$2
work=$3
set -u
command -v convert >/dev/null || { echo "FAIL: ImageMagick missing (scripts/install-packages.sh)"; exit 1; }
rm -rf "$work"; mkdir -p "$work"
status=0
python3 "$here/image_oracle.py" "$work/oracle" "$QV_WINE" "$probe" || status=1
python3 "$here/image_malformed.py" "$work/malformed" "$QV_WINE" "$probe" || status=1
rm -rf "$work"
exit $status
