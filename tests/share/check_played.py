"""What a playback device wrote against the PCM it was given, 20 ms frame by frame.

A device that runs dry on a loaded machine plays silence: Wine's ALSA driver writes whole periods
of zeros (10 ms, half a frame) between the queued frames, and after the last one until the device
is closed. So all-zero periods on a frame boundary count as inserted silence (the sent PCM must
not begin a frame with an all-zero period, or that would be ambiguous), zeros after the end are
the drained device, and everything else must be the sent frames in order, none lost, changed,
moved or repeated.

How much silence may be inserted is bounded by what the run itself saw. DRY is the number of dry
moments the playing program counted before it queued the last frame: polls in which the wave
layer saw a block come back with no other block queued behind it (wave_out_dry_count). Only such
a moment lets the device run out between two frames, and from it the driver plays silence until
the next frame is written and played, which may be any number of periods. A moment after the
last frame was queued is the drain, whose silence is the tail. So the played file may hold at
most DRY gaps, a gap being the whole silent periods in a row before one sent frame, each of any
length; with DRY 0, no inserted silence at all.

    check_played.py SENT PLAYED DRY [FRAME_BYTES]   exit 0 and a PASS line, or 1 and a FAIL line
    check_played.py --self-check                    the check against files with known faults
"""
import sys

FRAME = 3840  # 20 ms of 48 kHz stereo 16-bit
PERIOD = 1920  # Wine's ALSA period: 10 ms


def compare(sent, played, dry, frame=FRAME, period=PERIOD):
    """(None, inserted periods, gaps) when played is acceptable, else (the reason, so far)."""
    if len(sent) % frame:
        return "the sent PCM is %d bytes, not whole %d-byte frames" % (len(sent), frame), 0, 0
    zero = bytes(period)
    if any(sent[i:i + period] == zero for i in range(0, len(sent), frame)):
        return "the sent PCM begins a frame with an all-zero period: inserted silence could not be told apart", 0, 0
    at = inserted = gaps = 0
    for k in range(0, len(sent), frame):
        want = sent[k:k + frame]
        gap_at = at
        while played[at:at + period] == zero:
            at += period
            inserted += 1
        got = played[at:at + frame]
        if got != want:
            if len(got) < frame and want.startswith(got):
                return ("the played file ends at byte %d, inside sent frame %d" % (len(played), k // frame),
                        inserted, gaps)
            first = next(i for i in range(frame) if i >= len(got) or got[i] != want[i])
            return ("byte %d of the played file differs from sent frame %d (byte %d of the sent PCM)"
                    % (at + first, k // frame, k + first)), inserted, gaps
        if at > gap_at:
            gaps += 1
            if gaps > dry:
                return ("%d silent periods before sent frame %d make gap %d, and the run counted %d dry moments"
                        % ((at - gap_at) // period, k // frame, gaps, dry)), inserted, gaps
        at += frame
    if played[at:].strip(b"\0"):
        return "%d bytes after the last sent frame are not silence" % (len(played) - at), inserted, gaps
    return None, inserted, gaps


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
    p = bytes(PERIOD)
    one_gap = b"".join(f[:3]) + z + b"".join(f[3:])
    two_gaps = z + b"".join(f[:2]) + z + z + b"".join(f[2:])
    # (name, played, dry moments the run counted, accepted)
    cases = [
        ("exact", sent, 0, True),
        ("silence after the end", sent + bytes(1000), 0, True),
        ("one inserted frame mid-way after one dry moment", one_gap, 1, True),
        ("inserted frames at the start and twice in a row after two dry moments", two_gaps, 2, True),
        ("one inserted period after one dry moment", b"".join(f[:3]) + p + b"".join(f[3:]), 1, True),
        ("three inserted periods after one dry moment", b"".join(f[:1]) + 3 * p + b"".join(f[1:]), 1, True),
        ("one gap after three dry moments", one_gap, 3, True),
        ("one inserted frame with no dry moment", one_gap, 0, False),
        ("one inserted period with no dry moment", b"".join(f[:3]) + p + b"".join(f[3:]), 0, False),
        ("silence at the start with no dry moment", p + sent, 0, False),
        ("two gaps after one dry moment", two_gaps, 1, False),
        ("a gap before every frame after one dry moment", b"".join(p + x for x in f), 1, False),
        ("one byte changed", bytes(changed), 0, False),
        ("a frame lost", b"".join(f[:2] + f[3:]), 0, False),
        ("two frames swapped", b"".join(f[:2] + [f[3], f[2]] + f[4:]), 0, False),
        ("a frame played twice", b"".join(f[:3] + [f[2]] + f[3:]), 0, False),
        ("a frame played twice after a gap", b"".join(f[:3]) + z + b"".join(f[2:]), 1, False),
        ("the last frame played twice", sent + f[-1], 0, False),
        ("silence shorter than a period", b"".join(f[:3]) + bytes(PERIOD // 2) + b"".join(f[3:]), 1, False),
        ("silence of a period and a half", b"".join(f[:3]) + bytes(PERIOD * 3 // 2) + b"".join(f[3:]), 1, False),
        ("silence off a frame boundary", b"".join(f[:3]) + f[3][:100] + z + f[3][100:] + b"".join(f[4:]), 1,
         False),
        ("a period of silence inside a frame", b"".join(f[:3]) + f[3][:PERIOD] + p + f[3][PERIOD:]
         + b"".join(f[4:]), 1, False),
        ("cut short", sent[:-10], 0, False),
        ("noise after the end", sent + b"\0\0\1", 0, False),
    ]
    bad = 0
    for name, played, dry, accepted in cases:
        reason, _, _ = compare(sent, played, dry)
        if (reason is None) != accepted:
            print("FAIL: %s: %s" % (name, reason or "accepted"))
            bad += 1
    reason, _, _ = compare(bytes(PERIOD) + sent[PERIOD:], sent, 0)
    if reason is None:
        print("FAIL: a sent PCM that begins a frame with an all-zero period was accepted")
        bad += 1
    if bad:
        return 1
    print("PASS: the played-file check takes inserted whole silent periods, as many gaps as dry moments, "
          "and refuses %d kinds of damage" % sum(1 for c in cases if not c[3]))
    return 0


def main(argv):
    if argv[1:] == ["--self-check"]:
        return self_check()
    if len(argv) not in (4, 5):
        print(__doc__)
        return 2
    sent, played = (open(p, "rb").read() for p in argv[1:3])
    dry = int(argv[3])
    frame = int(argv[4]) if len(argv) > 4 else FRAME
    reason, inserted, gaps = compare(sent, played, dry, frame)
    if reason is not None:
        print("FAIL: %s (%d bytes played, %d sent, %d silent periods in %d gaps inserted before it)"
              % (reason, len(played), len(sent), inserted, gaps))
        return 1
    tail = len(played) - len(sent) - inserted * PERIOD
    print("PASS: the played file holds the %d sent bytes in order, with %d silent %d-byte periods inserted in "
          "%d gaps (%d dry moments counted) and %d bytes of silence after the end"
          % (len(sent), inserted, PERIOD, gaps, dry, tail))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
