#!/usr/bin/env python3
"""An independent model of the I2P repliable datagram and of the SAM client datagram header,
written from the public I2P datagram format and the SAMv3 protocol, checked with python3-cryptography.

A repliable datagram is the sender's destination, its signature and the data. Ed25519 and
ECDSA-P256 senders sign the data; a DSA-SHA1 sender signs the SHA-256 digest of the data. What a
SAM client reads for it is "<base64 destination> FROM_PORT=<n> TO_PORT=<n>\\n" and the data; a
raw datagram is the data alone.

The model opens bodies our datagram manager made, builds Ed25519, P-256 and DSA-SHA1 bodies that
our manager must accept (and read exactly as the model expects) with altered ones it must
refuse, and checks our parser of the client header.

usage: datagram_model.py <datagram_dump> [--broken]
--broken runs a model with a fault (its DSA-SHA1 sender signs the data itself); that run must fail.
"""
import base64
import hashlib
import os
import struct
import subprocess
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

BROKEN = "--broken" in sys.argv

DSA_P = int("9C05B2AA960D9B97B8931963C9CC9E8C3026E9B8ED92FAD0A69CC886D5BF8015FCADAE31A0AD18FAB3F01B00A358DE23"
            "7655C4964AFAA2B337E96AD316B9FB1CC564B5AEC5B69A9FF6C3E4548707FEF8503D91DD8602E867E6D35D2235C1869C"
            "E2479C3B9D5401DE04E0727FB33D6511285D4CF29538D9E3B6051F5B22CC1C93", 16)
DSA_Q = int("A5DFC28FEF4CA1E286744CD8EED9D29D684046B7", 16)
DSA_G = int("0C1F4D27D40093B429E962D7223824E0BBC47E7C832A39236FC683AF84889581075FF9082ED32353D4374D7301CDA1D2"
            "3C431F4698599DDA02451824FF369752593647CC3DDC197DE985E43D136CDCFC6BD5409CD2F450821142A5E6F8EB1C3A"
            "B5D0484B8129FCF17BCE4F7F33321C3CB3DBB14A905E7B2B3E93BE4708CBCC82", 16)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def b64(data):
    return base64.b64encode(data, altchars=b"-~").decode()


class Signer:
    """A remote sender of one signing kind: Ed25519 (7), ECDSA-P256 (1) or DSA-SHA1 (0)."""

    def __init__(self, kind):
        self.kind = kind
        if kind == "ed25519":
            self.key = ed25519.Ed25519PrivateKey.generate()
            self.public, self.code = self.key.public_key().public_bytes_raw(), 7
        elif kind == "p256":
            self.key = ec.generate_private_key(ec.SECP256R1())
            n = self.key.public_key().public_numbers()
            self.public, self.code = n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big"), 1
        else:
            self.key = dsa.DSAParameterNumbers(DSA_P, DSA_Q, DSA_G).parameters().generate_private_key()
            self.public, self.code = self.key.public_key().public_numbers().y.to_bytes(128, "big"), 0

    def destination(self):
        """256 bytes of encryption key area, the signing key right-aligned in 128 bytes, then a NULL
        certificate (DSA-SHA1) or a key certificate with the signing kind and crypto kind 0."""
        head = os.urandom(256) + bytes(128 - len(self.public)) + self.public
        if self.code == 0:
            return head + b"\x00\x00\x00"
        return head + b"\x05\x00\x04" + struct.pack(">HH", self.code, 0)

    def sign_datagram(self, data, digest_for_dsa=True):
        if self.kind == "ed25519":
            return self.key.sign(data)
        if self.kind == "p256":
            r, s = decode_dss_signature(self.key.sign(data, ec.ECDSA(hashes.SHA256())))
            return r.to_bytes(32, "big") + s.to_bytes(32, "big")
        message = hashlib.sha256(data).digest() if digest_for_dsa and not BROKEN else data
        r, s = decode_dss_signature(self.key.sign(message, hashes.SHA1()))
        return r.to_bytes(20, "big") + s.to_bytes(20, "big")


