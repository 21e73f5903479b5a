#!/usr/bin/env bash
# Screen and sound sharing between two instances of the program with their windows in the
# network lab, driven through the sharing window (share-lab-probe posts the clicks).
# The screen step:
#  1. instance 1 shares its screen alone with instance 2, which accepts with View; the frames the
#     viewer counts grow and its window paints them; the viewer stops, the sharer says so;
#  2. the screen alone again, stopped by the sharer: its window closes, the viewer says so;
# the sound step:
#  3. instance 1 shares screen and sound through the audio bridge (the recognition stand-in of
#     share-lab-app names capture device 0 the bridge): the recovery record is written, the
#     viewer listens on its speakers, the sharer's local monitoring plays after it confirmed the
#     player-output prompt; the sharer stops and its window enters the restore-local-sound mode,
#     monitoring going on until Done passes the checks, which removes the record;
#  4. the same sharing again, and instance 1 is killed mid-sharing: started again it comes up in
#     restore mode from the record; Done is refused while Windows still plays to the bridge (the
#     stand-in's preferred device) and succeeds, removing the record, once it plays to the
#     speakers.
# Where the instances' code runs under qemu-user the sound step is skipped, and said so: two
# emulated instances capturing, encoding and painting starve Wine's ALSA thread on a busy machine
# (two cores, or eight beside the x86-64 phase), and a played buffer then passes the playback's
# fixed one-second bound, which ends the sound as a hung device would. That is the machine, not
# the program; share.rt-lab, share.audio and share.wave run the i686 sound paths there. The
# screen step runs everywhere, its waits for an event stretched under qemu.
# Screenshots of both screens and of each step are kept in ARTIFACTS.
#   share_lab.sh SOURCE_DIR BUILD_DIR PROGRAM PROBE DESKTOP_CHECK REKEY SHARE_PROBE ARTIFACTS
set -u
src=$1; build=$2; prog=$3; probe=$4; desktop_check=$5; rekey=$6; sprobe=$7; artifacts=$8
views_lab_tag=s
. "$src/tests/ui/views_lab_common.sh"
for tool in convert identify; do command -v $tool >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }; done
start() {  # instance args...
    local i=$1; shift
    mkdir -p "$work/p$i"
    bash "$netlab" exec "$lab-$i" "$src/scripts/wine-run.sh" --state "$build/wine" \
        --shell ". $src/tests/ui/share_lab_instance.sh" "$work/p$i" "$probe" "$desktop_check" "$rekey" "$prog" "$@" \
        >>"$work/p$i.log" 2>&1 &
}
views_lab_keep() {  # the speakers' files only by size: they grow by 192,000 bytes a second
    for i in 1 2; do echo "instance $i played $(size_of "$work/p$i/played.raw") bytes"; done >"$artifacts/played.txt"
}
sp() { send "$1" other "$sprobe" "${@:2}"; }
state() { sp "$1" state; }
field() { state "$1" | sed -n "s/^$2 //p"; }
shown() { [ "$(field "$1" visible)" = 1 ]; }
hidden() { [ "$(field "$1" visible)" = 0 ]; }
status_has() { field "$1" status | grep -qF -- "$2"; }
box_has() { sp "$1" box | grep -qF -- "$2"; }
# answer INSTANCE TEXT ID: the message box showing TEXT is answered with button ID
answer() {
    lab_wait 60 box_has "$1" "$2" || { fail "instance $1 shows no box with \"$2\": $(sp "$1" box)"; return 1; }
    send "$1" shot "box-$1-$3-$((++shots))" >/dev/null
    sp "$1" box-answer "$3" >/dev/null
    box_gone() { ! box_has "$1" "$2"; }  # the next box may follow at once
    lab_wait 30 box_gone "$1" "$2" || fail "the box \"$2\" on instance $1 did not close"
}
# lab_wait SECONDS COMMAND...: a wait for an event, its bound stretched slow times once the
# instances are known to run under qemu-user
slow=1
lab_wait() { local bound=$(( $1 * slow )); shift; wait_for "$bound" "$@"; }
# interpreter_of INSTANCE: what the kernel runs the instance's program as: Wine's own loader, or
# the qemu-user binary that binfmt_misc hands 32-bit code to
interpreter_of() { readlink "/proc/$(cat "$work/p$1/pid" 2>/dev/null)/exe" 2>/dev/null; }
shots=0
# picker_done INSTANCE SOURCE INPUT SPEAKER: the open audio picker filled in and continued
picker_done() { sp "$1" picker "${@:2}" >"$work/picker-$1.txt"; grep -q '^title ' "$work/picker-$1.txt"; }
frames() { sp "$1" frames; }
received() { frames "$1" | awk '{print $2}'; }
sent() { frames "$1" | awk '{print $1}'; }
at_least() { local n; n=$($1 "$2"); [ -n "$n" ] && [ "$n" != none ] && [ "$n" -ge "$3" ] 2>/dev/null; }
record() { echo "$(cat "$work/p$1/data")/realtime-audio-recovery.dat"; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
played_grows() {  # instance seconds
    local a b; a=$(size_of "$work/p$1/played.raw"); sleep "$2"; b=$(size_of "$work/p$1/played.raw")
    [ "$b" -gt "$a" ]
}
# frame_painted INSTANCE NAME: a screenshot whose area below the button band is not one colour
frame_painted() {
    local sd x y w h
    send "$1" shot "$2" >/dev/null
    read -r x y w h < <(sp "$1" frame-rect)
    sd=$(convert "$work/p$1/$2.png" -crop "${w}x${h}+${x}+${y}" +repage -colorspace gray -format '%[fx:standard_deviation]' info: 2>/dev/null)
    echo "$2: standard deviation $sd over ${w}x${h}+${x}+${y}"
    awk -v s="${sd:-0}" 'BEGIN { exit !(s > 0.02) }'
}
# invite_from_1 ANSWER (7 screen alone, 6 with sound)
invite_from_1() {
    send 1 click-row 0 >/dev/null
    sp 1 share-command >/dev/null
    answer 1 "Include system sound with the entire primary screen?" "$1"
}
both_active() { at_least received 2 1 && at_least sent 1 1; }
grows() {  # what instance
    local a b
    a=$($1 "$2"); sleep 3; b=$($1 "$2")
    echo "instance $2 $1: $a then $b"
    [ -n "$a" ] && [ -n "$b" ] && [ "$b" -gt "$a" ] 2>/dev/null
}

# stopped_by STOPPER OTHER STOPPER-ROLE OTHER-ROLE: a screen-only session stopped by STOPPER, whose
# window goes; OTHER shows the peer's stop with Close and no View, and Close hides it
stopped_by() {
    sp "$1" press 2 >/dev/null
    lab_wait 30 hidden "$1" || fail "the $3's window stays after its stop: $(state "$1")"
    lab_wait 30 status_has "$2" "对方已结束共享 / Stopped by peer" || fail "the $4 does not show the $3's stop: $(state "$2")"
    state "$2" | grep -qF 'stop 关闭 / Close' || fail "the ended session offers the $4 no Close: $(state "$2")"
    state "$2" | grep -q '^view hidden' || fail "the ended session still shows the $4 View: $(state "$2")"
    send "$2" shot "stopped-by-peer-$2" >/dev/null
    [ -e "$(record 1)" ] && fail "a screen-only sharing left a recovery record"
    sp "$2" press 2 >/dev/null
    lab_wait 30 hidden "$2" || fail "Close did not hide the $4's window"
}

start 1
start 2
wait_windows
emulator=
for i in 1 2; do
    exe=$(interpreter_of $i) || { fail "instance $i: no program found to tell what runs it (pid $(cat "$work/p$i/pid" 2>/dev/null))"; exit 1; }
    echo "instance $i: its program runs as $exe"
    case "${exe##*/}" in qemu-*) emulator=$exe ;; esac
