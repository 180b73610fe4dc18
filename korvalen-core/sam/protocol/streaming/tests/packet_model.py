#!/usr/bin/env python3
"""An independent model of the I2P streaming packet, written from the public streaming protocol
and checked against our codec with python3-cryptography.

It reads every field of the packets our builder writes (a SYN with replay protection, a CLOSE
and its reply, a data packet with 255 NACKs and a requested delay, an offline-signed packet) and
verifies each signature over the packet with its signature field zeroed. Then it builds
Ed25519-, ECDSA-P256- and DSA-SHA1-signed packets (also offline-signed ones, whose signature is
the transient key's) and checks what our parser reads from them.

usage: packet_model.py <packet_dump> [--broken]
--broken runs a model with a fault (it signs and verifies over a signature field filled with
ones instead of zeros); that run must fail.
"""
import hashlib
import json
import struct
import subprocess
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

BROKEN = "--broken" in sys.argv
FILL = 1 if BROKEN else 0

SYN, CLOSE, RESET, SIG, SIG_REQ, FROM, DELAY, MTU, PROFILE, ECHO, NO_ACK, OFFLINE = (1 << i for i in range(12))
NOW = 1_800_000_000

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


# ---- keys and destinations -------------------------------------------------------------------

class Signer:
    """One signing key of a kind a destination may carry: Ed25519 (7), ECDSA-P256 (1), DSA-SHA1 (0)."""

    def __init__(self, kind):
        self.kind = kind
        if kind == "ed25519":
            self.key = ed25519.Ed25519PrivateKey.generate()
            self.public = self.key.public_key().public_bytes_raw()
            self.sig_len, self.code = 64, 7
        elif kind == "p256":
            self.key = ec.generate_private_key(ec.SECP256R1())
            n = self.key.public_key().public_numbers()
            self.public = n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")
            self.sig_len, self.code = 64, 1
        else:
            self.key = dsa.DSAParameterNumbers(DSA_P, DSA_Q, DSA_G).parameters().generate_private_key()
            self.public = self.key.public_key().public_numbers().y.to_bytes(128, "big")
            self.sig_len, self.code = 40, 0

    def sign(self, message):
        if self.kind == "ed25519":
            return self.key.sign(message)
        if self.kind == "p256":
            r, s = decode_dss_signature(self.key.sign(message, ec.ECDSA(hashes.SHA256())))
            return r.to_bytes(32, "big") + s.to_bytes(32, "big")
        r, s = decode_dss_signature(self.key.sign(message, hashes.SHA1()))
        return r.to_bytes(20, "big") + s.to_bytes(20, "big")

    def destination(self):
        """256 bytes of encryption key area, the signing key right-aligned in 128 bytes, the
        certificate: NULL for DSA-SHA1, else a key certificate with the signing kind and kind 0."""
        signing_area = bytes(128 - len(self.public)) + self.public
        head = bytes(range(256)) + signing_area
        if self.code == 0:
            return head + b"\x00\x00\x00"
        return head + b"\x05\x00\x04" + struct.pack(">HH", self.code, 0)


def verify_with(kind, public, message, signature):
    try:
        if kind == 7:
            ed25519.Ed25519PublicKey.from_public_bytes(public).verify(signature, message)
        elif kind == 1:
            x, y = int.from_bytes(public[:32], "big"), int.from_bytes(public[32:], "big")
            key = ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()
            r, s = int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:64], "big")
            key.verify(encode_dss_signature(r, s), message, ec.ECDSA(hashes.SHA256()))
        else:
            y = int.from_bytes(public, "big")
            key = dsa.DSAPublicNumbers(y, dsa.DSAParameterNumbers(DSA_P, DSA_Q, DSA_G)).public_key()
            r, s = int.from_bytes(signature[:20], "big"), int.from_bytes(signature[20:40], "big")
            key.verify(encode_dss_signature(r, s), message, hashes.SHA1())
        return True
    except (InvalidSignature, ValueError):
        return False


def read_destination(data, at):
    """(length, signing kind, signing public key) of the destination at `at`."""
    cert_kind = data[at + 384]
    if cert_kind == 0:
        return 387, 0, data[at + 256:at + 384]
    assert cert_kind == 5 and struct.unpack_from(">H", data, at + 385)[0] == 4, "unsupported certificate"
    kind = struct.unpack_from(">H", data, at + 387)[0]
    key_len = {7: 32, 1: 64}[kind]
    return 391, kind, data[at + 384 - key_len:at + 384]


# ---- the packet -------------------------------------------------------------------------------

