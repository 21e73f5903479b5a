#!/usr/bin/env bash
# Installs the npm packages of the tests from their lockfiles (the MCP client that drives the
# assistant companion). Safe to run again: an install whose lockfile is unchanged is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v npm >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends nodejs npm
fi
for dir in "$root/tests/companion/mcp-client"; do
    stamp=$dir/node_modules/.qv-lock.sha256
    want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then continue; fi
    npm ci --prefix "$dir" --no-audit --no-fund </dev/null
    echo "$want" >"$stamp"
done
