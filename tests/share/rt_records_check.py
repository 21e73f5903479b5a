#!/usr/bin/python3
"""The realtime records checked from outside, both ways, against the program's own code
(rt-records-peer, two realtime sessions over loopback):
- every signalling message the program builds equals, byte for byte, what rt_records.py encodes
  from the identifiers this script chose, and rt_records.py's parser reads those values back;
- the program acts on records rt_records.py built on its own (an accept whose port is a relay of
  this script, a second invite, a stop and a decline the program never sent), so a sharing with
  sound becomes active only if the program reads the offer and the port where this codec put them;
- the media header: the program's pack equals this encoding, and the program's parse of this
  encoding gives back every field.
    rt_records_check.py WINE PEER.exe"""
import os
import queue
import select
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rt_records as rr  # noqa: E402

IDLE, INVITING, INVITED, ACCEPTED, ACTIVE, CLOSED = range(6)
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL: " + text, flush=True)
    return condition


def fresh(n):
    while True:
        b = os.urandom(n)
        if any(b):
            return b


def differences(got, want):
    """Where two byte strings differ, as ranges, for the log."""
    if len(got) != len(want):
        return "length %d, want %d" % (len(got), len(want))
    spans, start = [], None
    for i in range(len(got) + 1):
        same = i == len(got) or got[i] == want[i]
        if not same and start is None:
            start = i
        if same and start is not None:
            spans.append("%d-%d" % (start, i - 1) if i - 1 > start else str(start))
            start = None
    return "bytes " + ", ".join(spans[:12])


class Peer:
    """The program under Wine, one command line in, one answer line out, every wait bounded."""

    def __init__(self, wine, exe):
        self.proc = subprocess.Popen([wine, exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.answer(180)
        if first != "ready":
            raise RuntimeError("the peer did not start: %r" % first)

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("ascii", "replace").strip())
        self.lines.put(None)

    def answer(self, seconds=60):
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            raise RuntimeError("the peer did not answer within %d s" % seconds)
        if line is None:
            raise RuntimeError("the peer ended")
        return line

    def ask(self, *words):
        self.proc.stdin.write((" ".join(str(w) for w in words) + "\n").encode("ascii"))
        self.proc.stdin.flush()
        return self.answer().split(" ")

    def rc(self, *words):
        reply = self.ask(*words)
        if reply[0] != "rc":
            raise RuntimeError("unexpected answer %r to %s" % (reply[:3], words[0]))
        return int(reply[1])

    def next(self, side):
        reply = self.ask("next", side)
        return None if reply[1] == "none" else bytes.fromhex(reply[1])

    def status(self, side):
        """((state, reason, session, inviter) of the screen, the same of the sound, with sound)"""
        reply = self.ask("status", side)

        def stream(text):
            state, reason, session, inviter = text.split(",")
            return int(state), int(reason), bytes.fromhex(session), int(inviter)
        return stream(reply[1]), stream(reply[2]), int(reply[3])

    def close(self):
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=60)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode


class Relay(threading.Thread):
    """One TCP connection on 127.0.0.1 carried to the program's listener: the port this codec
    writes into an accept must lead to the listener whose port it read from the program's."""

    def __init__(self, target_port):
        super().__init__(daemon=True)
        self.target = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.bytes_in = self.bytes_out = 0
        self.connected = False
        self.start()

    def run(self):
        self.listener.settimeout(60)
        try:
            inner, _ = self.listener.accept()
            outer = socket.create_connection(("127.0.0.1", self.target), timeout=30)
        except OSError:
            return
        self.connected = True
        ends = {inner: outer, outer: inner}
        while True:
            ready, _, _ = select.select(list(ends), [], [], 60)
            if not ready:
                break
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    for e in ends:
                        e.close()
                    return
                ends[s].sendall(data)
                if s is inner:
                    self.bytes_out += len(data)
                else:
                    self.bytes_in += len(data)


