"""An outside encoder and strict parser of the realtime records, written from their byte tables
alone: the 224-byte control record "QVRC", the 128-byte media offer "QVRA", the 256-byte
envelope "QVAV" around a control record, and the 64-byte big-endian media header "QVRT" that
starts every screen chunk and sound frame. Parsers raise ValueError on anything the tables do
not allow; encoders check their inputs the same way, so a value that would not fit its field
cannot pass silently."""
import struct

CONTROL_SIZE = 224
OFFER_SIZE = 128
ENVELOPE_SIZE = 256
HEADER_SIZE = 64
MESSAGE_MAX = 60000
CHUNK_MAX = 59936
FRAME_MAX = 8 * 1024 * 1024

INVITE, ACCEPT, STOP, DECLINE, BUSY, READY = 1, 2, 3, 4, 5, 6
SCREEN, SOUND = "screen", "sound"


def _id(value, size, what):
    if not isinstance(value, (bytes, bytearray)) or len(value) != size:
        raise ValueError("%s must be %d bytes" % (what, size))
    return bytes(value)


def _zero(data, start, end, what):
    if any(data[start:end]):
        raise ValueError("%s (bytes %d-%d) not zero" % (what, start, end - 1))


# --- QVRA: the offer the viewer builds and the inviter sends back on the media connection ---

def offer_encode(media, session_id, inviter_id, viewer_id, control_hash, token):
    """media "screen" or "sound"; the mask and the media byte follow from it."""
    media_type, mask, media_byte = {SCREEN: (1, 1, 1), SOUND: (2, 8, 2)}[media]
    out = bytearray(OFFER_SIZE)
    out[0:4] = b"QVRA"
    out[4] = 1
    out[5] = media_type
    out[8:24] = _id(session_id, 16, "session id")
    out[24:40] = _id(inviter_id, 16, "inviter id")
    out[40:56] = _id(viewer_id, 16, "viewer id")
    out[56:88] = _id(control_hash, 32, "control hash")
    out[88:120] = _id(token, 32, "token")
    out[120:124] = struct.pack(">I", mask)
    out[124] = media_byte
    return bytes(out)


def offer_parse(data):
    data = bytes(data)
    if len(data) != OFFER_SIZE:
        raise ValueError("offer of %d bytes" % len(data))
    if data[0:4] != b"QVRA":
        raise ValueError("offer magic %r" % data[0:4])
    if data[4] != 1:
        raise ValueError("offer version %d" % data[4])
    media = {1: SCREEN, 2: SOUND}.get(data[5])
    if media is None:
        raise ValueError("offer media type %d" % data[5])
    _zero(data, 6, 8, "offer reserved")
    mask = struct.unpack(">I", data[120:124])[0]
    if mask != {SCREEN: 1, SOUND: 8}[media]:
        raise ValueError("offer mask %#x for %s" % (mask, media))
    if data[124] != {SCREEN: 1, SOUND: 2}[media]:
        raise ValueError("offer media byte %d for %s" % (data[124], media))
    _zero(data, 125, 128, "offer tail")
    return {"media": media, "session_id": data[8:24], "inviter_id": data[24:40], "viewer_id": data[40:56],
            "control_hash": data[56:88], "token": data[88:120], "mask": mask}


# --- QVRC: one signalling record of the screen or the sound stream ---

