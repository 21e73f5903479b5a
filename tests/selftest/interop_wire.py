"""Wire pieces of the outside peers that meet the interoperability and long-text modes, on top of
the control-protocol peer of tests/net (preambles, Noise XX through Debian's dissononce,
transport messages and frames): the responder's handshake, HELLO and CHAT texts, announces to a
given address and the exchange files; for transfers the messages of the control and data
connections in the wire's exact form, strict frames, rekeying, the manifest and its path rules."""
import datetime
import hashlib
import json
import os
import re
import select
import shutil
import socket
import stat
import struct
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lab_guard  # noqa: E402,F401 - the peers check where they may send before they do
from control_peer import Connection, Device, preamble, recv_exact  # noqa: E402

from dissononce.cipher.chachapoly import ChaChaPolyCipher  # noqa: E402
from dissononce.hash.blake2s import Blake2sHash  # noqa: E402
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern  # noqa: E402
from dissononce.processing.impl.cipherstate import CipherState  # noqa: E402
from dissononce.processing.impl.handshakestate import HandshakeState  # noqa: E402
from dissononce.processing.impl.symmetricstate import SymmetricState  # noqa: E402

PROLOGUE_LABEL = b"Quorvesti/Quorguard/v1"


def fixed_device(device_id, nonce_byte, private=None):
    d = Device(private)
    d.device_id = device_id
    d.nonce = bytes([nonce_byte]).hex() * 32
    return d


def announce_text(device, name, tcp_port, sequence=1):
    return json.dumps({
        "magic": "QUORVESTI_DISCOVERY", "wire_major": 2, "wire_minor": 0, "device_id": device.device_id,
        "display_name": name, "tcp_port": tcp_port, "secure_channel": "quorguard-v1",
        "public_key_fingerprint": device.fingerprint, "process_nonce": device.nonce,
        "capabilities": 15, "sequence": sequence, "platform": "windows"}, separators=(",", ":")).encode()


def hello_text(device, **extra):
    fields = {"major": 2, "minor": 0, "type": "HELLO", "id": str(uuid.uuid4()), "sender": device.device_id,
              "device_id": device.device_id, "process_nonce": device.nonce, "purpose": "control"}
    fields.update(extra)
    return json.dumps(fields, separators=(",", ":"))


def timestamp():
    now = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + ".%03dZ" % int(now % 1 * 1000)


def chat_text(device, text=None, in_payload=False):
    """(JSON, envelope id, message id) of a CHAT; in_payload leaves the text for the payload."""
    envelope, message = str(uuid.uuid4()), str(uuid.uuid4())
    fields = {"major": 2, "minor": 0, "type": "CHAT", "id": envelope, "sender": device.device_id,
              "message_id": message, "timestamp": timestamp()}
    if in_payload:
        fields["text_payload_v1"] = 1
    else:
        fields["text"] = text
    return json.dumps(fields, separators=(",", ":"), ensure_ascii=False), envelope, message


def ack_text(device, chat):
    return json.dumps({"major": 2, "minor": 0, "type": "CHAT_ACK", "id": str(uuid.uuid4()),
                       "sender": device.device_id, "correlation_id": chat["id"],
                       "message_id": chat["message_id"]}, separators=(",", ":"))


class Accepted(Connection):
    """The responder's end of a control connection: the same frames as Connection."""

    def __init__(self, sock, device):  # noqa: super().__init__ would connect
        self.sock = sock
        self.device = device

    def handshake(self, kind=1):
        theirs = recv_exact(self.sock, 16)
        if theirs != preamble(kind, 1):
            raise ValueError("initiator preamble %s" % theirs.hex())
        mine = preamble(kind, 2)
        self.sock.sendall(mine)
        hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), self.device.dh)
        hs.initialize(XXHandshakePattern(), False, PROLOGUE_LABEL + theirs + mine, s=self.device.keypair)
        (length,) = struct.unpack(">H", recv_exact(self.sock, 2))
        hs.read_message(recv_exact(self.sock, length), bytearray())
        out = bytearray()
        hs.write_message(b"", out)
        self.sock.sendall(struct.pack(">H", len(out)) + bytes(out))
        (length,) = struct.unpack(">H", recv_exact(self.sock, 2))
        self.recv_cipher, self.send_cipher = hs.read_message(recv_exact(self.sock, length), bytearray())
        self.remote_static = hs.rs.data
        self.handshake_hash = hs.symmetricstate.get_handshake_hash()


