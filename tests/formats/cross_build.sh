#!/usr/bin/env bash
# The i686 product and the x86-64 build against each other: each writes the fixture, the two
# writers' files must be the same bytes (the database compared row by row with Debian's sqlite3),
# and each build must read and rewrite what the other wrote.
#   cross_build.sh I686_TREE I686_TOOL X64_TREE X64_TOOL
# Each side runs in a fresh prefix of its own tree (wine-run.sh picks 32- or 64-bit Wine from the
# tree's "wine-arch").
set -u -o pipefail
[ $# -eq 4 ] || { echo "usage: cross_build.sh I686_TREE I686_TOOL X64_TREE X64_TOOL" >&2; exit 2; }
i686_tree=$1 i686_tool=$2 x64_tree=$3 x64_tool=$4
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run.sh
fail() { echo "FAIL: $*"; exit 1; }
command -v sqlite3 >/dev/null || fail "Debian's sqlite3 tool is missing (scripts/install-packages.sh)"
[ -f "$i686_tool" ] || fail "no i686 tool at $i686_tool: build format-roundtrip in the i686 tree first"
[ -f "$x64_tool" ] || fail "no x86-64 tool at $x64_tool"

work=$(mktemp -d) || fail "no work folder"
[ -n "${QV_KEEP_WORK:-}" ] || trap 'rm -rf "$work"' EXIT
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# side NAME TREE TOOL MODE DIR: one run of the tool in that tree's prefix, its output kept.
side() {
    local name=$1 tree=$2 tool=$3 mode=$4 dir=$5 log="$work/$1-$4.log"
    "$wine_run" --state "$tree/wine" "$tool" "$mode" "$(winpath "$dir")" >"$log" 2>&1
    local rc=$?
    tr -d '\r' <"$log" | grep -E '^(mismatch|failure|format-roundtrip)' | head -40
    [ $rc -eq 0 ] || fail "$name $mode of $(basename "$dir") exited $rc (log: $(tr -d '\r' <"$log" | tail -n 3 | tr '\n' ' '))"
}

side i686 "$i686_tree" "$i686_tool" write "$work/by-i686"
side x64 "$x64_tree" "$x64_tool" write "$work/by-x64"

# Both writers, byte for byte, before any reader opened the files.
for f in settings-xp.bin identity-v2.bin trust-v1.bin snapshot-xmp1.bin; do
    cmp "$work/by-i686/$f" "$work/by-x64/$f" || fail "$f differs between the i686 and the x86-64 writer"
done
tables=(
    "records|SELECT seq,hex(peer),kind,hex(id),item,hex(payload) FROM records ORDER BY seq"
    "outbox|SELECT seq,hex(peer),kind,hex(id),item,hex(recipient_key),epoch,state,attempts,next_attempt FROM outbox ORDER BY seq"
    "incoming_receipts|SELECT hex(peer),kind,hex(id),item,hex(sender_key),hex(content_digest) FROM incoming_receipts ORDER BY peer,kind,id,item"
    "metadata|SELECT name,hex(payload) FROM metadata ORDER BY name"
    "epochs|SELECT hex(peer),epoch FROM epochs ORDER BY peer"
)
for t in "${tables[@]}"; do
    name=${t%%|*} query=${t#*|}
    for w in i686 x64; do
        sqlite3 -readonly "$work/by-$w/history-xp-v2.sqlite" "$query" >"$work/$name.$w.txt" ||
            fail "sqlite3 cannot read the $w writer's $name"
    done
    [ -s "$work/$name.i686.txt" ] || fail "the $name table is empty: nothing to compare"
    cmp -s "$work/$name.i686.txt" "$work/$name.x64.txt" || {
        diff "$work/$name.i686.txt" "$work/$name.x64.txt" | cut -c1-160 | head -6
        fail "the $name rows differ between the i686 and the x86-64 writer"
    }
    echo "database $name: $(wc -l <"$work/$name.i686.txt") rows equal"
done

# Each build reads, checks and rewrites what the other wrote.
side x64 "$x64_tree" "$x64_tool" check "$work/by-i686"
side i686 "$i686_tree" "$i686_tool" check "$work/by-x64"
for f in settings-xp.bin identity-v2.bin trust-v1.bin snapshot-xmp1.bin; do
    cmp "$work/by-i686/$f" "$work/by-i686/rewritten/$f" || fail "the x86-64 rewrite of the i686 $f differs"
    cmp "$work/by-x64/$f" "$work/by-x64/rewritten/$f" || fail "the i686 rewrite of the x86-64 $f differs"
done
echo "cross build: i686 and x86-64 write the same bytes and each reads and rewrites the other's files"
