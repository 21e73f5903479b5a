#!/usr/bin/env bash
# The program's GDI+ names, resolved at run time, are all exported by XP's gdiplus.dll; and the
# checker refuses a name XP lacks (GdipCreateBitmapFromHICON is XP's, GdipDrawImageFX is not).
#   gdiplus_names.sh SOURCE_DIR PROGRAM
set -u
src=$1; program=$2
status=0
out=$(python3 "$src/scripts/check-xp-gdiplus-names.py" "$program" 2>&1); rc=$?
echo "$out"
[ $rc = 0 ] || { echo "FAIL: the program names GDI+ functions XP lacks"; status=1; }
grep -q "GDI+ names" <<<"$out" && ! grep -q ": 0 GDI+ names" <<<"$out" || { echo "FAIL: no GDI+ names found in the program"; status=1; }
probe=$(mktemp)
printf 'x\0GdipCreateBitmapFromScan0\0y\0GdipDrawImageFX\0' >"$probe"
out=$(python3 "$src/scripts/check-xp-gdiplus-names.py" "$probe" 2>&1); rc=$?
rm -f "$probe"
[ $rc = 1 ] && grep -q "NOT ON XP: gdiplus.dll!GdipDrawImageFX" <<<"$out" ||
    { echo "FAIL: the checker passed GdipDrawImageFX (exit $rc): $out"; status=1; }
grep -q "GdipCreateBitmapFromScan0" <<<"$out" && { echo "FAIL: the checker refused an XP name"; status=1; }
[ $status = 0 ] && echo "GDI+ names: all on XP; a Vista name is refused"
exit $status