class Dialed(Connection):
    """An initiator's connection to any address (Connection dials 127.0.0.1)."""

    def __init__(self, host, port, device, timeout=30):  # noqa: super().__init__ would dial loopback
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.device = device


def write_info(folder, name, tcp_port, udp_port, fingerprint):
    """The exchange file, replaced whole so the other side never reads half of it."""
    path = os.path.join(folder, name)
    with open(path + ".tmp", "wb") as f:
        f.write(b"%d\n%d\n%s\n" % (tcp_port, udp_port, fingerprint.encode()))
        f.flush()
        os.fsync(f.fileno())
    os.replace(path + ".tmp", path)


def await_info(folder, name, seconds):
    """(tcp port, udp port, fingerprint) once the file is valid, or None."""
    path = os.path.join(folder, name)
    end = time.time() + seconds
    while time.time() < end:
        try:
            lines = open(path, "rb").read().decode().split("\n")
            tcp, udp, fingerprint = int(lines[0]), int(lines[1]), lines[2]
            if 1 <= tcp <= 65535 and 1 <= udp <= 65535 and len(fingerprint) == 64:
                return tcp, udp, fingerprint
        except (OSError, ValueError, IndexError, UnicodeDecodeError):
            pass
        time.sleep(0.02)
    return None


def loopback_udp(timeout=10):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(timeout)
    return udp


# Transfers: the messages of both connections, the frames with every limit of the wire checked,
# the manifest and its rules. Whatever the other side does against them raises WireError.

class WireError(Exception):
    """The other side broke a rule of the wire."""


def need(condition, text):
    if not condition:
        raise WireError(text)
    return condition


class RekeyingCipher:
    """One direction of a connection: counted as both ends count, and rekeyed (the nonce going on)
    before the 4,097th message under one key or before a message that would pass 64 MiB."""

    def __init__(self, state):
        self.state, self.messages, self.bytes = state, 0, 0

    def _before(self, length):
        if self.messages >= 4096 or self.bytes >= 64 * 1024 * 1024 or self.bytes + length > 64 * 1024 * 1024:
            state = self.state
            # dissononce's own rekey restarts the nonce and keeps the tag in the key
            state._key = state.cipher.encrypt(state._key, 2 ** 64 - 1, b"", bytes(32))[:32]  # noqa: SLF001
            self.messages = self.bytes = 0
        self.messages += 1
        self.bytes += length

    def encrypt_with_ad(self, ad, plaintext):
        self._before(len(plaintext))
        return self.state.encrypt_with_ad(ad, plaintext)

    def decrypt_with_ad(self, ad, ciphertext):
        self._before(len(ciphertext) - 16)
        return self.state.decrypt_with_ad(ad, ciphertext)


def secure(connection):
    """After the handshake: both directions rekey as the other end does."""
    connection.send_cipher = RekeyingCipher(connection.send_cipher)
    connection.recv_cipher = RekeyingCipher(connection.recv_cipher)
    return connection


def strict_json(text):
    """One JSON object, no space around it, no key twice, no backslash-u (the XP readers refuse it)."""
    try:
        decoded = text.decode("utf-8")
    except UnicodeDecodeError:
        raise WireError("JSON that is not UTF-8: %r" % text[:200])
    need(decoded[:1] == "{" and decoded[-1:] == "}", "not a bare JSON object: %r" % decoded[:200])
    need("\\u" not in decoded, "a backslash-u escape: %r" % decoded[:200])

    def pairs(items):
        keys = [k for k, _ in items]
        need(len(set(keys)) == len(keys), "a key twice in %r" % decoded[:200])
        return dict(items)
    try:
        return json.loads(decoded, object_pairs_hook=pairs)
    except ValueError as e:
        raise WireError("malformed JSON %r: %s" % (decoded[:200], e))


def receive(connection, seconds):
    """The next frame as (message, JSON bytes, payload), each socket wait bounded by seconds."""
    connection.sock.settimeout(seconds)
    collected, total = bytearray(), None
    while total is None or len(collected) < total:
        header = recv_exact(connection.sock, 2)
        (length,) = struct.unpack(">H", header)
        need(16 <= length <= 61456, "a transport message of %d bytes" % length)
        plain = connection.recv_cipher.decrypt_with_ad(header, recv_exact(connection.sock, length))
        need(len(plain) > 0, "an empty transport message inside a frame")
        collected += plain
        if total is None and len(collected) >= 8:
            n, m = struct.unpack(">II", collected[:8])
            need(1 <= n <= 65536 and m <= 1048576, "frame lengths %d and %d" % (n, m))
            total = 8 + n + m
    need(len(collected) == total, "a transport message runs past the end of its frame")
    (n,) = struct.unpack(">I", collected[:4])
    text = bytes(collected[8:8 + n])
    return strict_json(text), text, bytes(collected[8 + n:])


