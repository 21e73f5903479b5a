#!/usr/bin/env bash
# check-xp-imports.sh PE_FILE [LIST_DIR]
#
# Lists every function that PE_FILE imports by name from a DLL that has a
# list LIST_DIR/<dll>.txt (DLL name lower-cased, ".dll" dropped) but that is
# not in that list, i.e. an import Windows XP SP3 (32-bit) does not export.
#   exit 0  every import of a listed DLL is in its list
#   exit 1  at least one import is missing from its DLL's list
#   exit 2  usage error, or objdump failed
# Imports from DLLs that have no list, and imports by ordinal (which cannot be
# checked against a list of names), are reported as warnings only (stderr).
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

# One awk pass: the lists first (every file of LIST_DIR, keyed by its lower-cased name), then
# every "DLL Name:" block of the objdump output, so the delay-import table is covered too when
# the objdump in use prints it. Missing names go to stdout, warnings to stderr.
printf '%s\n' "$dump" | awk -v pe="$pe" '
    FNR == 1 && FILENAME != "-" {
        key = FILENAME; sub(/.*\//, "", key); sub(/\.txt$/, "", key); key = tolower(key)
        listed[key] = 1
    }
    FILENAME != "-" {
        # (the lists comment lines start with "#", which no export name does)
        if ($0 !~ /^#/ && $0 != "") have[key SUBSEP $0] = 1
        next
    }
    /^[ \t]*DLL Name:/ { dll = $3; inblk = 1; next }
    inblk && /^[ \t]*vma:/ { next }
    inblk && /^[ \t]*$/ { inblk = 0; next }
    inblk && NF >= 3 && $1 ~ /^[0-9a-fA-F]+$/ && $2 ~ /^[0-9]+$/ {
        k = tolower(dll); sub(/\.dll$/, "", k)
        if (!(k in listed)) { printf "warning: no list for %s: %s\n", dll, $3 > "/dev/stderr"; warned++; next }
        if ($3 == "<none>") { printf "warning: %s imported by ordinal %s: not checked\n", dll, $2 > "/dev/stderr"; warned++; next }
        if (!((k SUBSEP $3) in have)) { print "NOT ON XP: " dll "!" $3; missing++ }
    }
    END {
        if (missing > 0) {
            printf "FAIL: %s: %d import(s) not present on Windows XP SP3 (%d warning(s))\n", pe, missing, warned > "/dev/stderr"
            exit 1
        }
        printf "OK: %s: all imports of listed DLLs are present on Windows XP SP3 (%d warning(s))\n", pe, warned + 0 > "/dev/stderr"
    }' "$listdir"/*.txt -