def control_encode(stream, kind, session_id, sender_id, receiver_id, control_hash, port=0, offer=None):
    """stream "screen" or "sound"; port and offer only for an accept."""
    if kind not in (INVITE, ACCEPT, STOP, DECLINE, BUSY, READY):
        raise ValueError("record type %r" % kind)
    if (kind == ACCEPT) != (offer is not None) or (kind == ACCEPT) != (port != 0):
        raise ValueError("port and offer belong to an accept, and an accept needs both")
    if not 0 <= port <= 0xFFFF:
        raise ValueError("port %r" % port)
    out = bytearray(CONTROL_SIZE)
    out[0:4] = b"QVRC"
    out[4] = {SCREEN: 1, SOUND: 2}[stream]
    out[5] = kind
    out[6] = {SCREEN: 0, SOUND: 4}[stream]
    out[8:24] = _id(session_id, 16, "session id")
    out[24:40] = _id(sender_id, 16, "sender id")
    out[40:56] = _id(receiver_id, 16, "receiver id")
    out[56:88] = _id(control_hash, 32, "control hash")
    if kind == ACCEPT:
        out[88:90] = struct.pack(">H", port)
        out[96:224] = _id(offer, OFFER_SIZE, "offer")
    return bytes(out)


def control_parse(data):
    data = bytes(data)
    if len(data) != CONTROL_SIZE:
        raise ValueError("control record of %d bytes" % len(data))
    if data[0:4] != b"QVRC":
        raise ValueError("control magic %r" % data[0:4])
    stream = {1: SCREEN, 2: SOUND}.get(data[4])
    if stream is None:
        raise ValueError("control stream byte %d" % data[4])
    kind = data[5]
    if not INVITE <= kind <= READY:
        raise ValueError("control type %d" % kind)
    if data[6] != {SCREEN: 0, SOUND: 4}[stream]:
        raise ValueError("control kind byte %d for %s" % (data[6], stream))
    if data[7] != 0:
        raise ValueError("control byte 7 is %d" % data[7])
    _zero(data, 90, 96, "control reserved")
    record = {"stream": stream, "type": kind, "session_id": data[8:24], "sender_id": data[24:40],
              "receiver_id": data[40:56], "control_hash": data[56:88], "port": 0, "offer": None}
    if kind == ACCEPT:
        record["port"] = struct.unpack(">H", data[88:90])[0]
        if record["port"] == 0:
            raise ValueError("accept without a port")
        record["offer"] = offer_parse(data[96:224])
        record["offer_bytes"] = data[96:224]
    else:
        _zero(data, 88, 224, "port and offer of a %d record" % kind)
    return record


# --- QVAV: the envelope of a record when the session may carry sound ---

def envelope_encode(stream, with_sound, screen_session_id, record):
    out = bytearray(ENVELOPE_SIZE)
    out[0:4] = b"QVAV"
    out[4] = 1
    out[5] = {SCREEN: 0, SOUND: 1}[stream]
    if with_sound not in (0, 1):
        raise ValueError("with sound %r" % with_sound)
    out[6] = with_sound
    out[8:24] = _id(screen_session_id, 16, "screen session id")
    out[32:256] = _id(record, CONTROL_SIZE, "record")
    return bytes(out)


def envelope_parse(data):
    data = bytes(data)
    if len(data) != ENVELOPE_SIZE:
        raise ValueError("envelope of %d bytes" % len(data))
    if data[0:4] != b"QVAV":
        raise ValueError("envelope magic %r" % data[0:4])
    if data[4] != 1:
        raise ValueError("envelope version %d" % data[4])
    stream = {0: SCREEN, 1: SOUND}.get(data[5])
    if stream is None:
        raise ValueError("envelope stream %d" % data[5])
    if data[6] not in (0, 1):
        raise ValueError("envelope with-sound byte %d" % data[6])
    if data[7] != 0:
        raise ValueError("envelope byte 7 is %d" % data[7])
    _zero(data, 24, 32, "envelope reserved")
    record = control_parse(data[32:256])
    if record["stream"] != stream:
        raise ValueError("envelope of the %s stream holds a %s record" % (stream, record["stream"]))
    if stream == SCREEN and data[8:24] != record["session_id"]:
        raise ValueError("screen envelope's session id differs from its record's")
    return {"stream": stream, "with_sound": data[6], "screen_session_id": data[8:24], "record": record}


