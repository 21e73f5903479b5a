#!/usr/bin/python3
"""An outside peer of the control protocol, written from the wire description: 16-byte
preambles, the 54-byte prologue, Noise_XX_25519_ChaChaPoly_BLAKE2s (Debian's dissononce),
transport messages of a 2-byte length and a ChaCha20-Poly1305 ciphertext with the length as
associated data, frames of two big-endian u32 lengths, JSON and payload, and the UDP announce.

It talks to one service instance on 127.0.0.1 (inside the test's own network namespace):
    control_peer.py FOLDER
FOLDER is the instance's data folder: "ready.txt" names its port and identity, its diagnostics
log and "state.txt" show what it did. Exit code 0 when every check passed."""
import hashlib
import json
import os
import socket
import struct
import sys
import time
import uuid

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

HOST = "127.0.0.1"
DISCOVERY_PORT = 53317
CAPS = ["durable_ack_v1", "notify_v1", "long_text_v1", "screen_share_v1", "screen_audio_v1"]
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL: " + text, flush=True)
    return condition


def preamble(kind, role, magic=b"QUORVES2", version=2):
    return magic + bytes([16, version, 1, 1, kind, role, 0, 0])


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return bytes(out)


def closed_within(sock, seconds):
    """Seconds until the other side closed (EOF or reset), or None."""
    start = time.time()
    sock.settimeout(seconds)
    try:
        while True:
            if not sock.recv(4096):
                return time.time() - start
    except (ConnectionResetError, ConnectionAbortedError):
        return time.time() - start
    except socket.timeout:
        return None


class Instance:
    def __init__(self, folder):
        self.folder = folder
        port, self.device_id, self.public_key, self.fingerprint, self.nonce = open(
            os.path.join(folder, "ready.txt")).read().split()
        self.port = int(port)

    def log_lines(self):
        try:
            with open(os.path.join(self.folder, "diagnostics-xp.log"), errors="replace") as f:
                return [l.strip() for l in f if "event=" in l]
        except FileNotFoundError:
            return []

    def state(self):
        try:
            return open(os.path.join(self.folder, "state.txt")).read()
        except FileNotFoundError:
            return ""

    def wait_state(self, predicate, seconds=20):
        end = time.time() + seconds
        while time.time() < end:
            if predicate(self.state()):
                return True
            time.sleep(0.1)
        return False


def events(lines):
    """The "event=NAME code=N" part of each line, connect symptoms left out."""
    out = []
    for l in lines:
        part = l[l.index("event="):]
        if not part.startswith("event=firewall-or-connectivity-symptom"):
            out.append(part)
    return out


class Device:
    """One peer device: id, static key, process nonce."""

    def __init__(self, private=None):
        self.device_id = str(uuid.uuid4())
        self.dh = X25519DH()
        self.keypair = self.dh.generate_keypair(PrivateKey(private)) if private else self.dh.generate_keypair()
        self.public = self.keypair.public.data
        self.fingerprint = hashlib.blake2s(self.public, digest_size=32).hexdigest()
        self.nonce = os.urandom(32).hex()

    def announce(self, tcp_port, sequence=1, fingerprint=None):
        text = json.dumps({
            "magic": "QUORVESTI_DISCOVERY", "wire_major": 2, "wire_minor": 0, "device_id": self.device_id,
            "display_name": "Outside peer", "tcp_port": tcp_port, "secure_channel": "quorguard-v1",
            "public_key_fingerprint": fingerprint or self.fingerprint, "process_nonce": self.nonce,
            "capabilities": 15, "sequence": sequence, "platform": "windows"}, separators=(",", ":"))
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.sendto(text.encode(), (HOST, DISCOVERY_PORT))
        udp.close()

    def hello(self, **changes):
        fields = {"major": 2, "minor": 0, "type": "HELLO", "id": str(uuid.uuid4()), "sender": self.device_id,
                  "device_id": self.device_id, "process_nonce": self.nonce, "purpose": "control",
                  "screen_share_v1": 1, "screen_audio_v1": 1}
        fields.update(changes)
        return json.dumps({k: v for k, v in fields.items() if v is not None}, separators=(",", ":"))


