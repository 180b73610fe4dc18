#!/usr/bin/env python3
"""Recomputes the outputs printed by crypto_vectors_dump with independent implementations:
python3-cryptography for X25519, AES, ChaCha20-Poly1305 and HKDF, and plain big-integer curve
arithmetic for the Elligator2 map and the randomized public keys."""

import hashlib
import hmac
import json
import subprocess
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

P = 2**255 - 19
A = 486662
L = 2**252 + 27742317777372353535851937790883648493
BASE = (9, 14781619447589544791020593568409986887264606134616475288964881837755586237401)
T8 = (325606250916557431795983626356110631294008115727848805560023387167927233504,
      32026303591712962751241307547882981359278212717910236697706316503764922500307)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def point_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    (x1, y1), (x2, y2) = p1, p2
    if x1 == x2:
        if (y1 + y2) % P == 0:
            return None
        lam = (3 * x1 * x1 + 2 * A * x1 + 1) * pow(2 * y1, P - 2, P) % P
    else:
        lam = (y2 - y1) * pow(x2 - x1, P - 2, P) % P
    x3 = (lam * lam - A - x1 - x2) % P
    return (x3, (lam * (x1 - x3) - y1) % P)


def point_mul(k, pt):
    acc = None
    while k:
        if k & 1:
            acc = point_add(acc, pt)
        pt = point_add(pt, pt)
        k >>= 1
    return acc


def on_curve_u(u):
    g = (u ** 3 + A * u * u + u) % P
    return g == 0 or pow(g, (P - 1) // 2, P) == 1


def elligator2_map(r):
    x1 = (-A * pow(1 + 2 * r * r, P - 2, P)) % P
    return x1 if on_curve_u(x1) else (-x1 - A) % P


def le(hexstr):
    return int.from_bytes(bytes.fromhex(hexstr), "little")


def x25519(secret, public):
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))


def hkdf2(salt, ikm, info):
    okm = HKDF(hashes.SHA256(), 64, salt if salt else None, info).derive(ikm)
    return okm[:32], okm[32:]


def main():
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    counts = {}
    for line in out.splitlines():
        v = json.loads(line)
        kind = v["kind"]
        counts[kind] = counts.get(kind, 0) + 1
        b = {k: bytes.fromhex(x) for k, x in v.items() if isinstance(x, str) and k != "kind"}
        if kind == "noise":
            h = hashlib.sha256(b["h"] + b["peer"]).digest()
            h = hashlib.sha256(h + b["data"]).digest()
            ck, k = hkdf2(b["ck"], x25519(b["s"], b["peer"]), b"")
            temp = hmac.new(b["ck"], x25519(b["s"], b["peer"]), hashlib.sha256).digest()
            check(hmac.new(temp, b"\x01", hashlib.sha256).digest() == ck, "noise ck definition")
            check((ck, k, h) == (b["out_ck"], b["k"], b["out_h"]), f"noise {line}")
        elif kind == "tunnel":
            ecb = Cipher(algorithms.AES(b["iv_key"]), modes.ECB()).encryptor()
            iv1 = ecb.update(b["iv"])
            data = Cipher(algorithms.AES(b["layer_key"]), modes.CBC(iv1)).encryptor().update(b["data"])
            iv2 = ecb.update(iv1)
            check((data, iv2) == (b["out"], b["out_iv"]), f"tunnel layer {line[:80]}")
        elif kind == "chachapoly":
            nonce = b"\0\0\0\0" + v["counter"].to_bytes(8, "little")
            sealed = ChaCha20Poly1305(b["key"]).encrypt(nonce, b["plain"], b["ad"])
            check(sealed == b["sealed"], f"chachapoly counter {v['counter']}")
        elif kind == "hkdf":
            t1, t2 = hkdf2(b["salt"], b["ikm"], b["info"])
            check((t1, t2) == (b["t1"], b["t2"]), f"hkdf {line[:80]}")
        elif kind == "elligator2":
            x = b["x"]
            c = int.from_bytes(x, "little")
            c = (c & ~7) & ((1 << 254) - 1) | (1 << 254)
            expected = point_add(point_mul(c, BASE), point_mul(x[0] & 7, T8))
            check(expected[0] == le(v["u"]), f"randomized public key {v['x']}")
            # The prime-order part is the ordinary X25519 public key.
            plain = X25519PrivateKey.from_private_bytes(x).public_key().public_bytes_raw()
            check(int.from_bytes(plain, "little") == point_mul(c, BASE)[0], "plain public key")
            if v["rep"] is None:
                u = le(v["u"])
                check(pow((-2 * u * (u + A)) % P, (P - 1) // 2, P) != 1, f"representable key refused {v['u']}")
            else:
                rep = bytes.fromhex(v["rep"])
                check(rep[31] & 0xC0 == v["tweak"] & 0xC0, "representative padding bits")
                r = int.from_bytes(rep, "little") & ((1 << 254) - 1)
                check(r <= (P - 1) // 2, "representative is the low root")
                check(elligator2_map(r) == le(v["u"]), f"representative decodes to key {v['u']}")
    check(all(counts.get(k, 0) > 0 for k in ("noise", "tunnel", "chachapoly", "hkdf", "elligator2")), "all kinds present")
    if failures:
        print("\n".join(failures))
        return 1
    print("checked", counts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
