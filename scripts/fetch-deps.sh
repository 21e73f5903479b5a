#!/usr/bin/env bash
# Fetches the pinned Debian source packages into the dependency cache (outside the source
# tree) and prepares them: the SQLite amalgamation is generated here with tclsh.
# Safe to run again: a prepared package is left alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${QV_DEPS_DIR:-$HOME/.cache/quorvesti-deps}
mkdir -p "$cache"

while read -r name debver upver suite; do
    case "$name" in ''|'#'*) continue ;; esac
    dest="$cache/$name-$upver"
    if [ -f "$dest/.prepared" ]; then continue; fi
    rm -rf "$dest" "$cache/work-$name"
    mkdir -p "$cache/work-$name"
    (
        cd "$cache/work-$name"
        if ! apt-get source -q "$name=$debver" >fetch.log 2>&1; then
            # A point release can replace the pinned revision; the upstream version must still match.
            avail=$(apt-cache showsrc "$name" | awk '/^Version:/{print $2}' | grep -F "$upver-" | head -n1 || true)
            if [ -z "$avail" ]; then
                echo "fetch-deps: $name $debver is not available and no revision of $upver is" >&2
                cat fetch.log >&2; exit 1
            fi
            echo "fetch-deps: $name $debver is gone, taking $avail (same upstream $upver)" >&2
            apt-get source -q "$name=$avail" >fetch.log 2>&1 || { cat fetch.log >&2; exit 1; }
        fi
    )
    src=$(find "$cache/work-$name" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n1)
    [ -n "$src" ] || { echo "fetch-deps: no unpacked tree for $name" >&2; exit 1; }
    case "$(basename "$src")" in
        "$name-$upver"*) ;;
        *) echo "fetch-deps: $name unpacked as $(basename "$src"), expected $upver" >&2; exit 1 ;;
    esac
    mv "$src" "$dest"
    rm -rf "$cache/work-$name"
    case "$name" in
        sqlite3)
            grep -qx "$upver" "$dest/VERSION" || { echo "fetch-deps: sqlite VERSION mismatch" >&2; exit 1; }
            mkdir -p "$dest/amalgamation"
            ( cd "$dest/amalgamation" && ../configure --quiet >/dev/null && make -s sqlite3.c >/dev/null )
            [ -f "$dest/amalgamation/sqlite3.c" ] || { echo "fetch-deps: no sqlite3.c" >&2; exit 1; }
            ;;
        mbedtls)
            grep -q "MBEDTLS_VERSION_STRING *\"$upver\"" "$dest/include/mbedtls/build_info.h" \
                || { echo "fetch-deps: mbedtls version mismatch" >&2; exit 1; }
            ;;
        libb2)
            [ -f "$dest/src/blake2s-ref.c" ] || { echo "fetch-deps: libb2 has no blake2s-ref.c" >&2; exit 1; }
            ;;
        libsodium)
            grep -q "AC_INIT(\[libsodium\],\[$upver\]" "$dest/configure.ac" \
                || { echo "fetch-deps: libsodium version mismatch" >&2; exit 1; }
            ;;
    esac
    touch "$dest/.prepared"
    echo "fetch-deps: $name $upver ready in $dest"
done <"$here/deps.lock"