class Connection:
    def __init__(self, port, device, timeout=30):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.device = device

    def handshake(self, kind=1):
        mine = preamble(kind, 1)
        self.sock.sendall(mine)
        theirs = recv_exact(self.sock, 16)
        if theirs != preamble(kind, 2):
            raise ValueError("responder preamble %s" % theirs.hex())
        prologue = b"Quorvesti/Quorguard/v1" + mine + theirs
        hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), self.device.dh)
        hs.initialize(XXHandshakePattern(), True, prologue, s=self.device.keypair)
        out = bytearray()
        hs.write_message(b"", out)
        self.sock.sendall(struct.pack(">H", len(out)) + bytes(out))
        (length,) = struct.unpack(">H", recv_exact(self.sock, 2))
        payload = bytearray()
        hs.read_message(recv_exact(self.sock, length), payload)
        out = bytearray()
        self.send_cipher, self.recv_cipher = hs.write_message(b"", out)
        self.sock.sendall(struct.pack(">H", len(out)) + bytes(out))
        self.remote_static = hs.rs.data
        self.handshake_hash = hs.symmetricstate.get_handshake_hash()

    def send_frame(self, text, payload=b""):
        data = text.encode()
        frame = struct.pack(">II", len(data), len(payload)) + data + payload
        for at in range(0, len(frame), 61440):
            piece = frame[at:at + 61440]
            header = struct.pack(">H", len(piece) + 16)
            self.sock.sendall(header + self.send_cipher.encrypt_with_ad(header, piece))

    def recv_frame(self):
        buffer = b""
        need = 8
        while len(buffer) < need:
            header = recv_exact(self.sock, 2)
            (length,) = struct.unpack(">H", header)
            buffer += self.recv_cipher.decrypt_with_ad(header, recv_exact(self.sock, length))
            if len(buffer) >= 8:
                n, m = struct.unpack(">II", buffer[:8])
                need = 8 + n + m
        n, m = struct.unpack(">II", buffer[:8])
        return json.loads(buffer[8:8 + n]), buffer[8 + n:need]

    def ping(self, ping_id):
        self.send_frame('{"major":2,"type":"PING","ping_id":%d}' % ping_id)
        message, _ = self.recv_frame()
        return message

    def close(self):
        self.sock.close()


def open_session(instance, device, hello=None):
    """A connection with finished handshake and HELLO exchange: (connection, host HELLO)."""
    c = Connection(instance.port, device)
    c.handshake()
    c.send_frame(hello or device.hello())
    message, payload = c.recv_frame()
    return c, message, payload


def fresh_device(instance):
    d = Device()
    d.announce(1)   # nothing listens there: the instance's connector to it fails at once
    check(instance.wait_state(lambda s: ("id=%s" % d.device_id) in s), "announced device never got a slot")
    return d


def still_serving(instance, live, label):
    """The live session answers, and a new device gets through the listener."""
    try:
        check(live.ping(7000).get("ping_id") == 7000, "%s: the live session stopped answering" % label)
        d = fresh_device(instance)
        c, hello, _ = open_session(instance, d)
        check(hello.get("type") == "HELLO", "%s: a new peer got no HELLO" % label)
        check(c.ping(7001).get("ping_id") == 7001, "%s: a new peer got no PONG" % label)
        c.close()
    except Exception as e:  # noqa: BLE001 - any failure here is the finding
        check(False, "%s: serving others failed: %r" % (label, e))


def case_first_contact(instance):
    d = fresh_device(instance)
    c, hello, payload = open_session(instance, d)
    check(payload == b"", "HELLO carries a payload")
    expect = {"type": "HELLO", "sender": instance.device_id, "device_id": instance.device_id,
              "process_nonce": instance.nonce, "purpose": "control", "major": 2, "minor": 0}
    for k, v in expect.items():
        check(hello.get(k) == v, "HELLO %s is %r" % (k, hello.get(k)))
    for cap in CAPS:
        check(hello.get(cap) == 1, "HELLO announces no %s" % cap)
    check(c.remote_static.hex() == instance.public_key, "the instance presented another static key")
    check(hashlib.blake2s(c.remote_static, digest_size=32).hexdigest() == instance.fingerprint,
          "fingerprint of the presented key differs from the announced one")
    pinned = "pinned=%s" % d.public.hex()
    check(instance.wait_state(lambda s: any(("id=%s" % d.device_id) in l and "known=1" in l and pinned in l
                                            and "current=2" in l for l in s.splitlines())),
          "first contact did not pin the key and claim the slot")
    check(("note peer=%s text=35" % d.device_id) in instance.state(), "no first-contact note")
    check(any(("id=%s" % d.device_id) in l and "unread=0" in l for l in instance.state().splitlines()),
          "the first-contact note counts as unread")

    # PING with and without an id, an unknown type and a CHAT (stored and acknowledged)
    check(c.ping(42) == {"major": 2, "type": "PONG", "ping_id": 42}, "PING 42 not answered with PONG 42")
    c.send_frame('{"major":2,"type":"PING"}')
    c.send_frame('{"major":2,"type":"SOMETHING_NEW","x":1}')
    before = len(instance.log_lines())
    chat_id, message_id = str(uuid.uuid4()), str(uuid.uuid4())
    c.send_frame(json.dumps({"major": 2, "minor": 0, "type": "CHAT", "id": chat_id,
                             "sender": d.device_id, "message_id": message_id,
                             "timestamp": "2026-01-01T00:00:00.000Z", "text": "hello"}))
    ack, _ = c.recv_frame()
    check(ack.get("type") == "CHAT_ACK" and ack.get("correlation_id") == chat_id
          and ack.get("message_id") == message_id, "the CHAT was answered with %s" % ack)
    check(c.ping(43) == {"major": 2, "type": "PONG", "ping_id": 43},
          "after a PING without id, an unknown type and a CHAT the next answer is not PONG 43")
    new = events(instance.log_lines()[before:])
    check(new == [], "the messages logged %s" % new)
    return d, c


