#!/usr/bin/python3
"""The granting peer of the reminder lab, in its own lab namespace (control_peer.py's Noise,
frames and announce, pointed at the instance's lab address).

    reminder_peer.py INSTANCE_FOLDER INSTANCE_ADDRESS SERVICE_WORK
It grants reminders with a grant of a bad date first (the connection must stay up), then a
valid one, and goes offline; a text queued for it must bring a reminder request for exactly that
text to the stand-in service, and one more once the reminders' clock passes the first backoff;
after the peer took and acknowledged the text no further request may follow. Exit code 0 when
every check passed."""
import json
import os
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lab_guard  # noqa: E402

folder, address, service = sys.argv[1], sys.argv[2], sys.argv[3]
# the instance's lab address is private: it may be reached only from the lab's own namespaces
lab_guard.require("reminder_peer", [address])
import control_peer as cp  # noqa: E402
cp.HOST = address
check = cp.check
ROUTE = str(uuid.uuid4())
BEARER = "Rk9vYmFyLXJlbWluZGVyLWxhYl90b2tlbl8wMTIzNDU"[:43]


class Instance(cp.Instance):
    """chat-lab-peer's "ready.txt" names only its port and device id."""

    def __init__(self, folder):
        self.folder = folder
        port, self.device_id = open(os.path.join(folder, "ready.txt")).read().split()[:2]
        self.port = int(port)


def requests():
    n = 0
    while os.path.exists(os.path.join(service, "request-%d.bin" % (n + 1))):
        n += 1
    return n


def wait_for(predicate, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def command(text):
    tmp = os.path.join(folder, "send.tmp")
    with open(tmp, "w") as f:
        f.write(text + "\n")
    os.replace(tmp, os.path.join(folder, "send.txt"))


def grant(c, expires):
    c.send_frame(json.dumps({"type": "NOTIFY_ROUTE", "major": 2, "grant": {
        "route": ROUTE, "bearer": BEARER, "expires": expires}}, separators=(",", ":")))


def main():
    if not wait_for(lambda: os.path.exists(os.path.join(folder, "ready.txt")), 120):
        print("FAIL: the instance did not start")
        return 1
    instance = Instance(folder)
    d = cp.Device()
    d.announce(1)   # nothing listens there: while it has no session the peer is offline
    check(instance.wait_state(lambda s: ("id=%s" % d.device_id) in s), "the peer got no slot")
    hello = d.hello(notify_v1=1, durable_ack_v1=1, long_text_v1=1)
    c, _, _ = cp.open_session(instance, d, hello)
    grant(c, 1)
    check(c.ping(501).get("ping_id") == 501, "a grant with a bad date ended the connection")
    grant(c, int(time.time()) + 3600)
    check(c.ping(502).get("ping_id") == 502, "a valid grant ended the connection")
    c.close()
    offline = lambda s: any(("id=%s" % d.device_id) in l and "session=0" in l for l in s.splitlines())  # noqa: E731
    check(instance.wait_state(offline), "the session did not end")
    check(requests() == 0, "a reminder was asked for before anything was queued")

    command("text reminder lab text")
    check(wait_for(lambda: requests() == 1, 15), "no reminder request for the undelivered text")
    raw = open(os.path.join(service, "request-1.bin"), "rb").read().decode()
    head, _, body = raw.partition("\r\n\r\n")
    lines = head.split("\r\n")
    check(lines[0] == "POST /notify/v1/reminders/%s HTTP/1.1" % ROUTE, "request line %r" % lines[0])
    check("Authorization: Bearer %s" % BEARER in lines, "no bearer of the grant in %r" % lines)
    event = json.loads(body)
    check(event.get("kind") == "message" and len(event.get("event", "")) == 36, "body %r" % body)
    # the service answers 500: the schedule goes on, the next reminder is due 60 s later
    command("clock 61")
    check(wait_for(lambda: requests() == 2, 15), "no second reminder after the first backoff")

    # the peer comes back, takes the text and acknowledges it
    c, _, _ = cp.open_session(instance, d, hello)
    chat, _ = c.recv_frame()
    check(chat.get("type") == "CHAT" and chat.get("message_id") == event.get("event"),
          "the peer got %s instead of the reminded text" % chat)
    c.send_frame(json.dumps({"major": 2, "minor": 0, "type": "CHAT_ACK", "id": str(uuid.uuid4()),
                             "sender": d.device_id, "correlation_id": chat.get("id"),
                             "message_id": chat.get("message_id")}, separators=(",", ":")))
    delivered = lambda s: any(("id=%s" % d.device_id) in l and "pending=0" in l for l in s.splitlines())  # noqa: E731
    check(instance.wait_state(delivered), "the text stayed pending after its acknowledgement")
    c.close()
    check(instance.wait_state(offline), "the second session did not end")
    command("clock 2000")
    time.sleep(5)
    check(requests() == 2, "a reminder followed the delivered text (%d requests)" % requests())
    return 1 if cp.failures else 0


if __name__ == "__main__":
    sys.exit(main())
