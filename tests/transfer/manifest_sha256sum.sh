# A folder tree made on the host (empty folders, many files, Unicode names, sizes across the hash
# block), walked by the program's preparation under Wine: the manifest must list exactly the
# tree, with the digests Debian's sha256sum computes. Sourced by wine-run.sh with the tool.
tool=$1
set -u
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d); cd "$work" || fail "no work folder"
mkdir -p Tree/empty Tree/outer/inner-empty Tree/many "Tree/写真" Tree/d1/d2
for i in $(seq 0 199); do head -c $((i * 331)) /dev/urandom >"Tree/many/f$i.bin"; done
printf 'photo' >"Tree/写真/фото.txt"
head -c 200000 /dev/urandom >"Tree/😀 smile.dat"
: >Tree/d1/d2/deep.txt
printf 'beside' >single.dat

"$QV_WINE" "$tool" "Z:${work//\//\\}\\Tree" "Z:${work//\//\\}\\single.dat" >out.txt 2>err.txt ||
    fail "walk failed: $(head -c 300 err.txt)"
tr -d '\r' <out.txt >manifest.txt

# expected: every directory and file, digests and sizes from the host's own tools
{
    find Tree -type d | while IFS= read -r d; do printf -- '-\t0\t%s\n' "$d"; done
    find Tree single.dat -type f | while IFS= read -r f; do
        printf '%s\t%s\t%s\n' "$(sha256sum "$f" | cut -d' ' -f1)" "$(stat -c %s "$f")" "$f"
    done
} | LC_ALL=C sort >expected.txt
grep -v '^total' manifest.txt | LC_ALL=C sort >got.txt
diff expected.txt got.txt >diff.txt || { head -20 diff.txt; fail "the manifest differs from the tree"; }
total=$(find Tree single.dat -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
grep -qx "total	$total" manifest.txt || fail "total bytes: $(grep '^total' manifest.txt), expected $total"
# order: the chosen items in order, each folder before what it holds
head -n1 manifest.txt | grep -q $'\tTree$' || fail "the first entry is not the folder itself"
grep -v '^total' manifest.txt | tail -n1 | grep -q $'\tsingle.dat$' || fail "the second item is not last"
awk -F'\t' '$1 != "total" { seen[$3] = 1; n = split($3, parts, "/"); if (n > 1) { p = substr($3, 1, length($3) - length(parts[n]) - 1); if (!(p in seen)) { print "before its folder: " $3; bad = 1 } } } END { exit bad }' manifest.txt ||
    fail "an entry came before its folder"
echo "manifest: $(wc -l <got.txt) entries equal to find and sha256sum, total $total bytes"
