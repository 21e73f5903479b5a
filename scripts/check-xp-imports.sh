#!/usr/bin/env bash
# CTest wrapper of the shared XP import check, so a failing import names itself in the log.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tool=${QV_XP_IMPORT_TOOL:-$here/../../shared/tools/check-xp-imports}
[ -x "$tool" ] || { echo "check-xp-imports not found at $tool" >&2; exit 2; }
exec "$tool" "$1"
