#!/usr/bin/env bash
# Builds the release folder from an i686 tree and checks it: the files it must hold and no
# others, each PE through the XP import check, the licences byte for byte against Debian's
# copyright files, the checksums, the README's form, the version and the zip.
#   check_release.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -u
src=$1; build=$2; work=$3
status=0
bad() { echo "FAIL: $*"; status=1; }

rm -rf "$work"
mkdir -p "$work"
bash "$src/scripts/release.sh" --no-build "$build" "$work/dist" >"$work/release.log" 2>&1 \
    || { cat "$work/release.log"; echo "FAIL: release.sh ended with an error"; exit 1; }
folders=$(find "$work/dist" -mindepth 1 -maxdepth 1 -type d)
[ "$(printf '%s\n' "$folders" | wc -l)" = 1 ] || { echo "FAIL: want one folder in dist: $folders"; exit 1; }
out=$folders
name=$(basename "$out")
version=${name#quorvesti-xp-}
[ "$name" != "$version" ] && [ -n "$version" ] || { echo "FAIL: folder name $name"; exit 1; }
[ -f "$out.zip" ] || bad "no $name.zip beside the folder"

# the version in the folder's name is the one the program's window carries (the companion's
# is checked by companion-test)
utf16() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | od -An -tx1 | tr -d ' \n'; }
od -An -tx1 -v "$out/quorvesti-xp.exe" | tr -d ' \n' | grep -q "$(utf16 "Quorvesti $version")" \
    || bad "quorvesti-xp.exe has no window title \"Quorvesti $version\""

# licences: every package of deps.lock and the header, runtime and roots packages, each the
# Debian copyright file itself
deps=$(sed -n 's/^QV_DEPS_DIR:PATH=//p' "$build/CMakeCache.txt")
want_licences=$(
    { awk '$1 !~ /^#/ && NF >= 3 { print $1 }' "$src/scripts/deps.lock"
      printf '%s\n' libjsmn-dev libstb-dev nlohmann-json3-dev g++-mingw-w64-i686-posix \
          gcc-mingw-w64-i686-posix mingw-w64-i686-dev ca-certificates; } | LC_ALL=C sort -u)
licence_files=""
for package in $want_licences; do
    licence_files+="licenses/$package.txt"$'\n'
    upver=$(awk -v p="$package" '$1 == p { print $3 }' "$src/scripts/deps.lock")
    if [ -n "$upver" ]; then from=$deps/$package-$upver/debian/copyright; else from=/usr/share/doc/$package/copyright; fi
    if [ ! -s "$from" ]; then bad "no Debian copyright file $from"; continue; fi
    cmp -s "$from" "$out/licenses/$package.txt" || bad "licenses/$package.txt is not $from byte for byte"
done

# exactly these files
want=$(printf '%s\n' README.txt SHA256SUMS quorvesti-xp.exe quorvesti-agent-companion.exe \
           audio-bridge/quorvesti-xp-audio-setup.exe audio-bridge/qvaudio.inf audio-bridge/qvaudio.sys
       printf '%s' "$licence_files")
want=$(printf '%s\n' "$want" | sed '/^$/d' | LC_ALL=C sort)
have=$(cd "$out" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$want" = "$have" ] || { bad "the folder's files differ from the list:"; diff <(echo "$want") <(echo "$have"); }

# the programs are the build's own, and each PE passes the XP import check
for pair in quorvesti-xp.exe:quorvesti-xp.exe \
            quorvesti-agent-companion.exe:tools/mcp-companion/quorvesti-agent-companion.exe \
            audio-bridge/quorvesti-xp-audio-setup.exe:xp-audio-bridge/setup/quorvesti-xp-audio-setup.exe \
            audio-bridge/qvaudio.sys:xp-audio-bridge/driver/simple/qvaudio.sys; do
    cmp -s "$out/${pair%%:*}" "$build/${pair#*:}" || bad "${pair%%:*} is not the build's ${pair#*:}"
done
cmp -s "$out/audio-bridge/qvaudio.inf" "$src/xp-audio-bridge/driver/simple/qvaudio.inf" || bad "qvaudio.inf differs from its source"
pe=0
while read -r f; do
    pe=$((pe + 1))
    bash "$src/scripts/check-xp-imports.sh" "$out/$f" 2>"$work/imports.err" || { cat "$work/imports.err"; bad "$f fails the XP import check"; }
done < <(cd "$out" && find . -type f \( -iname '*.exe' -o -iname '*.sys' -o -iname '*.dll' \) | sed 's|^\./||')
[ $pe = 4 ] || bad "$pe PE files, want 4"

# README.txt: plain ASCII, every line ended by CRLF
readme=$out/README.txt
LC_ALL=C grep -q '[^ -~'$'\r'']' "$readme" && bad "README.txt has bytes outside printable ASCII"
[ "$(tr -cd '\n' <"$readme" | wc -c)" = "$(LC_ALL=C grep -c $'\r$' "$readme")" ] || bad "README.txt has a line without CRLF"
[ "$(tail -c 2 "$readme" | od -An -tx1 | tr -d ' \n')" = 0d0a ] || bad "README.txt does not end with CRLF"
grep -qa "Quorvesti XP $version" "$readme" || bad "README.txt does not name version $version"

# checksums: right, and over every other file
(cd "$out" && sha256sum --quiet -c SHA256SUMS) || bad "sha256sum -c SHA256SUMS failed"
listed=$(sed 's/^[0-9a-f]\{64\}  //' "$out/SHA256SUMS" | LC_ALL=C sort)
[ "$listed" = "$(printf '%s\n' "$have" | grep -vx SHA256SUMS)" ] || bad "SHA256SUMS does not list exactly the other files"

# the zip unpacks to the same files
python3 - "$out.zip" "$work/unzipped" <<'PY' || bad "the zip does not unpack"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    broken = z.testzip()
    if broken:
        sys.exit("bad CRC: " + broken)
    z.extractall(sys.argv[2])
PY
unpacked=$(cd "$work/unzipped" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$unpacked" = "$(printf '%s\n' "$have" | sed "s|^|$name/|")" ] || bad "the zip holds other files than the folder"
while read -r f; do
    cmp -s "$out/$f" "$work/unzipped/$name/$f" || bad "$f in the zip differs"
done <<<"$have"

[ $status = 0 ] && echo "release folder $name: $(printf '%s\n' "$have" | wc -l) files, $pe PE files, licences, checksums and zip checked"
exit $status
