# The normal start loads "settings-xp.bin" and its shutdown saves it: no file or a damaged one
# becomes the defaults, a valid one comes back byte for byte. Sourced by wine-run.sh --shell
# with the program and the window closer as $1 and $2.
prog=$1
closer=$2
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../ui/run_normal_start.sh"
cd "$(mktemp -d)"
export LC_ALL=C  # Wine's UI language is then English: default language 1

le32() {  # printf escapes of a 32-bit little-endian value
    local v=$1
    [ "$v" -lt 0 ] && v=$((v + 4294967296))
    printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $(((v >> 8) & 255)) $(((v >> 16) & 255)) $(((v >> 24) & 255))
}
record() {  # magic version language dark autostart left top right bottom
    local out=$1 f
    shift
    for f in "$@"; do out="$out$(le32 "$f")"; done
    printf "$out"
}
fields() { od -An -v -t d4 -j 4 -N 32 "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

start() {  # one normal start, ended from the tray menu once its window is up
    normal_start_run "$prog" "$closer"
    [ "$start_window" = yes ] ||
        { echo "FAIL: the start did not reach the main window (exit $start_rc)"; tr -d '\r' <start-err.txt; exit 1; }
    [ "$start_rc" = 0 ] || { echo "FAIL: the start ended with $start_rc"; exit 1; }
}

# First start: the data folder is made; no settings file yet, so shutdown writes the defaults.
start
data=$(find "$WINEPREFIX/drive_c" -type d -name QuorvestiHalvern \( -path '*Application Data*' -o -path '*AppData*' \) | head -n1)
[ -n "$data" ] || { echo "FAIL: no data folder"; exit 1; }
file="$data/settings-xp.bin"
check_defaults() {
    [ -f "$file" ] || { echo "FAIL ($1): no settings file after shutdown"; exit 1; }
    [ "$(stat -c %s "$file")" = 36 ] || { echo "FAIL ($1): $(stat -c %s "$file") bytes"; exit 1; }
    [ "$(head -c 4 "$file")" = XPS2 ] || { echo "FAIL ($1): magic $(head -c 4 "$file" | od -An -c)"; exit 1; }
    got=$(fields "$file")
    [ "$got" = "1 1 0 0 80 80 1120 760" ] || { echo "FAIL ($1): fields [$got]"; exit 1; }
    [ ! -e "$file.tmp" ] || { echo "FAIL ($1): temporary file left"; exit 1; }
}
check_defaults "no file"

# A valid file of the user's choices is loaded at start and written back unchanged (the window
# opens at the saved rectangle, which lies inside the work area, and saves it when it ends).
record XPS2 1 3 1 0 40 30 900 650 >choices.bin
cp choices.bin "$file"
start
cmp -s choices.bin "$file" || { echo "FAIL: saved choices changed: [$(fields "$file")]"; exit 1; }

# Files that are not ours give the defaults, which replace them at shutdown.
record XPS2 1 5 1 1 10 10 20 20 >"$file"
start
check_defaults "language 5"
{ cat choices.bin; printf 'x'; } >"$file"
start
check_defaults "37 bytes"
head -c 35 choices.bin >"$file"
start
check_defaults "35 bytes"

if grep -q 'settings-save-failure' "$data/diagnostics-xp.log" 2>/dev/null; then
    echo "FAIL: a save failed"; cat "$data/diagnostics-xp.log"; exit 1
fi
echo "settings: loaded at start, saved at shutdown; damaged files gave the defaults"
