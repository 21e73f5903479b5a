#!/usr/bin/env bash
# Writes the folder a user copies to Windows XP, and its zip, from the i686 build:
#   dist/quorvesti-xp-<version>/ and dist/quorvesti-xp-<version>.zip
#   release.sh [--no-build] [BUILD_DIR [DIST_DIR]]   (defaults: build-xp, dist)
# Builds the product first (scripts/build.sh xp when the tree is not configured yet);
# --no-build takes the build as it is. The licence texts are the Debian copyright files,
# copied byte for byte (scripts/release/licenses.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_first=1
if [ "${1:-}" = "--no-build" ]; then build_first=0; shift; fi
build=${1:-$root/build-xp}
dist=${2:-$root/dist}
fail() { echo "release: $*" >&2; exit 1; }

if [ $build_first = 1 ]; then
    if [ ! -f "$build/build.ninja" ]; then
        [ "$build" = "$root/build-xp" ] || fail "$build is not a configured build tree"
        bash "$root/scripts/build.sh" xp
    fi
    cmake --build "$build" --target quorvesti-xp quorvesti-agent-companion quorvesti-xp-audio-setup qvaudio
fi
build=$(cd "$build" && pwd)
grep -qx 'win32' "$build/wine-arch" 2>/dev/null || fail "$build is not the i686 tree"
version=$(sed -n 's/^#define QV_VERSION "\(.*\)"$/\1/p' "$build/generated/qv_version.h" 2>/dev/null)
[ -n "$version" ] || fail "no version in $build/generated/qv_version.h"
deps=$(sed -n 's/^QV_DEPS_DIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$deps" ] || deps=${QV_DEPS_DIR:-$HOME/.cache/quorvesti-deps}

name=quorvesti-xp-$version
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
out=$dist/$name
rm -rf "$out" "$out.zip"
mkdir -p "$out/audio-bridge" "$out/licenses"

put() {  # put SOURCE DEST-RELATIVE
    [ -f "$1" ] || fail "missing $1"
    cp -L "$1" "$out/$2"
}
put "$build/quorvesti-xp.exe" quorvesti-xp.exe
put "$build/tools/mcp-companion/quorvesti-agent-companion.exe" quorvesti-agent-companion.exe
# the setup tool's build step puts the INF and the driver beside it, as the tool expects them
setup_dir=$build/xp-audio-bridge/setup
for f in quorvesti-xp-audio-setup.exe qvaudio.inf qvaudio.sys; do put "$setup_dir/$f" "audio-bridge/$f"; done

# licenses/<package>.txt: the pinned source package's debian/copyright, or the installed one's
licenses=""
while read -r package covers; do
    case "$package" in ''|'#'*) continue ;; esac
    upver=$(awk -v p="$package" '$1 == p { print $3 }' "$root/scripts/deps.lock")
    if [ -n "$upver" ]; then
        source=$deps/$package-$upver/debian/copyright
        [ -f "$source" ] || fail "$source missing (scripts/fetch-deps.sh fetches it)"
    else
        source=/usr/share/doc/$package/copyright
        [ -f "$source" ] || fail "$source missing (scripts/install-packages.sh installs $package)"
    fi
    put "$source" "licenses/$package.txt"
    licenses+=$(printf '  %-30s %s' "$package.txt" "$covers")$'\n'
done <"$root/scripts/release/licenses.txt"

# README.txt for XP: plain ASCII with CRLF line ends
readme=$out/README.txt
while IFS= read -r line; do
    case "$line" in
        @LICENSES@) printf '%s' "$licenses" ;;
        *) printf '%s\n' "${line//@VERSION@/$version}" ;;
    esac
done <"$root/scripts/release/README.txt" | sed 's/$/\r/' >"$readme"
if LC_ALL=C grep -q '[^ -~'$'\r'']' "$readme"; then fail "README.txt is not plain ASCII"; fi

(cd "$out" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs -d '\n' sha256sum) \
    >"$out/SHA256SUMS"
python3 "$root/scripts/release/zip.py" "$out.zip" "$out"
echo "release: $out"
echo "release: $out.zip"
