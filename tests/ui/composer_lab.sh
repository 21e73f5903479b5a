#!/usr/bin/env bash
# Attachments sent from one window to the other in the network lab, staged as a user does: xclip
# puts a file list (files and a folder) and then an image on the X clipboard and Ctrl+V pastes
# each into instance 1's composer; Enter sends them as one batch. Instance 2 takes the offer as
# its user does (a double click on the offer row, its folder in the folder dialog). Then a text of
# more than 1 MiB is pasted into the composer and Enter, answered yes, sends it as
# "MessageExports\{GUID}\message.txt". Every file and folder must arrive equal by sha256sum (the
# PNG made from the image and the long text's file included), and the long text's file and its
# folder must be gone from the sender once the peer has committed its batch.
#   composer_lab.sh SOURCE_DIR BUILD_DIR PROGRAM PROBE DESKTOP_CHECK REKEY ARTIFACTS
set -u
src=$1; build=$2; prog=$3; probe=$4; desktop_check=$5; rekey=$6; artifacts=$7
for tool in xclip convert compare identify sha256sum; do
    command -v $tool >/dev/null || { echo "FAIL: $tool is missing (scripts/install-packages.sh)"; exit 1; }
done
views_lab_keep() { cp -r "$work/expect" "$artifacts/sent" 2>/dev/null; }
views_lab_tag=a
. "$src/tests/ui/views_lab_common.sh"

win_path() { printf 'Z:%s' "${1//\//\\}"; }
# batches of a direction (1 out, 0 in) whose records (one per item sent) are all in a state
# (1 offered, 3 completed), read without error
transfers() {  # instance direction state
    sql_strict "$1" "SELECT count(DISTINCT id) FROM records WHERE kind=3 AND hex(substr(payload,37,4))='0$2000000'
                     AND hex(substr(payload,10313,4))='0$3000000' AND id NOT IN (SELECT id FROM records
                     WHERE kind=3 AND hex(substr(payload,10313,4))<>'0$3000000')"
}
transfers_are() { [ "$(transfers "$1" "$2" "$3" 2>/dev/null)" = "$4" ]; }
attach_shows() { send 1 probe attach | grep -q "^$1 "; }
attach_shows_none() { send 1 probe attach | grep -qv '^[0-9]'; }
composer_holds() { [ "$(send 1 probe composer-length)" = "$1" ]; }
question_open() { send 1 probe yes-point >/dev/null; }
history_shows() { [ "$(send 2 probe history-count)" -ge "$1" ] 2>/dev/null; }
# paste TARGET FILE: the data on instance 1's clipboard, Ctrl+V in its composer
paste() {
    send 1 clip "$1" "$2" >/dev/null
    sleep 2  # Wine notices a new selection owner on its own schedule, not at once
    send 1 click-composer >/dev/null
    send 1 key ctrl+v >/dev/null
}
# receive N WHAT: instance 2 takes the offer on its last row into its folder; both sides then
# show N completed transfers
receive() {
    wait_for 60 transfers_are 2 0 1 1 || { fail "$2: no offer on instance 2"; return 1; }
    wait_for 30 history_shows "$1" || fail "$2: instance 2's conversation does not show the offer"
    sleep 1
    send 2 dclick-history -1 >/dev/null
    out=$(send 2 choose-folder QvIncoming)
    [ -z "$out" ] || { fail "$2: $out"; return 1; }
    cp "$work/p2/folder-dialog.png" "$work/p2/folder-dialog-$1.png" 2>/dev/null
    wait_for 120 transfers_are 2 0 3 "$1" || fail "$2: instance 2 did not commit the batch: $(transfers 2 0 3)"
    wait_for 60 transfers_are 1 1 3 "$1" || fail "$2: instance 1 does not show the batch completed"
}

began=$SECONDS
start 1
start 2
wait_windows
echo "both windows up after $(( SECONDS - began )) s"
for i in 1 2; do wait_for 60 lists_one $i || fail "instance $i does not list the other device: $(devices $i)"; done
dest=$(send 2 receive-folder QvIncoming)
[ -d "$dest" ] || { fail "instance 2 has no folder to receive into: $dest"; exit 1; }
for i in 1 2; do send $i click-row 0 >/dev/null; done
for i in 1 2; do wait_for 60 title_online $i || fail "instance $i's chat title does not show the device online"; done

# what the sender's user has: files (one with a space in its name) and a folder with a nested
# folder, an empty folder, an empty file and a Unicode name
s=$work/src; expect=$work/expect
mkdir -p "$s/album/inner" "$s/album/empty" "$expect"
head -c 3145728 /dev/urandom >"$s/report.bin"
printf 'notes for the lab\r\n' >"$s/notes 1.txt"
head -c 300001 /dev/urandom >"$s/album/cover.bin"
printf 'deep' >"$s/album/inner/deep ü 写真.txt"
: >"$s/album/zero.dat"
cp -a "$s/report.bin" "$s/notes 1.txt" "$s/album" "$expect/"
printf 'file://%s/report.bin\r\nfile://%s/notes%%201.txt\r\nfile://%s/album\r\n' "$s" "$s" "$s" >"$work/uris"
paste text/uri-list "$work/uris"
wait_for 30 attach_shows 3 || fail "the file list was not staged: $(send 1 probe attach)"

