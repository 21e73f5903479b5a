#!/usr/bin/env bash
# Everything a fresh Debian 12 machine needs before building: packages, dependency sources and
# a Wine that runs 32-bit programs. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/install-packages.sh"
bash "$here/fetch-deps.sh"
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
    echo "setup: this kernel does not run 32-bit programs; building Wine in WoW64 mode (once)" >&2
    bash "$here/build-wine.sh"
fi
