#!/usr/bin/env python3
"""Makes the reminder client's root bundle from an unpacked ca-certificates source package.

   ca-roots.py PACKAGE_DIR OUT_PEM

The same selection and order as the package's own build and update-ca-certificates: every
certificate of mozilla/certdata.txt whose trust object makes it a delegator for server
authentication and whose label is not in mozilla/blacklist.txt, one file per label (named as
mozilla/certdata2pem.py names it), the files of mozilla/extra beside them, all joined in byte
order of their names. One rule more: a certificate with a server distrust-after date
(CKA_NSS_SERVER_DISTRUST_AFTER) is left out, since mbedTLS cannot apply the date and would
trust what the root issues after it. Prints the certificate count and the SHA-256 of the text
it wrote.
Reads nothing but the package (the machine's trust store never enters the bundle).
"""
import base64
import hashlib
import os
import re
import sys
import textwrap


def read_objects(path):
    """The objects after BEGINDATA, each a dict of attribute -> value (bytes for octal data)."""
    objects, obj = [], {}
    in_data = in_multiline = in_obj = False
    field = value = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not in_data:
                in_data = line.startswith("BEGINDATA")
                continue
            if line.startswith("#"):
                continue
            if not line.strip():
                if in_obj:
                    objects.append(obj)
                    obj, in_obj = {}, False
                continue
            if in_multiline:
                if line.startswith("END"):
                    obj[field] = bytes(value)
                    in_multiline = False
                else:
                    value.extend(int(m.group(1), 8) for m in re.finditer(r"\\([0-3][0-7][0-7])", line))
                continue
            if line.startswith("CKA_CLASS"):
                in_obj = True
            parts = line.strip().split(" ", 2)
            if len(parts) < 2:
                raise SystemExit("ca-roots: malformed line in certdata.txt: %r" % line)
            field = parts[0]
            if parts[1] == "MULTILINE_OCTAL":
                in_multiline, value = True, bytearray()
                continue
            value = parts[2] if len(parts) > 2 else None
            obj[field] = value
    if obj:
        objects.append(obj)
    return objects


def read_blacklist(path):
    items = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    items.append(line.split("#", 1)[0].strip())
    return items


def server_distrust_after(obj):
    """True when the certificate carries a server distrust-after date (octal data); CK_FALSE or
    no attribute means none."""
    value = obj.get("CKA_NSS_SERVER_DISTRUST_AFTER")
    if isinstance(value, bytes):
        return True
    if value is None or value == "CK_FALSE":
        return False
    raise SystemExit("ca-roots: %s has a CKA_NSS_SERVER_DISTRUST_AFTER of unknown form: %r"
                     % (obj.get("CKA_LABEL"), value))


def file_name(label):
    # certdata2pem.py's mapping of a quoted label to a file name
    name = label[1:-1]
    for old, new in (("/", "_"), (" ", "_"), ("(", "="), (")", "="), (",", "_")):
        name = name.replace(old, new)
    return name.encode("utf-8").decode("unicode_escape").encode("latin-1")


def pem(der):
    body = "\n".join(textwrap.wrap(base64.b64encode(der).decode("ascii"), 64))
    return ("-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n").encode("ascii")


def main():
    if len(sys.argv) != 3:
        print("usage: ca-roots.py PACKAGE_DIR OUT_PEM", file=sys.stderr)
        return 2
    mozilla = os.path.join(sys.argv[1], "mozilla")
    objects = read_objects(os.path.join(mozilla, "certdata.txt"))
    blacklist = read_blacklist(os.path.join(mozilla, "blacklist.txt"))
    trusted = set()
    for obj in objects:
        if obj.get("CKA_CLASS") != "CKO_NSS_TRUST" or obj.get("CKA_LABEL") in blacklist:
            continue
        if obj.get("CKA_TRUST_SERVER_AUTH") == "CKT_NSS_TRUSTED_DELEGATOR":
            trusted.add(obj["CKA_LABEL"])
    files = {}
    for obj in objects:
        if obj.get("CKA_CLASS") != "CKO_CERTIFICATE" or obj.get("CKA_LABEL") not in trusted:
            continue
        if server_distrust_after(obj):
            continue
        name = file_name(obj["CKA_LABEL"]) + b".crt"
        if name in files:
            name = name[:-4] + b"_2.crt"
        files[name] = pem(obj["CKA_VALUE"])
    extra = os.path.join(mozilla, "extra")
    if os.path.isdir(extra):
        for entry in os.listdir(os.fsencode(extra)):
            if entry.endswith(b".crt"):
                with open(os.path.join(os.fsencode(extra), entry), "rb") as f:
                    files[entry] = f.read()
    bundle = bytearray()
    for name in sorted(files):
        text = files[name]
        bundle += text
        # update-ca-certificates ends every file with a line feed
        if text and not text.endswith(b"\n"):
            bundle += b"\n"
    count = bundle.count(b"-----BEGIN CERTIFICATE-----")
    with open(sys.argv[2], "wb") as f:
        f.write(bundle)
    print("roots=%d sha256=%s bytes=%d" % (count, hashlib.sha256(bundle).hexdigest(), len(bundle)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
