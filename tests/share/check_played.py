"""What a playback device wrote against the PCM it was given, 20 ms frame by frame.

A device that runs dry on a loaded machine plays silence: Wine's ALSA driver writes whole periods
of zeros (10 ms, half a frame) between the queued frames, and after the last one until the device
is closed. So all-zero periods on a frame boundary count as inserted silence (the sent PCM must
not begin a frame with an all-zero period, or that would be ambiguous), zeros after the end are
the drained device, and everything else must be the sent frames in order, none lost, changed or
moved.

    check_played.py SENT PLAYED [FRAME_BYTES]   exit 0 and a PASS line, or 1 and a FAIL line
    check_played.py --self-check                the check against files with known faults
"""
import sys

FRAME = 3840  # 20 ms of 48 kHz stereo 16-bit
PERIOD = 1920  # Wine's ALSA period: 10 ms


def compare(sent, played, frame=FRAME, period=PERIOD):
    """(None, inserted periods) when played is acceptable, else (the reason, inserted so far)."""
    if len(sent) % frame:
        return "the sent PCM is %d bytes, not whole %d-byte frames" % (len(sent), frame), 0
    zero = bytes(period)
    if any(sent[i:i + period] == zero for i in range(0, len(sent), frame)):
        return "the sent PCM begins a frame with an all-zero period: inserted silence could not be told apart", 0
    at = inserted = 0
    for k in range(0, len(sent), frame):
        want = sent[k:k + frame]
        while played[at:at + period] == zero:
            at += period
            inserted += 1
        got = played[at:at + frame]
        if got != want:
            if len(got) < frame and want.startswith(got):
                return "the played file ends at byte %d, inside sent frame %d" % (len(played), k // frame), inserted
            first = next(i for i in range(frame) if i >= len(got) or got[i] != want[i])
            return ("byte %d of the played file differs from sent frame %d (byte %d of the sent PCM)"
                    % (at + first, k // frame, k + first)), inserted
        at += frame
    if played[at:].strip(b"\0"):
        return "%d bytes after the last sent frame are not silence" % (len(played) - at), inserted
    return None, inserted


def ramp(frames, frame=FRAME):
    # the share tests' ramp: stereo 16-bit, left k % 32767 + 1, right its negative; no zero sample
    import struct
    return b"".join(struct.pack("<hh", k % 32767 + 1, -(k % 32767 + 1)) for k in range(frames * frame // 4))


def self_check():
    sent = ramp(6)
    z = bytes(FRAME)
    f = [sent[i:i + FRAME] for i in range(0, len(sent), FRAME)]
    changed = bytearray(sent)
    changed[FRAME * 3 + 17] ^= 1
    cases = [
        ("exact", sent, True),
        ("silence after the end", sent + bytes(1000), True),
        ("one inserted frame mid-way", b"".join(f[:3]) + z + b"".join(f[3:]), True),
        ("inserted frames at the start and twice in a row", z + b"".join(f[:2]) + z + z + b"".join(f[2:]), True),
        ("one inserted period", b"".join(f[:3]) + bytes(PERIOD) + b"".join(f[3:]), True),
        ("three inserted periods", b"".join(f[:1]) + bytes(3 * PERIOD) + b"".join(f[1:]), True),
        ("one byte changed", bytes(changed), False),
        ("a frame lost", b"".join(f[:2] + f[3:]), False),
        ("two frames swapped", b"".join(f[:2] + [f[3], f[2]] + f[4:]), False),
        ("silence shorter than a period", b"".join(f[:3]) + bytes(PERIOD // 2) + b"".join(f[3:]), False),
        ("silence of a period and a half", b"".join(f[:3]) + bytes(PERIOD * 3 // 2) + b"".join(f[3:]), False),
        ("silence off a frame boundary", b"".join(f[:3]) + f[3][:100] + z + f[3][100:] + b"".join(f[4:]), False),
        ("a period of silence inside a frame", b"".join(f[:3]) + f[3][:PERIOD] + bytes(PERIOD) + f[3][PERIOD:]
         + b"".join(f[4:]), False),
        ("cut short", sent[:-10], False),
        ("noise after the end", sent + b"\0\0\1", False),
    ]
    bad = 0
    for name, played, accepted in cases:
        reason, _ = compare(sent, played)
        if (reason is None) != accepted:
            print("FAIL: %s: %s" % (name, reason or "accepted"))
            bad += 1
    reason, _ = compare(bytes(PERIOD) + sent[PERIOD:], sent)
    if reason is None:
        print("FAIL: a sent PCM that begins a frame with an all-zero period was accepted")
        bad += 1
    if bad:
        return 1
    print("PASS: the played-file check takes inserted whole silent periods and refuses %d kinds of damage"
          % sum(1 for c in cases if not c[2]))
    return 0


def main(argv):
    if argv[1:] == ["--self-check"]:
        return self_check()
    sent, played = (open(p, "rb").read() for p in argv[1:3])
    frame = int(argv[3]) if len(argv) > 3 else FRAME
    reason, inserted = compare(sent, played, frame)
    if reason is not None:
        print("FAIL: %s (%d bytes played, %d sent, %d silent periods inserted before it)"
              % (reason, len(played), len(sent), inserted))
        return 1
    tail = len(played) - len(sent) - inserted * PERIOD
    print("PASS: the played file holds the %d sent bytes in order, with %d silent %d-byte periods inserted "
          "and %d bytes of silence after the end" % (len(sent), inserted, PERIOD, tail))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