def parse(data):
    send, recv, seq, ack, n = struct.unpack_from(">IIIIB", data, 0)
    nacks = list(struct.unpack_from(">%dI" % n, data, 17))
    at = 17 + 4 * n
    resend_delay, flags, size = struct.unpack_from(">BHH", data, at)
    at += 5
    options, payload = data[at:at + size], data[at + size:]
    assert len(options) == size, "options past the end"
    p = dict(send_stream_id=send, recv_stream_id=recv, seq_nro=seq, ack_through=ack, nacks=nacks,
             resend_delay=resend_delay, flags=flags, delay=None, mtu=None, from_=None, offline_key=None,
             signature=None, payload=payload, signature_at=None)
    o = 0
    if flags & DELAY:
        p["delay"] = struct.unpack_from(">H", options, o)[0]
        o += 2
    if flags & FROM:
        length, kind, key = read_destination(options, o)
        p["from_"], p["from_kind"], p["from_key"] = options[o:o + length], kind, key
        o += length
    if flags & MTU:
        p["mtu"] = struct.unpack_from(">H", options, o)[0]
        o += 2
    sig_kind, sig_key = p.get("from_kind"), p.get("from_key")
    if flags & OFFLINE:
        expires, tkind = struct.unpack_from(">IH", options, o)
        tkey = options[o + 6:o + 6 + {7: 32, 1: 64}[tkind]]
        signed_len = 6 + len(tkey)
        block_sig_len = 40 if sig_kind == 0 else 64
        block_sig = options[o + signed_len:o + signed_len + block_sig_len]
        check(verify_with(sig_kind, sig_key, options[o:o + signed_len], block_sig), "offline block signature")
        check(expires > NOW, "offline block not expired")
        p["offline_key"] = tkey
        sig_kind, sig_key = tkind, tkey
        o += signed_len + block_sig_len
    if flags & SIG:
        sig_len = 40 if sig_kind == 0 else 64
        p["signature"] = options[o:o + sig_len]
        p["signature_at"] = at + o
        p["sig_kind"], p["sig_key"] = sig_kind, sig_key
    return p


def zeroed(data, at, length):
    return data[:at] + bytes([FILL]) * length + data[at + length:]


def verify(data, p):
    sig = p["signature"]
    return verify_with(p["sig_kind"], p["sig_key"], zeroed(data, p["signature_at"], len(sig)), sig)


def build(send, recv, seq, ack, nacks, flags, payload, signer=None, delay=None, mtu=None, offline=None,
          from_=None):
    """A packet; with a signer its signature (by `offline`'s transient signer when given) is
    made over the packet with the signature field zeroed."""
    options = b""
    if delay is not None:
        flags |= DELAY
        options += struct.pack(">H", delay)
    if from_ is not None:
        flags |= FROM
        options += from_
    if mtu is not None:
        flags |= MTU
        options += struct.pack(">H", mtu)
    sig_signer = signer
    if offline is not None:
        flags |= OFFLINE
        block = struct.pack(">IH", NOW + 3600, offline.code) + offline.public
        options += block + signer.sign(block)
        sig_signer = offline
    if signer is not None:
        flags |= SIG
        options += bytes([FILL]) * sig_signer.sig_len
    head = struct.pack(">IIIIB", send, recv, seq, ack, len(nacks)) + b"".join(struct.pack(">I", n) for n in nacks)
    data = head + struct.pack(">BHH", 0, flags, len(options)) + options + payload
    if signer is None:
        return data
    at = len(data) - len(payload) - sig_signer.sig_len
    return data[:at] + sig_signer.sign(data) + data[at + sig_signer.sig_len:]


def replay_words(destination):
    digest = hashlib.sha256(destination).digest()
    return [struct.unpack_from(">I", digest, i)[0] for i in range(0, 32, 4)]


# ---- our packets, read by the model ---------------------------------------------------------------

