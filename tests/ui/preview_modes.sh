# The preview modes of the real program in the five languages: "--ui-preview" (light) and
# "--ui-preview-dark", and the same fixture under high contrast (preview-contrast, since Wine
# cannot switch it on). Each run must report that what it painted passed its own check, is
# screenshotted (kept in the artifacts folder), ended from outside and must exit 0; then
# check_preview_modes.py looks at the screenshots for the theme's panel colour and the preview
# picture's light rectangle. Switches and codes in capitals select the same preview; an unknown
# language ends with 21 before any window; a preview that could not lay down its picture runs
# with its two text records, reports the failed paint check and still ends with 0.
# Sourced by wine-run.sh --shell with the program, the contrast program, the closer, the desktop
# check, the folder and this folder.
prog=$1; contrast=$2; closer=$3; desktop_check=$4; artifacts=$5; here=$6
set -u
. "$here/run_normal_start.sh"  # fresh_desktop
. "$here/../support/shots.sh"
shots_prepare "$artifacts"
status=0
fail() { echo "FAIL: $*"; status=1; }
codes=(zh-CN en ja ko ru)
# QV_PREVIEW_LANGUAGES: the languages run (indexes into codes; the i686 smoke run takes two)
languages=${QV_PREVIEW_LANGUAGES:-0 1 2 3 4}
case " $languages " in *" 0 "*) ;; *) echo "FAIL: QV_PREVIEW_LANGUAGES must hold 0 (the other previews are compared with it)"; exit 1 ;; esac

# preview NAME PROG ARGS...: one run, its screenshot once the paint check has reported
preview() {
    local name=$1 attempt pid i line
    shift
    for attempt in 1 2 3; do
        fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
        : >"$artifacts/$name.err"
        "$QV_WINE" "$@" 2>"$artifacts/$name.err" &
        pid=$!
        line=
        for i in $(seq 1 600); do
            line=$(tr -d '\r' <"$artifacts/$name.err" | grep '^UI preview paint ' | head -n1)
            [ -n "$line" ] && break
            kill -0 $pid 2>/dev/null || break
            sleep 0.1
        done
        if [ -n "$line" ]; then
            shots_capture "$artifacts" "$name"
            "$QV_WINE" "$closer" 30 >/dev/null
        else
            kill $pid 2>/dev/null
        fi
        wait $pid
        rc=$?
        echo "$name $line" >>"$artifacts/shots.txt"
        # exit 2: no window; made again only when the desktop died too (as in wine-run.sh)
        [ $rc = 2 ] || break
        "$QV_WINE" "$desktop_check" && break
        echo "$name: attempt $attempt made no window and Wine's desktop was gone too; again"
    done
    [ -n "$line" ] || { fail "$name: no paint check reported"; tr -d '\r' <"$artifacts/$name.err" | tail -n 5; return; }
    case "$line" in *"okay=1 "*) ;; *) fail "$name: $line"; tr -d '\r' <"$artifacts/$name.err" | tail -n 5;; esac
    [ $rc = 0 ] || fail "$name: exit $rc"
}

: >"$artifacts/shots.txt"
for l in $languages; do
    preview "preview-light-${codes[$l]}" "$prog" --ui-preview --ui-preview-language "${codes[$l]}"
    preview "preview-dark-${codes[$l]}" "$prog" --ui-preview-dark --ui-preview-language "${codes[$l]}"
    preview "preview-contrast-${codes[$l]}" "$contrast" $l
done
# capitals: the English preview at 96 DPI
preview "preview-96-EN" "$prog" --UI-PREVIEW-96 --UI-PREVIEW-LANGUAGE EN
grep -q "^preview-96-EN UI preview paint okay=1 language=1 dark=0 contrast=0 dpi=96 " "$artifacts/shots.txt" ||
    fail "--UI-PREVIEW-96 --UI-PREVIEW-LANGUAGE EN is not the English preview at 96 DPI"
"$QV_WINE" "$prog" --ui-preview-dark --ui-preview-language de 2>/dev/null
rc=$?
[ $rc = 21 ] || fail "an unknown language gave $rc, want 21"
# under high contrast the bubble colour is not compared, and each such run says so
for l in $languages; do
    tr -d '\r' <"$artifacts/preview-contrast-${codes[$l]}.err" | grep -q '^SKIP UI preview bubble colour' ||
        fail "preview-contrast-${codes[$l]}: the skipped colour check is not reported"
done

# A temporary folder that cannot take the preview bitmaps leaves the preview without its
# picture: it runs with the two text records, its paint check reports the missing picture, and
# the mode ends with the quit code 0 all the same.
fresh_desktop "$desktop_check" || { echo "FAIL: Wine's desktop did not come up"; exit 1; }
err=$artifacts/preview-no-picture.err
"$QV_WINE" cmd /c "set TMP=C:\\Quorvesti-no-temp&& set TEMP=C:\\Quorvesti-no-temp&& Z:${prog//\//\\} --ui-preview" 2>"$err" &
pid=$!
for i in $(seq 1 600); do
    tr -d '\r' <"$err" | grep -q '^UI preview paint ' && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
done
"$QV_WINE" "$closer" 30 >/dev/null
wait $pid
rc=$?
tr -d '\r' <"$err" | grep -q '^UI preview paint okay=0 .* records=2$' ||
    fail "the preview without its picture did not report its two records and the failed paint check"
[ $rc = 0 ] || { fail "the preview without its picture gave $rc, want 0"; tr -d '\r' <"$err" | tail -n 5; }

for f in "$artifacts"/*.png; do convert "$f" "${f%.png}.ppm"; done
python3 "$here/check_preview_modes.py" "$artifacts" $(( 3 * $(wc -w <<<"$languages") + 1 )) || status=1
rm -f "$artifacts"/*.ppm
for l in $languages; do
    [ "$l" = 0 ] && continue
    shots_differ "$artifacts/preview-light-zh-CN.png" "$artifacts/preview-light-${codes[$l]}.png" ||
        fail "the ${codes[$l]} preview looks like the zh-CN one"
done
[ $status = 0 ] && echo "preview modes: $(grep -c . "$artifacts/shots.txt") previews checked and kept in $artifacts (languages: $languages)"
exit $status
