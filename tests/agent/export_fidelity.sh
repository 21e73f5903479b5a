# Export fidelity as the host sees it: a received tree is retained with the digests Debian's
# sha256sum gives, exported over the assistant pipe, and sha256sum over the exported tree must
# equal the digests that sqlite3 reads back from the retained entries; every folder, the empty
# one included, is there. Then a source file changed after retention is refused with
# "file_changed" and its destination holds no "Quorvesti-*" folder afterwards.
# Sourced by wine-run.sh --shell with the export probe.
probe=$1
set -u
command -v sqlite3 >/dev/null || { echo "FAIL: Debian's sqlite3 tool is missing"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }
base="$WINEPREFIX/drive_c/fidelity"
mkdir -p "$base/Received/Tree/nested/deeper" "$base/Received/Tree/nested/void" "$base/Export" "$base/Export2"
cd "$base/Received"
: >Tree/empty.bin
printf 'small text\n' >Tree/small.txt
head -c 1048579 /dev/urandom >Tree/big.bin           # four 256 KiB chunks and three bytes
head -c 262144 /dev/urandom >"Tree/写真 one.jpg"      # exactly one chunk, a non-ASCII name
head -c 70000 /dev/urandom >Tree/nested/deeper/x.dat
# the receiver's order: each folder before what it holds
find Tree | LC_ALL=C sort | while IFS= read -r path; do
    saved="C:\\fidelity\\Received\\${path//\//\\}"
    if [ -d "$path" ]; then printf 'directory\t0\t\t%s\t%s\n' "$path" "$saved"
    else printf 'file\t%s\t%s\t%s\t%s\n' "$(stat -c %s "$path")" "$(sha256sum <"$path" | cut -d' ' -f1)" "$path" "$saved"; fi
done >"$base/manifest.tsv"
cd "$base"
out=$("$QV_WINE" "$probe" retain 'C:\fidelity' 'C:\fidelity\manifest.tsv' | tr -d '\r')
[ "$out" = "retained 9 1" ] || fail "retaining: $out"

# what the store kept, as sqlite3 reads it: path and digest of every file entry
sqlite3 "$base/history.sqlite" "SELECT hex(payload) FROM transfer_manifest_entries ORDER BY entry_index" |
    python3 -c '
import json, sys
for line in sys.stdin:
    e = json.loads(bytes.fromhex(line.strip()).decode())
    if e["kind"] == "file": print(e["sha256"] + "  ./" + e["path"])
' | LC_ALL=C sort >retained.txt
[ "$(wc -l <retained.txt)" = 5 ] || fail "retained file entries: $(cat retained.txt)"

answer=$("$QV_WINE" "$probe" export 'C:\fidelity' fidelity-1 0 'C:\fidelity\Export' | tr -d '\r')
case "$answer" in *'"entryCount":9'*'"state":"exported"'*) ;; *) fail "export: $answer" ;; esac
name=$(printf %s "$answer" | python3 -c 'import json,sys; print(json.load(sys.stdin)["directory"].rsplit("\\",1)[1])')
case "$name" in Quorvesti-????????-????-4???-????-????????????) ;; *) fail "container name $name" ;; esac
(cd "Export/$name" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum) | LC_ALL=C sort >exported.txt
diff retained.txt exported.txt || fail "sha256sum over the exported tree differs from the retained digests"
(cd "Export/$name" && find . -type d | LC_ALL=C sort) >dirs.txt
(cd Received && find Tree -type d | sed 's|^|./|' | LC_ALL=C sort; echo .) | LC_ALL=C sort >want-dirs.txt
diff want-dirs.txt dirs.txt || fail "exported folders differ"
echo "exported $name: $(wc -l <exported.txt) files equal to their retained digests"

# a source changed after retention (same size, one byte): refused, nothing left behind
python3 -c 'import sys; p=sys.argv[1]; b=bytearray(open(p,"rb").read()); b[-1]^=1; open(p,"wb").write(b)' \
    Received/Tree/nested/deeper/x.dat
answer=$("$QV_WINE" "$probe" export 'C:\fidelity' fidelity-2 0 'C:\fidelity\Export2' | tr -d '\r')
case "$answer" in '{"error":{"code":"file_changed"'*) ;; *) fail "changed source: $answer" ;; esac
left=$(find Export2 -mindepth 1 | wc -l)
[ "$left" = 0 ] || fail "the refused export left $(find Export2 -mindepth 1)"
[ "$(find Export -maxdepth 1 -name 'Quorvesti-*' | wc -l)" = 1 ] || fail "the first export changed"
echo "PASS export fidelity; a changed source is refused with file_changed and leaves nothing"