def check_our_packets(tool):
    lines = subprocess.run([tool, "dump"], check=True, capture_output=True, text=True).stdout.split("\n")
    dumped = {name: bytes.fromhex(value) for name, value in (l.split(" ") for l in lines if l)}
    local, remote = dumped["local_destination"], dumped["remote_destination"]

    syn = parse(dumped["syn"])
    check(dumped["syn"][16] == 8 and dumped["syn"][17:49] == hashlib.sha256(remote).digest(),
          "SYN: replay protection is the count 8 and the remote's hash bytes in order")
    check((syn["send_stream_id"], syn["recv_stream_id"], syn["seq_nro"], syn["ack_through"]) == (0, 1234, 0, 0),
          "SYN: ids and numbers")
    check(syn["nacks"] == replay_words(remote), "SYN: replay words")
    check(syn["flags"] == SYN | FROM | SIG and syn["from_"] == local, "SYN: flags and destination")
    check(syn["payload"] == b"hello", "SYN: payload")
    check(syn["signature_at"] + 64 == len(dumped["syn"]) - 5, "SYN: the signature ends where the payload starts")
    check(verify(dumped["syn"], syn), "SYN: signature over the zeroed copy")

    for name, seq, ack in (("close", 7, 5), ("close_reply", 0, 9)):
        p = parse(dumped[name])
        check((p["send_stream_id"], p["recv_stream_id"], p["seq_nro"], p["ack_through"]) == (4321, 1234, seq, ack),
              name + ": ids and numbers")
        check(p["flags"] == CLOSE | FROM | SIG and p["nacks"] == [] and p["payload"] == b"", name + ": flags")
        check(verify(dumped[name], p), name + ": signature over the zeroed copy")

    p = parse(dumped["nacks"])
    check(p["nacks"] == list(range(100, 355)) and dumped["nacks"][16] == 255, "data: 255 NACKs")
    check(p["flags"] == DELAY and p["delay"] == 60001, "data: delay 60001")
    check(p["payload"] == bytes(i % 251 for i in range(1812)), "data: payload")
    check(len(dumped["nacks"]) == 22 + 4 * 255 + 2 + 1812, "data: exact length")

    p = parse(dumped["offline"])
    check(p["flags"] == FROM | OFFLINE | SIG and p["offline_key"] is not None, "offline: flags and key")
    check(p["from_"] == local and p["payload"] == b"off", "offline: destination and payload")
    check(verify(dumped["offline"], p), "offline: signature by the transient key over the zeroed copy")


# ---- packets of the model, read by our parser -------------------------------------------------------

def ours(tool, data):
    out = subprocess.run([tool, "parse", data.hex()], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def check_model_packets(tool):
    for kind in ("ed25519", "p256", "dsa"):
        signer = Signer(kind)
        dest = signer.destination()
        payload = bytes(range(200))
        data = build(0, 77, 0, 0, replay_words(b"remote"), SYN, payload, signer=signer, delay=250, mtu=1812,
                     from_=dest)
        got = ours(tool, data)
        check(got["ok"], kind + ": parsed")
        if not got["ok"]:
            continue
        check((got["send_stream_id"], got["recv_stream_id"], got["seq_nro"], got["ack_through"]) == (0, 77, 0, 0),
              kind + ": ids")
        check(got["nacks"] == replay_words(b"remote"), kind + ": nacks")
        check(got["delay"] == 250 and got["mtu"] == 1812, kind + ": delay and mtu")
        check(bytes.fromhex(got["from"]) == dest, kind + ": destination")
        check(len(bytes.fromhex(got["signature"])) == signer.sig_len, kind + ": signature length")
        check(bytes.fromhex(got["payload"]) == payload, kind + ": payload")
        check(got["verified"], kind + ": our check accepts the signature")
        check(got["text"] == "flags = [SYN, SIG, FROM_INCLUDED], delay = 250, mtu = 1812", kind + ": text form")
        tampered = data[:-1] + bytes([data[-1] ^ 1])
        check(not ours(tool, tampered)["verified"], kind + ": a changed payload byte is refused")

    # Offline-signed: the signature is the transient key's, with that key's length, also where
    # the destination's own key would sign with 40 bytes.
    for kind, transient_kind in (("dsa", "ed25519"), ("ed25519", "p256"), ("dsa", "p256")):
        signer, transient = Signer(kind), Signer(transient_kind)
        dest = signer.destination()
        data = build(5, 6, 7, 8, [3, 4], 0, b"offline payload", signer=signer, offline=transient, from_=dest)
        got = ours(tool, data)
        what = "offline %s with %s transient" % (kind, transient_kind)
        check(got["ok"], what + ": parsed")
        if not got["ok"]:
            continue
        check(bytes.fromhex(got["offline_key"]) == transient.public, what + ": transient key")
        check(len(bytes.fromhex(got["signature"])) == transient.sig_len, what + ": signature length")
        check(bytes.fromhex(got["payload"]) == b"offline payload", what + ": payload")
        check(got["verified"], what + ": our check accepts the transient signature")
        check(got["text"] == "flags = [SIG, FROM_INCLUDED, OFFLINE_SIG]", what + ": text form")

    # Refused: a 63-byte Ed25519 signature, and an offline block without FROM.
    signer = Signer("ed25519")
    short = build(1, 2, 3, 4, [], 0, b"", signer=signer, from_=signer.destination())[:-1]
    check(not ours(tool, short)["ok"], "a 63-byte signature is refused")
    no_from = struct.pack(">IIIIBBHH", 1, 2, 3, 4, 0, 0, OFFLINE, 0)
    check(not ours(tool, no_from)["ok"], "an offline signature without FROM is refused")


def main():
    tool = [a for a in sys.argv[1:] if not a.startswith("--")][0]
    check_our_packets(tool)
    check_model_packets(tool)
    if failures:
        sys.exit("%d checks failed" % len(failures))
    print("all checks passed")


if __name__ == "__main__":
    main()
