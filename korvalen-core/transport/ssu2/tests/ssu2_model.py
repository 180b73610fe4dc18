#!/usr/bin/env python3
"""Independent model of SSU2 packets, written from the public protocol description only:
header protection (ChaCha20 masks over the first 16 bytes, the rest of a long header encrypted),
payload blocks, the Noise XK handshake with its header keys ("SessCreateHeader",
"SessionConfirmed"), the data-phase keys ("HKDFSSU2DataKeys") and Data packets.

No SSU2 handshake vectors are published, so the model recomputes every datagram of a whole
handshake from the inputs the C++ dump fixed, byte for byte, and then builds a Retry, a
SessionCreated and Data packets of its own that our initiator and reader must accept. The
published values it pins: RFC 8439 A.1 keystream vectors 1 and 2 (the mask is block 0, not 1)
and the public ACK example (10 9 8 6 5 2 1 0 received: through 10, count 2, ranges (1,2) (2,3)).

usage: ssu2_model.py PATH_TO_ssu2_vectors_dump [--mask-counter N]
"""

import hashlib
import hmac
import ipaddress
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

PROTOCOL = b"Noise_XKchaobfse+hs1+hs2+hs3_25519_ChaChaPoly_SHA256"
# ChaCha20 block counter of header masks and long-header encryption.
MASK_COUNTER = 0

RFC8439_A1_1 = bytes.fromhex(
    "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
    "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586")
RFC8439_A1_2 = bytes.fromhex(
    "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
    "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f")

FAILURES = []


def check(name, ours, theirs):
    if ours != theirs:
        FAILURES.append(name)
        print(f"MISMATCH {name}\n  model: {ours.hex() if isinstance(ours, bytes) else ours}\n"
              f"  c++:   {theirs.hex() if isinstance(theirs, bytes) else theirs}")


# Primitives ---------------------------------------------------------------------------------

def sha256(data):
    return hashlib.sha256(data).digest()


def hmac256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def hkdf(salt, ikm, info):
    prk = hmac256(salt, ikm)
    t1 = hmac256(prk, info + b"\x01")
    t2 = hmac256(prk, t1 + info + b"\x02")
    return t1, t2


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(priv, peer):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(peer))


def chacha20(key, counter, nonce, data):
    return Cipher(algorithms.ChaCha20(key, struct.pack("<I", counter) + nonce), mode=None).encryptor().update(data)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def aead_nonce(n):
    return b"\x00" * 4 + struct.pack("<Q", n)


def seal(key, n, ad, plaintext):
    return ChaCha20Poly1305(key).encrypt(aead_nonce(n), plaintext, ad)


def open_(key, n, ad, ciphertext):
    return ChaCha20Poly1305(key).decrypt(aead_nonce(n), ciphertext, ad)


# Header protection ----------------------------------------------------------------------------

def mask(key, nonce):
    return chacha20(key, MASK_COUNTER, nonce, bytes(8))


def protect(packet, k1, k2, header_len):
    d = bytearray(packet)
    if header_len > 16:
        d[16:header_len] = xor(d[16:header_len], chacha20(k2, MASK_COUNTER, bytes(12), bytes(header_len - 16)))
    n1, n2 = bytes(d[-24:-12]), bytes(d[-12:])
    d[0:8] = xor(d[0:8], mask(k1, n1))
    d[8:16] = xor(d[8:16], mask(k2, n2))
    return bytes(d)


def unprotect(packet, k1, k2, header_len):
    d = bytearray(packet)
    n1, n2 = bytes(d[-24:-12]), bytes(d[-12:])
    d[0:8] = xor(d[0:8], mask(k1, n1))
    d[8:16] = xor(d[8:16], mask(k2, n2))
    if header_len > 16:
        d[16:header_len] = xor(d[16:header_len], chacha20(k2, MASK_COUNTER, bytes(12), bytes(header_len - 16)))
    return bytes(d)


def long_header(dst, pkt, msg_type, net_id, src, token8):
    return struct.pack("<Q", dst) + struct.pack(">I", pkt) + bytes([msg_type, 2, net_id, 0]) + \
        struct.pack("<Q", src) + token8


def short_header(dst, pkt, msg_type, byte13=0):
    return struct.pack("<Q", dst) + struct.pack(">I", pkt) + bytes([msg_type, byte13, 0, 0])


# Blocks ---------------------------------------------------------------------------------------