def signalling_parse(data):
    """A REALTIME payload: a bare record (224) or an envelope (256)."""
    if len(data) == CONTROL_SIZE:
        return {"stream": SCREEN, "with_sound": 0, "screen_session_id": None, "record": control_parse(data),
                "bare": True}
    parsed = envelope_parse(data)
    parsed["bare"] = False
    return parsed


# --- QVRT: the media header, then the chunk ---

HEADER_FIELDS = ("session_id", "stream_kind", "media", "sequence", "timestamp_us", "total", "offset", "chunk",
                 "width", "height", "rate", "samples", "channels")


def _check_header(h):
    if not any(h["session_id"]) or h["chunk"] == 0 or h["total"] == 0:
        raise ValueError("zero session id, chunk or total")
    if h["chunk"] > CHUNK_MAX or h["total"] > FRAME_MAX:
        raise ValueError("chunk or total over its limit")
    if h["offset"] > h["total"] or h["total"] - h["offset"] < h["chunk"]:
        raise ValueError("chunk outside the frame")
    if h["media"] == 1:
        if h["stream_kind"] not in (1, 2) or not h["width"] or not h["height"] or h["rate"] or h["samples"] \
                or h["channels"]:
            raise ValueError("screen header fields")
        if h["width"] > 4096 or h["height"] > 2160:
            raise ValueError("screen size over its limit")
    elif h["media"] == 2:
        if h["stream_kind"] not in (3, 4) or h["width"] or h["height"] or h["offset"]:
            raise ValueError("sound header fields")
        if not h["rate"] or h["channels"] not in (1, 2) or not h["samples"]:
            raise ValueError("sound format")
        if h["rate"] > 48000 or h["rate"] * 20 < h["samples"] * 1000:
            raise ValueError("sound frame over its limit")
        if h["total"] != h["channels"] * h["samples"] * 2 or h["chunk"] != h["total"]:
            raise ValueError("sound frame length")
    else:
        raise ValueError("media %r" % h["media"])


def header_encode(h, chunk):
    """h: a dict of HEADER_FIELDS; chunk: the bytes that follow, len == h["chunk"]."""
    _check_header(h)
    if len(chunk) != h["chunk"]:
        raise ValueError("chunk of %d bytes for a header of %d" % (len(chunk), h["chunk"]))
    head = b"QVRT" + struct.pack(">BBBB", 1, h["stream_kind"], h["media"], 0) + _id(h["session_id"], 16, "session id")
    head += struct.pack(">QQIIIHHIHBB", h["sequence"], h["timestamp_us"], h["total"], h["offset"], h["chunk"],
                        h["width"], h["height"], h["rate"], h["samples"], h["channels"], 0)
    assert len(head) == HEADER_SIZE
    return head + bytes(chunk)


def header_parse(message):
    """(header dict, chunk bytes) of one media message."""
    message = bytes(message)
    if len(message) > MESSAGE_MAX or len(message) < HEADER_SIZE:
        raise ValueError("media message of %d bytes" % len(message))
    if message[0:4] != b"QVRT":
        raise ValueError("media magic %r" % message[0:4])
    if message[4] != 1:
        raise ValueError("media version %d" % message[4])
    if message[7] != 0 or message[63] != 0:
        raise ValueError("media bytes 7 and 63 must be zero")
    (sequence, timestamp, total, offset, chunk, width, height, rate, samples,
     channels) = struct.unpack(">QQIIIHHIHB", message[24:63])
    h = {"session_id": message[8:24], "stream_kind": message[5], "media": message[6], "sequence": sequence,
         "timestamp_us": timestamp, "total": total, "offset": offset, "chunk": chunk, "width": width,
         "height": height, "rate": rate, "samples": samples, "channels": channels}
    _check_header(h)
    if len(message) != HEADER_SIZE + chunk:
        raise ValueError("message of %d bytes for a chunk of %d" % (len(message), chunk))
    return h, message[HEADER_SIZE:]
