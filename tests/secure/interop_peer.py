#!/usr/bin/python3
"""An outside Noise peer for the interoperability test: Debian's dissononce speaks our
connection protocol (16-byte preambles, 54-byte prologue, length-prefixed handshake and
transport messages) over 127.0.0.1. dissononce's own rekey does not follow the framework, so
REKEY is computed here from its definition with python3-cryptography.

usage: interop_peer.py initiator PORT | responder 0, OWN_PRIVATE_HEX PEER_PUBLIC_HEX SMALL BIG OUT_FILE
A responder listens on a free port and prints "listening PORT". Phase A sends SMALL + BIG messages, phase B receives as many; the handshake hash and the
rekey counts go to OUT_FILE."""
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

REKEY_MESSAGES = 4096
REKEY_BYTES = 64 * 1024 * 1024
MAX_NONCE = b"\x00" * 4 + struct.pack("<Q", 2 ** 64 - 1)


def fail(text):
    sys.stderr.write("interop peer: %s\n" % text)
    sys.exit(1)


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            fail("connection closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return bytes(out)


def preamble(role, kind=1):
    return b"QUORVES2" + bytes([16, 2, 1, 1, kind, role, 0, 0])


def pattern(index, size, direction):
    # byte j is (131 i + 7 j + 29 d) mod 256, which repeats every 256 bytes
    block = bytes(((index * 131 + j * 7 + direction * 29) & 0xFF) for j in range(256))
    return (block * (size // 256 + 1))[:size]


def message_size(index, small):
    return (index * 37) % 1000 if index < small else 61440


class Direction:
    """One transport direction with the rekey schedule both ends follow."""

    def __init__(self, cipherstate):
        self.cs = cipherstate
        self.messages = 0
        self.bytes = 0
        self.rekeys_by_count = 0
        self.rekeys_by_bytes = 0

    def before(self, length):
        if self.messages >= REKEY_MESSAGES or self.bytes >= REKEY_BYTES or self.bytes + length > REKEY_BYTES:
            if self.messages >= REKEY_MESSAGES:
                self.rekeys_by_count += 1
            else:
                self.rekeys_by_bytes += 1
            nonce = self.cs._nonce
            new_key = ChaCha20Poly1305(self.cs._key).encrypt(MAX_NONCE, b"\x00" * 32, b"")[:32]
            self.cs.initialize_key(new_key)
            self.cs.set_nonce(nonce)   # REKEY keeps the nonce
            self.messages = 0
            self.bytes = 0

    def after(self, length):
        self.messages += 1
        self.bytes += length


def main():
    role, port, own_private, peer_public, small, big, out_file = sys.argv[1:8]
    port, small, big = int(port), int(small), int(big)
    initiator = role == "initiator"
    if initiator:
        sock = None
        for _ in range(300):
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=60)
                break
            except OSError:
                time.sleep(0.1)
        if sock is None:
            fail("cannot connect")
    else:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(1)
        listener.settimeout(120)
        print("listening %d" % listener.getsockname()[1], flush=True)
        sock, _ = listener.accept()
        sock.settimeout(120)

    mine = preamble(1 if initiator else 2)
    sock.sendall(mine)
    theirs = recv_exact(sock, 16)
    if theirs != preamble(2 if initiator else 1):
        fail("unexpected preamble %s" % theirs.hex())
    prologue = b"Quorvesti/Quorguard/v1" + (mine + theirs if initiator else theirs + mine)

    dh = X25519DH()
    keypair = dh.generate_keypair(PrivateKey(bytes.fromhex(own_private)))
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    hs.initialize(XXHandshakePattern(), initiator, prologue, s=keypair)
    if hs.protocol_name != "Noise_XX_25519_ChaChaPoly_BLAKE2s":
        fail("protocol %s" % hs.protocol_name)

    def send_handshake():
        buf = bytearray()
        result = hs.write_message(b"", buf)
        sock.sendall(struct.pack(">H", len(buf)) + bytes(buf))
        return result

    def read_handshake():
        (length,) = struct.unpack(">H", recv_exact(sock, 2))
        if length == 0 or length > 256:
            fail("handshake length %d" % length)
        payload = bytearray()
        result = hs.read_message(recv_exact(sock, length), payload)
        if payload:
            fail("handshake payload")
        return result

    if initiator:
        send_handshake()
        read_handshake()
        c_send, c_recv = send_handshake()
    else:
        read_handshake()
        send_handshake()
        c_recv, c_send = read_handshake()
    if hs.rs.data.hex() != peer_public:
        fail("remote static key %s" % hs.rs.data.hex())
    handshake_hash = hs.symmetricstate.get_handshake_hash().hex()

    out, inp = Direction(c_send), Direction(c_recv)
    total = small + big
    for i in range(total):   # phase A: to the peer under test
        plain = pattern(i, message_size(i, small), 0)
        out.before(len(plain))
        header = struct.pack(">H", len(plain) + 16)
        sock.sendall(header + out.cs.encrypt_with_ad(header, plain))
        out.after(len(plain))
    for i in range(total):   # phase B: back from it
        header = recv_exact(sock, 2)
        (length,) = struct.unpack(">H", header)
        if length < 16 or length > 61456:
            fail("transport length %d" % length)
        body = recv_exact(sock, length)
        inp.before(length - 16)
        plain = inp.cs.decrypt_with_ad(header, body)
        inp.after(len(plain))
        if plain != pattern(i, message_size(i, small), 1):
            fail("message %d differs" % i)
    with open(out_file, "w") as f:
        f.write("hash=%s\n" % handshake_hash)
        f.write("sent_rekeys=%d,%d\n" % (out.rekeys_by_count, out.rekeys_by_bytes))
        f.write("received_rekeys=%d,%d\n" % (inp.rekeys_by_count, inp.rekeys_by_bytes))
    sock.close()


if __name__ == "__main__":
    main()
