#!/usr/bin/env python3
"""Independent model of the NTCP2 handshake and data phase, written from the public protocol
description only (Noise XK with AES-CBC obfuscated ephemeral keys, HMAC-SHA256 key derivation,
SipHash-2-4 length masks). It reads the inputs the C++ dump fixed, recomputes every message,
key and frame, and fails on the first difference."""

import hashlib
import hmac
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

PROTOCOL = b"Noise_XKaesobfse+hs2+hs3_25519_ChaChaPoly_SHA256"


def sha256(data):
    return hashlib.sha256(data).digest()


def hmac256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(priv, peer):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(peer))


def nonce(n):
    return b"\x00" * 4 + struct.pack("<Q", n)


class Symmetric:
    def __init__(self):
        self.ck = sha256(PROTOCOL)
        self.h = sha256(self.ck)  # empty prologue

    def mix_hash(self, data):
        self.h = sha256(self.h + data)

    def mix_key(self, secret):
        # Noise HKDF with two outputs: new ck, then the cipher key.
        prk = hmac256(self.ck, secret)
        t1 = hmac256(prk, b"\x01")
        t2 = hmac256(prk, t1 + b"\x02")
        self.ck = t1
        return t2


def aes_cbc(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & 0xFFFFFFFFFFFFFFFF


def siphash24(k0, k1, msg):
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573
    mask = 0xFFFFFFFFFFFFFFFF

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    b = (len(msg) & 0xFF) << 56
    full = len(msg) - len(msg) % 8
    for i in range(0, full, 8):
        m = struct.unpack("<Q", msg[i:i + 8])[0]
        v3 ^= m; rnd(); rnd(); v0 ^= m
    tail = msg[full:]
    for i, byte in enumerate(tail):
        b |= byte << (8 * i)
    v3 ^= b; rnd(); rnd(); v0 ^= b
    v2 ^= 0xFF
    rnd(); rnd(); rnd(); rnd()
    return v0 ^ v1 ^ v2 ^ v3


class LengthMask:
    def __init__(self, material):
        self.k0, self.k1 = struct.unpack("<QQ", material[:16])
        self.iv = material[16:24]

    def next(self):
        v = siphash24(self.k0, self.k1, self.iv)
        self.iv = struct.pack("<Q", v)
        return v & 0xFFFF


def load(dump):
    out = subprocess.run([dump], check=True, capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        name, value = line.split(" ", 1)
        values[name] = value
    return values


def main():
    v = load(sys.argv[1])
    b = lambda name: b"" if v[name] == "-" else bytes.fromhex(v[name])
    n = lambda name: int(v[name])
    failures = []

    def check(name, expected, actual):
        if expected != actual:
            failures.append(name)
            print(f"MISMATCH {name}\n  model: {expected.hex() if isinstance(expected, bytes) else expected}\n"
                  f"  ours:  {actual.hex() if isinstance(actual, bytes) else actual}")

    a_s, b_s = b("alice_static"), b("bob_static")
    rh, iv = b("bob_router_hash"), b("bob_iv")
    ri = b("alice_router_info")
    net_id = n("net_id")
    e, y = b("e_priv"), b("y_priv")
    pad1, pad2 = b("pad1"), b("pad2")
    X, Y, B = pub(e), pub(y), pub(b_s)

    # SessionRequest
    st = Symmetric()
    st.mix_hash(B)  # responder static key as pre-message
    st.mix_hash(X)
    k = st.mix_key(dh(e, B))
    enc_x = aes_cbc(rh, iv, X, True)
    opts1 = struct.pack(">BBHHHII", net_id, 2, len(pad1), len(ri) + 20, 0, n("ts1"), 0)
    c1 = ChaCha20Poly1305(k).encrypt(nonce(0), opts1, st.h)
    msg1 = enc_x + c1 + pad1
    check("msg1", msg1, b("msg1"))
    st.mix_hash(c1)
    st.mix_hash(pad1)

    # SessionCreated: AES chain continues from the last block of the encrypted X.
    st.mix_hash(Y)
    k2 = st.mix_key(dh(y, X))
    enc_y = aes_cbc(rh, enc_x[16:32], Y, True)
    opts2 = struct.pack(">HHIII", 0, len(pad2), 0, n("ts2"), 0)
    c2 = ChaCha20Poly1305(k2).encrypt(nonce(0), opts2, st.h)
    msg2 = enc_y + c2 + pad2
    check("msg2", msg2, b("msg2"))
    st.mix_hash(c2)
    st.mix_hash(pad2)

    # SessionConfirmed
    part1 = ChaCha20Poly1305(k2).encrypt(nonce(1), pub(a_s), st.h)
    st.mix_hash(part1)
    k3 = st.mix_key(dh(a_s, Y))
    block = bytes([2]) + struct.pack(">H", len(ri) + 1) + b"\x00" + ri
    part2 = ChaCha20Poly1305(k3).encrypt(nonce(0), block, st.h)
    st.mix_hash(part2)
    msg3 = part1 + part2
    check("msg3", msg3, b("msg3"))
    check("msg3 length", len(ri) + 68, len(b("msg3")))

    # Data-phase split
    temp = hmac256(st.ck, b"")
    k_ab = hmac256(temp, b"\x01")
    k_ba = hmac256(temp, k_ab + b"\x02")
    ask_master = hmac256(temp, b"ask\x01")
    t = hmac256(ask_master, st.h + b"siphash")
    sip_master = hmac256(t, b"\x01")
    t = hmac256(sip_master, b"")
    sip_ab = hmac256(t, b"\x01")
    sip_ba = hmac256(t, sip_ab + b"\x02")
    check("alice_send_key", k_ab, b("alice_send_key"))
    check("alice_receive_key", k_ba, b("alice_receive_key"))
    check("bob_send_key", k_ba, b("bob_send_key"))
    check("bob_receive_key", k_ab, b("bob_receive_key"))
    check("alice_sip_send_iv", struct.unpack("<Q", sip_ab[16:24])[0], n("alice_sip_send_iv"))
    check("alice_sip_receive_iv", struct.unpack("<Q", sip_ba[16:24])[0], n("alice_sip_receive_iv"))
    check("bob_sip_send_iv", struct.unpack("<Q", sip_ba[16:24])[0], n("bob_sip_send_iv"))

    # Frames: one I2NP block each, sealed with the direction's key and counter, length masked.
    masks = {"ab": LengthMask(sip_ab), "ba": LengthMask(sip_ba)}
    keys = {"ab": k_ab, "ba": k_ba}
    counters = {"ab": 0, "ba": 0}
    i = 0
    while f"frame_ab_{i}" in v:
        for who in ("ab", "ba"):
            message = b(f"frame_{who}_{i}_message")
            sealed = ChaCha20Poly1305(keys[who]).encrypt(nonce(counters[who]), b"\x03" + message, None)
            counters[who] += 1
            wire = struct.pack(">H", len(sealed) ^ masks[who].next())
            check(f"frame_{who}_{i}", wire + sealed, b(f"frame_{who}_{i}"))
        i += 1
    if i == 0:
        failures.append("no frames")

    # SipHash against the reference vector of its authors (key 00..0f, message 00..0e).
    ref = siphash24(0x0706050403020100, 0x0F0E0D0C0B0A0908, bytes(range(15)))
    check("siphash reference", 0xA129CA6149BE45E5, ref)

    if failures:
        print("FAILED:", ", ".join(failures))
        return 1
    print(f"ok: 3 handshake messages, keys and {2 * i} frames agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
