#!/usr/bin/env bash
# Everything a fresh Debian 12 machine needs before building: packages, dependency sources and
# a Wine that runs 32-bit programs. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/install-packages.sh"
bash "$here/fetch-deps.sh"
bash "$here/setup-qemu-i386.sh"
