#!/usr/bin/env python3
"""Checks destination key files independently of the router's code: each file holds the I2P
base64 text of 455 bytes, a 391-byte destination whose key certificate names Ed25519 signing
(type 7), then a 32-byte X25519 private key and the 32-byte Ed25519 seed whose public key is the
destination's signing key. The certificate's encryption type is not checked: a destination's own
encryption key field goes unused (its lease set carries the key), and bridges write 0 or 4.

usage: check_key_file.py FILE...   (exit status 0 when every file passes)
"""

import base64
import os
import stat
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

I2P_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~"
STD_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
FROM_I2P = bytes.maketrans(I2P_ALPHABET, STD_ALPHABET)


def check(path):
    text = open(path, "rb").read()
    if len(text) != 608 or text.count(b"=") != 1 or not text.endswith(b"="):
        return "not 608 characters ending in one '=' (%d)" % len(text)
    mode = stat.S_IMODE(os.stat(path).st_mode)
    if mode != 0o600:
        return "mode %o, not 600" % mode
    raw = base64.b64decode(text.translate(FROM_I2P), validate=True)
    if len(raw) != 455:
        return "decodes to %d bytes, not 455" % len(raw)
    destination, seed = raw[:391], raw[423:455]
    # Certificate: type 5 (KEY), length 4, signing type 7 (Ed25519), then the encryption type.
    if destination[384:389] != bytes([5, 0, 4, 0, 7]):
        return "key certificate %s does not name Ed25519" % destination[384:391].hex()
    # The 128-byte signing key area ends with the 32-byte Ed25519 key.
    signing_key = destination[352:384]
    derived = ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    if derived != signing_key:
        return "the Ed25519 seed does not give the destination's signing key"
    return None


def main():
    failed = False
    for path in sys.argv[1:]:
        problem = check(path)
        if problem:
            print("%s: %s" % (path, problem))
            failed = True
    return 1 if failed or len(sys.argv) < 2 else 0


if __name__ == "__main__":
    sys.exit(main())
