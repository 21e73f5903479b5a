#!/usr/bin/python3
"""The other edition's long-text fixture, written from the wire description, against
"--long-text-peer" on the lab's LAN:

    long_text_fixture.py XP_ADDRESS SECONDS

It hears the peer's announce, announces itself as "Mac long text fixture", connects, sends the
long text (240,008 UTF-8 bytes) as a CHAT payload, acknowledges the peer's copy once it is the
exact text, and answers PINGs. Exit code 0 when its own text was acknowledged and the peer's
copy was exact; "received-*.txt" in the working folder keeps what arrived when it was not."""
import hashlib
import json
import socket
import sys
import time

from interop_wire import Device, Dialed, lab_guard, ack_text, announce_text, chat_text, hello_text

DISCOVERY_PORT = 53317
NAME = "Mac long text fixture"
LINE = "Long message \u4e2d\u6587 \U0001F600 https://quorvesti.lan/\n"
LONG_TEXT = ("  " + LINE * 5000 + "END  \n").encode()
assert len(LINE.encode()) == 48 and len(LONG_TEXT) == 240008


def hear_announce(address, seconds):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(("", DISCOVERY_PORT))
    udp.settimeout(1)
    end = time.time() + seconds
    while time.time() < end:
        try:
            data, source = udp.recvfrom(8192)
        except socket.timeout:
            continue
        if source[0] == address:
            udp.close()
            return json.loads(data)
    udp.close()
    return None


def main():
    address, seconds = sys.argv[1], float(sys.argv[2])
    lab_guard.require("long_text_fixture", [address])
    end = time.time() + seconds
    peer = hear_announce(address, seconds)
    if peer is None:
        print("FAIL: no announce from %s" % address, flush=True)
        return 1
    me = Device()
    # Port 1: nothing listens there, so the peer's own connector gives up at once and the
    # connection below is the one session
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.sendto(announce_text(me, NAME, 1), (address, DISCOVERY_PORT))
    time.sleep(1.0)
    udp.sendto(announce_text(me, NAME, 1, 2), (address, DISCOVERY_PORT))
    c = None
    while c is None and time.time() < end:
        try:
            c = Dialed(address, peer["tcp_port"], me)
            c.handshake()
        except OSError:
            c = None
            time.sleep(1)
    if c is None:
        print("FAIL: could not connect to %s:%s" % (address, peer["tcp_port"]), flush=True)
        return 1
    if hashlib.blake2s(c.remote_static, digest_size=32).hexdigest() != peer["public_key_fingerprint"]:
        print("FAIL: the peer presented a key other than the announced one", flush=True)
        return 1
    c.send_frame(hello_text(me, durable_ack_v1=1, long_text_v1=1))
    hello, _ = c.recv_frame()
    if hello.get("type") != "HELLO" or hello.get("device_id") != peer["device_id"]:
        print("FAIL: the peer answered %r" % hello, flush=True)
        return 1
    chat, envelope, message = chat_text(me, in_payload=True)
    c.send_frame(chat, LONG_TEXT)
    acknowledged = exact = False
    received = 0
    c.sock.settimeout(5)
    while time.time() < end and not (acknowledged and exact):
        try:
            frame, payload = c.recv_frame()
        except socket.timeout:
            continue
        kind = frame.get("type")
        if kind == "PING":
            c.send_frame(json.dumps({"major": 2, "type": "PONG", "ping_id": frame.get("ping_id", 0)}))
        elif kind == "CHAT_ACK":
            if frame.get("correlation_id") == envelope and frame.get("message_id") == message:
                acknowledged = True
        elif kind == "CHAT":
            text = payload if frame.get("text_payload_v1") == 1 else frame.get("text", "").encode()
            received += 1
            if text == LONG_TEXT:
                exact = True
            else:
                open("received-%d.txt" % received, "wb").write(text)
                print("a CHAT of %d bytes differs from the long text" % len(text), flush=True)
            c.send_frame(ack_text(me, frame))
    # stay connected until the peer has seen our acknowledgement and ends the session
    c.sock.settimeout(20)
    try:
        while True:
            frame, _ = c.recv_frame()
            if frame.get("type") == "PING":
                c.send_frame(json.dumps({"major": 2, "type": "PONG", "ping_id": frame.get("ping_id", 0)}))
    except (EOFError, OSError, ValueError):
        pass
    c.close()
    print("long text fixture: acknowledged=%s exact=%s" % (acknowledged, exact), flush=True)
    return 0 if acknowledged and exact else 1


if __name__ == "__main__":
    sys.exit(main())
