#!/usr/bin/env python3
"""Discovery observer for the network lab.

observe SECONDS OUT    join the group on every local address, record each announce with its
                       destination address and TTL as one JSON line
flood TARGET COUNT FIRST  play COUNT announcing devices (numbered from FIRST) towards TARGET
"""
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lab_guard  # noqa: E402

GROUP = "239.255.53.17"
PORT = 53317
# Linux values; this Python does not name them all
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def observe(seconds, out_path, local_address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton(local_address))
    s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.settimeout(0.2)
    end = time.monotonic() + seconds
    with open(out_path, "w") as out:
        while time.monotonic() < end:
            try:
                data, anc, _flags, sender = s.recvmsg(9000, 256)
            except socket.timeout:
                continue
            ttl, destination = None, None
            for level, kind, value in anc:
                if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
                    ttl = struct.unpack("i", value[:4])[0]
                elif level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    destination = socket.inet_ntoa(value[8:12])
            out.write(json.dumps({"t": time.monotonic(), "from": sender[0], "to": destination, "ttl": ttl,
                                  "text": data.decode("utf-8", "replace")}) + "\n")
            out.flush()


def announce(device_index, sequence):
    device = "f0000000-0000-4000-8000-%012x" % device_index
    return json.dumps({
        "magic": "QUORVESTI_DISCOVERY", "wire_major": 2, "wire_minor": 0, "device_id": device,
        "display_name": "fake %d" % device_index, "tcp_port": 1000 + device_index % 60000,
        "secure_channel": "quorguard-v1", "public_key_fingerprint": "%064x" % (device_index + 1),
        "process_nonce": "%064x" % (device_index + 7), "capabilities": 15, "sequence": sequence,
        "platform": "windows"}, separators=(",", ":")).encode()


def flood(target, count, first):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(first, first + count):
        s.sendto(announce(i, 1), (target, PORT))
        time.sleep(0.002)


if __name__ == "__main__":
    # the lab's addresses and multicast belong to the namespaces netlab.sh makes, never the host's
    if sys.argv[1] == "observe":
        lab_guard.require("lab_observer", [sys.argv[4]])
        observe(float(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "flood":
        lab_guard.require("lab_observer", [sys.argv[2]])
        flood(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(2)
