#!/usr/bin/env bash
# Some machines here run a kernel with 32-bit emulation switched off, so Debian's wine32 cannot
# start. There we build Debian's own Wine source package in the new WoW64 mode (64-bit host side,
# 32-bit Windows side), which runs 32-bit programs without any 32-bit Linux code.
# Safe to run again: a finished build is left alone.
set -euo pipefail
cache=${QV_DEPS_DIR:-$HOME/.cache/quorvesti-deps}
debver=8.0~repack-4
prefix="$cache/wine-wow64-8.0"
if [ -x "$prefix/bin/wine" ] && [ -f "$prefix/.built" ]; then exit 0; fi

export DEBIAN_FRONTEND=noninteractive
work="$cache/wine-wow64-src"
if [ ! -f "$work/.build-deps" ]; then
    apt-get build-dep -y -q "wine=$debver" >/dev/null
    apt-get install -y -q --no-install-recommends autoconf automake gcc-mingw-w64-i686 gcc-mingw-w64-x86-64 >/dev/null
    mkdir -p "$work"; touch "$work/.build-deps"
fi
if [ ! -f "$work/.unpacked" ]; then
    rm -rf "$work/src"; mkdir -p "$work/src"
    ( cd "$work/src" && apt-get source -q "wine=$debver" >fetch.log 2>&1 ) || { cat "$work/src/fetch.log" >&2; exit 1; }
    touch "$work/.unpacked"
fi
src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'wine-*' | head -n1)
cd "$src"
if [ ! -f "$work/.configured" ]; then
    autoreconf -f -i >"$work/autoreconf.log" 2>&1
    # Debian's own regeneration of the files its repack drops, then our configure line.
    make -f debian/rules override_dh_auto_configure \
        CONFLAGS="--prefix=$prefix --enable-archs=i386,x86_64 --disable-tests --without-gstreamer --without-cups --without-sane --without-gphoto --without-v4l2 --without-pcap --without-capi --without-krb5 --without-netapi --without-opencl --without-vulkan --without-sdl --without-ffmpeg --without-oss --without-pulse --without-alsa --without-udev --without-usb --without-pcsclite --without-dbus --enable-maintainer-mode" \
        >"$work/configure.log" 2>&1 || { tail -40 "$work/configure.log" >&2; exit 1; }
    # maintainer mode also turns warnings into errors, which this compiler trips over
    sed -i -E 's/ -Werror( |$)/\1/g' Makefile
    touch "$work/.configured"
fi
# Debian's repack drops the fonts; build them from their sources as maintainer mode would
for f in fonts/*.sfd; do
    t=${f%.sfd}.ttf
    [ -f "$t" ] || ( cd fonts && fontforge -script genttf.ff "$(basename "$f")" "$(basename "$t")" >/dev/null 2>&1 )
done
# the generated headers first: some bundled libraries do not name them as prerequisites
make -j"$(nproc)" include/all >"$work/make.log" 2>&1 || { tail -60 "$work/make.log" >&2; exit 1; }
make -j"$(nproc)" >>"$work/make.log" 2>&1 || { tail -60 "$work/make.log" >&2; exit 1; }
make install >"$work/install.log" 2>&1 || { tail -40 "$work/install.log" >&2; exit 1; }
touch "$prefix/.built"
echo "build-wine: WoW64 Wine in $prefix"
