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
# The ramp must arrive whole and in order. A device that has drained plays silence until it is
# closed (Wine's ALSA driver writes it on a loaded machine), so zero bytes after the ramp count
# as what a real device does; anything else after it, or any difference in it, fails.
python3 - "$artifacts/ramp.raw" "$artifacts/played.raw" <<'PY'
import sys
ramp, played = (open(p, "rb").read() for p in sys.argv[1:3])
if played[:len(ramp)] != ramp:
    at = next((i for i, (a, b) in enumerate(zip(ramp, played)) if a != b), min(len(ramp), len(played)))
    sys.exit("FAIL: the played file (%d bytes) differs from the ramp (%d bytes) at byte %d" % (len(played), len(ramp), at))
tail = played[len(ramp):]
if tail.strip(b"\0"):
    sys.exit("FAIL: %d bytes after the ramp are not silence" % len(tail))
print("PASS: the played file holds the ramp (%d bytes) and then %d bytes of silence" % (len(ramp), len(tail)))
PY
