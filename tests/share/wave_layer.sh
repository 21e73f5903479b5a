# The wave layer against real ALSA devices (alsa_home.sh: one device each way, playback into a
# raw file, capture from the null device). The test program plays the ramp and reads captured
# frames; here the played file must hold the ramp byte for byte (check_played.py). Every open of
# the playback device starts the file again, so the ramp runs last, alone.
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
# the ramp's dry moments before its last frame, for the played-file check
export QV_WAVE_DRY_FILE="Z:${artifacts//\//\\}\\dry.txt"
. "$here/wave_rerun.sh"
# wave_attempt FILTER: the test program once, on a fresh played file
wave_attempt() {
    rm -f "$artifacts/played.raw" "$artifacts/dry.txt"
    "$QV_WINE" "$program" --gtest_filter="$1"
}
wave_run_retried "$artifacts/run.txt" wave_attempt '-*Ramp*' ||
    { echo "FAIL: the wave layer test program failed"; exit 1; }
wave_run_retried "$artifacts/run.txt" wave_attempt '*Ramp*' || { echo "FAIL: the ramp was not played"; exit 1; }
[ -f "$artifacts/played.raw" ] || { echo "FAIL: nothing reached the ALSA file"; exit 1; }
dry=$(tr -d '\r\n' <"$artifacts/dry.txt" 2>/dev/null)
[[ $dry =~ ^[0-9]+$ ]] || { echo "FAIL: the ramp wrote no count of dry moments ('$dry')"; exit 1; }
# The ramp must arrive whole and in order. A device that ran dry on a loaded machine plays whole
# periods of silence between the queued frames, and after the ramp until it is closed; the check
# takes that, at most one gap of silence for each dry moment the layer counted, and fails on any
# lost, changed, moved or repeated byte.
python3 "$here/check_played.py" "$artifacts/ramp.raw" "$artifacts/played.raw" "$dry"