def ending_messages(instance, live):
    """Messages that end a bound session, and the NOTIFY_ROUTE rate: eight a minute go on."""
    route = '{"major":2,"type":"NOTIFY_ROUTE","x":%d}'
    withdrawn = '{"type":"NOTIFY_ROUTE","major":2,"grant":null}'

    def session(**hello):
        d = fresh_device(instance)
        c, _, _ = open_session(instance, d, d.hello(**hello))
        return c

    cases = [
        ("REALTIME of 200 bytes", {}, [('{"major":2,"type":"REALTIME"}', b"\0" * 200)]),
        ("REALTIME of major 3", {}, [('{"major":3,"type":"REALTIME"}', b"\0" * 256)]),
        # a record that is no "QVRC" record is refused by the realtime session (code 1)
        ("REALTIME with a malformed record", {"screen_share_v1": 1}, [('{"major":2,"type":"REALTIME"}', b"\0" * 224)]),
        ("NOTIFY_ROUTE without notify_v1", {}, [(route % 1, b"")]),
        ("NOTIFY_ROUTE with a payload", {"notify_v1": 1}, [(route % 1, b"x")]),
        ("a malformed NOTIFY_ROUTE", {"notify_v1": 1}, [(route % 1, b"")]),
        ("a ninth NOTIFY_ROUTE in a minute", {"notify_v1": 1}, [(withdrawn, b"") for i in range(9)]),
    ]
    # a grant whose date this device's clock refuses is ignored: the session goes on
    try:
        c = session(notify_v1=1)
        for expires in (1, int(time.time()) + 40 * 86400):
            c.send_frame(json.dumps({"type": "NOTIFY_ROUTE", "major": 2, "grant": {
                "route": str(uuid.uuid4()), "bearer": "A" * 43, "expires": expires}}, separators=(",", ":")))
            check(c.ping(800 + expires % 7).get("ping_id") == 800 + expires % 7,
                  "a grant expiring at %d ended the session" % expires)
        c.close()
    except Exception as e:  # noqa: BLE001
        check(False, "bad-date grants: %r" % e)
    for name, hello, frames in cases:
        try:
            c = session(**hello)
            for text, payload in frames[:-1]:
                c.send_frame(text, payload)
            if len(frames) > 1:
                check(c.ping(900).get("ping_id") == 900, "%s: the session ended before the last message" % name)
            c.send_frame(*frames[-1])
            check(closed_within(c.sock, 20) is not None, "%s: the session went on" % name)
            c.close()
        except Exception as e:  # noqa: BLE001
            check(False, "%s: %r" % (name, e))
        print("case done: %s" % name, flush=True)
    still_serving(instance, live, "after the ending messages")


