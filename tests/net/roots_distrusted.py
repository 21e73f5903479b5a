#!/usr/bin/env python3
"""Checks that no root which certdata.txt distrusts for servers after a date is built in.

   roots_distrusted.py CERTDATA PINNED_PEM PROGRAM

mbedTLS cannot apply a distrust-after date, so a root that carries one (the date as
MULTILINE_OCTAL in CKA_NSS_SERVER_DISTRUST_AFTER; CK_FALSE or no attribute means none) must be absent. Reads
certdata.txt on its own (not through scripts/ca-roots.py) and compares certificates by their
DER bytes: passes when neither the pinned bundle nor the program carries one. The search is shown
to find the pinned bundle's certificates in the program and the distrusted ones in a PEM text
made of them. Prints each distrusted root with its date.
"""
import base64
import re
import sys

PEM_BLOCK = re.compile(rb"-----BEGIN CERTIFICATE-----([A-Za-z0-9+/=\r\n]+?)-----END CERTIFICATE-----")


def octal_bytes(lines):
    return bytes(int(o, 8) for line in lines for o in re.findall(r"\\([0-7]{3})", line))


def certificates(path):
    """(label, DER, distrust) of each CKO_CERTIFICATE object; distrust is None (CK_FALSE or no
    such attribute), the date's bytes, or the unexpected text itself."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    body = text.split("\nBEGINDATA\n", 1)[1]
    out = []
    for chunk in re.split(r"\n(?=CKA_CLASS )", body):
        if not chunk.startswith("CKA_CLASS CK_OBJECT_CLASS CKO_CERTIFICATE\n"):
            continue
        label = re.search(r"^CKA_LABEL UTF8 (\".*\")$", chunk, re.M).group(1)
        der = octal_bytes(re.search(r"^CKA_VALUE MULTILINE_OCTAL\n(.*?)^END$", chunk, re.M | re.S).group(1).split("\n"))
        m = re.search(r"^CKA_NSS_SERVER_DISTRUST_AFTER (.*)$", chunk, re.M)
        form = m.group(1) if m else None
        if form is None or form == "CK_BBOOL CK_FALSE":
            distrust = None
        elif form == "MULTILINE_OCTAL":
            distrust = octal_bytes(re.search(r"^CKA_NSS_SERVER_DISTRUST_AFTER MULTILINE_OCTAL\n(.*?)^END$",
                                             chunk, re.M | re.S).group(1).split("\n"))
        else:
            distrust = form
        out.append((label, der, distrust))
    return out


def ders(data):
    return {base64.b64decode(b"".join(m.group(1).split())) for m in PEM_BLOCK.finditer(data)}


def pem(der):
    b64 = base64.b64encode(der)
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return b"-----BEGIN CERTIFICATE-----\n" + b"\n".join(lines) + b"\n-----END CERTIFICATE-----\n"


def main():
    certdata, pinned, program = sys.argv[1:4]
    ok = True
    certs = certificates(certdata)
    if not certs:
        print("FAIL: no certificates read from %s" % certdata)
        return 1
    distrusted = []
    for label, der, distrust in certs:
        if isinstance(distrust, str):
            print("FAIL: %s has a server distrust-after this test cannot read: %s" % (label, distrust))
            ok = False
        elif distrust is not None:
            if not re.fullmatch(rb"\d{12}Z", distrust):
                print("FAIL: %s has a server distrust-after that is no UTCTime: %r" % (label, distrust))
                ok = False
            print("distrusted for servers after %s: %s" % (distrust.decode("latin-1"), label))
            distrusted.append((label, der))
    with open(pinned, "rb") as f:
        bundle = ders(f.read())
    with open(program, "rb") as f:
        image = ders(f.read())
    if not bundle or not bundle <= image:
        print("FAIL: the search does not find the pinned bundle's %d certificates in the program" % len(bundle))
        ok = False
    control = ders(b"".join(pem(der) for _, der in distrusted))
    if control != {der for _, der in distrusted}:
        print("FAIL: the search does not find the distrusted roots even in a text made of them")
        ok = False
    for label, der in distrusted:
        for where, found in (("the pinned bundle", bundle), ("the program", image)):
            if der in found:
                print("FAIL: %s carries %s, distrusted for servers after a date" % (where, label))
                ok = False
    print("%d certificates read, %d distrusted for servers after a date, %d in the pinned bundle"
          % (len(certs), len(distrusted), len(bundle)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