# an image (BMP from X arrives as CF_DIB): staged as a new PNG of the program's own
convert -size 64x48 gradient:'#3366cc-#ff8800' -fill '#00ff00' -draw 'point 5,7' "BMP3:$work/image.bmp"
paste image/bmp "$work/image.bmp"
wait_for 30 attach_shows 4 || fail "the image was not staged: $(send 1 probe attach)"
prefix1=$(cat "$work/p1/prefix")
png=$(find "$prefix1/drive_c/users" -path '*/Quorvesti/ComposerImages/{*}/Image-*.png' | head -n1)
if [ -z "$png" ]; then fail "no PNG staged for the pasted image"; else
    [ "$(compare -metric AE "$work/image.bmp" "$png" null: 2>&1)" = 0 ] || fail "the staged PNG differs from the image"
    cp "$png" "$expect/"
fi
send 1 shot "staged-1" >/dev/null

# Enter sends the staged attachments as one batch; the composer lets go of them once it is sealed
send 1 click-composer >/dev/null
send 1 key Return >/dev/null
wait_for 60 attach_shows_none || fail "the staged attachments stayed after sending: $(send 1 probe attach)"
receive 1 "attachments"
echo "the attachments' batch committed after $(( SECONDS - began )) s"

# a text of more than 1 MiB through the clipboard; Enter asks, yes sends it as a text file
python3 - "$work/long.txt" <<'PY'
import sys
line = "Quorvesti long text line %05d: café, 中文, русский, 😀 — and plain ASCII to fill it up.\n"
with open(sys.argv[1], "w", encoding="utf-8", newline="") as f:
    for i in range(13000):
        f.write(line % i)
PY
# the edit control holds CR LF line ends, and the file is written from what it holds
sed 's/$/\r/' "$work/long.txt" >"$work/long-crlf.txt"
units=$(( $(iconv -f UTF-8 -t UTF-16LE "$work/long-crlf.txt" | wc -c) / 2 ))
[ "$(stat -c %s "$work/long-crlf.txt")" -gt 1048576 ] || fail "the long text is not over 1 MiB"
paste UTF8_STRING "$work/long.txt"
wait_for 60 composer_holds "$units" || fail "the long text did not arrive in the composer: $(send 1 probe composer-length) of $units units"
send 1 click-composer >/dev/null
send 1 key Return >/dev/null
wait_for 30 question_open || fail "sending the long text asked nothing"
send 1 shot "long-text-question-1" >/dev/null
send 1 click-yes >/dev/null
# the composer is cleared once the batch that carries the file is sealed
wait_for 60 composer_holds 0 || fail "the composer kept the long text after its batch was sealed"
exported=$(find "$prefix1/drive_c/users" -path '*/Quorvesti/MessageExports/{*}/message.txt' | head -n1)
if [ -z "$exported" ]; then fail "no MessageExports\\{GUID}\\message.txt on the sender"; else
    cmp -s "$exported" "$work/long-crlf.txt" || fail "message.txt is not the composer's text in UTF-8"
    cp "$exported" "$expect/message.txt"
fi
receive 2 "long text"
echo "the long text's batch committed after $(( SECONDS - began )) s"
# gone from the sender once the peer committed it, and nothing else left under MessageExports
gone() { [ -n "$exported" ] && [ ! -e "$exported" ] && [ ! -e "$(dirname "$exported")" ]; }
wait_for 30 gone || fail "the long text's file stayed on the sender after its batch was committed: $exported"
left=$(find "$prefix1/drive_c/users" -path '*/Quorvesti/MessageExports/*' | head -n3)
[ -z "$left" ] || fail "left under MessageExports: $left"

# everything arrived, equal by sha256sum, and nothing else is left beside it but the receiver's
# own hidden staging root, empty
[ -z "$(ls -A "$dest/.quorvesti-staging" 2>/dev/null)" ] || fail "the staging root is not empty"
got=$(listing "$dest" | grep -vx 'dir ./.quorvesti-staging'); want=$(listing "$expect")
[ "$got" = "$want" ] || fail "the received files differ from the sent ones: $(diff <(echo "$want") <(echo "$got") | head -n 20)"
for i in 1 2; do send $i shot "sent-$i" >/dev/null; done
cp "$work/p2/folder-dialog-"*.png "$artifacts/" 2>/dev/null

[ $status -eq 0 ] && echo "composer lab: pasted files, a folder and an image sent as one batch and a long text" \
    "as message.txt arrived equal by sha256sum; the text's file left the sender after the commit"
exit $status