class Sharing:
    """The identifiers this script chose for one pair, and the records they must give."""

    def __init__(self, peer, sound):
        self.peer = peer
        self.ids = {"A": fresh(16), "B": fresh(16)}
        self.hash = fresh(32)
        self.sound = sound
        self.screen_id = None
        self.sound_id = None
        self.tokens = {}
        self.relays = []
        self.seen = []
        check(peer.rc("pair", sound, sound, self.ids["A"].hex(), self.ids["B"].hex(), self.hash.hex()) == 0,
              "the two sessions were made")

    def expected(self, sender, stream, kind, session_id, port=0):
        receiver = "B" if sender == "A" else "A"
        offer = None
        if kind == rr.ACCEPT:
            # the viewer builds the offer: the inviter (the receiver of the accept) first
            offer = rr.offer_encode(stream, session_id, self.ids[receiver], self.ids[sender], self.hash,
                                    self.tokens[stream])
        record = rr.control_encode(stream, kind, session_id, self.ids[sender], self.ids[receiver], self.hash, port,
                                   offer)
        if not self.sound:
            return record
        return rr.envelope_encode(stream, 1 if self.with_sound else 0, self.screen_id, record)

    def take(self, sender, stream, kind, session_id):
        """The program's next message from sender: it must be this record. Returns its port."""
        raw = self.peer.next(sender)
        what = "%s's %s record %d" % (sender, stream, kind)
        if not check(raw is not None, what + " was queued"):
            return None
        try:
            parsed = rr.signalling_parse(raw)
        except ValueError as e:
            check(False, "%s does not parse: %s" % (what, e))
            return None
        record = parsed["record"]
        receiver = "B" if sender == "A" else "A"
        check(parsed["bare"] == (not self.sound), what + ": bare exactly without sound permission")
        check(record["stream"] == stream and record["type"] == kind,
              "%s: came as the %s record %d" % (what, record["stream"], record["type"]))
        check(record["session_id"] == session_id, what + ": session id")
        check(record["sender_id"] == self.ids[sender] and record["receiver_id"] == self.ids[receiver],
              what + ": device ids")
        check(record["control_hash"] == self.hash, what + ": control hash")
        if self.sound:
            check(parsed["with_sound"] == (1 if self.with_sound else 0), what + ": with-sound byte")
            check(parsed["screen_session_id"] == self.screen_id, what + ": the envelope's screen session id")
        port = record["port"]
        if kind == rr.ACCEPT:
            offer = record["offer"]
            check(offer["media"] == stream and offer["session_id"] == session_id, what + ": offer media and session")
            check(offer["inviter_id"] == self.ids[receiver] and offer["viewer_id"] == self.ids[sender],
                  what + ": offer device ids")
            check(offer["control_hash"] == self.hash and offer["token"] == self.tokens[stream],
                  what + ": offer hash and token")
        want = self.expected(sender, stream, kind, session_id, port)
        check(raw == want, "%s differs from this encoding at %s" % (what, differences(raw, want)))
        self.seen.append((sender, stream, kind))
        return port

    def deliver(self, to, message, want_rc=0, what="record"):
        rc = self.peer.rc("deliver", to, message.hex())
        check(rc == want_rc, "%s delivered to %s gave %d, want %d" % (what, to, rc, want_rc))

    def forward(self, sender, stream, kind, session_id):
        """Take the program's record and deliver this codec's own encoding of it (an accept with
        the port of a relay to the program's listener)."""
        port = self.take(sender, stream, kind, session_id)
        if port is None:
            return
        to = "B" if sender == "A" else "A"
        if kind == rr.ACCEPT:
            relay = Relay(port)
            self.relays.append(relay)
            port = relay.port
        self.deliver(to, self.expected(sender, stream, kind, session_id, port), 0,
                     "this codec's %s record %d" % (stream, kind))

    def wait(self, side, test, what, seconds=30):
        deadline = time.time() + seconds
        while time.time() < deadline:
            status = self.peer.status(side)
            if test(status):
                return status
            time.sleep(0.05)
        check(False, "%s: %s not reached within %d s (status %r)" % (side, what, seconds, self.peer.status(side)))
        return None

    def nothing_queued(self, side, what):
        raw = self.peer.next(side)
        check(raw is None, "%s: %s queued %s" % (what, side, raw.hex()[:24] + "..." if raw else ""))


