#!/usr/bin/env bash
# Transfers between two instances in the network lab that are cancelled, or whose bytes are
# changed on the way by a proxy in the lab.
#   transfer_lab_cancel.sh SOURCE_DIR BUILD_DIR PEER_EXE
set -u
src=$1; build=$2; peer=$3
. "$(dirname "$0")/lab_common.sh"

# Not built yet: says so and fails.
for f in "byte flipped by a proxy" "cancel from either side at every stage"; do
    fail "not built: transfer lab fault scenario \"$f\""
done
exit $status