def refusal_cases(instance, live, live_device):
    fresh = lambda: fresh_device(instance)  # noqa: E731

    def raw(data):
        s = socket.create_connection((HOST, instance.port), timeout=30)
        s.sendall(data)
        return s

    def bad_key():
        d = fresh()
        impostor = Device()
        impostor.device_id, impostor.nonce = d.device_id, d.nonce
        c = Connection(instance.port, impostor)
        c.handshake()
        c.send_frame(impostor.hello())
        c.recv_frame()
        return c.sock

    def hello_case(**changes):
        def run():
            d = fresh()
            c = Connection(instance.port, d)
            c.handshake()
            c.send_frame(changes.pop("_text", None) or d.hello(**changes))
            c.recv_frame()
            return c.sock
        return run

    def repeated_key():
        d = fresh()
        c = Connection(instance.port, d)
        c.handshake()
        text = d.hello()[:-1] + ',"device_id":"%s"}' % d.device_id
        c.send_frame(text)
        c.recv_frame()
        return c.sock

    def with_payload():
        d = fresh()
        c = Connection(instance.port, d)
        c.handshake()
        c.send_frame(d.hello(), b"x")
        c.recv_frame()
        return c.sock

    def garbage_handshake():
        s = raw(preamble(1, 1))
        recv_exact(s, 16)
        s.sendall(struct.pack(">H", 32) + os.urandom(32))
        (length,) = struct.unpack(">H", recv_exact(s, 2))
        recv_exact(s, length)
        s.sendall(struct.pack(">H", 64) + os.urandom(64))
        return s

    handshake_failed = ["event=secure-handshake-failure"]
    hello_refused = ["event=control-hello-authentication-failure code=0"]
    cases = [
        # name, connection, expected new log lines (prefixes), bound on the close in seconds
        ("wrong magic", lambda: raw(preamble(1, 1, magic=b"QUORVESX")), [], 10),
        ("wrong preamble version", lambda: raw(preamble(1, 1, version=3)), handshake_failed, 30),
        ("wrong kind 3", lambda: raw(preamble(3, 1)), [], 10),
        ("data kind without a transfer", lambda: raw(preamble(2, 1)), [], 10),
        ("garbage handshake", garbage_handshake, handshake_failed, 30),
        ("static key not the announced one", bad_key,
         ["event=identity-binding-conflict code=2"] + hello_refused, 30),
        ("HELLO without purpose", hello_case(purpose=None), hello_refused, 30),
        ("HELLO with purpose data", hello_case(purpose="data"), hello_refused, 30),
        ("HELLO without process_nonce", hello_case(process_nonce=None), hello_refused, 30),
        ("HELLO with sender not device_id", hello_case(sender=str(uuid.uuid4())), hello_refused, 30),
        ("HELLO with a repeated device_id", repeated_key, hello_refused, 30),
        ("HELLO with a payload", with_payload, hello_refused, 30),
    ]
    for name, make, expected, bound in cases:
        before = len(instance.log_lines())
        try:
            s = make()
            check(closed_within(s, bound) is not None, "%s: connection not closed" % name)
            s.close()
        except Exception as e:  # noqa: BLE001
            check(False, "%s: %r" % (name, e))
        time.sleep(0.5)
        new = events(instance.log_lines()[before:])
        ok = len(new) == len(expected) and all(n.startswith(e) for n, e in zip(new, expected))
        check(ok, "%s: logged %s, want %s" % (name, new, expected))
        still_serving(instance, live, name)
        print("case passed: %s" % name if ok else "case failed: %s" % name, flush=True)

    # a HELLO trickled in a byte a second: cut off after the 15 s a frame may take
    before = len(instance.log_lines())
    d = fresh()
    c = Connection(instance.port, d)
    c.handshake()
    c.recv_frame()   # the instance's HELLO
    text = d.hello().encode()
    frame = struct.pack(">II", len(text), 0) + text
    header = struct.pack(">H", len(frame) + 16)
    message = header + c.send_cipher.encrypt_with_ad(header, frame)
    start, cut = time.time(), None
    c.sock.settimeout(1.0)
    for i in range(len(message) - 1):
        try:
            c.sock.sendall(message[i:i + 1])
            if not c.sock.recv(1):
                cut = time.time() - start
                break
        except socket.timeout:
            continue
        except OSError:
            cut = time.time() - start
            break
        if time.time() - start > 40:
            break
    c.close()
    check(cut is not None and cut < 25, "a trickled HELLO was not cut off (after %s s)" % cut)
    time.sleep(0.5)
    new = events(instance.log_lines()[before:])
    check(new == ["event=control-hello-receive-failure code=10060"], "trickled HELLO logged %s" % new)
    still_serving(instance, live, "trickled HELLO")
    print("case done: trickled HELLO after %.1f s" % (cut or -1), flush=True)

    # silent: closed after the peek time without a line, while others are served meanwhile
    before = len(instance.log_lines())
    silent = socket.create_connection((HOST, instance.port))
    start = time.time()
    d = fresh()
    c, hello, _ = open_session(instance, d)
    served_while_silent = closed_within(silent, 0.01) is None
    c.close()
    waited = closed_within(silent, 20)
    took = time.time() - start if waited is not None else None
    check(served_while_silent, "a silent connection held up the listener")
    check(took is not None and 2.5 <= took <= 8, "silent connection closed after %s s, want about 3" % took)
    new = [e for e in events(instance.log_lines()[before:])]
    check(new == [], "silent connection logged %s" % new)
    print("case done: silent connection", flush=True)