COMMON = ["major", "minor", "type", "id", "sender", "transfer_id"]
NUMBERS = {"major", "minor", "entry_count", "top_level_count", "index", "length"}
FORMS = {
    "TRANSFER_OFFER": COMMON + ["display_name", "entry_count", "top_level_count", "total_bytes"],
    "MANIFEST_ENTRY": COMMON + ["index", "kind", "path", "size", "modified_utc"],
    "MANIFEST_END": COMMON + ["entry_count", "manifest_sha256"],
    "TRANSFER_RESPONSE": ["major", "minor", "type", "id", "sender", "correlation_id", "transfer_id", "decision"],
    "CANCEL": COMMON + ["reason"],
    "HELLO": ["major", "minor", "type", "id", "sender", "device_id", "process_nonce", "purpose"],
    "DATA_HELLO": COMMON + ["recipient", "control_session_id", "transfer_token"],
    "FILE_BEGIN": COMMON + ["index", "path", "size", "sha256"],
    "FILE_END": COMMON + ["index", "path", "size", "sha256"],
    "FILE_CHUNK": COMMON + ["index", "offset", "length"],
    "TRANSFER_PROGRESS": COMMON + ["acknowledged_bytes"],
    "TRANSFER_COMPLETE": COMMON + ["status", "acknowledged_bytes"],
}
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
FIELD_FORMS = {
    "id": r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
    "sender": UUID, "transfer_id": UUID, "correlation_id": UUID, "device_id": UUID, "recipient": UUID,
    "total_bytes": r"0|[1-9][0-9]{0,30}", "size": r"0|[1-9][0-9]{0,30}", "offset": r"0|[1-9][0-9]{0,30}",
    "acknowledged_bytes": r"0|[1-9][0-9]{0,30}",
    "sha256": "[0-9a-f]{64}", "manifest_sha256": "[0-9a-f]{64}", "transfer_token": "[0-9a-f]{64}",
    "control_session_id": "[0-9a-f]{64}", "process_nonce": "[0-9a-f]{64}",
}


def form_of(kind, fields):
    keys = list(FORMS[kind])
    if kind == "MANIFEST_ENTRY" and fields.get("kind") == "file":
        keys.append("sha256")
    if kind == "TRANSFER_RESPONSE":
        keys.append("transfer_token" if fields.get("decision") == "accept" else "reason")
    return keys


def compose(kind, fields):
    """The text the wire's pattern gives for these values: keys in their order, no spaces."""
    out = []
    for key in form_of(kind, fields):
        value = fields[key]
        if key in NUMBERS:
            need(type(value) is int and value >= 0, "%s %s is %r, not a number" % (kind, key, value))
            out.append('"%s":%d' % (key, value))
        else:
            need(isinstance(value, str), "%s %s is %r, not a string" % (kind, key, value))
            out.append('"%s":%s' % (key, json.dumps(value, ensure_ascii=False)))
    return "{" + ",".join(out) + "}"


def build(message_type, device, **fields):
    fields.update(major=2, minor=0, type=message_type, sender=device.device_id)
    fields.setdefault("id", str(uuid.uuid4()))
    return compose(message_type, fields)


seen_ids = set()


def read_message(connection, kinds, seconds, with_payload=False):
    """The next frame, which must be a message of this kind (or one of these) in exactly the
    wire's form."""
    message, text, payload = receive(connection, seconds)
    kind = message.get("type")
    need(kind in ((kinds,) if isinstance(kinds, str) else kinds), "expected %s, got %r" % (kinds, text[:300]))
    need(with_payload or payload == b"", "%s carries a payload of %d bytes" % (kind, len(payload)))
    keys = form_of(kind, message)
    need(list(message) == keys, "%s keys %s, want %s" % (kind, list(message), keys))
    need(message["major"] == 2 and message["minor"] == 0,
         "%s major/minor %r/%r" % (kind, message["major"], message["minor"]))
    for key, pattern in FIELD_FORMS.items():
        if key in message:
            need(isinstance(message[key], str) and re.fullmatch(pattern, message[key]) is not None,
                 "%s %s is %r" % (kind, key, message[key]))
    need(compose(kind, message) == text.decode(), "%s not in the wire's form: %r" % (kind, text[:300]))
    need(message["id"] not in seen_ids, "%s reuses the message id %s" % (kind, message["id"]))
    seen_ids.add(message["id"])
    return message, text, payload


