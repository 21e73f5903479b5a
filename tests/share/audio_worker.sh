# The recognition stand-in and the system-sound worker on ALSA devices (alsa_home.sh), with the
# trace file set. Each worker case opens the playback device anew, which starts its file again.
# Sourced by wine-run.sh --shell with the test program and the artifacts folder.
program=$1
artifacts=$2
here=$(dirname "${BASH_SOURCE[0]}")
set -u
rm -rf "$artifacts"; mkdir -p "$artifacts"
. "$here/alsa_home.sh"
alsa_home "$artifacts/home" "$artifacts/played.raw"
export QV_ALSA_PLAYED="Z:${artifacts//\//\\}\\played.raw"
export QUORVESTI_REALTIME_TRACE="Z:${artifacts//\//\\}\\trace.txt"
"$QV_WINE" "$program"