done
if [ -n "$emulator" ]; then
    slow=5
    send_wait=$((60 * slow))
    echo "under qemu-user ($emulator): each wait for an event is given $slow times as long"
fi
for i in 1 2; do lab_wait 90 lists_one $i || fail "instance $i does not list the other device: $(devices $i)"; done
[ $status -eq 0 ] || exit 1
for i in 1 2; do hidden $i || fail "instance $i shows its sharing window before any sharing: $(state $i)"; done

echo "== 1. screen alone, stopped by the viewer"
invite_from_1 7
lab_wait 60 status_has 1 "等待接受 / Waiting" || fail "the sharer does not wait: $(state 1)"
lab_wait 60 status_has 2 "邀请你查看屏幕 / Invitation" || fail "the viewer shows no invitation: $(state 2)"
state 2 | grep -q '^view View / 查看' || fail "the viewer offers no View button: $(state 2)"
state 2 | grep -qF 'stop 拒绝 / Decline' || fail "the viewer's stop button does not decline: $(state 2)"
send 2 shot invited-2 >/dev/null
sp 2 press 1 >/dev/null
lab_wait 90 both_active || fail "the sharing did not become active: $(state 1) / $(state 2)"
status_has 1 "正在共享主屏幕 / Sharing screen" || fail "the sharer's status: $(state 1)"
status_has 2 "正在查看屏幕 / Viewing screen" || fail "the viewer's status: $(state 2)"
grows received 2 || fail "the frames counted in the viewer do not grow"
grows sent 1 || fail "the frames sent by the sharer do not grow"
send 1 shot sharing-1 >/dev/null
lab_wait 30 frame_painted 2 viewing-2 || fail "the viewer's window paints no frame"
stopped_by 2 1 viewer sharer
[ $status -eq 0 ] || exit 1

