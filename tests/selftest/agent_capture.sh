# "--agent-capture-self-test" and "--agent-capture-positive-self-test" with xdotool as the person
# at the screen, under the harness's Xvfb: Esc in the first selection (full mode), then a drag of
# a known rectangle. The saved PNG is kept by a hard link as soon as it appears (the mode deletes
# it when it ends) and must equal, in size and pixels, the same rectangle of ImageMagick's
# screenshot of the root window taken while the selection was open.
# Sourced by wine-run.sh --shell with the program, the desktop check and the artifacts folder.
prog=$1
desktop_check=$2
artifacts=$3
here=$(dirname "${BASH_SOURCE[0]}")
set -u
if ip -o link show | grep -qv ': lo:'; then echo "FAIL: not in a loopback-only network namespace"; exit 1; fi
for tool in xdotool import identify convert compare; do
    command -v $tool >/dev/null || { echo "FAIL: $tool missing (scripts/install-packages.sh)"; exit 1; }
done
rm -rf "$artifacts"; mkdir -p "$artifacts"
. "$here/../ui/run_normal_start.sh"  # fresh_desktop
status=0
fail() { echo "FAIL: $*"; status=1; }

# waits for the selection window (its title is "Quorvesti") and prints its id
overlay() {
    local i id
    for i in $(seq 1 300); do
        id=$(xdotool search --onlyvisible --name '^Quorvesti$' 2>/dev/null | head -n1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
# waits until the overlay is gone
overlay_gone() {
    local i
    for i in $(seq 1 100); do
        xdotool search --onlyvisible --name '^Quorvesti$' >/dev/null 2>&1 || return 0
        sleep 0.1
    done
    return 1
}

# run MODE NAME: one run of the mode; Esc first when NAME is full
run() {
    local mode=$1 name=$2 out=$artifacts/$2 id pid keep i rc x1=400 y1=300 x2=646 y2=461
    mkdir -p "$out"
    fresh_desktop "$desktop_check" || { fail "$name: Wine's desktop did not come up"; return; }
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
    if [ "$name" = full ]; then
        id=$(overlay) || { fail "$name: no selection window for the Esc stage"; }
        if [ -n "${id:-}" ]; then
            sleep 0.5
            xdotool windowactivate --sync "$id" 2>/dev/null; xdotool windowfocus --sync "$id" 2>/dev/null
            xdotool key --window "$id" Escape
            overlay_gone || fail "$name: Esc did not close the selection"
        fi
    fi
    id=$(overlay) || fail "$name: no selection window for the drag stage"
    if [ -n "${id:-}" ]; then
        sleep 1
        import -window root "$out/root.png"
        xdotool mousemove $x1 $y1 mousedown 1 mousemove 500 380 mousemove $x2 $y2 mouseup 1
    fi
    for i in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill $pid 2>/dev/null
    wait $pid; rc=$?
    kill $watcher 2>/dev/null; wait $watcher 2>/dev/null
    tr -d '\r' <"$out/err.txt" >"$out/err.lf"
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

# refused MODE: the positive mode answered with Esc must fail with 25 and name the result
refused() {
    local out=$artifacts/refused id pid rc i
    mkdir -p "$out"
    fresh_desktop "$desktop_check" || { fail "refused: Wine's desktop did not come up"; return; }
    "$QV_WINE" "$prog" --agent-capture-positive-self-test 2>"$out/err.txt" &
    pid=$!
    id=$(overlay) || fail "refused: no selection window"
    if [ -n "${id:-}" ]; then
        sleep 0.5
        xdotool windowactivate --sync "$id" 2>/dev/null; xdotool windowfocus --sync "$id" 2>/dev/null
        xdotool key --window "$id" Escape
    fi
    for i in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill $pid 2>/dev/null
    wait $pid; rc=$?
    tr -d '\r' <"$out/err.txt" >"$out/err.lf"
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
