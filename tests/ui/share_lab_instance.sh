# One instance of the sharing lab, sourced by wine-run.sh --shell inside its lab namespace: a
# private HOME whose ALSA devices play into FOLDER/played.raw and record silence
# (tests/share/alsa_home.sh), the preferred-device file of the recognition stand-in, then the
# views lab's instance loop.
#   share_lab_instance.sh FOLDER PROBE DESKTOP_CHECK REKEY PROGRAM [ARGS...]
. "$(dirname "${BASH_SOURCE[0]}")/../share/alsa_home.sh"
alsa_home "$1/home" "$1/played.raw"
export QV_FAKE_PREFERRED="Z:${1//\//\\}\\preferred.txt"
. "$(dirname "${BASH_SOURCE[0]}")/views_lab_instance.sh" "$@"
