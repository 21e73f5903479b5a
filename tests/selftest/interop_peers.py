#!/usr/bin/python3
"""Outside counterparts of the interoperability test peers, written from the wire description
(exchange files, loopback announces, Noise XX control connections, HELLO, CHAT, CHAT_ACK, PONG,
and the transfer messages of the control and data connections):

    interop_peers.py modern FOLDER CASE   the other edition's side against "--interop-server"
                                          CASE: pass | silent (never connects) | changed-key;
                                          pass runs the transfer session too unless FOLDER holds
                                          "chat-only.flag"
    interop_peers.py xp FOLDER CASE       the XP side against "--interop-client"
                                          CASE: pass | wrong-key (presents a key not in xp.info)

Each keeps its own record of the other's key (pinned at the first contact, the same key
expected at the reconnect). Exit code 0 when the case went as it must on this side."""
import hashlib
import json
import os
import socket
import sys
import time
import traceback

from interop_wire import (Accepted, Connection, Device, Offer, ack_text, announce_text, await_info, build,
                          chat_text, check_response, closes_within, depth_first, fixed_device, hello_text, lab_guard,
                          loopback_udp, need, receive, receive_batch, receive_offer, secure, send_batch, stage,
                          write_info)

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
    # the other edition accepts data connections: the server sends its batch here
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    write_info(folder, "modern.info", listener.getsockname()[1], udp.getsockname()[1], me.fingerprint)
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
    if case == "pass" and not os.path.exists(os.path.join(folder, "chat-only.flag")):
        transfer_session(folder, me, tcp_port, xp_fingerprint, listener)


def make_tree(folder):
    """The batches this side offers: A (a folder with an empty folder two levels down and a
    random file of an odd size, so the chunks do not divide it, and a small file), C and D."""
    source, extra = os.path.join(folder, "modern-source"), os.path.join(folder, "modern-extra")
    os.makedirs(os.path.join(source, "跨版目录", "嵌套", "空目录"))
    with open(os.path.join(source, "跨版目录", "大文件.bin"), "wb") as f:
        f.write(os.urandom(5 * 1024 * 1024 + 4321))
    with open(os.path.join(source, "단독.dat"), "wb") as f:
        f.write(os.urandom(777))
    os.makedirs(os.path.join(extra, "취소됨"))
    with open(os.path.join(extra, "거절.txt"), "wb") as f:
        f.write("거절될 파일\n".encode())
    with open(os.path.join(extra, "취소됨", "내용.bin"), "wb") as f:
        f.write(os.urandom(70000))
    return ([os.path.join(source, "跨版目录"), os.path.join(source, "단독.dat")],
            [os.path.join(extra, "거절.txt")], [os.path.join(extra, "취소됨")])


def expect_pong(c, seconds):
    _, text, payload = receive(c, seconds)
    need(text == b'{"major":2,"type":"PONG"}' and payload == b"", "expected the server's PONG, got %r" % text[:300])


def staging_of(folder, transfer_id):
    # the server's staging folder for a transfer, looked at through the shared folder
    return os.path.join(folder, "xp-received", ".quorvesti-staging", transfer_id + ".partial")


def transfer_session(folder, me, tcp_port, xp_fingerprint, listener):
    """The third connection: A to the server and its data sent, B back from the server received
    on this side's listener, C rejected, D accepted and cancelled."""
    a_tops, c_tops, d_tops = make_tree(folder)
    xp_nonce = "dd" * 32
    c = Connection(tcp_port, me)
    c.handshake()
    secure(c)
    need(fingerprint(c.remote_static) == xp_fingerprint, "the server presented a key not in xp.info")
    c.send_frame(hello_text(me))
    hello, payload = c.recv_frame()
    need(payload == b"", "the server's HELLO carries a payload")
    check_hello(hello, SERVER_ID, "d")
    need(not failures, "the server's HELLO on the transfer connection")
    control_id = c.handshake_hash.hex()

    a = Offer(me, a_tops)
    for text in a.texts():
        c.send_frame(text)
    token = check_response(c, SERVER_ID, a, "accept", 30)
    print("A accepted, sending %d bytes" % a.total, flush=True)
    d = Connection(tcp_port, me)
    send_batch(d, me, SERVER_ID, xp_nonce, xp_fingerprint, a, token, control_id)
    expect_pong(c, 30)
    need(not os.path.exists(staging_of(folder, a.transfer_id)), "the server kept A's staging folder")
    print("A committed by the server", flush=True)

    b = receive_offer(c, SERVER_ID, 60)
    need(b.tops == ["跨版目录", "단독.dat"] and depth_first(b.entries),
         "B lists %s: not the two items in order, each followed by its contents" % [e.path for e in b.entries])
    need(sorted(e.key() for e in b.entries) == sorted(e.key() for e in a.entries),
         "B is not the A the server received: %s" % [e.key() for e in b.entries])
    times = {e.path: e.modified for e in a.entries if e.kind == "file"}
    need(all(times[e.path] == e.modified for e in b.entries if e.kind == "file"),
         "the server's files do not keep A's times")
    token = os.urandom(32).hex()
    staging = os.path.join(folder, "modern-staging", b.transfer_id + ".partial")
    stage(b, staging)
    c.send_frame(build("TRANSFER_RESPONSE", me, correlation_id=b.offer_id, transfer_id=b.transfer_id,
                       decision="accept", transfer_token=token))
    listener.settimeout(30)
    sock, _ = listener.accept()
    sock.settimeout(20)
    receive_batch(Accepted(sock, me), me, SERVER_ID, xp_nonce, xp_fingerprint, b, token, control_id, staging,
                  os.path.join(folder, "modern-received"))
    expect_pong(c, 30)
    print("B received and committed here", flush=True)

    offer = Offer(me, c_tops)
    for text in offer.texts():
        c.send_frame(text)
    check_response(c, SERVER_ID, offer, "reject", 30)
    print("C rejected", flush=True)

    offer = Offer(me, d_tops)
    for text in offer.texts():
        c.send_frame(text)
    check_response(c, SERVER_ID, offer, "accept", 30)
    need(os.path.isdir(staging_of(folder, offer.transfer_id)), "the accept of D prepared no staging folder")
    c.send_frame(build("CANCEL", me, transfer_id=offer.transfer_id, reason="cancelled"))
    expect_pong(c, 30)
    need(not os.path.exists(staging_of(folder, offer.transfer_id)), "D's staging folder outlived the CANCEL")
    print("D accepted and cancelled", flush=True)
    c.send_frame('{"major":2,"type":"PONG"}')
    need(closes_within(c.sock, 20), "the server went on after the last PONG")
    c.close()
    listener.settimeout(0.5)
    try:
        listener.accept()
        need(False, "a data connection came for D")
    except socket.timeout:
        pass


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
        traceback.print_exc()
        check(False, "%s %s: %r" % (role, case, e))
    print("%s %s: %d failures" % (role, case, len(failures)), flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
