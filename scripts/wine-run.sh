#!/usr/bin/env bash
# Runs a Windows program under Wine for the tests, each run in a fresh prefix.
#   wine-run.sh [--state DIR] PROGRAM.exe ARGS...     run one program, pass its exit code on
#   wine-run.sh [--state DIR] --shell 'COMMANDS' ...  run shell commands in one fresh prefix;
#                                                     they call "$QV_WINE" prog.exe
#   wine-run.sh [--state DIR] --make-template         (re)create the template prefix
# The template prefix (Windows version XP) is made once per test run; each run gets a copy.
# The build's Wine: 32-bit for the i686 tree, 64-bit for the x86-64 tree, read from the
# "wine-arch" file CMake writes beside the state folder (QV_WINE_ARCH overrides it).
# Runs are kept off the host's network: unless QV_NETNS_READY is set, the run enters a network
# namespace of its own with only loopback. A virtual X server is started for windows, unless
# QV_HOST_DISPLAY names a display to use instead.
set -u -o pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=${QV_WINE_STATE:-$PWD/wine-state}
if [ "${1:-}" = "--state" ]; then state=$2; shift 2; fi
mkdir -p "$state"
state=$(cd "$state" && pwd)

if [ -z "${QV_NETNS_READY:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    export QV_NETNS_READY=1
    exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' wine-run "$0" --state "$state" "$@"
fi

arch=${QV_WINE_ARCH:-}
[ -n "$arch" ] || arch=$(cat "$(dirname "$state")/wine-arch" 2>/dev/null)
case "${arch:=win32}" in
    win64) wine_bin=/usr/lib/wine/wine64; xp_version=winxp64; bits=64 ;;  # Debian's wine64, natively
    # Debian's wine32, natively or under qemu-user (scripts/setup-qemu-i386.sh)
    win32) wine_bin=/usr/lib/wine/wine; xp_version=winxp; bits=32 ;;
    *) echo "wine-run: unknown Wine architecture '$arch'" >&2; exit 125 ;;
esac
# QV_WINE_BIN, QV_WINESERVER_BIN: stand-ins for the harness's own test (tests/support)
wine_bin=${QV_WINE_BIN:-$wine_bin}
if ! "$wine_bin" --version >/dev/null 2>&1; then
    echo "wine-run: no Wine can run $bits-bit programs here (run scripts/setup.sh)" >&2
    exit 125
fi
export WINEARCH=$arch
# Debian's wrapper picks the 64-bit server when there is one; it serves 32-bit clients as well
wineserver_bin=${QV_WINESERVER_BIN:-/usr/lib/wine/wineserver}
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=" QV_WINE=$wine_bin

cjk_font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
cjk_face="WenQuanYi Micro Hei"
make_template() {
    local t="$state/template"
    rm -rf "$t" "$t.new"
    # A prefix that did not boot, or whose Windows version cannot be set, fails every run made
    # from it for reasons of this machine, not of the program: said so, and no template is kept.
    local rc
    WINEPREFIX="$t.new" "$wine_bin" wineboot -i >"$state/wineboot.log" 2>&1
    rc=$?
    if [ $rc -ne 0 ]; then
        echo "wine-run: environment failure: wineboot exited with $rc making the template prefix:" >&2
        tail -n 20 "$state/wineboot.log" >&2
        WINEPREFIX="$t.new" "$wineserver_bin" -k >/dev/null 2>&1
        rm -rf "$t.new"
        return 125
    fi
    if ! WINEPREFIX="$t.new" "$wine_bin" reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d $xp_version /f >/dev/null 2>&1; then
        echo "wine-run: environment failure: the template prefix's Windows version could not be set" >&2
        WINEPREFIX="$t.new" "$wineserver_bin" -k >/dev/null 2>&1
        rm -rf "$t.new"
        return 125
    fi
    # A fresh prefix has no CJK glyphs: Chinese, Japanese and Korean would be boxes. One CJK font
    # (fonts-wqy-microhei) stands in for the faces the interface and GDI+ ask for.
    if [ -f "$cjk_font" ]; then
        cp "$cjk_font" "$t.new/drive_c/windows/Fonts/"
        local face
        for face in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif" SimSun "MS UI Gothic" Gulim; do
            WINEPREFIX="$t.new" "$wine_bin" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" \
                /t REG_SZ /d "$cjk_face" /f >/dev/null 2>&1
        done
    else
        echo "wine-run: $cjk_font missing (scripts/install-packages.sh): CJK text shows as boxes" >&2
    fi
    WINEPREFIX="$t.new" "$wineserver_bin" -w
    mv "$t.new" "$t"
}

