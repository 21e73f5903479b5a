#!/usr/bin/env bash
# Drives the windows of the demonstration that scripts/run.sh started (build-xp/demo).
#   demo.sh type I TEXT     window I (1 or 2): choose the other device, type TEXT, press Enter
#   demo.sh shot I NAME     screenshot of window I's screen to build-xp/demo/NAME.png
#   demo.sh devices I       what window I's device list shows
#   demo.sh exit            end both programs as the tray menu's Exit does
#   demo.sh send I COMMAND  one raw command (see tests/ui/views_lab_instance.sh)
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo=${QV_DEMO_DIR:-$root/build-xp/demo}

# The computer name instance I runs with (run.sh gives each its own), as the other window lists it.
demo_name() { echo "QV-DEMO-$1"; }

demo_send() {  # instance command...: waits until the instance carried it out, prints its output
    local dir=$demo/p$1; shift
    [ -e "$dir/window" ] && [ ! -e "$dir/ended" ] || { echo "demo: instance ${dir##*/p} is not running" >&2; return 1; }
    local n
    n=$( {
        flock 9
        n=$(cat "$dir/next" 2>/dev/null || echo 0)
        echo $((n + 1)) >"$dir/next"
        echo "$*" >"$dir/cmd.tmp.$n" && mv "$dir/cmd.tmp.$n" "$dir/cmd.$n"
        echo "$n"
    } 9>"$dir/lock" )
    local end=$(( SECONDS + ${QV_SEND_WAIT:-60} ))
    while [ $SECONDS -le $end ]; do
        [ -e "$dir/done.$n" ] && { cat "$dir/out.$n" 2>/dev/null; return 0; }
        sleep 0.1
    done
    echo "demo: instance did not carry out: $*" >&2
    return 1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    case "${1:-}" in
    type)
        [ $# -ge 3 ] || { echo "usage: demo.sh type 1|2 TEXT" >&2; exit 2; }
        demo_send "$2" click-row 0 >/dev/null && demo_send "$2" type "$3" >/dev/null &&
            demo_send "$2" key Return >/dev/null || exit 1
        sleep 3
        demo_send "$2" shot "typed-$2" >/dev/null && cp "$demo/p$2/typed-$2.png" "$demo/" &&
            echo "demo: typed into window $2; its screen: $demo/typed-$2.png"
        ;;
    shot)
        demo_send "$2" shot "$3" >/dev/null && cp "$demo/p$2/$3.png" "$demo/" && echo "$demo/$3.png" ;;
    devices) demo_send "$2" probe devices ;;
    exit) for i in 1 2; do demo_send $i probe exit >/dev/null; done; echo "demo: Exit sent to both windows" ;;
    send) shift; demo_send "$@" ;;
    *) sed -n 3,8p "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
fi
