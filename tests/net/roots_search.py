#!/usr/bin/env python3
"""Searches a generated roots source and a program for the pinned bundle and for an extra CA.

   roots_search.py GENERATED_C EXTRA_CRT BUNDLE_WITH_EXTRA PINNED_PEM PROGRAM "roots=N sha256=HEX"

Passes when the array in GENERATED_C is the pinned text (count and SHA-256 as given, the same
bytes as PINNED_PEM, a NUL after it), PROGRAM carries that text, and neither holds EXTRA_CRT; the
search is shown to work on BUNDLE_WITH_EXTRA (which holds it) and on the pinned bundle's first
certificate. Prints the generated bundle's count and size.
"""
import hashlib
import re
import sys

ok = True


def fail(text):
    global ok
    print("FAIL: " + text)
    ok = False


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tail_lines(pem):
    # a certificate's last base64 lines: its key and signature, which no other one shares
    return [l for l in pem.split(b"\n") if l and not l.startswith(b"-----")][-4:]


def holds(data, pem):
    lines = tail_lines(pem)
    return bool(lines) and all(l in data for l in lines)


def main():
    source, extra, with_extra, pinned, program, pins = sys.argv[1:7]
    try:
        text = read(source).decode("ascii")
    except OSError as e:
        print("FAIL: no generated source to search: %s" % e)
        return 1
    array = text[text.index("{") + 1:text.index("}")]
    embedded = bytes(int(h, 16) for h in re.findall(r"0x([0-9a-f]{2})", array))
    if not embedded.endswith(b"\0"):
        fail("the generated bundle has no NUL at its end")
    embedded = embedded[:-1]
    want_count = int(re.search(r"roots=(\d+)", pins).group(1))
    want_sha = re.search(r"sha256=([0-9a-f]{64})", pins).group(1)
    if hashlib.sha256(embedded).hexdigest() != want_sha:
        fail("the generated bundle's SHA-256 is not the pinned one")
    if embedded.count(b"-----BEGIN CERTIFICATE-----") != want_count:
        fail("the generated bundle does not hold %d certificates" % want_count)
    extra_pem, pinned_text, image = read(extra), read(pinned), read(program)
    if not holds(read(with_extra), extra_pem):
        fail("the search does not find the extra CA even in the bundle it was added to")
    first = pinned_text[:pinned_text.index(b"-----END CERTIFICATE-----")]
    if not holds(embedded, first) or not holds(image, first):
        fail("the search does not find the pinned bundle's first certificate")
    for where, data in (("the generated source", embedded), ("the program", image)):
        if holds(data, extra_pem):
            fail("%s holds the extra CA" % where)
    if embedded != pinned_text:
        fail("the generated bundle is not the prepared one")
    if pinned_text not in image:
        fail("the program does not carry the pinned bundle")
    print("the generated bundle: %d certificates, %d bytes (%d with its NUL)"
          % (embedded.count(b"-----BEGIN CERTIFICATE-----"), len(embedded), len(embedded) + 1))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