(
    flock 9
    if [ "${1:-}" = "--make-template" ] || [ ! -d "$state/template" ]; then make_template || exit $?; fi
) 9>"$state/template.lock"
template_rc=$?
[ $template_rc -eq 0 ] || exit $template_rc
[ "${1:-}" = "--make-template" ] && exit 0
[ -d "$state/template" ] || { echo "wine-run: template prefix missing" >&2; exit 125; }

run=$(mktemp -d "$state/run.XXXXXX")
prefix="$run/prefix"
# The system folders (hundreds of MiB of DLLs that no run writes to) are hard links into the
# template; everything else is a copy of its own.
mkdir -p "$prefix"
(
    cd "$state/template" || exit 1
    for entry in * .[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        [ "$entry" = drive_c ] || cp -a "$entry" "$prefix/"
    done
    mkdir -p "$prefix/drive_c"
    for entry in drive_c/* drive_c/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        [ "$entry" = drive_c/windows ] || cp -a "$entry" "$prefix/drive_c/"
    done
    mkdir -p "$prefix/drive_c/windows"
    for entry in drive_c/windows/* drive_c/windows/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        case "${entry#drive_c/windows/}" in
            system32|syswow64|winsxs) cp -al "$entry" "$prefix/drive_c/windows/" ;;
            *) cp -a "$entry" "$prefix/drive_c/windows/" ;;
        esac
    done
) || { echo "wine-run: could not copy the template prefix" >&2; exit 125; }
export WINEPREFIX=$prefix

xvfb_pid=
cleanup() {
    "$wineserver_bin" -k >/dev/null 2>&1
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    [ -n "${QV_KEEP_PREFIX:-}" ] || rm -rf "$run"
}
trap cleanup EXIT
if [ -n "${QV_HOST_DISPLAY:-}" ]; then
    export DISPLAY=$QV_HOST_DISPLAY  # the demonstration on a real screen
elif command -v Xvfb >/dev/null; then
    # QV_XVFB_SCREEN: a test that needs a given screen size (the capturer tests use 1920x1080x24)
    # A loaded machine can take seconds to bring the server up; without it every window fails.
    # A server that gives no display in 30 s is the machine failing, not the program: it is
    # started again (at most three servers), and the log says so.
    for xvfb_try in 1 2 3; do
        : >"$run/display"
        Xvfb -displayfd 3 -screen 0 "${QV_XVFB_SCREEN:-1280x1024x24}" -nolisten tcp 3>"$run/display" >/dev/null 2>&1 &
        xvfb_pid=$!
        for _ in $(seq 1 600); do [ -s "$run/display" ] && break; sleep 0.05; done
        [ -s "$run/display" ] && break
        kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; xvfb_pid=
        echo "wine-run: environment: Xvfb gave no display within 30 s (server $xvfb_try of 3)" >&2
    done
    if [ -s "$run/display" ]; then export DISPLAY=":$(head -n1 "$run/display")"
    else echo "wine-run: Xvfb gave no display; windows cannot be made" >&2; fi
fi

# A program that needs windows names a desktop check in QV_DESKTOP_CHECK: under qemu and load
# Wine's desktop process sometimes fails to start, or dies, and no window can be made on that
# server again. The check gets up to three servers and the one that worked is kept for the run;
# a program that failed while the check fails too ran without a desktop and runs again on a
# fresh server (twice at most). A failure with a working desktop is the program's own.
desktop_server() {
    local try
    for try in 1 2 3; do
        "$wineserver_bin" -p
        "$wine_bin" "$QV_DESKTOP_CHECK" && return 0
        "$wineserver_bin" -k
    done
    return 1
}

if [ "${1:-}" = "--shell" ]; then
    script=$2; shift 2
    bash -c "$script" wine-shell "$@"
elif [ -n "${QV_DESKTOP_CHECK:-}" ]; then
    desktop_server || { echo "wine-run: Wine's desktop did not come up" >&2; exit 1; }
    for attempt in 1 2 3; do
        "$wine_bin" "$@"
        rc=$?
        [ $rc -eq 0 ] && exit 0
        "$wine_bin" "$QV_DESKTOP_CHECK" && exit $rc
        [ $attempt -lt 3 ] || break
        echo "wine-run: Wine's desktop was gone after a failed run (exit $rc); running again on a fresh server" >&2
        "$wineserver_bin" -k
        desktop_server || { echo "wine-run: Wine's desktop did not come up" >&2; exit 1; }
    done
    exit $rc
else
    "$wine_bin" "$@"
fi
