#!/usr/bin/env bash
# Two instances of the program with their windows in the network lab: each lists the other; a
# text typed into one window (xdotool) shows in the other's window and conversation and shows as
# delivered on the sender; with "--acceptance-trigger" and "--acceptance-reply" the reply comes
# back by itself; closing the window only hides it and the tray menu's Exit ends the program.
# Screenshots of both screens are kept in ARTIFACTS.
# Instance 1 then marks the device verified from its device menu, and instance 2 comes back with a
# new identity under the same device id: instance 1 notes the key change and refuses texts for the
# device, and its device menu's "replace key" lets them through.
#   views_lab.sh SOURCE_DIR BUILD_DIR PROGRAM PROBE DESKTOP_CHECK REKEY ARTIFACTS
set -u
src=$1; build=$2; prog=$3; probe=$4; desktop_check=$5; rekey=$6; artifacts=$7
. "$src/tests/ui/views_lab_common.sh"
# state of the text record that starts with TEXT (text field at 56), direction 1 out / 0 in
text_state() {  # instance text direction
    local h; h=$(u16 "$2")
    sql "$1" "SELECT hex(substr(payload,41,4)) FROM records WHERE kind=1 AND hex(substr(payload,37,4))='0$3000000'
              AND hex(substr(payload,57,$(( ${#h} / 2 + 2 ))))='${h}0000' LIMIT 1"
}
has_text() { [ -n "$(text_state "$1" "$2" "$3")" ]; }
# expect_texts INSTANCE TEXT DIRECTION COUNT WHAT: exactly COUNT such text records, read without
# error, or WHAT fails
expect_texts() {
    local h n
    h=$(u16 "$2")
    n=$(sql_strict "$1" "SELECT count(*) FROM records WHERE kind=1 AND hex(substr(payload,37,4))='0$3000000'
              AND hex(substr(payload,57,$(( ${#h} / 2 + 2 ))))='${h}0000'") || { fail "$5: $n"; return; }
    [ "$n" = "$4" ] || fail "$5: $n such records, want $4"
}
delivered() { [ "$(text_state "$1" "$2" 1)" = 01000000 ]; }
row_unread() { devices "$1" | sed -n 2p | grep -q "  ($2)\$"; }
history_at_least() { [ "$(send "$1" probe history-count)" -ge "$2" ] 2>/dev/null; }

start 1
start 2 --acceptance-trigger "ping from the lab" --acceptance-reply "pong from the lab"
wait_windows
began=$SECONDS
for i in 1 2; do wait_for 60 lists_one $i || fail "instance $i does not list the other device: $(devices $i)"; done
echo "both windows list the other device after $(( SECONDS - began )) s: $(devices 1 | sed -n 2p) / $(devices 2 | sed -n 2p)"
for i in 1 2; do send $i shot "listed-$i" >/dev/null; done

# instance 1: choose the device row (the composer gets the focus), type, Enter
send 1 click-row 0 >/dev/null
wait_for 20 title_online 1 || fail "instance 1's chat title does not show the device online: $(send 1 probe title)"
send 1 type "hello from window one" >/dev/null
send 1 key Return >/dev/null
wait_for 30 has_text 2 "hello from window one" 0 || fail "the typed text did not reach instance 2"
wait_for 30 delivered 1 "hello from window one" || fail "the sender does not show the text delivered"
wait_for 20 history_at_least 1 1 || fail "instance 1's conversation view shows no row"
wait_for 20 row_unread 2 1 || fail "instance 2's device row does not show one unread text: $(devices 2)"
for i in 1 2; do send $i shot "first-text-$i" >/dev/null; done

# the acceptance reply comes back by itself
send 1 type "ping from the lab" >/dev/null
send 1 key Return >/dev/null
wait_for 30 has_text 2 "ping from the lab" 0 || fail "the trigger did not reach instance 2"
wait_for 30 has_text 1 "pong from the lab" 0 || fail "no acceptance reply arrived at instance 1"
wait_for 30 delivered 2 "pong from the lab" || fail "instance 2 does not show its reply delivered"
wait_for 30 delivered 1 "ping from the lab" || fail "instance 1 does not show the trigger delivered"
wait_for 20 history_at_least 1 3 || fail "instance 1's conversation view does not show the reply"

# and the other way round, typed into window two; its conversation then shows all four texts
send 2 click-row 0 >/dev/null
wait_for 20 title_online 2 || fail "instance 2's chat title does not show the device online"
wait_for 20 history_at_least 2 3 || fail "instance 2's conversation view does not show the texts it holds"
send 2 type "hello back from two" >/dev/null
send 2 key Return >/dev/null
wait_for 30 has_text 1 "hello back from two" 0 || fail "the text typed into window two did not reach instance 1"
wait_for 30 delivered 2 "hello back from two" || fail "instance 2 does not show its text delivered"
wait_for 20 history_at_least 1 4 || fail "instance 1's open conversation does not show the new text"
wait_for 20 history_at_least 2 4 || fail "instance 2's conversation view does not show its text"
for i in 1 2; do send $i shot "conversation-$i" >/dev/null; done

notes() { local h; h=$(u16 "$2"); sql "$1" "SELECT count(*) FROM records WHERE kind=2 AND instr(hex(payload),'$h')>0"; }
one_note() { [ "$(notes "$1" "$2")" = 1 ]; }
verified="Device identity manually verified"
changed="The device identity key changed. Connection blocked; compare the safety code first."
replaced="Device identity key replaced; trust is unverified again"

# the device menu's "mark as verified" (the second item), answered yes: only a verified device's
# changed key can be replaced later
send 1 rclick-row 0 >/dev/null
sleep 2
send 1 key "Down Down" >/dev/null
send 1 key Return >/dev/null
sleep 3
send 1 shot "verify-question-1" >/dev/null
send 1 click-yes >/dev/null  # the question's default is "No"
wait_for 60 one_note 1 "$verified" || fail "marking the device verified from the device menu left no note"

# a key change: instance 2 restarts with a new identity under the same device id
out=$(send_wait=400 send 2 restart-rekeyed)
[ "$out" = "identity replaced" ] || fail "instance 2 got no new identity: $out"
wait_for 120 one_note 1 "$changed" || fail "instance 1 shows no key change note"
# a text typed for the blocked device is refused and stays in the composer (the menu and the
# question took the focus from it)
send 1 click-composer >/dev/null
send 1 type "sent while blocked" >/dev/null
send 1 key Return >/dev/null
sleep 10
expect_texts 1 "sent while blocked" 1 0 "instance 1 sent a text to the device with the changed key before any decision"
expect_texts 2 "sent while blocked" 0 0 "the device with the changed key got a text before any decision"
[ "$(send 1 probe composer)" = "sent while blocked" ] ||
    fail "the refused text did not stay in the composer: $(send 1 probe composer)"
send 1 shot "key-changed-1" >/dev/null
# the device menu: view the safety code, mark verified (off while the key is in conflict), replace key
send 1 rclick-row 0 >/dev/null
sleep 2
send 1 shot "device-menu-1" >/dev/null
send 1 key End >/dev/null
send 1 key Return >/dev/null
sleep 3
send 1 shot "replace-question-1" >/dev/null
send 1 click-yes >/dev/null  # the question's default is "No"
wait_for 60 one_note 1 "$replaced" || fail "replacing the key from the device menu left no note"
# the text still in the composer now goes through
send 1 click-composer >/dev/null
send 1 key Return >/dev/null
wait_for 90 delivered 1 "sent while blocked" || fail "after replacing the key the text was not delivered"
expect_texts 2 "sent while blocked" 0 1 "instance 2 did not get the text once after the key was replaced"
send 1 shot "key-replaced-1" >/dev/null

# closing the window only hides it; the program keeps running; the tray menu's Exit ends it
send 1 probe close >/dev/null
sleep 2
[ "$(send 1 probe visible)" = 0 ] || fail "the window is still shown after closing it"
[ -e "$work/p1/ended" ] && fail "closing the window ended the program"
send 1 probe exit >/dev/null
wait_for 60 test -e "$work/p1/ended" || fail "the tray menu's Exit did not end the program"
[ "$(cat "$work/p1/exit" 2>/dev/null)" = 0 ] || fail "the program ended with $(cat "$work/p1/exit" 2>/dev/null) after Exit"

[ $status -eq 0 ] && echo "views lab: both windows list each other, typed texts arrive and show delivered," \
    "the acceptance reply returns, a key change blocks until the device menu replaces the key," \
    "closing hides and Exit ends; screenshots in $artifacts"
exit $status
