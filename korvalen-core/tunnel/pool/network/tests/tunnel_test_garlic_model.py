#!/usr/bin/env python3
"""Independent reader of the router's tunnel test message, written from the message layout and
the Noise_N pattern only.

A tunnel test is an I2NP Garlic message (standard 16-byte header) that the router seals to its
own tunnel static key: u32 length, the 32-byte ephemeral X25519 key, then ChaCha20-Poly1305
under the Noise_N responder's key with the handshake hash as associated data. Inside: a DateTime
block (the wall clock in whole seconds) and a Local GarlicClove carrying an I2NP Data message
(standard header) whose payload is u32 11 and "tunnel test". The Garlic message, the clove and
the Data message carry the same message id, and all three expire 8 s after the wall clock.

The writer is asked for messages with keys, message ids and clocks drawn here; the model opens
each one with the router's private key alone and checks every layer.

usage: tunnel_test_garlic_model.py PATH_TO_tunnel_test_garlic_writer
"""

import hashlib
import hmac
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

PROTOCOL = b"Noise_N_25519_ChaChaPoly_SHA256"
T_GARLIC, T_DATA = 11, 20
BLOCK_DATE_TIME, BLOCK_GARLIC_CLOVE = 0, 11
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what)
    return condition


def sha256(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def hkdf2(salt, ikm):
    """HKDF-SHA256 with empty info, two 32-byte outputs (Noise MixKey)."""
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out1 = hmac.new(prk, b"\x01", hashlib.sha256).digest()
    out2 = hmac.new(prk, out1 + b"\x02", hashlib.sha256).digest()
    return out1, out2


def public_of(secret):
    key = X25519PrivateKey.from_private_bytes(secret)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def noise_n_responder(static_secret, ephemeral_public):
    """(cipher key, associated data) of a one-shot Noise_N message to `static_secret`'s owner."""
    ck = PROTOCOL + b"\x00"  # 31 bytes: padded, not hashed
    h = sha256(ck)  # empty prologue
    h = sha256(h, public_of(static_secret))  # pre-message: the responder's static key
    h = sha256(h, ephemeral_public)
    dh = X25519PrivateKey.from_private_bytes(static_secret).exchange(X25519PublicKey.from_public_bytes(ephemeral_public))
    _, k = hkdf2(ck, dh)
    return k, h


def standard_message(data, what):
    """(type, id, expiration ms, payload, rest) of an I2NP message with the 16-byte header."""
    if not check(len(data) >= 16, what + ": 16-byte header"):
        return None
    kind, message_id, expiration_ms, size, checksum = struct.unpack(">BIQHB", data[:16])
    payload = data[16:16 + size]
    check(len(payload) == size, what + ": payload of the size in the header")
    check(checksum == sha256(payload)[0], what + ": checksum is the first byte of SHA-256 of the payload")
    return kind, message_id, expiration_ms, payload, data[16 + size:]


def blocks(plaintext, what):
    out, at = [], 0
    while at < len(plaintext):
        if not check(at + 3 <= len(plaintext), what + ": block header"):
            return out
        kind, size = plaintext[at], struct.unpack(">H", plaintext[at + 1:at + 3])[0]
        body = plaintext[at + 3:at + 3 + size]
        check(len(body) == size, what + ": block of its size")
        out.append((kind, body))
        at += 3 + size
    return out


def open_tunnel_test(case, message):
    name = case["name"]
    now_ms = case["now_ms"]
    expiration_ms = now_ms + 8000
    expiration_s = expiration_ms // 1000
    header = standard_message(message, name + " garlic")
    if header is None:
        return
    kind, message_id, garlic_expiration, body, rest = header
    check(kind == T_GARLIC, name + ": a Garlic message")
    check(message_id == case["message_id"], name + ": Garlic message id is the listener's")
    check(garlic_expiration == expiration_ms, name + f": Garlic expires at now + 8 s ({garlic_expiration} != {expiration_ms})")
    check(rest == b"", name + ": nothing after the Garlic message")

    if not check(len(body) > 4 + 32 + 16, name + ": garlic body holds a key and a tag"):
        return
    check(struct.unpack(">I", body[:4])[0] == len(body) - 4, name + ": garlic length field")
    ephemeral = body[4:36]
    check(ephemeral == public_of(bytes.fromhex(case["ephemeral_secret"])), name + ": ephemeral key of the given secret")
    k, ad = noise_n_responder(bytes.fromhex(case["static_secret"]), ephemeral)
    try:
        plaintext = ChaCha20Poly1305(k).decrypt(b"\x00" * 12, body[36:], ad)
    except Exception:  # noqa: BLE001 - any failure to open is the finding
        check(False, name + ": the router's static key opens the garlic")
        return

    parts = blocks(plaintext, name)
    if not check([kind for kind, _ in parts] == [BLOCK_DATE_TIME, BLOCK_GARLIC_CLOVE],
                 name + ": a DateTime block, then one GarlicClove"):
        return
    date_time = parts[0][1]
    check(len(date_time) == 4 and struct.unpack(">I", date_time)[0] == now_ms // 1000,
          name + ": DateTime holds the wall clock in whole seconds")

    clove = parts[1][1]
    if not check(len(clove) >= 10, name + ": clove header"):
        return
    check(clove[0] == 0x00, name + ": Local delivery, no delay, not encrypted")
    clove_type, clove_id, clove_expiration = struct.unpack(">BII", clove[1:10])
    check(clove_type == T_DATA, name + ": the clove carries a Data message")
    check(clove_id == case["message_id"], name + ": clove message id is the listener's")
    check(clove_expiration == expiration_s, name + ": clove expires at now + 8 s in whole seconds")

    inner = standard_message(clove[10:], name + " data")
    if inner is None:
        return
    kind, data_id, data_expiration, payload, rest = inner
    check(kind == T_DATA, name + ": inner message is Data")
    check(data_id == case["message_id"], name + ": Data message id is the listener's")
    check(data_expiration == expiration_ms, name + ": Data expires at now + 8 s")
    check(rest == b"", name + ": the clove body is exactly the Data message")
    check(payload == b"\x00\x00\x00\x0btunnel test", name + f": payload is 00 00 00 0B \"tunnel test\" ({payload.hex()})")

    # Only the router can open it: another key fails.
    stranger = os.urandom(32)
    k, ad = noise_n_responder(stranger, ephemeral)
    try:
        ChaCha20Poly1305(k).decrypt(b"\x00" * 12, body[36:], ad)
        check(False, name + ": another key must not open the garlic")
    except Exception:  # noqa: BLE001
        pass


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    cases = []
    for name, message_id, now_ms in (
        ("first", 1, 1_700_000_000_000),
        ("sub-second clock", 0x89ABCDEF, 1_900_000_037_999),
        ("largest id", 0xFFFFFFFF, 1_767_225_600_001),
    ):
        cases.append({"name": name, "message_id": message_id, "now_ms": now_ms,
                      "static_secret": os.urandom(32).hex(), "ephemeral_secret": os.urandom(32).hex()})
    # One line per message: static secret, ephemeral secret (hex), message id, wall clock in ms.
    request = "".join(f"{c['static_secret']} {c['ephemeral_secret']} {c['message_id']} {c['now_ms']}\n" for c in cases)
    writer = subprocess.run([sys.argv[1]], input=request,
                            capture_output=True, text=True, check=False)
    if writer.returncode != 0:
        print(writer.stderr)
        print(f"FAIL: writer exited with {writer.returncode}")
        return 1
    lines = writer.stdout.split()
    check(len(lines) == len(cases), "one message per case")
    passed = failed = 0
    for case, line in zip(cases, lines):
        before = len(FAILURES)
        open_tunnel_test(case, bytes.fromhex(line))
        passed, failed = (passed + 1, failed) if len(FAILURES) == before else (passed, failed + 1)
    failed += len(cases) - len(lines) if len(lines) < len(cases) else 0
    print(f"{passed} passed, {failed} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