class Dump:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.process.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().split()

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def hx(data):
    return data.hex() if data else "-"


def unhx(text):
    return b"" if text == "-" else bytes.fromhex(text)


def open_ours(dump):
    """Our bodies: an Ed25519 destination with a key certificate, a 64-byte signature, the data."""
    for payload in [b"x", b"hello repliable world", os.urandom(16 * 1024)]:
        body = unhx(dump.ask("make", hx(payload))[0])
        check(len(body) == 391 + 64 + len(payload), "our body is 391 + 64 bytes longer than its data")
        check(body[384:389] == b"\x05\x00\x04\x00\x07", "our destination has an Ed25519 key certificate")
        public = body[352:384]
        signature, data = body[391:455], body[455:]
        check(data == payload, "our body carries the data unchanged")
        try:
            ed25519.Ed25519PublicKey.from_public_bytes(public).verify(signature, data)
        except InvalidSignature:
            check(False, "our signature verifies over the data")


def accept_theirs(dump):
    for kind in ["ed25519", "p256", "dsa"]:
        signer = Signer(kind)
        destination = signer.destination()
        for data, src, dst in [(b"from a %s sender" % kind.encode(), 1234, 80), (b"", 0, 0), (os.urandom(4000), 65535, 7)]:
            signature = signer.sign_datagram(data)
            body = destination + signature + data
            reply = dump.ask("open", 17, src, dst, hx(body))
            expected = ("%s FROM_PORT=%d TO_PORT=%d\n" % (b64(destination), src, dst)).encode() + data
            check(reply[:2] == ["ok", "7777"], "%s body of %d bytes accepted (%s)" % (kind, len(data), " ".join(reply[:3])))
            if reply[:1] == ["ok"]:
                check(unhx(reply[2]) == expected, "%s body read as the header line and the data" % kind)

            data = data or b"\x00"
            signature = signer.sign_datagram(data)
            altered = [
                ("data altered", destination + signature + data[:-1] + bytes([data[-1] ^ 1])),
                ("signature altered", destination + signature[:5] + bytes([signature[5] ^ 4]) + signature[6:] + data),
                ("data appended", destination + signature + data + b"!"),
                ("signature cut", destination + signature[:-1]),
                ("destination only", destination),
            ]
            if kind == "dsa":
                altered.append(("DSA-SHA1 over the data itself", destination + signer.sign_datagram(data, False) + data))
            for what, bad in altered:
                reply = dump.ask("open", 17, src, dst, hx(bad))
                check(reply[:1] == ["refused"], "%s: %s refused (%s)" % (kind, what, " ".join(reply[:2])))


def raw(dump):
    for data in [b"raw bytes", os.urandom(20 * 1024)]:
        reply = dump.ask("open", 18, 5, 6, hx(data))
        check(reply[:2] == ["ok", "7777"] and unhx(reply[2]) == data, "raw datagram passed byte for byte")


def client_header(dump):
    signer = Signer("ed25519")
    destination = signer.destination()
    text = b64(destination).encode()
    cases = [
        (b"3.0 s1 " + text + b"\n" + b"12345", (b"s1", b"12345")),
        (b"3.1 other-id " + text + b"\n", (b"other-id", b"")),
        (b"3.0 s1 " + text + b" FROM_PORT=1\n" + b"12345", None),
        (b"3.0 s1 " + text, None),
        (b"3.", None),
    ]
    for datagram, expected in cases:
        reply = dump.ask("parse", hx(datagram))
        if expected is None:
            check(reply == ["none"], "malformed client datagram refused: %r" % datagram[:24])
        else:
            check(reply[:1] == ["ok"] and unhx(reply[1]) == expected[0] and unhx(reply[2]) == destination
                  and unhx(reply[3]) == expected[1], "client datagram read: %r" % datagram[:24])


def main():
    dump = Dump(sys.argv[1])
    open_ours(dump)
    accept_theirs(dump)
    raw(dump)
    client_header(dump)
    dump.close()
    if failures:
        print("%d checks failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