RESERVED = {"CON", "PRN", "AUX", "NUL"}


def path_problem(path):
    """Why a manifest path is refused, or None: relative, "/" between components, nothing that
    climbs out, names Windows can hold."""
    if not path or len(path.encode()) > 1024 or "\\" in path:
        return "empty, above 1,024 bytes or with a backslash"
    if len(path.encode("utf-16-le")) // 2 >= 1024 or path.startswith("/"):
        return "too long or absolute"
    if ":" in path or any(ord(ch) < 0x20 or ch in '<>"|?*' for ch in path):
        return "a character Windows refuses"
    for part in path.split("/"):
        if part in ("", ".", "..") or part[-1] in ". ":
            return "an empty, dot or dot-dot component, or one ending with a dot or space"
        stem = part.split(".")[0][:15].upper()
        if stem in RESERVED or (len(stem) == 4 and stem[:3] in ("COM", "LPT") and stem[3] in "123456789"):
            return "a reserved device name"
    return None


def utc_text(ns):
    seconds, rest = divmod(ns, 10 ** 9)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%03dZ" % (rest // 10 ** 6)


def utc_ns(text):
    """The time of a modified_utc text (exactly 24 characters, a real UTC date), or None."""
    if re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", text) is None:
        return None
    try:
        moment = datetime.datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return None
    if moment.year < 1601:
        return None
    return int(moment.timestamp()) * 10 ** 9 + int(text[20:23]) * 10 ** 6


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(65536), b""):
            digest.update(block)
    return digest.hexdigest()


class Entry:
    def __init__(self, kind, path, size, modified, sha256="", local=None):
        self.kind, self.path, self.size, self.modified = kind, path, size, modified
        self.sha256, self.local = sha256, local

    def key(self):
        return self.kind, self.path, self.size, self.sha256


def walk(tops):
    """The manifest of the chosen items: each item, then what is below it, depth first."""
    entries = []

    def add(local, path):
        info = os.lstat(local)
        need(not stat.S_ISLNK(info.st_mode) and path_problem(path) is None, "cannot offer %r" % local)
        if stat.S_ISDIR(info.st_mode):
            entries.append(Entry("directory", path, 0, utc_text(info.st_mtime_ns), local=local))
            for name in sorted(os.listdir(local)):
                add(os.path.join(local, name), path + "/" + name)
        else:
            entries.append(Entry("file", path, info.st_size, utc_text(info.st_mtime_ns), file_sha256(local), local))
    for top in tops:
        add(top, os.path.basename(top))
    return entries


def check_manifest(entries, top_level_count, total_bytes):
    """The rules over the whole manifest: no path twice, no file holding entries, the declared
    number of top-level items and the declared total."""
    folded = [e.path.casefold() for e in entries]
    need(len(set(folded)) == len(folded), "a path twice in the manifest")
    files = {e.path.casefold() for e in entries if e.kind == "file"}
    for path in folded:
        parts = path.split("/")
        need(not any("/".join(parts[:n]) in files for n in range(1, len(parts))), "a file holds %r" % path)
    tops = {path.split("/")[0] for path in folded}
    need(len(tops) == top_level_count, "%d top-level items, the offer says %d" % (len(tops), top_level_count))
    need(sum(e.size for e in entries) == total_bytes, "the sizes do not add up to total_bytes")


def depth_first(entries):
    """Whether each entry follows its folder, with only that folder's contents between them: the
    order in which a sender lists each chosen item and then what is below it."""
    seen = {}
    for index, e in enumerate(entries):
        seen[e.path] = index
        if "/" in e.path:
            parent = e.path.rsplit("/", 1)[0]
            if seen.get(parent) is None or entries[seen[parent]].kind != "directory":
                return False
            if not all(x.path.startswith(parent + "/") for x in entries[seen[parent] + 1:index]):
                return False
    return True


