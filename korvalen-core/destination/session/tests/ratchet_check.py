#!/usr/bin/env python3
"""An independent model of the ECIES-X25519-AEAD-Ratchet handshake and tag sets, written from
the protocol's description with python3-cryptography for X25519 and ChaCha20-Poly1305 and plain
big-integer arithmetic for Elligator2 (RFC 9380 map, curve25519, Z = 2).

It first checks its own primitives against RFC 7748, RFC 5869 and RFC 8439 vectors, then talks
to model_peer:
  - as initiator: writes a NewSession, checks the two NewSessionReplies it gets, answers the
    second one with an ExistingSession and opens the ExistingSession that comes back;
  - as responder: opens model_peer's NewSession, checks its payload blocks, writes a
    NewSessionReply, opens the ExistingSession that answers it;
  - recomputes the entries of tag sets 0 to 4 across four NextKey DH ratchets.
usage: ratchet_check.py MODEL_PEER"""

import hashlib
import hmac
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

P = 2**255 - 19
A = 486662
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


# --- primitives ---------------------------------------------------------------------------

def hkdf(salt, ikm, info, n):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    t1 = hmac.new(prk, info + b"\x01", hashlib.sha256).digest()
    if n == 32:
        return t1
    t2 = hmac.new(prk, t1 + info + b"\x02", hashlib.sha256).digest()
    return t1, t2


def x25519(secret, public):
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))


