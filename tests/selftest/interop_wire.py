"""Wire pieces of the outside peers that meet the interoperability and long-text modes, on top of
the control-protocol peer of tests/net (preambles, Noise XX through Debian's dissononce,
transport messages and frames): the responder's handshake, HELLO and CHAT texts, announces to a
given address and the exchange files."""
import json
import os
import socket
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

    def handshake(self):
        theirs = recv_exact(self.sock, 16)
        if theirs != preamble(1, 1):
            raise ValueError("initiator preamble %s" % theirs.hex())
        mine = preamble(1, 2)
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
