#!/usr/bin/env bash
# Fetches the pinned Debian source packages into the dependency cache (outside the source
# tree) and prepares them: the SQLite amalgamation is generated here with tclsh, the reminder
# client's root bundle from ca-certificates' own certificate data (scripts/ca-roots.py).
# Safe to run again: a prepared package is left alone, but the root bundle is made again from its
# tree and checked on every run (cheap), so a change of ca-roots.py or of the pins takes effect.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${QV_DEPS_DIR:-$HOME/.cache/quorvesti-deps}
mkdir -p "$cache"

# The bundle against the count and digest that deps.lock pins ("roots=N sha256=HEX").
check_roots() {
    local pem=$1 pins=$2 want_count want_sha count sha
    want_count=$(sed -n 's/.*roots=\([0-9][0-9]*\).*/\1/p' <<<"$pins")
    want_sha=$(sed -n 's/.*sha256=\([0-9a-f]\{64\}\).*/\1/p' <<<"$pins")
    [ -n "$want_count" ] && [ -n "$want_sha" ] ||
        { echo "fetch-deps: deps.lock gives no roots= and sha256= for ca-certificates" >&2; return 1; }
    [ -f "$pem" ] || { echo "fetch-deps: $pem is missing" >&2; return 1; }
    count=$(grep -c -x -e '-----BEGIN CERTIFICATE-----' "$pem")
    sha=$(sha256sum "$pem" | cut -d' ' -f1)
    if [ "$count" != "$want_count" ] || [ "$sha" != "$want_sha" ]; then
        echo "fetch-deps: $pem holds $count certificates, SHA-256 $sha;" \
             "deps.lock pins $want_count and $want_sha" >&2
        return 1
    fi
}

# The bundle made from the unpacked package DEST into DEST/roots.pem, then checked against PINS.
make_roots() {
    local dest=$1 pins=$2
    python3 "$here/ca-roots.py" "$dest" "$dest/roots.pem.tmp" >/dev/null || return 1
    # an unchanged bundle keeps its time stamp, so the builds that embed it are not redone
    if cmp -s "$dest/roots.pem.tmp" "$dest/roots.pem"; then rm -f "$dest/roots.pem.tmp"
    else mv -f "$dest/roots.pem.tmp" "$dest/roots.pem" || return 1; fi
    check_roots "$dest/roots.pem" "$pins"
}

while read -r name debver upver suite pins; do
    case "$name" in ''|'#'*) continue ;; esac
    dest="$cache/$name-$upver"
    if [ -f "$dest/.prepared" ]; then
        if [ "$name" = ca-certificates ]; then make_roots "$dest" "$pins" || exit 1; fi
        continue
    fi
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
        ca-certificates)
            # a native package: its version is the changelog's first entry
            head -n1 "$dest/debian/changelog" | grep -qF "($upver)" \
                || { echo "fetch-deps: ca-certificates version mismatch" >&2; exit 1; }
            make_roots "$dest" "$pins" || exit 1
            ;;
    esac
    touch "$dest/.prepared"
    echo "fetch-deps: $name $upver ready in $dest"
done <"$here/deps.lock"