def block(block_type, body):
    return bytes([block_type]) + struct.pack(">H", len(body)) + body


def date_time(ts):
    return block(0, struct.pack(">I", ts))


def address(text):
    host, port = text.rsplit(":", 1)
    ip = ipaddress.ip_address(host.strip("[]"))
    return block(13, struct.pack(">H", int(port)) + ip.packed)


def padding(data):
    return block(254, data)


def i2np_short(msg_type, msg_id, expiration, body):
    return struct.pack(">HBII", 9 + len(body), msg_type, msg_id, expiration) + body


def i2np_block(message):
    return b"\x03" + message  # the message's size field is the block's


def first_fragment(msg_type, msg_id, expiration, fragment):
    return block(4, struct.pack(">BII", msg_type, msg_id, expiration) + fragment)


def follow_on(msg_id, number, last, fragment):
    return block(5, bytes([(number << 1) | (1 if last else 0)]) + struct.pack(">I", msg_id) + fragment)


def ack(through, count, ranges):
    return block(12, struct.pack(">IB", through, count) + b"".join(bytes(r) for r in ranges))


def termination(valid, code):
    return block(6, struct.pack(">QB", valid, code))


def data_packet(dst, pkt, receiver_intro, k_data, k_header, payload):
    header = short_header(dst, pkt, 6)
    return protect(header + seal(k_data, pkt, header, payload), receiver_intro, k_header, 16)


def ack_info(received):
    """(through, count, ranges) as the public description reads: the count of packets right below
    `through`, then (nack, ack) pairs going down; counts over 255 carry on after a zero."""
    through = max(received)
    marks = [(p in received) for p in range(through - 1, -1, -1)]
    runs = []
    for m in marks:
        if runs and runs[-1][0] == m:
            runs[-1][1] += 1
        else:
            runs.append([m, 1])
    if not runs or not runs[0][0]:
        runs.insert(0, [True, 0])
    count = min(runs[0][1], 255)
    counts = []  # alternating nack, ack
    rest = runs[0][1] - count

    def push(length, nack):
        if (len(counts) % 2 == 0) != nack:
            counts.append(0)
        while length > 255:
            counts.extend([255, 0])
            length -= 255
        counts.append(length)

    if rest:
        push(rest, False)
    for kind, length in runs[1:]:
        push(length, not kind)
    if len(counts) % 2:
        counts.append(0)
    return through, count, [(counts[i], counts[i + 1]) for i in range(0, len(counts), 2)]


# The handshake --------------------------------------------------------------------------------

class Noise:
    def __init__(self, responder_static):
        self.h = sha256(PROTOCOL)
        self.ck = self.h
        self.mix_hash(b"")
        self.mix_hash(responder_static)

    def mix_hash(self, data):
        self.h = sha256(self.h + data)

    def mix_key(self, secret):
        self.ck, k = hkdf(self.ck, secret, b"")
        return k


def data_keys(ck):
    kab, kba = hkdf(ck, b"", b"")
    ab = hkdf(kab, b"", b"HKDFSSU2DataKeys")
    ba = hkdf(kba, b"", b"HKDFSSU2DataKeys")
    return ab, ba


def token_request(v):
    header = long_header(v.dst_id, v.tr_pkt_num, 10, v.net_id, v.src_id, bytes(8))
    payload = date_time(v.tr_timestamp) + padding(v.tr_padding)
    return protect(header + seal(v.bob_intro, v.tr_pkt_num, header, payload), v.bob_intro, v.bob_intro, 32)


def retry(v, token, pkt_num, ts, pad, alice_address):
    header = long_header(v.src_id, pkt_num, 9, v.net_id, v.bob_id, struct.pack(">Q", token))
    payload = date_time(ts) + address(alice_address) + padding(pad)
    return protect(header + seal(v.bob_intro, pkt_num, header, payload), v.bob_intro, v.bob_intro, 32)


def session_request(v, noise, token8):
    x = pub(v.x_priv)
    k = noise.mix_key(dh(v.x_priv, pub(v.bob_static)))
    header = long_header(v.dst_id, v.sr_pkt_num, 0, v.net_id, v.src_id, token8) + x
    noise.mix_hash(header[:32])
    noise.mix_hash(x)
    ct = seal(k, 0, noise.h, date_time(v.now) + padding(v.sr_padding))
    noise.mix_hash(ct)
    return protect(header + ct, v.bob_intro, v.bob_intro, 64)