def sharing_with_sound(wine, exe):
    """Screen and sound between two sessions with sound permission: every message an envelope."""
    peer = Peer(wine, exe)
    try:
        s = Sharing(peer, 1)
        s.with_sound = True
        s.screen_id, s.sound_id = fresh(16), fresh(16)
        s.tokens = {rr.SCREEN: fresh(32), rr.SOUND: fresh(32)}
        # session ids come from the inviter's draws, offer tokens from the viewer's
        for side, n, value in (("A", 16, s.screen_id), ("A", 16, s.sound_id), ("B", 32, s.tokens[rr.SCREEN]),
                               ("B", 32, s.tokens[rr.SOUND])):
            check(peer.rc("script", side, n, value.hex()) == 0, "draw queued")
        check(peer.rc("invite", "A", 1) == 0, "A invited with sound")
        s.forward("A", rr.SCREEN, rr.INVITE, s.screen_id)
        s.nothing_queued("A", "after the invite")
        st = s.wait("B", lambda st: st[0][0] == INVITED, "the screen invitation")
        if st:
            check(st[0][2] == s.screen_id and st[0][3] == 0 and st[2] == 1,
                  "B holds the invitation from this codec's record: %r" % (st,))
        check(peer.rc("accept", "B", s.screen_id.hex()) == 0, "B accepted")
        s.forward("B", rr.SCREEN, rr.ACCEPT, s.screen_id)
        # the media connection through the relay, the offer verified: B says ready
        s.wait("B", lambda st: st[0][0] == ACTIVE, "the active screen stream")
        s.forward("B", rr.SCREEN, rr.READY, s.screen_id)
        s.wait("A", lambda st: st[0][0] == ACTIVE, "the active screen stream")
        # A's next status call invites the sound stream
        s.wait("A", lambda st: st[1][0] == INVITING, "the sound invitation")
        s.forward("A", rr.SOUND, rr.INVITE, s.sound_id)
        s.wait("B", lambda st: st[1][0] in (INVITED, ACCEPTED), "the sound invitation")
        s.wait("B", lambda st: st[1][0] == ACCEPTED or st[1][0] == ACTIVE, "the sound acceptance")
        s.forward("B", rr.SOUND, rr.ACCEPT, s.sound_id)
        s.wait("B", lambda st: st[1][0] == ACTIVE, "the active sound stream")
        s.forward("B", rr.SOUND, rr.READY, s.sound_id)
        st = s.wait("A", lambda st: st[1][0] == ACTIVE, "the active sound stream")
        if st:
            check(st[1][2] == s.sound_id and st[1][3] == 1, "A's sound stream is the chosen one: %r" % (st,))
        for r in s.relays:
            check(r.connected and r.bytes_in > 0 and r.bytes_out > 0,
                  "a media connection went through the relay (%d/%d bytes)" % (r.bytes_out, r.bytes_in))
        print("with sound: %d records, media through %d relays (%s bytes)" % (
            len(s.seen), len(s.relays), ", ".join("%d/%d" % (r.bytes_out, r.bytes_in) for r in s.relays)),
            flush=True)
        # the sharer stops: one stop per stream. The viewer's sound stop goes first: its sharing
        # ends with it (the screen closes with the sound's reason), so the screen stop that
        # follows finds no live stream.
        check(peer.rc("stop", "A", 1) == 0, "A stopped")
        stops = {}
        for _ in range(2):
            raw = peer.next("A")
            if not check(raw is not None, "a stop record per stream"):
                break
            stream = rr.signalling_parse(raw)["record"]["stream"]
            sid = s.screen_id if stream == rr.SCREEN else s.sound_id
            stops[stream] = s.expected("A", stream, rr.STOP, sid)
            check(raw == stops[stream], "A's %s stop differs from this encoding at %s" % (
                stream, differences(raw, stops[stream])))
        if check(sorted(stops) == [rr.SCREEN, rr.SOUND], "stops for both streams: %r" % sorted(stops)):
            s.deliver("B", stops[rr.SOUND], 0, "the sound stop")
            s.deliver("B", stops[rr.SCREEN], 4, "the screen stop after the sharing ended")
        st = s.wait("B", lambda st: st[0][0] == CLOSED and st[1][0] == CLOSED, "both streams closed")
        if st:
            check(st[0][1] == 2 and st[1][1] == 2, "B closed both as stopped by the peer: %r" % (st,))
    finally:
        check(peer.close() == 0, "the peer ended with 0")


