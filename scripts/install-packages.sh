#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    need_update=1
fi

# Source entries for apt-get source: bookworm for sqlite3 and libb2, trixie for mbedtls 3.6.
src=/etc/apt/sources.list.d/quorvesti-src.sources
if [ ! -f "$src" ]; then
    cat >"$src" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    need_update=1
fi

pkgs=(
    cmake make ninja-build pkg-config dpkg-dev tcl
    g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
    wine wine32:i386 wine64 xvfb xdotool imagemagick fonts-wqy-microhei sqlite3 iproute2 procps
    python3 python3-dissononce python3-cryptography openssh-client openssh-server
    nlohmann-json3-dev libjsmn-dev libstb-dev googletest
    clang-14 libclang-rt-14-dev
)
# the transfer lab steers data connections through its proxy with an nft redirect
pkgs+=(nftables)
# the reminder client's built-in roots; the TLS tests make their CA with openssl
pkgs+=(ca-certificates openssl)
# the composer tests put files and images on the X clipboard
pkgs+=(xclip)
# Wine's DirectShow splits and decodes video through GStreamer: the inline video test plays an
# AVI under the 64-bit Wine of the x86-64 suite (decodebin from "base", avidemux from "good")
pkgs+=(gstreamer1.0-plugins-base gstreamer1.0-plugins-good)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
    apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages of the tests, from their lockfiles
bash "$(dirname "$0")/install-npm.sh"
