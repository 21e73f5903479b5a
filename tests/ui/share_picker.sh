# The sharing window's picker test on one ALSA device each way (tests/share/alsa_home.sh), sourced
# by wine-run.sh --shell with the test program and the artifacts folder.
program=$1
artifacts=$2
set -u
rm -rf "$artifacts"; mkdir -p "$artifacts"
. "$(dirname "${BASH_SOURCE[0]}")/../share/alsa_home.sh"
alsa_home "$artifacts/home" "$artifacts/played.raw"
"$QV_WINE" "$program"
