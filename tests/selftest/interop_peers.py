#!/usr/bin/python3
"""Outside counterparts of the interoperability test peers, written from the wire description
(exchange files, loopback announces, Noise XX control connections, HELLO, CHAT, CHAT_ACK, PONG):

    interop_peers.py modern FOLDER CASE   the other edition's side against "--interop-server"
                                          CASE: pass | silent (never connects) | changed-key
    interop_peers.py xp FOLDER CASE       the XP side against "--interop-client"
                                          CASE: pass | wrong-key (presents a key not in xp.info)

Each keeps its own record of the other's key (pinned at the first contact, the same key
expected at the reconnect). Exit code 0 when the case went as it must on this side."""
import hashlib
import json
import socket
import sys
import time

from interop_wire import (Accepted, Connection, Device, ack_text, announce_text, await_info, chat_text,
                          fixed_device, hello_text, lab_guard, loopback_udp, write_info)

SERVER_ID = "22222222-2222-4222-8222-222222222222"
CLIENT_ID = "11111111-1111-4111-8111-111111111111"
TEXTS = ["modern-to-xp initial", "modern-to-xp reconnect"]
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL: " + text, flush=True)
    return condition


def fingerprint(key):
    return hashlib.blake2s(key, digest_size=32).hexdigest()


def check_hello(message, device_id, nonce_char):
    check(message.get("type") == "HELLO", "expected HELLO, got %r" % message.get("type"))
    check(message.get("sender") == device_id and message.get("device_id") == device_id,
          "HELLO sender %r device_id %r" % (message.get("sender"), message.get("device_id")))
    check(message.get("process_nonce") == nonce_char * 64, "HELLO process_nonce %r" % message.get("process_nonce"))
    check(message.get("purpose") == "control", "HELLO purpose %r" % message.get("purpose"))


def check_announce(data, device_id, tcp_port, expected_fingerprint):
    message = json.loads(data)
    check(message.get("device_id") == device_id, "announce device_id %r" % message.get("device_id"))
    check(message.get("tcp_port") == tcp_port, "announce tcp_port %r, want %d" % (message.get("tcp_port"), tcp_port))
    check(message.get("public_key_fingerprint") == expected_fingerprint, "announce fingerprint differs from the file")
    check(message.get("magic") == "QUORVESTI_DISCOVERY", "announce magic %r" % message.get("magic"))


def modern(folder, case):
    """Connects to the server twice, as the other edition would."""
    me = fixed_device(CLIENT_ID, 0xCC)
    udp = loopback_udp()
    write_info(folder, "modern.info", 1, udp.getsockname()[1], me.fingerprint)
    info = await_info(folder, "xp.info", 120)
    if not check(info is not None, "no valid xp.info"):
        return
    tcp_port, udp_port, xp_fingerprint = info
    udp.sendto(announce_text(me, "Modern interop peer", 1), ("127.0.0.1", udp_port))
    data, _ = udp.recvfrom(8192)
    check_announce(data, SERVER_ID, tcp_port, xp_fingerprint)
    if case == "silent":
        time.sleep(60)   # the server must give up on its own before this
        return
    pinned = None
    for round_, text in enumerate(TEXTS):
        if case == "changed-key" and round_ == 1:
            key_holder = Device()
            me.dh, me.keypair, me.public = key_holder.dh, key_holder.keypair, key_holder.public
        c = Connection(tcp_port, me)
        c.handshake()
        check(fingerprint(c.remote_static) == xp_fingerprint, "the server presented a key not in xp.info")
        check(pinned in (None, c.remote_static), "the server's key changed between the exchanges")
        pinned = c.remote_static
        if case == "changed-key" and round_ == 1:
            # the server must refuse the key before it answers anything
            try:
                c.sock.settimeout(20)
                c.send_frame(hello_text(me))
                c.recv_frame()
                check(False, "the server answered a connection with a changed key")
            except (EOFError, ConnectionError, OSError, ValueError):
                pass
            c.close()
            return
        c.send_frame(hello_text(me))
        hello, payload = c.recv_frame()
        check(payload == b"", "the server's HELLO carries a payload")
        check_hello(hello, SERVER_ID, "d")
        chat, envelope, message = chat_text(me, text)
        c.send_frame(chat)
        ack, _ = c.recv_frame()
        check(ack.get("type") == "CHAT_ACK" and ack.get("sender") == SERVER_ID and
              ack.get("correlation_id") == envelope and ack.get("message_id") == message,
              "the CHAT %r was answered with %r" % (text, ack))
        c.send_frame('{"major":2,"type":"PONG"}')
        c.sock.settimeout(20)
        try:
            check(c.sock.recv(1) == b"", "the server sent more after the PONG")
        except ConnectionError:
            pass
        c.close()


def xp(folder, case):
    """Waits for the client twice, as the XP server would."""
    me = fixed_device(SERVER_ID, 0xDD)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(60)
    udp = loopback_udp(60)
    announced = me
    if case == "wrong-key":
        announced = Device()   # xp.info and the announce name a key the connection will not show
        announced.device_id, announced.nonce = me.device_id, me.nonce
    write_info(folder, "xp.info", listener.getsockname()[1], udp.getsockname()[1], announced.fingerprint)
    info = await_info(folder, "modern.info", 120)
    if not check(info is not None, "no valid modern.info"):
        return
    client_tcp, client_udp, client_fingerprint = info
    check(client_tcp == 1, "the client names TCP port %d, want 1" % client_tcp)
    data, source = udp.recvfrom(8192)
    check_announce(data, CLIENT_ID, 1, client_fingerprint)
    udp.sendto(announce_text(announced, "XP side in Python", listener.getsockname()[1]), ("127.0.0.1", client_udp))
    pinned = None
    for text in TEXTS:
        sock, _ = listener.accept()
        sock.settimeout(20)
        c = Accepted(sock, me)
        c.handshake()
        check(fingerprint(c.remote_static) == client_fingerprint, "the client presented a key not in modern.info")
        check(pinned in (None, c.remote_static), "the client's key changed between the exchanges")
        pinned = c.remote_static
        if case == "wrong-key":
            try:
                check(sock.recv(1) == b"", "the client went on with a key it was not told")
            except ConnectionError:
                pass
            c.close()
            return
        hello, payload = c.recv_frame()
        check(payload == b"", "the client's HELLO carries a payload")
        check_hello(hello, CLIENT_ID, "c")
        c.send_frame(hello_text(me))
        chat, payload = c.recv_frame()
        check(chat.get("type") == "CHAT" and chat.get("sender") == CLIENT_ID and chat.get("text") == text
              and payload == b"", "the CHAT was %r, want the text %r" % (chat, text))
        c.send_frame(ack_text(me, chat))
        pong, _ = c.recv_frame()
        check(pong.get("type") == "PONG", "after the CHAT_ACK came %r, not PONG" % pong)
        c.close()


def main():
    role, folder, case = sys.argv[1:4]
    lab_guard.require("interop_peers", ["127.0.0.1"])
    try:
        {"modern": modern, "xp": xp}[role](folder, case)
    except Exception as e:  # noqa: BLE001 - any failure of the exchange is the finding
        check(False, "%s %s: %r" % (role, case, e))
    print("%s %s: %d failures" % (role, case, len(failures)), flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