def session_created(v, noise, y_priv, pkt_num, ts, pad, alice_address):
    y = pub(y_priv)
    header_key = hkdf(noise.ck, b"", b"SessCreateHeader")[0]
    header = long_header(v.src_id, pkt_num, 1, v.net_id, v.bob_id, bytes(8)) + y
    noise.mix_hash(header[:32])
    noise.mix_hash(y)
    k = noise.mix_key(dh(y_priv, pub(v.x_priv)))
    ct = seal(k, 0, noise.h, date_time(ts) + address(alice_address) + padding(pad))
    noise.mix_hash(ct)
    return protect(header + ct, v.bob_intro, header_key, 64), k


def session_confirmed(v, noise, k, y_priv, router_info=None):
    header_key = hkdf(noise.ck, b"", b"SessionConfirmed")[0]
    header = short_header(v.dst_id, 0, 2, 1)
    noise.mix_hash(header)
    c1 = seal(k, 1, noise.h, pub(v.alice_static))
    noise.mix_hash(c1)
    k2 = noise.mix_key(dh(v.alice_static, pub(y_priv)))
    ri = v.alice_router_info if router_info is None else router_info
    c2 = seal(k2, 0, noise.h, block(2, b"\x00\x01" + ri))
    return protect(header + c1 + c2, v.bob_intro, header_key, 16)


INTEGERS = {"net_id", "dst_id", "src_id", "tr_pkt_num", "tr_timestamp", "sr_pkt_num", "now", "token", "bob_id",
            "retry_pkt_num", "retry_timestamp", "sc_pkt_num", "sc_timestamp", "first_ack_pkt_num"}


class Values:
    def __init__(self, lines):
        self.raw = {}
        for line in lines:
            name, _, value = line.partition(" ")
            self.raw[name] = value

    def __getattr__(self, name):
        value = self.raw[name]
        if name in ("alice_address",):
            return value
        if name in INTEGERS:
            return int(value)
        return b"" if value == "-" else bytes.fromhex(value)


def pattern(n, seed):
    return bytes((seed + i * 7) & 0xFF for i in range(n))


def recompute_dump(v):
    check("token_request", token_request(v), v.token_request)
    check("retry", retry(v, v.token, v.retry_pkt_num, v.retry_timestamp, v.retry_padding, v.alice_address), v.retry)
    noise = Noise(pub(v.bob_static))
    check("session_request", session_request(v, noise, struct.pack(">Q", v.token)), v.session_request)
    created, k = session_created(v, noise, v.y_priv, v.sc_pkt_num, v.sc_timestamp, v.sc_padding, v.alice_address)
    check("session_created", created, v.session_created)
    check("session_confirmed", session_confirmed(v, noise, k, v.y_priv), v.session_confirmed)
    (ab_data, ab_header), (ba_data, ba_header) = data_keys(noise.ck)
    check("k_ab_data", ab_data, v.k_ab_data)
    check("k_ab_header", ab_header, v.k_ab_header)
    check("k_ba_data", ba_data, v.k_ba_data)
    check("k_ba_header", ba_header, v.k_ba_header)
    check("first_ack", data_packet(v.src_id, v.first_ack_pkt_num, v.alice_intro, ba_data, ba_header, ack(0, 0, [])),
          v.first_ack)

    message = i2np_short(1, 0xA1B2C3D4, 1_700_000_060, pattern(300, 0x12))
    check("msg_i2np", message, v.msg_i2np)
    fragment = pattern(1200, 0x31)
    check("msg_fragment", fragment, v.msg_fragment)
    ranges = [(1, 2), (2, 3), (255, 0)]

    def to_bob(pkt, payload):
        return data_packet(v.dst_id, pkt, v.bob_intro, ab_data, ab_header, payload)

    def to_alice(pkt, payload):
        return data_packet(v.src_id, pkt, v.alice_intro, ba_data, ba_header, payload)

    expected = {
        "data_i2np": to_bob(1, i2np_block(message)),
        "data_first_fragment": to_bob(2, first_fragment(11, 0x0BADCAFE, 1_700_000_070, fragment)),
        "data_follow_on": to_bob(3, follow_on(0x0BADCAFE, 1, False, fragment)),
        "data_follow_on_last": to_bob(4, follow_on(0x0BADCAFE, 2, True, fragment[:600])),
        "data_ack_only": to_bob(5, ack(7, 3, [])),
        "data_ack_ranges": to_bob(6, ack(1000, 5, ranges)),
        "data_termination": to_bob(7, termination(1234, 15)),
        "data_empty": to_bob(8, padding(bytes(5))),
        "data_i2np_ack": to_bob(0x01020304, i2np_block(message) + ack(9, 0, ranges[:1])),
        "data_to_alice_ack": to_alice(1, ack(3, 3, [])),
        "data_to_alice_termination": to_alice(2, termination(7, 12)),
    }
    for name, packet in expected.items():
        check(name, packet, getattr(v, name))
    check("data_ack_only length", len(expected["data_ack_only"]), 40)

    # Our responder in Bob's place, with the same random inputs but its own connection id.
    bob = Values([])
    bob.raw = dict(v.raw)
    bob.raw["bob_id"] = str(v.dst_id)
    check("responder retry", retry(bob, v.token, v.retry_pkt_num, v.retry_timestamp, v.retry_padding, v.alice_address),
          v.inb_retry)
    noise = Noise(pub(v.bob_static))
    session_request(bob, noise, struct.pack(">Q", v.token))
    created, _ = session_created(bob, noise, v.y_priv, v.sc_pkt_num, v.sc_timestamp, v.sc_padding, v.alice_address)
    check("responder session_created", created, v.inb_session_created)
    check("responder first_ack", data_packet(v.src_id, 0, v.alice_intro, ba_data, ba_header, ack(0, 0, [])),
          v.inb_first_ack)

    through, count, ack_ranges = ack_info({10, 9, 8, 6, 5, 2, 1, 0})
    check("published ack example", (through, count, ack_ranges), (10, 2, [(1, 2), (2, 3)]))
    check("ack_example_block", ack(through, count, ack_ranges), v.ack_example_block)
    return ba_data, ba_header