echo "== 2. screen alone, stopped by the sharer"
invite_from_1 7
lab_wait 60 status_has 2 "邀请你查看屏幕 / Invitation" || fail "the viewer shows no second invitation: $(state 2)"
sp 2 press 1 >/dev/null
lab_wait 90 both_active || fail "the second sharing did not become active: $(state 1) / $(state 2)"
grows received 2 || fail "the frames counted in the viewer do not grow (second sharing)"
stopped_by 1 2 sharer viewer
[ $status -eq 0 ] || exit 1
if [ -n "$emulator" ]; then
    echo "sound step skipped: the instances' code runs under qemu-user ($emulator), where two emulated" \
        "instances starve Wine's ALSA thread until a played buffer passes the playback's one-second bound;" \
        "share.rt-lab, share.audio and share.wave run the i686 sound paths"
    echo "share lab: screen shared and viewed with growing frame counts and painted frames, stopped" \
        "from either side; screenshots in $artifacts"
    exit $status
fi

echo "== 3. screen and sound through the bridge, stopped by the sharer"
share_with_sound() {
    invite_from_1 6
    lab_wait 60 picker_done 1 1 0 0 || { fail "no audio picker on instance 1"; return 1; }
    cat "$work/picker-1.txt"
    grep -qF 'title 共享系统声音 / Share system sound' "$work/picker-1.txt" || fail "the sharer's picker: $(cat "$work/picker-1.txt")"
    grep -q '^inputs 1$' "$work/picker-1.txt" || fail "the bridge source lists no input"
    lab_wait 30 test -s "$(record 1)" || { fail "no recovery record before the invitation"; return 1; }
    [ "$(size_of "$(record 1)")" = 16524 ] || fail "the recovery record has $(size_of "$(record 1)") bytes"
    lab_wait 60 status_has 2 "系统声音 / System sound" || fail "the viewer's invitation carries no sound: $(state 2)"
    sp 2 press 1 >/dev/null
    lab_wait 60 picker_done 2 - - 0 || { fail "no listen picker on instance 2"; return 1; }
    grep -qF 'title 播放共享声音 / Listen to shared sound' "$work/picker-2.txt" || fail "the viewer's picker: $(cat "$work/picker-2.txt")"
    answer 1 "Local monitoring is ready" 1
    lab_wait 90 both_active || fail "the sharing with sound did not become active: $(state 1) / $(state 2)"
    grows received 2 || fail "the frames counted in the viewer do not grow (with sound)"
    played_grows 1 3 || fail "the sharer's speakers play nothing (local monitoring)"
    played_grows 2 3 || fail "the viewer's speakers play nothing"
}
share_with_sound
send 1 shot sharing-sound-1 >/dev/null
send 2 shot viewing-sound-2 >/dev/null
sp 1 press 2 >/dev/null
lab_wait 30 status_has 1 "已停止发送，仅本机继续播放。请恢复播放器输出。 / Local playback only" ||
    fail "the sharer's stop did not enter the restore mode with monitoring: $(state 1)"
