#!/usr/bin/env bash
# check-xp-imports.sh PE_FILE [LIST_DIR]
#
# Proves that PE_FILE imports only what Windows XP SP3 (32-bit) exports, from
# the lists LIST_DIR/<dll>.txt (DLL name lower-cased, ".dll" dropped): every
# import by name must be in its DLL's list, every import by ordinal N must be
# listed as "@N" in it, and a DLL without a list fails whatever it imports
# (nothing proves that XP has it). Delay-loaded imports (pe_delay_imports.py
# finds them; objdump does not print them) are held to the same rule, and delay
# loading that cannot be read fails.
#   exit 0  every import is in its DLL's list
#   exit 1  at least one import is not (each printed on stdout)
#   exit 2  usage error, or objdump or the delay-import reader failed
# Export names are matched case-sensitively, DLL names case-insensitively.
# Set OBJDUMP to use another objdump (default: i686-w64-mingw32-objdump).
set -u -o pipefail

here=$(cd "$(dirname "$0")" && pwd)
listdir=${2:-$here/xp-api}
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -f "$1" ] || [ ! -d "$listdir" ]; then
    echo "usage: $0 PE_FILE [LIST_DIR]   (LIST_DIR defaults to scripts/xp-api)" >&2
    exit 2
fi
pe=$1
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}

dump=$("$objdump" -p "$pe") || { echo "error: $objdump -p $pe failed" >&2; exit 2; }
delay=$(python3 "$here/pe_delay_imports.py" "$pe") || { echo "error: reading the delay imports of $pe failed" >&2; exit 2; }

# One awk pass: the lists first (every file of LIST_DIR, keyed by its lower-cased name), then
# every "DLL Name:" block of the objdump output and the delay-import lines after it. Each
# import that fails goes to stdout.
printf '%s\n%s\n' "$dump" "$delay" | awk -v pe="$pe" '
    # one import, from the import table or (how " (delay-loaded)") delay-loaded
    function check(dll, name, ordinal, how,    k) {
        k = tolower(dll); sub(/\.dll$/, "", k)
        if (!(k in listed)) { print "NO XP LIST: " dll "!" name how; missing++ }
        else if (!((k SUBSEP name) in have)) {
            if (ordinal) print "NOT ON XP: " dll "!" name " (" (how != "" ? "delay-loaded, " : "") "by ordinal, not in its list)"
            else print "NOT ON XP: " dll "!" name how
            missing++
        }
        seen++
    }
    FNR == 1 && FILENAME != "-" {
        key = FILENAME; sub(/.*\//, "", key); sub(/\.txt$/, "", key); key = tolower(key)
        listed[key] = 1
    }
    FILENAME != "-" {
        # (the lists comment lines start with "#", which no export name does)
        if ($0 !~ /^#/ && $0 != "") have[key SUBSEP $0] = 1
        next
    }
    /^DELAY-IMPORT\t/ { split($0, f, "\t"); check(f[2], f[3], f[3] ~ /^@/, " (delay-loaded)"); next }
    /^DELAY-FAULT\t/ { print "DELAY LOAD NOT CHECKED: " substr($0, 13); missing++; next }
    /^[ \t]*DLL Name:/ { dll = $3; inblk = 1; next }
    inblk && /^[ \t]*vma:/ { next }
    inblk && /^[ \t]*$/ { inblk = 0; next }
    inblk && NF >= 3 && $1 ~ /^[0-9a-fA-F]+$/ && $2 ~ /^[0-9]+$/ {
        check(dll, ($3 == "<none>") ? "@" $2 : $3, $3 == "<none>", "")
    }
    END {
        if (missing > 0) {
            printf "FAIL: %s: %d of %d import(s) not shown present on Windows XP SP3\n", pe, missing, seen > "/dev/stderr"
            exit 1
        }
        printf "OK: %s: all %d import(s) are present on Windows XP SP3\n", pe, seen + 0 > "/dev/stderr"
    }' "$listdir"/*.txt -
