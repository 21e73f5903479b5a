#!/usr/bin/env python3
"""A TCP proxy for the transfer lab, run inside a lab namespace on the way to one instance.

    lab_proxy.py LISTEN_PORT UPSTREAM_HOST UPSTREAM_PORT CONTROL_DIR

Control connections (preamble kind 1) pass untouched. For each data connection (kind 2) the
proxy reads one line from CONTROL_DIR/mode and logs what it did to CONTROL_DIR/log:
  pass             forward both ways untouched
  stall            never reach the instance: read the sender's bytes and drop them
  slow RATE        forward the sender's records at about RATE bytes a second
  flip DIR K       flip one bit inside transport record K (1 = the first after the handshake)
                   of the direction DIR (c2s sender to instance, s2c back)
  hold BYTES       once BYTES of the sender's records went through, forward one more small
                   record (under 2,048 bytes) and keep every later one back for ever
Its own connections to the instance carry the mark 0x51, which the lab's redirect lets pass.
Each direction is a 16-byte preamble and then records of a 2-byte big-endian length and a
body: the handshake (two records from the sender, one back), then the transport messages.
"""
import os
import socket
import sys
import threading
import time

HANDSHAKE_RECORDS = {"c2s": 2, "s2c": 1}
SMALL = 2048

listen_port, up_host, up_port, control = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
log_lock = threading.Lock()
counter = [0]


def log(text):
    with log_lock:
        with open(os.path.join(control, "log"), "a") as f:
            f.write(text + "\n")


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def records(sock, first=b""):
    """Yields (preamble or record bytes) from one direction: the preamble, then whole records."""
    pre = first + (read_exact(sock, 16 - len(first)) or b"") if len(first) < 16 else first
    if len(pre) < 16:
        return
    yield pre
    while True:
        head = read_exact(sock, 2)
        if head is None:
            return
        body = read_exact(sock, int.from_bytes(head, "big"))
        if body is None:
            return
        yield head + body


def relay(src, dst, name, direction, mode, first=b""):
    kind = mode[0] if mode else "pass"
    index = -1          # record count: -1 preamble, then handshake, then transport from 1
    forwarded = 0
    passed_small = False
    held = 0
    try:
        for rec in records(src, first):
            index += 1
            transport = index - HANDSHAKE_RECORDS[direction]
            if kind == "flip" and mode[1] == direction and transport == int(mode[2]):
                body = bytearray(rec)
                body[2 + len(body[2:]) // 2] ^= 0x01
                rec = bytes(body)
                log(f"{name} flipped {direction} record {transport} of {len(rec) - 2} bytes")
            if direction == "c2s" and kind == "hold":
                if held or (forwarded >= int(mode[1]) and len(rec) < SMALL and passed_small):
                    if held == 0:
                        log(f"{name} holding")
                    held += 1
                    continue
                if forwarded >= int(mode[1]) and len(rec) < SMALL:
                    passed_small = True
            if direction == "c2s" and kind == "slow" and transport > 0:
                time.sleep(len(rec) / float(mode[1]))
            dst.sendall(rec)
            forwarded += len(rec)
    except OSError:
        pass
    log(f"{name} {direction} ended after {forwarded} bytes, {held} held")
    if direction == "c2s" and kind == "hold" and held:
        return          # the instance never learns of the end: it waits, as behind a slow link
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(client):
    with log_lock:
        counter[0] += 1
        name = f"conn{counter[0]}"
    first = read_exact(client, 16)
    if first is None:
        client.close()
        return
    data = first[12] == 2
    mode = ["pass"]
    if data:
        try:
            with open(os.path.join(control, "mode")) as f:
                mode = f.read().split() or ["pass"]
        except OSError:
            pass
        log(f"{name} data mode={' '.join(mode)}")
    if data and mode[0] == "stall":
        try:
            while client.recv(65536):
                pass
        except OSError:
            pass
        log(f"{name} stalled connection ended")
        client.close()
        return
    upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    upstream.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, 0x51)
    try:
        upstream.connect((up_host, up_port))
    except OSError as e:
        log(f"{name} upstream refused: {e}")
        client.close()
        upstream.close()
        return
    threads = [threading.Thread(target=relay, args=(client, upstream, name, "c2s", mode, first), daemon=True),
               threading.Thread(target=relay, args=(upstream, client, name, "s2c", mode), daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    client.close()
    upstream.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", listen_port))
    server.listen(16)
    log("listening")
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


main()