def x25519_public(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes_raw()


def aead_seal(key, counter, ad, plain):
    return ChaCha20Poly1305(key).encrypt(b"\0\0\0\0" + struct.pack("<Q", counter), plain, ad)


def aead_open(key, counter, ad, sealed):
    return ChaCha20Poly1305(key).decrypt(b"\0\0\0\0" + struct.pack("<Q", counter), sealed, ad)


def sha256(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def is_square(x):
    x %= P
    return x == 0 or pow(x, (P - 1) // 2, P) == 1


def sqrt(x):
    x %= P
    r = pow(x, (P + 3) // 8, P)
    if r * r % P != x:
        r = r * pow(2, (P - 1) // 4, P) % P
    return r if r * r % P == x else None


def elligator2_decode(rep):
    # RFC 9380 map_to_curve_elligator2 for curve25519 (Z = 2), u-coordinate only.
    r = int.from_bytes(rep, "little") & ((1 << 254) - 1)
    x1 = (-A * pow(1 + 2 * r * r, P - 2, P)) % P
    u = x1 if is_square(x1 ** 3 + A * x1 * x1 + x1) else (-x1 - A) % P
    return u.to_bytes(32, "little")


def elligator2_encode(public, top_bits):
    u = int.from_bytes(public, "little")
    if not is_square(-2 * u * (u + A)) or (u + A) % P == 0:
        return None
    r = sqrt(-u * pow(2 * (u + A), P - 2, P))
    if r is None:
        return None
    r = min(r, P - r)
    rep = bytearray(r.to_bytes(32, "little"))
    rep[31] |= top_bits & 0xC0
    return bytes(rep)


def representable_key():
    while True:
        secret = os.urandom(32)
        rep = elligator2_encode(x25519_public(secret), os.urandom(1)[0])
        if rep is not None:
            return secret, x25519_public(secret), rep


def self_check():
    # RFC 7748 section 5.2, first vector.
    k = bytes.fromhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4")
    u = bytes.fromhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")
    check(x25519(k, u).hex() == "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552", "RFC 7748")
    # RFC 5869 test case 1: the two 32-byte blocks are T1 and T2.
    t1, t2 = hkdf(bytes(range(13)), b"\x0b" * 22, bytes(range(0xF0, 0xFA)), 64)
    check((t1 + t2)[:42].hex() == "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
          "34007208d5b887185865", "RFC 5869")
    # RFC 8439 section 2.8.2.
    plain = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
             b"sunscreen would be it.")
    sealed = ChaCha20Poly1305(bytes(range(0x80, 0xA0))).encrypt(
        bytes.fromhex("070000004041424344454647"), plain, bytes.fromhex("50515253c0c1c2c3c4c5c6c7"))
    check(sealed[:16].hex() == "d31a8d34648e60db7b86afbc53ef7ec2", "RFC 8439 ciphertext")
    check(sealed[-16:].hex() == "1ae10b594f09e26a7e902ecbd0600691", "RFC 8439 tag")
    # The map and its inverse agree, and the padding bits are ignored.
    for _ in range(8):
        _, public, rep = representable_key()
        check(elligator2_decode(rep) == public, "elligator2 inverse")
        check(elligator2_decode(bytes(rep[:31]) + bytes([rep[31] ^ 0xC0])) == public, "elligator2 padding bits")


# --- tag sets ---------------------------------------------------------------------------

class TagSet:
    def __init__(self, root, key):
        self.root = root
        self.id = 0
        self.index = 0
        self.chains(key)

    def chains(self, key):
        self.root, chain = hkdf(self.root, key, b"KDFDHRatchetStep", 64)
        tag_key, self.key_chain = hkdf(chain, b"", b"TagAndKeyGenKeys", 64)
        self.tag_chain, self.constant = hkdf(tag_key, b"", b"STInitialization", 64)

    def next(self):
        self.tag_chain, out = hkdf(self.tag_chain, self.constant, b"SessionTagKeyGen", 64)
        self.key_chain, key = hkdf(self.key_chain, b"", b"SymmetricRatchet", 64)
        entry = (out[:8], key, self.index, self.id)
        self.index += 1
        return entry

    def ratchet(self, shared, send_id, recv_id):
        self.chains(hkdf(shared, b"", b"XDHRatchetTagSet", 32))
        self.id = send_id + recv_id + 1
        self.index = 0


# --- the handshake ---------------------------------------------------------------------------

NAME = b"Noise_IKelg2+hs2_25519_ChaChaPoly_SHA256"
CK0 = sha256(NAME)
H_OUT = sha256(CK0)


def mix_key(ck, shared):
    return hkdf(ck, shared, b"", 64)


def blocks(payload):
    out, at = [], 0
    while at < len(payload):
        kind, size = payload[at], struct.unpack(">H", payload[at + 1:at + 3])[0]
        out.append((kind, payload[at + 3:at + 3 + size]))
        at += 3 + size
    check(at == len(payload), "block list ends on a block boundary")
    return out


def clove(body):
    flag = body[0]
    at = 1
    target = None
    if flag & 0x60 == 0x20:
        target, at = body[1:33], 33
    kind, msg_id, expiration = body[at], body[at + 1:at + 5], struct.unpack(">I", body[at + 5:at + 9])[0]
    return flag, target, kind, expiration, body[at + 9:]


def data_clove(payload, remote):
    body = struct.pack(">I", len(payload)) + payload
    clove_body = bytes([0x20]) + remote + bytes([20]) + os.urandom(4) + struct.pack(">I", 1700000008) + body
    return bytes([11]) + struct.pack(">H", len(clove_body)) + clove_body


def open_es(entry, body):
    tag, key, index, _ = entry
    check(body[4:12] == tag, "ES tag")
    return aead_open(key, index, tag, body[12:])


def seal_es(entry, payload):
    tag, key, index, _ = entry
    message = tag + aead_seal(key, index, tag, payload)
    return struct.pack(">I", len(message)) + message


class Peer:
    def __init__(self, binary, mode):
        self.proc = subprocess.Popen([binary, mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, *values):
        self.proc.stdin.write(" ".join(v.hex() if isinstance(v, bytes) else str(v) for v in values) + "\n")
        self.proc.stdin.flush()

    def read(self, name):
        line = self.proc.stdout.readline().split()
        if not line or line[0] != name:
            raise RuntimeError(f"expected {name}, got {line}")
        return bytes.fromhex(line[1])

    def finish(self):
        self.proc.stdin.close()
        check(self.proc.wait() == 0, "model_peer exit status")


def model_as_initiator(binary):
    b_secret = os.urandom(32)
    b_public = x25519_public(b_secret)
    a_secret = os.urandom(32)
    x, x_public, rep = representable_key()
    remote = b"\x09" * 32
    payload = data_clove(b"hello from the model", remote)

    h = sha256(H_OUT, b_public)
    h = sha256(h, x_public)
    ck, k = mix_key(CK0, x25519(x, b_public))
    static_section = aead_seal(k, 0, h, x25519_public(a_secret))
    h = sha256(h, static_section)
    ck, k = mix_key(ck, x25519(a_secret, b_public))
    payload_section = aead_seal(k, 0, h, payload)
    h = sha256(h, payload_section)
    message = rep + static_section + payload_section
    ns = struct.pack(">I", len(message)) + message

    peer = Peer(binary, "respond")
    nsr_payload = data_clove(b"reply from ours", b"\x07" * 32)
    peer.send(b_secret, ns, nsr_payload, 2)
    check(peer.read("ns_payload") == payload, "our NS payload opened")
    check(peer.read("ns_static") == x25519_public(a_secret), "our static key opened")

    reply_tags = TagSet(ck, hkdf(ck, b"", b"SessionReplyTags", 32))
    expected = [reply_tags.next() for _ in range(16)]
    opened = []
    for i in range(2):
        nsr = peer.read("nsr")
        check(len(nsr) == 4 + 72 + len(nsr_payload), "NSR length")
        check(struct.unpack(">I", nsr[:4])[0] == len(nsr) - 4, "NSR garlic length")
        check(nsr[4:12] == expected[i][0], f"NSR {i} uses reply tag {i}")
        bepk = elligator2_decode(nsr[12:44])
        h2 = sha256(sha256(h, nsr[4:12]), bepk)
        ck2, _ = mix_key(ck, x25519(x, bepk))
        ck2, k2 = mix_key(ck2, x25519(a_secret, bepk))
        aead_open(k2, 0, h2, nsr[44:60])
        h2 = sha256(h2, nsr[44:60])
        kab, kba = hkdf(ck2, b"", b"", 64)
        got = aead_open(hkdf(kba, b"", b"AttachPayloadKDF", 32), 0, h2, nsr[60:])
        check(got == nsr_payload, f"NSR {i} payload")
        opened.append((TagSet(ck2, kab), TagSet(ck2, kba)))
    send, receive = opened[1]
    es_payload = data_clove(b"first existing session", remote)
    back_payload = data_clove(b"and back", b"\x07" * 32)
    peer.send(seal_es(send.next(), es_payload), back_payload)
    check(peer.read("es_payload") == es_payload, "our ES opened")
    back = peer.read("es")
    check(open_es(receive.next(), back) == back_payload, "their ES payload")
    peer.finish()


def model_as_responder(binary):
    b_secret = os.urandom(32)
    b_public = x25519_public(b_secret)
    a_secret = os.urandom(32)
    lease_set = os.urandom(77)
    app_payload = b"payload of the first message"
    peer = Peer(binary, "initiate")
    peer.send(a_secret, b_public, lease_set, app_payload)
    ns = peer.read("ns")
    check(struct.unpack(">I", ns[:4])[0] == len(ns) - 4, "NS garlic length")
    aepk = elligator2_decode(ns[4:36])
    h = sha256(sha256(H_OUT, b_public), aepk)
    ck, k = mix_key(CK0, x25519(b_secret, aepk))
    apk = aead_open(k, 0, h, ns[36:84])
    check(apk == x25519_public(a_secret), "NS static key")
    h = sha256(h, ns[36:84])
    ck, k = mix_key(ck, x25519(b_secret, apk))
    payload = aead_open(k, 0, h, ns[84:])
    h = sha256(h, ns[84:])

    parsed = blocks(payload)
    check([kind for kind, _ in parsed] == [0, 11, 11], "NS payload: DateTime and two cloves")
    now = struct.unpack(">I", parsed[0][1])[0]
    check(now == 1700000000, "NS DateTime")
    flag, _, kind, expiration, body = clove(parsed[1][1])
    check((flag, kind, expiration) == (0, 1, now + 8), "lease-set clove: local DatabaseStore")
    check(body[:32] == b"\x07" * 32 and body[32] == 3 and body[33:37] == b"\0\0\0\0" and body[37:] == lease_set,
          "DatabaseStore of the lease set")
    flag, target, kind, expiration, body = clove(parsed[2][1])
    check((flag, target, kind, expiration) == (0x20, b"\x09" * 32, 20, now + 8), "data clove to the remote")
    check(body == struct.pack(">I", len(app_payload)) + app_payload, "data clove body")

    # Our reply under reply tag 3.
    reply_tags = TagSet(ck, hkdf(ck, b"", b"SessionReplyTags", 32))
    tag = [reply_tags.next() for _ in range(4)][3][0]
    y, y_public, rep = representable_key()
    h2 = sha256(sha256(h, tag), y_public)
    ck2, _ = mix_key(ck, x25519(y, aepk))
    ck2, k2 = mix_key(ck2, x25519(y, apk))
    key_section = aead_seal(k2, 0, h2, b"")
    h2 = sha256(h2, key_section)
    kab, kba = hkdf(ck2, b"", b"", 64)
    nsr_payload = data_clove(b"the model answers", b"\x07" * 32)
    message = tag + rep + key_section + aead_seal(hkdf(kba, b"", b"AttachPayloadKDF", 32), 0, h2, nsr_payload)
    first_es = data_clove(b"first ES of ours", b"\x09" * 32)
    peer.send(struct.pack(">I", len(message)) + message, first_es)
    check(peer.read("nsr_payload") == nsr_payload, "our NSR opened")
    receive = TagSet(ck2, kab)
    check(open_es(receive.next(), peer.read("es")) == first_es, "their first ES")
    peer.finish()


def tag_sets(binary):
    lines = subprocess.run([binary, "tagsets"], check=True, capture_output=True, text=True).stdout.splitlines()
    words = [line.split() for line in lines]
    root, key = (bytes.fromhex(v) for v in words[0][1:3])
    model = TagSet(root, key)
    shadow = None
    ratchets = 0
    for w in words[1:]:
        if w[0] == "entry":
            if shadow is None:
                shadow = TagSet.__new__(TagSet)
                shadow.__dict__ = dict(model.__dict__)
            tag, k, index, tsid = shadow.next()
            check((tsid, index, tag.hex(), k.hex()) == (int(w[2]), int(w[3]), w[4], w[5]),
                  f"tag set {tsid} entry {index}")
        elif w[0] == "ratchet" and w[1] == "send":
            send_id_plus = int(w[2])
            own, remote = bytes.fromhex(w[3]), bytes.fromhex(w[4])
            receive_line = words[words.index(w) + 1]
            r_own, r_remote = bytes.fromhex(receive_line[3]), bytes.fromhex(receive_line[4])
            check(x25519_public(own) == r_remote and x25519_public(r_own) == remote, "ratchet keys pair up")
            shared = x25519(own, remote)
            check(shared == x25519(r_own, r_remote), "both ends agree on the DH")
            # The ids are the key ids; only their sum + 1 enters the tag set.
            model.chains(hkdf(shared, b"", b"XDHRatchetTagSet", 32))
            model.id = send_id_plus
            model.index = 0
            shadow = None
            ratchets += 1
    check(ratchets == 4 and model.id == 4, "four ratchets to tag set 4")
    blocks_seen = [" ".join(w[2:-1]) for w in words if w[0] == "block"]
    check(blocks_seen[0].startswith("ForwardKey { key_id: 0, key_exists: true, reverse_requested: true"), "first offer")
    check(blocks_seen[2].startswith("ForwardKey { key_id: 1, key_exists: true, reverse_requested: false"), "odd set")
    check(blocks_seen[4].startswith("ForwardKey { key_id: 1, key_exists: false, reverse_requested: true"), "even set")


def main():
    binary = sys.argv[1]
    self_check()
    model_as_initiator(binary)
    model_as_responder(binary)
    tag_sets(binary)
    if failures:
        print("\n".join(failures))
        return 1
    print("ratchet model agrees")
    return 0


if __name__ == "__main__":
    sys.exit(main())