class Offer:
    """A batch this side sends: ids, manifest and the texts of the offer."""

    def __init__(self, device, tops):
        self.device = device
        self.transfer_id, self.offer_id = str(uuid.uuid4()), str(uuid.uuid4())
        self.entries = walk(tops)
        self.total = sum(e.size for e in self.entries)
        self.tops = [os.path.basename(t) for t in tops]

    def texts(self):
        tops = len(self.tops)
        offer = build("TRANSFER_OFFER", self.device, id=self.offer_id, transfer_id=self.transfer_id,
                      display_name=self.tops[0] if tops == 1 else "%u items" % tops,
                      entry_count=len(self.entries), top_level_count=tops, total_bytes=str(self.total))
        entries = []
        for index, e in enumerate(self.entries):
            fields = dict(transfer_id=self.transfer_id, index=index, kind=e.kind, path=e.path, size=str(e.size),
                          modified_utc=e.modified)
            if e.kind == "file":
                fields["sha256"] = e.sha256
            entries.append(build("MANIFEST_ENTRY", self.device, **fields))
        digest = hashlib.sha256(b"".join(t.encode() for t in entries)).hexdigest()
        end = build("MANIFEST_END", self.device, transfer_id=self.transfer_id, entry_count=len(entries),
                    manifest_sha256=digest)
        return [offer] + entries + [end]


class Incoming:
    """A batch offered to this side, its manifest checked as the messages came."""

    def __init__(self, offer, entries):
        self.offer_id, self.transfer_id = offer["id"], offer["transfer_id"]
        self.total = int(offer["total_bytes"])
        self.entries = entries
        self.tops = []
        for e in entries:
            top = e.path.split("/")[0]
            if top not in self.tops:
                self.tops.append(top)


def receive_offer(connection, peer_id, seconds):
    """TRANSFER_OFFER, its MANIFEST_ENTRY messages and MANIFEST_END from the peer."""
    offer, _, _ = read_message(connection, "TRANSFER_OFFER", seconds)
    need(offer["sender"] == peer_id, "the offer's sender is %s" % offer["sender"])
    count, tops = offer["entry_count"], offer["top_level_count"]
    need(1 <= count <= 4096 and 1 <= tops <= 64 and tops <= count, "entry_count %d, top_level_count %d" % (count, tops))
    digest, entries = hashlib.sha256(), []
    for index in range(count):
        m, text, _ = read_message(connection, "MANIFEST_ENTRY", 15)
        need(m["sender"] == peer_id and m["transfer_id"] == offer["transfer_id"] and m["index"] == index,
             "MANIFEST_ENTRY %d is %r" % (index, text[:300]))
        need(m["kind"] in ("directory", "file"), "MANIFEST_ENTRY kind %r" % m["kind"])
        problem = path_problem(m["path"])
        need(problem is None, "MANIFEST_ENTRY path %r: %s" % (m["path"], problem))
        need(m["kind"] == "file" or m["size"] == "0", "the directory %r has a size" % m["path"])
        need(utc_ns(m["modified_utc"]) is not None, "MANIFEST_ENTRY modified_utc %r" % m["modified_utc"])
        entries.append(Entry(m["kind"], m["path"], int(m["size"]), m["modified_utc"], m.get("sha256", "")))
        digest.update(text)
    end, _, _ = read_message(connection, "MANIFEST_END", 15)
    need(end["sender"] == peer_id and end["transfer_id"] == offer["transfer_id"] and end["entry_count"] == count,
         "MANIFEST_END %r" % end)
    need(end["manifest_sha256"] == digest.hexdigest(), "the manifest digest differs from the entries sent")
    check_manifest(entries, tops, int(offer["total_bytes"]))
    batch = Incoming(offer, entries)
    name = batch.tops[0] if tops == 1 else "%u items" % tops
    need(offer["display_name"] == name, "display_name %r, want %r" % (offer["display_name"], name))
    return batch


def check_response(connection, peer_id, offer, decision, seconds):
    """The TRANSFER_RESPONSE to this side's offer; the token of an accept."""
    m, _, _ = read_message(connection, "TRANSFER_RESPONSE", seconds)
    need(m["sender"] == peer_id and m["correlation_id"] == offer.offer_id and m["transfer_id"] == offer.transfer_id,
         "the response %r does not answer the offer %s of %s" % (m, offer.offer_id, offer.transfer_id))
    need(m["decision"] == decision, "the offer was answered %r, want %r" % (m["decision"], decision))
    if decision != "accept":
        need(m["reason"] == "rejected", "rejected for the reason %r" % m["reason"])
    return m.get("transfer_token")


