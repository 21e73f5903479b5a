#!/usr/bin/python3
"""A stand-in notification service on 127.0.0.1:443 for the reminder client's tests.

    notify_tls_server.py WORK
WORK holds the certificates the test made (notify_test_ca.sh) and "mode.txt", which the client
writes before each case: "<tls> <reply>". <tls> is one of good, tls13, cbc, x25519, wronghost,
untrusted, usage (a leaf for server authentication with its key usages), clientonly (a leaf for
client authentication only), nosign (a leaf whose key usage does not sign); <reply> one of
accepted, delivered, gone, unauthorized, forbidden, error, chunked, gzip, twolength, big, stall.
Each request's bytes go to "request.bin" and "request-N.bin"; "ready" is written once the port
listens. Loopback only, inside the test's own network namespace."""
import os
import socket
import ssl
import sys
import threading
import time

work = sys.argv[1]
lock = threading.Lock()
served = 0   # requests read, numbered from 1 in "request-N.bin"
ACCEPTED = b'{"reminder":"accepted","contentDelivered":false}'
DELIVERED = b'{"reminder":"accepted","contentDelivered":true}'


def context(kind):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    cert = {"wronghost": "other", "untrusted": "rogue", "usage": "serverusage", "clientonly": "clientonly",
            "nosign": "nosign"}.get(kind, "good")
    ctx.load_cert_chain(os.path.join(work, cert + ".crt"), os.path.join(work, cert + ".key"))
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if kind == "tls13":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    else:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if kind == "cbc":
        ctx.set_ciphers("ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384")
    if kind == "x25519":
        ctx.set_ecdh_curve("X25519")
    return ctx


def response(status, reason, body, headers=None):
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    lines += headers if headers is not None else ["Content-Length: %d" % len(body)]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def reply_for(kind):
    if kind == "accepted":
        return response(200, "OK", ACCEPTED)
    if kind == "delivered":
        return response(200, "OK", DELIVERED)
    if kind == "gone":
        return response(410, "Gone", b"")
    if kind == "unauthorized":
        return response(401, "Unauthorized", b"")
    if kind == "forbidden":
        return response(403, "Forbidden", b"")
    if kind == "error":
        return response(500, "Internal Server Error", b"{}")
    if kind == "chunked":
        a, b = ACCEPTED[:20], ACCEPTED[20:]
        body = b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(a), a, len(b), b)
        return response(200, "OK", body, ["Transfer-Encoding: chunked"])
    if kind == "gzip":
        return response(200, "OK", ACCEPTED, ["Content-Encoding: gzip", "Content-Length: %d" % len(ACCEPTED)])
    if kind == "twolength":
        n = "Content-Length: %d" % len(ACCEPTED)
        return response(200, "OK", ACCEPTED, [n, n])
    if kind == "big":
        return response(200, "OK", ACCEPTED, ["X-Pad: " + "a" * 17000, "Content-Length: %d" % len(ACCEPTED)])
    return None


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def serve(raw):
    try:
        with open(os.path.join(work, "mode.txt")) as f:
            tls, reply = f.read().split()
        raw.settimeout(20)
        conn = context(tls).wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError, ValueError) as e:
        with open(os.path.join(work, "handshake-failures.txt"), "a") as f:
            f.write("%s\n" % e)
        raw.close()
        return
    try:
        request = read_request(conn)
        with lock:
            global served
            served += 1
            for name in ("request.bin", "request-%d.bin" % served):
                with open(os.path.join(work, "request.tmp"), "wb") as f:
                    f.write(request)
                os.replace(os.path.join(work, "request.tmp"), os.path.join(work, name))
        answer = reply_for(reply)
        if answer is None:   # stall: hold the connection without a word
            time.sleep(20)
        else:
            conn.sendall(answer)
            conn.unwrap()
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 443))
listener.listen(8)
open(os.path.join(work, "ready"), "w").close()
while True:
    raw, _ = listener.accept()
    threading.Thread(target=serve, args=(raw,), daemon=True).start()
