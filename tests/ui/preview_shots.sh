# Screenshots of image previews and of an inline video in the conversation in the three themes,
# kept in the artifacts folder; the video's must show its frames. Sourced by wine-run.sh --shell
# with the shots program, the desktop check, the folder and this folder.
shots=$1
desktop_check=$2
artifacts=$3
here=$4
set -u
. "$here/../support/shots.sh"
shots_prepare "$artifacts"
media=$(mktemp -d)
convert -size 1000x500 gradient:gold-steelblue -fill firebrick -draw "circle 500,250 500,60" "$media/photo.png"
# 64 x 48 with orientation 6: shown upright as 48 x 64, the red corner at the top right
convert -size 64x48 xc:seagreen -fill red -draw "rectangle 0,0 15,15" -quality 95 "$media/base.jpg"
python3 - "$media/base.jpg" "$media/turned.jpg" <<'PY'
import struct, sys
jpg = open(sys.argv[1], 'rb').read()
tiff = b'II' + struct.pack('<HIH', 42, 8, 1) + struct.pack('<HHIHH', 0x0112, 3, 1, 6, 0) + struct.pack('<I', 0)
body = b'Exif\0\0' + tiff
open(sys.argv[2], 'wb').write(jpg[:2] + b'\xff\xe1' + struct.pack('>H', len(body) + 2) + body + jpg[2:])
PY
# within the size checks, past the decoder's 96 MiB budget: the row says it is too large
convert -size 8192x2048 gradient:red-blue "PNG24:$media/huge.png"
convert -size 40x30 xc:orange "$media/picture.webp" 2>/dev/null || printf 'RIFF\0\0\0\0WEBP' >"$media/picture.webp"
# 10 s of 160 x 96 frames, top half magenta, bottom half green; and an ".avi" that is no video
video_top=e0209c video_bottom=20b450
python3 "$here/avi_writer.py" "$media/clip.avi" 160 96 20 2 $video_top $video_bottom
echo "not a video" >"$media/broken.avi"
data=$(mktemp -d)
. "$here/run_normal_start.sh"  # fresh_desktop
# Wine's default video renderer presents through Direct3D, which Xvfb's screenshots do not show;
# without 3D DirectShow takes its GDI video renderer, whose frames land in the window
"$QV_WINE" reg add 'HKCU\Software\Wine\Direct3D' /v renderer /t REG_SZ /d no3d /f >/dev/null 2>&1
ack=$(mktemp -d)
win_ack="Z:$(echo "$ack" | tr / '\\')"
win_media="Z:$(echo "$media" | tr / '\\')"
win_data="Z:$(echo "$data" | tr / '\\')"
log=$artifacts/shots.txt
shots_run "$desktop_check" "$log" "$artifacts/shots.err" "$ack" "$artifacts" "$shots" "$win_ack" "$win_media" "$win_data"
rc=$shots_rc
taken=$shots_taken
tr -d '\r' <"$log"
echo "diagnostics log:"
tr -d '\r' <"$data/diagnostics-xp.log" 2>/dev/null
cp "$data/diagnostics-xp.log" "$artifacts/" 2>/dev/null
rm -rf "$ack" "$media" "$data"
status=0
[ $rc = 0 ] || { echo "FAIL: the window run ended with $rc"; status=1; }
[ $taken = 6 ] || { echo "FAIL: $taken screenshots, want 6"; status=1; }
for a in light dark contrast; do
    for kind in preview video; do [ -s "$artifacts/$kind-$a.png" ] || { echo "FAIL: no $kind-$a screenshot"; status=1; }; done
done
python3 "$here/check_video_frames.py" "$log" "$artifacts" $video_top $video_bottom || status=1
if [ $status = 0 ]; then
    shots_differ "$artifacts/preview-light.png" "$artifacts/preview-dark.png" &&
        shots_differ "$artifacts/preview-dark.png" "$artifacts/preview-contrast.png" ||
        { echo "FAIL: the themes look the same"; status=1; }
fi
[ $status = 0 ] && echo "preview shots: 6 screenshots in $artifacts"
exit $status