def debug_block(kind, **f):
    return "Block::" + kind + " { " + ", ".join(f"{k}: {v}" for k, v in f.items()) + " }"


def own_packets(v):
    """A handshake of the model's own (other token, ephemeral, paddings, packet numbers) and Data
    packets from Bob with every kind our reader must take, as "name hex" lines, and what the C++
    side must print for them."""
    token = 0xFEDCBA9876543210
    y_priv = bytes((0x5A + 3 * i) & 0xFF for i in range(32))
    alice_address = "[2001:db8::7]:9151"
    own_retry = retry(v, token, 0x7F000001, 1_700_000_099, bytes(range(64)), alice_address)
    noise = Noise(pub(v.bob_static))
    expected_request = session_request(v, noise, struct.pack(">Q", token))
    created, k = session_created(v, noise, y_priv, 0x00ABCDEF, 1_700_000_100, b"\x99" * 128, alice_address)
    # Each run of the dump signs a router info of its own (random identity padding): the
    # expected SessionConfirmed is made once the accepting run has printed its one.
    confirmed_noise = Noise.__new__(Noise)
    confirmed_noise.h, confirmed_noise.ck = noise.h, noise.ck
    expected_confirmed = lambda ri: session_confirmed(v, confirmed_noise, k, y_priv, ri)
    session_confirmed(v, noise, k, y_priv)  # the chaining key after it does not depend on the router info
    _, (ba_data, ba_header) = data_keys(noise.ck)
    ab, _ = data_keys(noise.ck)

    def to_alice(pkt, payload):
        return data_packet(v.src_id, pkt, v.alice_intro, ba_data, ba_header, payload)

    first_payload = ack(0, 0, []) + padding(b"\x01\x02")
    fragment = pattern(1200, 0x44)
    lines = [("retry", own_retry), ("stray", own_retry), ("session_created", created),
             ("stray", created), ("stray", to_alice(1, padding(bytes(40)))[:-1] + b"\x00"),
             ("first_ack", to_alice(0, first_payload))]
    message = i2np_short(20, 77, 1_700_000_200, b"hello ssu2")
    packets = [
        ("d_i2np", 1, i2np_block(message) + ack(5, 1, [])),
        ("d_fragments", 2, first_fragment(20, 9, 1_700_000_201, fragment) +
         follow_on(9, 1, False, fragment[:5]) + follow_on(9, 3, True, fragment[:7])),
        ("d_ack", 3, ack(1000, 255, [(0, 45), (255, 0), (3, 1)])),
        ("d_termination", 4, termination(99, 14) + padding(b"")),
        ("d_skipped", 5, block(200, b"\x01\x02") + block(10, b"\x00" * 4) + block(0, b"\x00\x00\x00\x05" + b"\xff" * 6)),
        ("d_new_token", 6, block(17, struct.pack(">IQ", 5, 6)) + block(18, b"ab") + block(20, struct.pack(">I", 3)) +
         block(21, b"\x07")),
    ]
    for name, pkt, payload in packets:
        lines.append((name, to_alice(pkt, payload)))

    expect = {
        "retry_answer": expected_request.hex(),
        "stray_ignored": "-",
        "k_ab_data": ab[0].hex(), "k_ab_header": ab[1].hex(), "k_ba_data": ba_data.hex(),
        "k_ba_header": ba_header.hex(),
        "first_ack_payload": first_payload.hex(),
    }
    blocks = {
        "d_i2np": [debug_block("I2NP", message="Message { message_type: Data, message_id: 77, "
                                               "expiration: 1700000200000ms }"),
                   debug_block("Ack", ack_through=5, num_acks=1, ranges="[]")],
        "d_fragments": [debug_block("FirstFragment", message_type="Data", message_id=9, expiration=1700000201,
                                    fragment_len=1200),
                        debug_block("FollowOnFragment", last="false", message_id=9, fragment_num=1, fragment_len=5),
                        debug_block("FollowOnFragment", last="true", message_id=9, fragment_num=3, fragment_len=7)],
        "d_ack": [debug_block("Ack", ack_through=1000, num_acks=255, ranges="[(0, 45), (255, 0), (3, 1)]")],
        "d_termination": [debug_block("Termination", num_valid_pkts=99, reason=14), debug_block("Padding", padding_len=0)],
        "d_skipped": ["Unsupported", "Unsupported", debug_block("DateTime", timestamp=5)],
        "d_new_token": [debug_block("NewToken", expires=5, token=6), debug_block("PathChallenge", challenge_len=2),
                        debug_block("FirstPacketNumber", first_pkt_num=3), debug_block("Congestion", flag=7)],
    }
    pkt_nums = {name: pkt for name, pkt, _ in packets}
    return lines, expect, blocks, pkt_nums, expected_confirmed


