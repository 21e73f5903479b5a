# "--agent-capture-self-test" and "--agent-capture-positive-self-test" with xdotool as the person
# at the screen, under the harness's Xvfb: Esc in the first selection (full mode), then a drag of
# a known rectangle. The saved PNG is kept by a hard link as soon as it appears (the mode deletes
# it when it ends) and must equal, in size and pixels, the same rectangle of ImageMagick's
# screenshot of the root window taken while the selection was open.
# Every call of an outside tool and every wait has its own bound: a step that passes it names
# itself, the stage ends its program at once and fails, and the next stage runs.
# Sourced by wine-run.sh --shell with the program, the desktop check and the artifacts folder.
prog=$1
desktop_check=$2
artifacts=$3
set -u
if ip -o link show | grep -qv ': lo:'; then echo "FAIL: not in a loopback-only network namespace"; exit 1; fi
for tool in xdotool import identify convert compare timeout; do
    command -v $tool >/dev/null || { echo "FAIL: $tool missing (scripts/install-packages.sh)"; exit 1; }
done
rm -rf "$artifacts"; mkdir -p "$artifacts"
status=0
fail() { echo "FAIL: $*"; status=1; }
wineserver=$(dirname "$QV_WINE")/wineserver

# bounded SECONDS CMD...: the command, ended (TERM, then KILL) once it passes its bound; 124
# when it did
bounded() {
    local seconds=$1
    shift
    timeout -k 5 "$seconds" "$@"
}

# a fresh Wine server whose desktop has been seen to work (under load Wine's desktop process
# sometimes fails to start, after which that server makes no window)
fresh_desktop() {
    local try
    for try in 1 2 3; do
        bounded 60 "$wineserver" -k >/dev/null 2>&1
        bounded 60 "$wineserver" -p
        bounded 120 "$QV_WINE" "$desktop_check" && return 0
    done
    return 1
}

