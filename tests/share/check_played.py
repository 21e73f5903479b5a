"""What a playback device wrote against the PCM it was given, 20 ms frame by frame.

A device that runs dry on a loaded machine plays silence: Wine's ALSA driver writes whole frames
of zeros between the queued ones, and after the last one until the device is closed. So an
all-zero frame on a frame boundary counts as inserted silence (the sent PCM must have no all-zero
frame, or that would be ambiguous), zeros after the end are the drained device, and everything
else must be the sent frames in order, none lost, changed or moved.

    check_played.py SENT PLAYED [FRAME_BYTES]   exit 0 and a PASS line, or 1 and a FAIL line
    check_played.py --self-check                the check against files with known faults
"""
import sys

FRAME = 3840  # 20 ms of 48 kHz stereo 16-bit


def compare(sent, played, frame=FRAME):
    """(None, inserted frames) when played is acceptable, else (the reason, inserted so far)."""
    if len(sent) % frame:
        return "the sent PCM is %d bytes, not whole %d-byte frames" % (len(sent), frame), 0
    zero = bytes(frame)
    if any(sent[i:i + frame] == zero for i in range(0, len(sent), frame)):
        return "the sent PCM has an all-zero frame: inserted silence could not be told apart", 0
    at = inserted = 0
    for k in range(0, len(sent), frame):
        want = sent[k:k + frame]
        while played[at:at + frame] == zero:
            at += frame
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
        ("one byte changed", bytes(changed), False),
        ("a frame lost", b"".join(f[:2] + f[3:]), False),
        ("two frames swapped", b"".join(f[:2] + [f[3], f[2]] + f[4:]), False),
        ("silence shorter than a frame", b"".join(f[:3]) + bytes(FRAME // 2) + b"".join(f[3:]), False),
        ("silence off a frame boundary", b"".join(f[:3]) + f[3][:100] + z + f[3][100:] + b"".join(f[4:]), False),
        ("cut short", sent[:-10], False),
        ("noise after the end", sent + b"\0\0\1", False),
    ]
    bad = 0
    for name, played, accepted in cases:
        reason, _ = compare(sent, played)
        if (reason is None) != accepted:
            print("FAIL: %s: %s" % (name, reason or "accepted"))
            bad += 1
    reason, _ = compare(z + sent[FRAME:], sent)
    if reason is None:
        print("FAIL: a sent PCM with an all-zero frame was accepted")
        bad += 1
    if bad:
        return 1
    print("PASS: the played-file check takes inserted whole silent frames and refuses %d kinds of damage"
          % sum(1 for c in cases if not c[2]))
    return 0


def main(argv):
    if argv[1:] == ["--self-check"]:
        return self_check()
    sent, played = (open(p, "rb").read() for p in argv[1:3])
    frame = int(argv[3]) if len(argv) > 3 else FRAME
    reason, inserted = compare(sent, played, frame)
    if reason is not None:
        print("FAIL: %s (%d bytes played, %d sent, %d silent frames inserted before it)"
              % (reason, len(played), len(sent), inserted))
        return 1
    tail = len(played) - len(sent) - inserted * frame
    print("PASS: the played file holds the %d sent bytes in order, with %d silent %d-byte frames inserted "
          "and %d bytes of silence after the end" % (len(sent), inserted, frame, tail))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