state 1 | grep -qF 'stop 已恢复 / Done' || fail "restore mode offers no Done: $(state 1)"
state 1 | grep -qF 'view 声音设置 / Audio' || fail "restore mode offers no sound settings button: $(state 1)"
lab_wait 30 status_has 2 "对方已结束共享 / Stopped by peer" || fail "the viewer does not show the sharer's stop: $(state 2)"
played_grows 1 3 || fail "local monitoring ended before the restore was confirmed"
[ -s "$(record 1)" ] || fail "the record is gone before the restore was confirmed"
send 1 shot restore-1 >/dev/null
sp 1 press 2 >/dev/null
answer 1 "Have you restored the original player/output route" 6
lab_wait 30 hidden 1 || fail "the confirmed restore did not hide the window: $(state 1) $(sp 1 box)"
[ -e "$(record 1)" ] && fail "the confirmed restore left the record"
sleep 1; played_grows 1 3 && fail "local monitoring goes on after the confirmed restore"
sp 2 press 2 >/dev/null
lab_wait 30 hidden 2 || fail "Close did not hide the viewer's window"
[ $status -eq 0 ] || exit 1

echo "== 4. a crash mid-sharing, the restore after the next start"
share_with_sound
echo bridge >"$work/p1/preferred.txt"
out=$(send_wait=400 send 1 crash-restart)
[ -z "$out" ] || fail "instance 1 after the crash: $out"
viewer_ended() { ! status_has 2 "正在查看屏幕 / Viewing screen"; }
lab_wait 90 viewer_ended || fail "the viewer still views after the sharer's crash: $(state 2)"
[ -s "$(record 1)" ] || fail "the record did not outlive the crash"
lab_wait 60 shown 1 || fail "the restarted instance shows no sharing window: $(state 1)"
lab_wait 30 status_has 1 "已停止发送。请恢复播放器输出。 / Sharing stopped; restore local output" ||
    fail "the restarted instance is not in restore mode: $(state 1)"
send 1 shot restore-after-crash-1 >/dev/null
sp 1 press 2 >/dev/null
answer 1 "Have you restored the original player/output route" 6
answer 1 "Windows still uses the Quorvesti bridge as its default output" 1
[ -s "$(record 1)" ] || fail "Done removed the record while Windows still plays to the bridge"
shown 1 || fail "the window left restore mode while Windows still plays to the bridge"
echo speakers >"$work/p1/preferred.txt"
sp 1 press 2 >/dev/null
answer 1 "Have you restored the original player/output route" 6
lab_wait 30 hidden 1 || fail "the verified restore did not hide the window: $(state 1) $(sp 1 box)"
[ -e "$(record 1)" ] && fail "the verified restore after the crash left the record"
send 1 shot restored-1 >/dev/null

[ $status -eq 0 ] && echo "share lab: screen shared and viewed with growing frame counts and painted frames, stopped from either side," \
    "sound through the bridge with monitoring until the restore, the record restored and removed after a crash;" \
    "screenshots in $artifacts"
exit $status