def data_hello_exchange(d, device, peer_id, peer_nonce):
    d.send_frame(build("HELLO", device, device_id=device.device_id, process_nonce=device.nonce, purpose="data"))
    m, _, _ = read_message(d, "HELLO", 15)
    need(m["sender"] == peer_id and m["device_id"] == peer_id, "the data HELLO names %s" % m["sender"])
    need(m["process_nonce"] == peer_nonce and m["purpose"] == "data", "the data HELLO %r" % m)


def check_marker(m, kind, peer_id, batch, index):
    e = batch.entries[index]
    need(m["sender"] == peer_id and m["transfer_id"] == batch.transfer_id and m["index"] == index and
         m["path"] == e.path and m["size"] == str(e.size) and m["sha256"] == e.sha256,
         "%s %r does not name entry %d (%s)" % (kind, m, index, e.path))


def closes_within(sock, seconds):
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except ConnectionError:
        return True
    except socket.timeout:
        return False


def send_batch(d, device, peer_id, peer_nonce, peer_fingerprint, offer, token, control_id):
    """The data sender on a dialled data connection: proves the accept, sends every file in
    chunks of 262,144 bytes and checks the receiver's feedback until it committed."""
    d.handshake(kind=2)
    secure(d)
    need(hashlib.blake2s(d.remote_static, digest_size=32).hexdigest() == peer_fingerprint,
         "the data connection presented another key")
    data_hello_exchange(d, device, peer_id, peer_nonce)
    d.send_frame(build("DATA_HELLO", device, transfer_id=offer.transfer_id, recipient=peer_id,
                       control_session_id=control_id, transfer_token=token))
    sent, after_chunk, acknowledged = 0, [], []

    def feedback(seconds, done):
        m, _, _ = read_message(d, ("TRANSFER_PROGRESS", "TRANSFER_COMPLETE"), seconds)
        kind = m["type"]
        need(m["sender"] == peer_id and m["transfer_id"] == offer.transfer_id, "feedback %r" % m)
        value = int(m["acknowledged_bytes"])
        need(value >= (acknowledged[-1] if acknowledged else 0) and value <= sent and value <= offer.total,
             "acknowledged_bytes %d after %d sent" % (value, sent))
        if kind == "TRANSFER_COMPLETE":
            need(done and value == offer.total and m["status"] == "receiver_committed", "TRANSFER_COMPLETE %r" % m)
            return True
        acknowledged.append(value)
        return False

    for index, e in enumerate(offer.entries):
        if e.kind != "file":
            continue
        d.send_frame(build("FILE_BEGIN", device, transfer_id=offer.transfer_id, index=index, path=e.path,
                           size=str(e.size), sha256=e.sha256))
        digest, offset = hashlib.sha256(), 0
        with open(e.local, "rb") as f:
            for block in iter(lambda: f.read(262144), b""):
                digest.update(block)
                d.send_frame(build("FILE_CHUNK", device, transfer_id=offer.transfer_id, index=index,
                                   offset=str(offset), length=len(block)), block)
                offset += len(block)
                sent += len(block)
                after_chunk.append(sent)
                for _ in range(64):
                    if not select.select([d.sock], [], [], 0)[0]:
                        break
                    feedback(15, False)
        need(offset == e.size and digest.hexdigest() == e.sha256, "%s changed while it was sent" % e.local)
        d.send_frame(build("FILE_END", device, transfer_id=offer.transfer_id, index=index, path=e.path,
                           size=str(e.size), sha256=e.sha256))
    d.send_frame(build("TRANSFER_COMPLETE", device, transfer_id=offer.transfer_id, status="sender_done",
                       acknowledged_bytes=str(offer.total)))
    while not feedback(60, True):
        pass
    # one TRANSFER_PROGRESS after every chunk, with the bytes of all files so far
    need(acknowledged == after_chunk, "progress %s, want %s" % (acknowledged, after_chunk))
    need(closes_within(d.sock, 20), "the receiver kept the data connection open after it committed")
    d.close()


def inside(folder, path):
    """The local place of a checked manifest path below the folder; it may not leave it."""
    need(path_problem(path) is None, "the path %r" % path)
    target = os.path.join(folder, *path.split("/"))
    base = os.path.realpath(folder)
    need(os.path.commonpath([base, os.path.realpath(target)]) == base, "%r leaves %s" % (path, folder))
    return target