def bare_records(wine, exe):
    """Without sound permission every message is a bare record: busy, decline, and records only
    this codec wrote (a second invite, a stop, a decline) that the program must act on."""
    peer = Peer(wine, exe)
    try:
        s = Sharing(peer, 0)
        s.with_sound = False
        s.screen_id = fresh(16)
        check(peer.rc("script", "A", 16, s.screen_id.hex()) == 0, "draw queued")
        check(peer.rc("invite", "A", 0) == 0, "A invited")
        s.forward("A", rr.SCREEN, rr.INVITE, s.screen_id)
        s.wait("B", lambda st: st[0][0] == INVITED and st[0][2] == s.screen_id, "the invitation")
        # a second invite of this codec's own: busy, with that invite's session id
        other = fresh(16)
        s.deliver("B", s.expected("A", rr.SCREEN, rr.INVITE, other), 3, "a second invite")
        s.take("B", rr.SCREEN, rr.BUSY, other)
        # the same invite with the device ids exchanged, or another control hash: not for B
        swapped = rr.control_encode(rr.SCREEN, rr.INVITE, fresh(16), s.ids["B"], s.ids["A"], s.hash)
        s.deliver("B", swapped, 4, "an invite with the device ids exchanged")
        foreign = rr.control_encode(rr.SCREEN, rr.INVITE, fresh(16), s.ids["A"], s.ids["B"], fresh(32))
        s.deliver("B", foreign, 4, "an invite under another control hash")
        s.nothing_queued("B", "after the refused invites")
        # B declines: A closes as declined
        check(peer.rc("stop", "B", 3) == 0, "B declined")
        s.forward("B", rr.SCREEN, rr.DECLINE, s.screen_id)
        st = s.wait("A", lambda st: st[0][0] == CLOSED, "the declined stream")
        if st:
            check(st[0][1] == 3, "A closed as declined: %r" % (st,))
        # a new invitation; this codec's stop reaches B and this codec's decline reaches A
        s.screen_id = fresh(16)
        check(peer.rc("script", "A", 16, s.screen_id.hex()) == 0, "draw queued")
        check(peer.rc("invite", "A", 0) == 0, "A invited again")
        s.forward("A", rr.SCREEN, rr.INVITE, s.screen_id)
        s.wait("B", lambda st: st[0][0] == INVITED and st[0][2] == s.screen_id, "the second invitation")
        s.deliver("B", s.expected("A", rr.SCREEN, rr.STOP, s.screen_id), 0, "this codec's stop")
        st = s.wait("B", lambda st: st[0][0] == CLOSED, "the stopped invitation")
        if st:
            check(st[0][1] == 2, "B closed as stopped by the peer: %r" % (st,))
        s.deliver("A", s.expected("B", rr.SCREEN, rr.DECLINE, s.screen_id), 0, "this codec's decline")
        st = s.wait("A", lambda st: st[0][0] == CLOSED, "the declined second stream")
        if st:
            check(st[0][1] == 3, "A closed as declined: %r" % (st,))
        print("bare records: %d taken from the program, 5 of this codec's own acted on" % len(s.seen), flush=True)
    finally:
        check(peer.close() == 0, "the peer ended with 0")


def header(session, kind, media, sequence, timestamp, total, offset, chunk, width=0, height=0, rate=0, samples=0,
           channels=0):
    return {"session_id": session, "stream_kind": kind, "media": media, "sequence": sequence,
            "timestamp_us": timestamp, "total": total, "offset": offset, "chunk": chunk, "width": width,
            "height": height, "rate": rate, "samples": samples, "channels": channels}


