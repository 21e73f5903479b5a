# The wave layer against real ALSA devices (alsa_home.sh: one device each way, playback into a
# raw file, capture from the null device). The test program plays the ramp and reads captured
# frames; here the played file must equal the ramp byte for byte. Every open of the playback
# device starts the file again, so the ramp runs last, alone.
# Sourced by wine-run.sh --shell with the test program and the artifacts folder.
program=$1
artifacts=$2
here=$(dirname "${BASH_SOURCE[0]}")
set -u
rm -rf "$artifacts"; mkdir -p "$artifacts/home"
frames=100
python3 - "$artifacts/ramp.raw" $((frames * 960)) <<'PY'
import struct, sys
# stereo 16-bit: left k % 32767 + 1, right its negative (the test program makes the same)
with open(sys.argv[1], "wb") as f:
    f.write(b"".join(struct.pack("<hh", k % 32767 + 1, -(k % 32767 + 1)) for k in range(int(sys.argv[2]))))
PY
. "$here/alsa_home.sh"
alsa_home "$artifacts/home" "$artifacts/played.raw"
export QV_WAVE_RAMP_FRAMES=$frames
"$QV_WINE" "$program" --gtest_filter=-*Ramp* || { echo "FAIL: the wave layer test program failed"; exit 1; }
rm -f "$artifacts/played.raw"
"$QV_WINE" "$program" --gtest_filter=*Ramp* || { echo "FAIL: the ramp was not played"; exit 1; }
[ -f "$artifacts/played.raw" ] || { echo "FAIL: nothing reached the ALSA file"; exit 1; }
if cmp "$artifacts/ramp.raw" "$artifacts/played.raw"; then
    echo "PASS: the played file equals the ramp ($(stat -c %s "$artifacts/played.raw") bytes)"
else
    echo "FAIL: the played file ($(stat -c %s "$artifacts/played.raw") bytes) differs from the ramp" \
         "($(stat -c %s "$artifacts/ramp.raw") bytes)"
    exit 1
fi
