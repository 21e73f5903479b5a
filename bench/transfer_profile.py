#!/usr/bin/env python3
"""Lines up the stage counters both instances wrote (app/data_path_profile.h) per stage, per
thread and over time. Usage: transfer_profile.py COUNTERS_FILE [MiB]"""
import sys

BUCKET_US = 100000
# the stages each thread runs; a *wait stage is time the thread spent blocked
THREADS = [
    ("sender: read-ahead", "sender", ["reader_read", "reader_hash"], ["reader_slot_wait"]),
    ("sender: sender", "sender", ["sender_seal", "sender_flush", "sender_drain"], ["sender_block_wait"]),
    ("receiver: receiving", "receiver", ["receiver_frame"], ["receiver_queue_wait"]),
    ("receiver: writer", "receiver", ["writer_write", "writer_hash", "writer_update", "writer_feedback"],
     ["writer_idle"]),
]
# before the data phase: the batch prepared, sealed, stored, then unsealed at the outbox's head
PREPARATION = ("prepare_walk", "snapshot_seal", "outbox_write", "snapshot_unseal")
# with a hasher thread beside the writer the digest is the hasher's
HASHER = ("receiver: hasher", "receiver", ["writer_hash"], ["hasher_idle"])
TIMELINE = [("sender", "reader_read", "rd"), ("sender", "reader_hash", "rhash"),
            ("sender", "sender_block_wait", "sblk"), ("sender", "sender_seal", "seal"),
            ("sender", "sender_room_wait", "room"), ("sender", "sender_drain", "drain"),
            ("receiver", "recv_call", "recv"), ("receiver", "decrypt", "decr"),
            ("receiver", "receiver_queue_wait", "qwait"), ("receiver", "writer_idle", "widle"),
            ("receiver", "writer_write", "write"), ("receiver", "writer_hash", "whash"),
            ("receiver", "writer_feedback", "fback"), ("receiver", "writer_update", "upd")]


def main():
    stages = {}
    for line in open(sys.argv[1]):
        f = line.split()
        if len(f) < 8:
            continue
        side, name = f[0], f[1]
        count, nbytes, busy, first, last, base = (int(x) for x in f[2:8])
        buckets = [int(x) for x in f[8].split(",")] if len(f) > 8 else []
        stages[(side, name)] = dict(count=count, bytes=nbytes, busy=busy, first=first, last=last, base=base,
                                    buckets=buckets)
    # the control connection decrypts and receives from the start: the data phase begins with
    # the first block read
    data = [s for k, s in stages.items() if k[1] not in ("revalidate", "decrypt", "recv_call") + PREPARATION]
    t0 = stages[("sender", "reader_read")]["first"] if ("sender", "reader_read") in stages else \
        min(s["first"] for s in data)
    print("== stages (times in s from the data phase's first counted event; busy = time inside the stage)")
    print("%-9s %-22s %7s %9s %8s %8s %8s %9s" % ("side", "stage", "count", "MiB", "busy s", "from", "to",
                                                  "MiB/busy s"))
    for (side, name), s in sorted(stages.items(), key=lambda kv: (kv[0][0] != "sender", kv[1]["first"])):
        mib = s["bytes"] / 1048576.0
        rate = "%9.1f" % (mib / (s["busy"] / 1e6)) if s["bytes"] and s["busy"] else "%9s" % "-"
        print("%-9s %-22s %7d %9.1f %8.2f %8.2f %8.2f %s" % (side, name, s["count"], mib, s["busy"] / 1e6,
                                                          (s["first"] - t0) / 1e6, (s["last"] - t0) / 1e6, rate))
    print("== threads (work = the thread's own stages, wait = blocked on the stage before or after it)")
    threads = THREADS
    if ("receiver", "hasher_idle") in stages:
        threads = THREADS[:3] + [("receiver: writer", "receiver", ["writer_write", "writer_update", "writer_feedback"],
                                  ["writer_idle"]), HASHER]
    for title, side, work, waits in threads:
        present = [stages[(side, n)] for n in work + waits if (side, n) in stages]
        if not present:
            continue
        first = min(s["first"] for s in present)
        last = max(s["last"] for s in present)
        w = sum(stages[(side, n)]["busy"] for n in work if (side, n) in stages)
        b = sum(stages[(side, n)]["busy"] for n in waits if (side, n) in stages)
        span = (last - first) / 1e6
        print("%-22s span %6.2f s  work %6.2f s (%3.0f%%)  waiting %6.2f s (%3.0f%%)" %
              (title, span, w / 1e6, 100 * w / 1e6 / span if span else 0, b / 1e6,
               100 * b / 1e6 / span if span else 0))
    print("== timeline: percent of each 0.5 s a stage was busy")
    width = 5
    window = 5   # buckets
    print("%6s " % "t s" + " ".join("%*s" % (width, short) for _, _, short in TIMELINE))
    end = max(s["last"] for s in data)
    t = t0 - t0 % BUCKET_US
    while t < end:
        row = []
        for side, name, _ in TIMELINE:
            s = stages.get((side, name))
            busy = 0
            if s:
                for k in range(window):
                    i = (t // BUCKET_US + k) - s["base"]
                    if 0 <= i < len(s["buckets"]):
                        busy += s["buckets"][i]
            row.append("%*d" % (width, round(100.0 * busy / (window * BUCKET_US))))
        print("%6.1f " % ((t - t0) / 1e6) + " ".join(row))
        t += window * BUCKET_US


if __name__ == "__main__":
    main()