# the selection window (its title is "Quorvesti"): its id once it is mapped, within 120 s
overlay() {
    local deadline=$((SECONDS + 120)) id
    while [ $SECONDS -lt $deadline ]; do
        id=$(bounded 10 xdotool search --onlyvisible --name '^Quorvesti$' 2>/dev/null | head -n1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
overlay_gone() {
    local deadline=$((SECONDS + 30))
    while [ $SECONDS -lt $deadline ]; do
        bounded 10 xdotool search --onlyvisible --name '^Quorvesti$' >/dev/null 2>&1 || return 0
        sleep 0.1
    done
    return 1
}

# pointer_on ID X Y: the pointer at X,Y and the X server showing the window ID under it, so the
# button press that follows goes to the selection and not to what it covers (within 30 s)
pointer_on() {
    local id=$1 x=$2 y=$3 deadline=$((SECONDS + 30)) under tries=0
    while [ $SECONDS -lt $deadline ]; do
        bounded 10 xdotool mousemove --sync "$x" "$y" 2>/dev/null
        under=$(bounded 10 xdotool getmouselocation --shell 2>/dev/null | sed -n 's/^WINDOW=//p')
        tries=$((tries + 1))
        if [ "$under" = "$id" ]; then
            [ $tries = 1 ] || echo "the selection came under the pointer at the ${tries}th look" >&2
            return 0
        fi
        sleep 0.2
    done
    echo "the window under $x,$y is ${under:-none}, not the selection $id" >&2
    return 1
}

# ended PID SECONDS: whether the program ends by itself within its bound
ended() {
    local deadline=$((SECONDS + $2))
    while kill -0 "$1" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
    return 0
}
# stop PID: ends the program (TERM, KILL, then its whole Wine server) within a bound
stop() {
    kill "$1" 2>/dev/null
    ended "$1" 10 && return 0
    kill -9 "$1" 2>/dev/null
    ended "$1" 10 && return 0
    echo "stop: the program outlived SIGKILL; ending its Wine server" >&2
    bounded 30 "$wineserver" -k
    ended "$1" 30
}

# key_escape ID: Esc to the selection once it has the focus
key_escape() {
    bounded 15 xdotool windowactivate --sync "$1" 2>/dev/null
    bounded 15 xdotool windowfocus --sync "$1" 2>/dev/null
    bounded 15 xdotool key --window "$1" Escape
}

# drag_stage ID OUT: once the selection is under the pointer, the root screenshot and the drag of
# the rectangle; 1 naming the step that failed or passed its bound
drag_stage() {
    local id=$1 out=$2
    pointer_on "$id" $x1 $y1 || { echo "the selection never came under the pointer within 30 s"; return 1; }
    bounded 60 import -window root "$out/root.png" || { echo "the root screenshot (import) failed or hung"; return 1; }
    bounded 15 xdotool mousedown 1 &&
        bounded 15 xdotool mousemove --sync 500 380 &&
        bounded 15 xdotool mousemove --sync $x2 $y2 &&
        bounded 15 xdotool mouseup 1 || { echo "the drag (xdotool) failed or hung"; return 1; }
    return 0
}

x1=400 y1=300 x2=646 y2=461

# run MODE NAME: one run of the mode; Esc first when NAME is full
run() {
    local mode=$1 name=$2 out=$artifacts/$2 id pid keep rc step
    mkdir -p "$out"
    fresh_desktop || { fail "$name: Wine's desktop did not come up"; return; }
    # the composer's temporary image area of this prefix, watched for the saved PNG
    keep=$out/kept; mkdir -p "$keep"
    "$QV_WINE" "$prog" "$mode" 2>"$out/err.txt" &
    pid=$!
    ( while kill -0 $pid 2>/dev/null; do
          for f in "$WINEPREFIX"/drive_c/users/*/*/*/Quorvesti/ComposerImages/*/*.png \
                   "$WINEPREFIX"/drive_c/users/*/*/Quorvesti/ComposerImages/*/*.png; do
              [ -f "$f" ] && ln -f "$f" "$keep/$(basename "$f")" 2>/dev/null
          done
          sleep 0.01
      done ) &
    local watcher=$!
    step=
    if [ "$name" = full ]; then
        if ! id=$(overlay); then step="no selection window for the Esc stage within 120 s"
        else
            key_escape "$id" || step="Esc (xdotool) failed or hung"
            [ -n "$step" ] || overlay_gone || step="Esc did not close the selection within 30 s"
        fi
    fi
    if [ -z "$step" ]; then
        if ! id=$(overlay); then step="no selection window for the drag stage within 120 s"
        else step=$(drag_stage "$id" "$out") || true
        fi
    fi
    if [ -z "$step" ] && ! ended $pid 120; then step="the program did not end within 120 s of the drag"; fi
    [ -z "$step" ] || stop $pid
    wait $pid; rc=$?
    kill $watcher 2>/dev/null; wait $watcher 2>/dev/null
    tr -d '\r' <"$out/err.txt" >"$out/err.lf"
    [ -z "$step" ] || { fail "$name: $step"; cat "$out/err.lf"; return; }
    [ "$rc" = 0 ] || { fail "$name: $mode gave $rc"; cat "$out/err.lf"; return; }
    local w=$((x2 - x1)) h=$((y2 - y1)) want
    if [ "$name" = full ]; then want="Esc cancellation followed by region PNG crop $w x $h"
    else want="positive-only check, region PNG crop $w x $h"; fi
    grep -q "^PASS XP actual interactive screenshot via native IPC: $want, " "$out/err.lf" ||
        { fail "$name: no PASS line for $w x $h"; cat "$out/err.lf"; }
    local pngs=("$keep"/*.png)
    [ ${#pngs[@]} = 1 ] && [ -f "${pngs[0]}" ] || { fail "$name: want one saved PNG, kept: $(ls "$keep")"; return; }
    cp "${pngs[0]}" "$out/saved.png"
    [ "$(identify -format '%m %w %h' "$out/saved.png")" = "PNG $w $h" ] ||
        fail "$name: saved $(identify -format '%m %w %h' "$out/saved.png"), want PNG $w $h"
    convert "$out/root.png" -crop "${w}x${h}+${x1}+${y1}" +repage "$out/root-crop.png"
    local diff
    diff=$(compare -metric AE "$out/root-crop.png" "$out/saved.png" null: 2>&1)
    [ "$diff" = 0 ] || fail "$name: $diff pixels differ from the root screenshot's crop"
    # the mode's own clean-up removed the file and its folder
    [ -z "$(ls "$WINEPREFIX"/drive_c/users/*/*/*/Quorvesti/ComposerImages/*/*.png \
               "$WINEPREFIX"/drive_c/users/*/*/Quorvesti/ComposerImages/*/*.png 2>/dev/null)" ] ||
        fail "$name: the saved screenshot was left behind"
    [ $status = 0 ] && echo "$name: $(grep '^PASS' "$out/err.lf")"
}

# refused: the positive mode answered with Esc must fail with 25 and name the result
refused() {
    local out=$artifacts/refused id pid rc step=
    mkdir -p "$out"
    fresh_desktop || { fail "refused: Wine's desktop did not come up"; return; }
    "$QV_WINE" "$prog" --agent-capture-positive-self-test 2>"$out/err.txt" &
    pid=$!
    if ! id=$(overlay); then step="no selection window within 120 s"
    elif ! key_escape "$id"; then step="Esc (xdotool) failed or hung"
    elif ! ended $pid 120; then step="the program did not end within 120 s of the Esc"
    fi
    [ -z "$step" ] || stop $pid
    wait $pid; rc=$?
    tr -d '\r' <"$out/err.txt" >"$out/err.lf"
    [ -z "$step" ] || { fail "refused: $step"; cat "$out/err.lf"; return; }
    [ "$rc" = 25 ] || fail "refused: a cancelled positive capture gave $rc, want 25"
    grep '^XP Agent capture test failed: .*Unexpected capture result: ' "$out/err.lf" | grep -q cancelled ||
        { fail "refused: no failure text"; cat "$out/err.lf"; }
    [ $status = 0 ] && echo "refused: exit 25, $(grep '^XP Agent capture test failed' "$out/err.lf" | cut -c1-120)"
}

run --agent-capture-self-test full
run --agent-capture-positive-self-test positive
refused
[ $status = 0 ] && echo "PASS agent capture self-tests: Esc, then a dragged region equal to the crop of import"
exit $status