def main(argv):
    global MASK_COUNTER
    if len(argv) >= 4 and argv[2] == "--mask-counter":
        MASK_COUNTER = int(argv[3])
    dump = argv[1]

    # The model's ChaCha20 is RFC 8439's: A.1 vectors 1 and 2 are blocks 0 and 1.
    check("RFC 8439 A.1 #1", chacha20(bytes(32), 0, bytes(12), bytes(64)), RFC8439_A1_1)
    check("RFC 8439 A.1 #2", chacha20(bytes(32), 1, bytes(12), bytes(64)), RFC8439_A1_2)
    check("mask is block 0", mask(bytes(32), bytes(12)), RFC8439_A1_1[:8] if MASK_COUNTER == 0 else RFC8439_A1_2[:8])

    out = subprocess.run([dump], check=True, capture_output=True, text=True).stdout.splitlines()
    v = Values(out)
    recompute_dump(v)

    lines, expect, blocks, pkt_nums, expected_confirmed = own_packets(v)
    feed = "".join(f"{name} {packet.hex()}\n" for name, packet in lines)
    result = subprocess.run([dump, "accept"], input=feed, check=True, capture_output=True, text=True).stdout
    got = {}
    got_blocks = {}
    for line in result.splitlines():
        name, _, value = line.partition(" ")
        if name.endswith("_block"):
            got_blocks.setdefault(name[: -len("_block")], []).append(value)
        else:
            got[name] = value
    expect["session_created_answer"] = expected_confirmed(bytes.fromhex(got.get("alice_router_info", ""))).hex()
    for name, value in expect.items():
        check("accepted " + name, value, got.get(name))
    for name, value in blocks.items():
        check("accepted blocks of " + name, value, got_blocks.get(name))
        check("accepted packet number of " + name, str(pkt_nums[name]), got.get(name + "_pkt_num"))
    if "stray_error" in got:
        check("strays are ignored", "", got["stray_error"])

    if FAILURES:
        print(f"{len(FAILURES)} mismatch(es)")
        return 1
    print(f"ssu2 model: {len(out)} dumped values recomputed, {len(lines)} own packets accepted")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
