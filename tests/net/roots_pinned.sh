#!/usr/bin/env bash
# The reminder client's roots are the pinned bundle whatever the building machine trusts: a
# configure run in a mount namespace whose system bundle carries one more CA (one this test makes),
# with the old setting and SSL_CERT_FILE pointed at that bundle too, generates the same source
# as this tree, without that CA; the program carries the pinned text; it carries no root that the
# pinned certdata.txt distrusts for servers after a date; a prepared bundle that differs from the
# pins in scripts/deps.lock stops the configure, and scripts/fetch-deps.sh makes it again.
#   roots_pinned.sh SOURCE_DIR BUILD_DIR TOOLCHAIN_FILE DEPS_DIR PROGRAM
set -u
system_dir=/etc/ssl/certs

configure() {  # SOURCE TOOLCHAIN BUNDLE BUILD_DIR: configure without tests, pointing all we can at BUNDLE
    SSL_CERT_FILE=$3 cmake -S "$1" -B "$4" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$2" \
        -DBUILD_TESTING=OFF -DQV_NOTIFY_ROOTS="$3" >"$4.log" 2>&1
}

if [ "${1:-}" = --swapped ]; then
    # inside the private mount namespace: the system folder replaced by one holding BUNDLE alone
    shift
    mount --make-rprivate / && mount -t tmpfs qv-roots-test "$system_dir" &&
        cp "$3" "$system_dir/ca-certificates.crt" || { echo "the system bundle could not be replaced"; exit 1; }
    cmp -s "$3" "$system_dir/ca-certificates.crt" || { echo "the replaced system bundle does not read back"; exit 1; }
    configure "$@" || { echo "configure failed:"; cat "$4.log"; exit 1; }
    cmake --build "$4" --target net/notify_roots.c >>"$4.log" 2>&1 || { echo "generating failed:"; cat "$4.log"; exit 1; }
    exit 0
fi

src=$1; build=$2; toolchain=$3; deps=$4; program=$5
here=$(cd "$(dirname "$0")" && pwd)
status=0
fail() { echo "FAIL: $*"; status=1; }
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null || [ ! -d "$system_dir" ]; then
    echo "SKIP: no private mount namespace or no $system_dir here: the system bundle cannot be replaced"
    exit 77
fi
work=$(mktemp -d /tmp/qv-roots.XXXXXX)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/extra.key" -subj "/CN=Quorvesti roots test extra CA" \
    -days 30 -sha256 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -out "$work/extra.crt" 2>/dev/null || { echo "FAIL: openssl could not make the extra CA"; exit 1; }
# the machine's bundle (when it has one) with the extra CA at its end
cat "$system_dir/ca-certificates.crt" "$work/extra.crt" >"$work/system.pem" 2>/dev/null ||
    cp "$work/extra.crt" "$work/system.pem"

# 1. Another system bundle: the same generated source as this tree's.
if unshare -m bash "$0" --swapped "$src" "$toolchain" "$work/system.pem" "$work/other"; then
    cmp "$work/other/net/notify_roots.c" "$build/net/notify_roots.c" ||
        fail "the generated roots differ from this tree's when the system bundle changes"
else
    fail "the configure run with another system bundle did not complete"
fi

# 2. The extra CA is not in that source, the pinned bundle is, and this tree's program carries it.
pins=$(sed -n 's/^ca-certificates [^ ]* \([^ ]*\) [^ ]* \(roots=.*\)$/\1 \2/p' "$src/scripts/deps.lock")
version=${pins%% *}
python3 "$here/roots_search.py" "$work/other/net/notify_roots.c" "$work/extra.crt" "$work/system.pem" \
    "$deps/ca-certificates-$version/roots.pem" "$program" "${pins#* }" || status=1

# 3. No root with a server distrust-after date, read from the package's certdata.txt by the test.
python3 "$here/roots_distrusted.py" "$deps/ca-certificates-$version/mozilla/certdata.txt" \
    "$deps/ca-certificates-$version/roots.pem" "$program" || status=1

# 4. A prepared bundle that is not the pinned one stops the configure.
mkdir -p "$work/deps"
for entry in "$deps"/*; do
    case "$(basename "$entry")" in
        ca-certificates-*) cp -a "$entry" "$work/deps/" ;;
        *) ln -s "$entry" "$work/deps/" ;;
    esac
done
if [ -f "$work/deps/ca-certificates-$version/roots.pem" ]; then
    cat "$work/extra.crt" >>"$work/deps/ca-certificates-$version/roots.pem"
    if QV_DEPS_DIR=$work/deps configure "$src" "$toolchain" "$work/system.pem" "$work/bad"; then
        fail "a configure with a bundle that differs from the pins succeeded"
    elif ! grep -q "scripts/deps.lock pins $(sed 's/.*roots=\([0-9]*\).*/\1/' <<<"$pins")" "$work/bad.log"; then
        fail "the configure failed, but not on the pins:"; cat "$work/bad.log"
    fi
    # 5. fetch-deps.sh makes such a bundle (one an older ca-roots.py left) again from the prepared
    #    tree: the pinned text, without the CA added to it.
    stale=$work/deps/ca-certificates-$version/roots.pem
    if ! QV_DEPS_DIR=$work/deps bash "$src/scripts/fetch-deps.sh" >"$work/fetch.log" 2>&1; then
        fail "fetch-deps.sh did not make the prepared bundle again:"; cat "$work/fetch.log"
    elif [ "sha256=$(sha256sum "$stale" | cut -d' ' -f1)" != "$(grep -o 'sha256=[0-9a-f]*' <<<"$pins")" ]; then
        fail "fetch-deps.sh left a bundle that is not the pinned one"
    fi
else
    fail "no prepared ca-certificates $version in $deps"
fi

[ $status = 0 ] && echo "the roots are the pinned bundle whatever the machine's trust store holds"
exit $status
