#!/usr/bin/env bash
# Some machines here run a kernel whose 32-bit code segment is switched off (ia32_emulation off),
# so no 32-bit x86 instruction can run natively: not Debian's wine32, not a WoW64 Wine either.
# There Debian's wine32 runs under Debian's qemu-user (from trixie: bookworm's qemu 7.2 cannot
# map Wine's shared user data), registered with binfmt_misc so that every 32-bit program Wine
# starts goes through it. apt fetches and checks the package against Debian's signed index;
# nothing on the system's apt setup changes. Safe to run again.
set -euo pipefail
cache=${QV_DEPS_DIR:-$HOME/.cache/quorvesti-deps}
probe=/usr/lib/wine/wine

if "$probe" --version >/dev/null 2>&1; then exit 0; fi

qemu="$cache/qemu-user-trixie/qemu-i386"
if [ ! -x "$qemu" ]; then
    apt_dir="$cache/qemu-user-trixie/apt"
    rm -rf "$apt_dir"; mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    cat >"$apt_dir/trixie.sources" <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    opts=(-q -o "Dir::Etc::SourceList=$apt_dir/trixie.sources" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o Dir::State::status=/dev/null -o APT::Architectures=amd64
          -o APT::Sandbox::User=root)
    apt-get "${opts[@]}" update >"$apt_dir/update.log" 2>&1 || { cat "$apt_dir/update.log" >&2; exit 1; }
    ( cd "$apt_dir" && apt-get "${opts[@]}" download qemu-user >download.log 2>&1 ) \
        || { cat "$apt_dir/download.log" >&2; exit 1; }
    deb=$(find "$apt_dir" -maxdepth 1 -name 'qemu-user_*_amd64.deb' | head -n1)
    rm -rf "$apt_dir/x"; dpkg-deb -x "$deb" "$apt_dir/x"
    install -m 755 "$apt_dir/x/usr/bin/qemu-i386" "$qemu.new"
    rm -rf "$apt_dir/x" "$deb"
    mv "$qemu.new" "$qemu"
fi

binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
[ -e "$binfmt/qemu-i386" ] && echo -1 >"$binfmt/qemu-i386"
# i386 ELF executables and shared objects; F opens the interpreter now, so it also works inside
# the test's own mount and network namespaces.
printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':FOC' \
    >"$binfmt/register"
"$probe" --version >/dev/null 2>&1 || { echo "setup-qemu-i386: wine32 still does not start" >&2; exit 1; }
echo "setup-qemu-i386: 32-bit programs run under $qemu"