def stage(batch, staging):
    """At the accept: the staging folder with every folder of the manifest."""
    os.makedirs(os.path.dirname(staging), exist_ok=True)
    os.mkdir(staging)
    for e in batch.entries:
        if e.kind == "directory":
            os.makedirs(inside(staging, e.path), exist_ok=True)


def receive_batch(d, device, peer_id, peer_nonce, peer_fingerprint, batch, token, control_id, staging, destination):
    """The data receiver on an accepted data connection: checks the connection belongs to the
    accepted batch, writes every file into staging while it checks index, offset, length, size
    and SHA-256, moves the top-level items into the destination once the sender is done and says
    so. Any failure leaves nothing in the destination."""
    moved = []
    try:
        d.handshake(kind=2)
        secure(d)
        need(hashlib.blake2s(d.remote_static, digest_size=32).hexdigest() == peer_fingerprint,
             "the data connection presented another key")
        data_hello_exchange(d, device, peer_id, peer_nonce)
        m, _, _ = read_message(d, "DATA_HELLO", 15)
        need(m["sender"] == peer_id and m["transfer_id"] == batch.transfer_id, "DATA_HELLO %r" % m)
        need(m["recipient"] == device.device_id, "DATA_HELLO for %s" % m["recipient"])
        need(m["control_session_id"] == control_id, "DATA_HELLO names another control connection")
        need(m["transfer_token"] == token, "DATA_HELLO presents another token")
        received = 0
        for index, e in enumerate(batch.entries):
            if e.kind != "file":
                continue
            m, _, _ = read_message(d, "FILE_BEGIN", 15)
            check_marker(m, "FILE_BEGIN", peer_id, batch, index)
            target = inside(staging, e.path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            digest, got = hashlib.sha256(), 0
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            with os.fdopen(fd, "wb") as f:
                while got < e.size:
                    m, _, payload = read_message(d, "FILE_CHUNK", 15, with_payload=True)
                    need(m["sender"] == peer_id and m["transfer_id"] == batch.transfer_id and m["index"] == index,
                         "FILE_CHUNK %r during entry %d" % (m, index))
                    need(m["offset"] == str(got), "FILE_CHUNK offset %s after %d bytes" % (m["offset"], got))
                    need(1 <= m["length"] <= 262144 and m["length"] == len(payload) and m["length"] <= e.size - got,
                         "FILE_CHUNK length %d, payload %d, %d bytes left" % (m["length"], len(payload), e.size - got))
                    f.write(payload)
                    digest.update(payload)
                    got += len(payload)
                    received += len(payload)
                    d.send_frame(build("TRANSFER_PROGRESS", device, transfer_id=batch.transfer_id,
                                       acknowledged_bytes=str(received)))
                f.flush()
                os.fsync(f.fileno())
            m, _, _ = read_message(d, "FILE_END", 15)
            check_marker(m, "FILE_END", peer_id, batch, index)
            need(digest.hexdigest() == e.sha256, "the bytes of %s do not have the manifest's SHA-256" % e.path)
            stamp = utc_ns(e.modified)
            os.utime(target, ns=(stamp, stamp))
        m, _, _ = read_message(d, "TRANSFER_COMPLETE", 15)
        need(m["sender"] == peer_id and m["transfer_id"] == batch.transfer_id and m["status"] == "sender_done",
             "TRANSFER_COMPLETE %r" % m)
        need(int(m["acknowledged_bytes"]) == batch.total == received,
             "sender_done with %s bytes, %d received, %d offered" % (m["acknowledged_bytes"], received, batch.total))
        os.makedirs(destination, exist_ok=True)
        for top in batch.tops:
            final = inside(destination, top)
            need(not os.path.lexists(final), "%s is in the destination already" % top)
            os.rename(inside(staging, top), final)
            moved.append((final, inside(staging, top)))
        os.rmdir(staging)
        moved = []   # committed: the answer's fate changes nothing here
        d.send_frame(build("TRANSFER_COMPLETE", device, transfer_id=batch.transfer_id, status="receiver_committed",
                           acknowledged_bytes=str(received)))
    finally:
        for final, staged in reversed(moved):
            os.rename(final, staged)
        shutil.rmtree(staging, ignore_errors=True)
        d.close()