def pending_limit(instance, live):
    check(instance.wait_state(lambda s: "pending=0" in s), "connections still pending before the limit case")
    before = len(instance.log_lines())
    silent = [socket.create_connection((HOST, instance.port)) for _ in range(16)]
    check(instance.wait_state(lambda s: "pending=16" in s, 10), "16 silent connections are not all pending")
    extra = socket.create_connection((HOST, instance.port))
    took = closed_within(extra, 2.5)
    check(took is not None, "the connection above the limit was not closed at once")
    second = socket.create_connection((HOST, instance.port))
    check(closed_within(second, 2.5) is not None, "a second connection above the limit was not closed")
    time.sleep(0.3)
    new = events(instance.log_lines()[before:])
    check(new == ["event=control-pending-connections-limit code=1"], "limit logged as %s" % new)
    for s in silent:
        check(closed_within(s, 15) is not None, "a silent connection under the limit stayed open")
        s.close()
    still_serving(instance, live, "after the pending limit")
    print("case done: pending limit", flush=True)


def full_listener():
    """A listener whose accept queue is full: further connects hang in SYN_SENT."""
    listener = socket.socket()
    listener.bind((HOST, 0))
    listener.listen(0)
    fillers = []
    for _ in range(3):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(listener.getsockname())
        fillers.append(f)
    time.sleep(0.3)
    return listener, fillers


def shutdown_case(instance, live):
    silent = socket.create_connection((HOST, instance.port))
    halfway = socket.create_connection((HOST, instance.port))
    halfway.sendall(preamble(1, 1))
    recv_exact(halfway, 16)   # its session thread now waits for the first handshake message
    check(live.ping(7100).get("ping_id") == 7100, "the live session is gone before the shutdown")
    listener, fillers = full_listener()
    c_device = Device()
    c_device.announce(listener.getsockname()[1])
    check(instance.wait_state(lambda s: "connectors=1" in s, 4), "no connector in progress")
    open(os.path.join(instance.folder, "stop"), "w").close()
    report = os.path.join(instance.folder, "shutdown.txt")
    for _ in range(300):
        if os.path.exists(report):
            break
        time.sleep(0.1)
    if not check(os.path.exists(report), "no shutdown report"):
        return
    time.sleep(0.2)
    fields = dict(kv.split("=") for kv in open(report).read().split())
    print("shutdown: %s" % fields, flush=True)
    check(int(fields["elapsed_ms"]) < 2500, "net_shutdown took %s ms" % fields["elapsed_ms"])
    check(int(fields["live_sessions"]) >= 2, "fewer live sessions than expected at the stop")
    check(int(fields["connectors"]) >= 1, "no connector in progress at the stop")
    check(int(fields["pending"]) >= 2, "the silent clients were not pending at the stop")
    check(fields["threads_after"] == fields["threads_before"],
          "threads before the service %s, after its shutdown %s" % (fields["threads_before"], fields["threads_after"]))
    check(fields["sessions_left"] == "0", "sessions left in the list")
    names = [e.split()[0] for e in events(instance.log_lines())]
    tail = [n for n in names if n.startswith("event=shutdown-")]
    check(tail == ["event=shutdown-producers", "event=shutdown-connections", "event=shutdown-workers-joined",
                   "event=shutdown-network-complete"], "shutdown lines %s" % tail)
    for s in [live.sock, silent, halfway]:
        check(closed_within(s, 5) is not None, "a connection stayed open after the shutdown")
    for s in fillers + [listener]:
        s.close()


def main():
    instance = Instance(sys.argv[1])
    _, live = case_first_contact(instance)
    refusal_cases(instance, live, None)
    ending_messages(instance, live)
    pending_limit(instance, live)
    shutdown_case(instance, live)
    print("%d failures" % len(failures), flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