def media_headers(wine, exe):
    """Each field of the header holds bytes that differ from one another, so a field read from
    another place or in the other byte order comes out different."""
    cases = [
        ("screen chunk mid-frame", header(fresh(16), 1, 1, 0x0102030405060708, 0x1112131415161718, 0x7A5B3C,
                                          0x0C1D2E, 0xE4F1, 0x0E17, 0x0865)),
        ("first screen chunk, kind 2", header(fresh(16), 2, 1, 0x8182838485868788, 0x0A0B0C0D0E0F1011, 0x6A1B2C, 0,
                                              0x0123, 0x0A0B, 0x070D)),
        ("stereo sound frame", header(fresh(16), 4, 2, 0x2122232425262728, 0x3132333435363738, 3840, 0, 3840,
                                      rate=48000, samples=960, channels=2)),
        ("mono 24 kHz frame", header(fresh(16), 3, 2, 0x4142434445464748, 0x5152535455565758, 960, 0, 960,
                                     rate=24000, samples=480, channels=1)),
        ("44.1 kHz frame", header(fresh(16), 4, 2, 0x6162636465666768, 0x7172737475767778, 3528, 0, 3528,
                                  rate=44100, samples=882, channels=2)),
    ]
    peer = Peer(wine, exe)
    try:
        for name, h in cases:
            chunk = os.urandom(h["chunk"])
            fields = [h[k] for k in rr.HEADER_FIELDS]
            reply = peer.ask("pack", fields[0].hex(), *fields[1:], chunk.hex())
            want = rr.header_encode(h, chunk)
            if check(reply[0] == "rc" and reply[1] == "0", "%s: the program packed it (%s)" % (name, reply[:2])):
                got = bytes.fromhex(reply[2])
                check(got == want, "%s: the program's message differs from this encoding at %s" % (
                    name, differences(got, want)))
                try:
                    parsed, rest = rr.header_parse(got)
                    for k in rr.HEADER_FIELDS:
                        check(parsed[k] == h[k], "%s: %s read back as %r, want %r" % (name, k, parsed[k], h[k]))
                    check(rest == chunk, "%s: the chunk follows the header" % name)
                except ValueError as e:
                    check(False, "%s: the program's message does not parse here: %s" % (name, e))
            # the other way: this encoding, with other chunk bytes, parsed by the program
            chunk = os.urandom(h["chunk"])
            reply = peer.ask("parse", rr.header_encode(h, chunk).hex())
            if check(reply[0] == "rc" and reply[1] == "0", "%s: the program parsed this encoding (%s)" % (
                    name, reply[:2])):
                got = dict(zip(rr.HEADER_FIELDS, [bytes.fromhex(reply[2])] + [int(v) for v in reply[3:15]]))
                for k in rr.HEADER_FIELDS:
                    check(got[k] == h[k], "%s: the program read %s as %r, want %r" % (name, k, got[k], h[k]))
                check(int(reply[15]) == rr.HEADER_SIZE and bytes.fromhex(reply[16]) == chunk,
                      "%s: the program's chunk starts after 64 bytes and holds the chunk" % name)
        # the fixed bytes as the program sees them: version, the two zero bytes, the length
        name, h = cases[2]
        good = rr.header_encode(h, os.urandom(h["chunk"]))
        for what, message, code in (("version 2", good[:4] + b"\x02" + good[5:], 6),
                                    ("byte 63 set", good[:63] + b"\x01" + good[64:], 5),
                                    ("byte 7 set", good[:7] + b"\x01" + good[8:], 5),
                                    ("one byte more", good + b"\x00", 5)):
            reply = peer.ask("parse", message.hex())
            check(reply[:2] == ["rc", str(code)], "a header with %s gave %s, want %d" % (what, reply[:2], code))
        print("media headers: %d cases both ways" % len(cases), flush=True)
    finally:
        check(peer.close() == 0, "the peer ended with 0")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    wine, exe = sys.argv[1], sys.argv[2]
    for part in (media_headers, bare_records, sharing_with_sound):
        try:
            part(wine, exe)
        except RuntimeError as e:
            check(False, "%s: %s" % (part.__name__, e))
    if failures:
        print("realtime records: %d checks failed" % len(failures))
        return 1
    print("realtime records: the program and the outside codec agree both ways")
    return 0


if __name__ == "__main__":
    sys.exit(main())
