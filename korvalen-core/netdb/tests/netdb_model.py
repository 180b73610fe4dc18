#!/usr/bin/env python3
"""Recomputes what netdb_vectors_dump prints, from the protocol text alone: daily routing keys
(SHA-256 of the key and the UTC date), the XOR-metric bucket walk and closest selections, the
ECIES garlic lease-set lookup sealed to a floodfill (Noise_N), the router-info lookups, the
router-info publication store, and what a floodfill sends: the flooded store (the received
bytes again, no reply token), DeliveryStatus acknowledgements directly and inside a
TunnelGateway, search replies, a found lease set, and the exploration lookups.

usage: netdb_model.py DUMP_EXECUTABLE
"""

import datetime
import gzip
import hashlib
import hmac
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def sha256(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def hkdf(salt, ikm, info=b""):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out1 = hmac.new(prk, info + b"\x01", hashlib.sha256).digest()
    out2 = hmac.new(prk, out1 + info + b"\x02", hashlib.sha256).digest()
    return out1, out2


def date_text(seconds):
    day = datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc)
    return "%04d%02d%02d" % (day.year, day.month, day.day)


def distance(a, b):
    return int.from_bytes(bytes(x ^ y for x, y in zip(a, b)), "big")


def walk(d):
    start = d.bit_length() - 1 if d else 0
    order = [start]
    order += [i for i in range(start - 1, -1, -1) if (d >> i) & 1]
    if 0 not in order:
        order.append(0)
    order += [i for i in range(1, 256) if not (d >> i) & 1]
    return order


def public_of(private):
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def standard_header(message):
    mtype, mid, expiration_ms, size, checksum = struct.unpack(">BIQHB", message[:16])
    payload = message[16:]
    check(size == len(payload), "standard header size")
    check(checksum == sha256(payload)[0], "standard header checksum")
    return mtype, mid, expiration_ms, payload


def short_header(message):
    size, mtype, mid, expiration = struct.unpack(">HBII", message[:11])
    payload = message[11:]
    check(size == len(payload) + 9, "short header size")
    return mtype, mid, expiration, payload


def parse_lookup(payload):
    key, sender, flags = payload[:32], payload[32:64], payload[64]
    rest = payload[65:]
    reply_tunnel = None
    if flags & 1:
        reply_tunnel = struct.unpack(">I", rest[:4])[0]
        rest = rest[4:]
    count = struct.unpack(">H", rest[:2])[0]
    check(len(rest) == 2 + 32 * count, "lookup ignore list length")
    return key, sender, flags, reply_tunnel, count


def open_garlic(floodfill_private, garlic):
    length = struct.unpack(">I", garlic[:4])[0]
    check(length == len(garlic) - 4, "garlic length field")
    epub, sealed = garlic[4:36], garlic[36:]
    name = b"Noise_N_25519_ChaChaPoly_SHA256"
    ck = name + b"\x00"
    h = sha256(ck)
    h = sha256(h, public_of(floodfill_private))
    h = sha256(h, epub)
    dh = X25519PrivateKey.from_private_bytes(floodfill_private).exchange(X25519PublicKey.from_public_bytes(epub))
    _, k = hkdf(ck, dh)
    return ChaCha20Poly1305(k).decrypt(b"\x00" * 12, sealed, h)


def blocks(plaintext):
    out = []
    while plaintext:
        btype, size = plaintext[0], struct.unpack(">H", plaintext[1:3])[0]
        out.append((btype, plaintext[3:3 + size]))
        check(3 + size <= len(plaintext), "block fits")
        plaintext = plaintext[3 + size:]
    return out


def verify_router_info(info):
    # Identity: 256 bytes of encryption key area (X25519 first), 128 of signing key area
    # (Ed25519 last 32), a 7-byte key certificate; the signature closes the router info.
    signing_key = info[256 + 96:256 + 128]
    Ed25519PublicKey.from_public_bytes(signing_key).verify(info[-64:], info[:-64])
    return sha256(info[:391])


def main():
    dump = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout.splitlines()
    table = None
    counts = {}
    for line in dump:
        fields = line.split(" ")
        kind = fields[0]
        counts[kind] = counts.get(kind, 0) + 1
        if kind == "routing_key":
            key, seconds, text, routing = bytes.fromhex(fields[1]), int(fields[2]), fields[3], fields[4]
            check(text == date_text(seconds), "date of %d: %s" % (seconds, text))
            check(sha256(key, date_text(seconds).encode()).hex() == routing, "routing key at %d" % seconds)
        elif kind == "walk":
            d = int(fields[1], 16)
            check([int(x) for x in fields[2].split(",")] == walk(d), "walk of %s" % fields[1])
        elif kind == "table":
            table = (bytes.fromhex(fields[1]), [bytes.fromhex(m) for m in fields[2].split(",")])
        elif kind == "closest":
            target, n = bytes.fromhex(fields[1]), int(fields[2])
            expected = sorted(table[1], key=lambda m: distance(m, target))[:n]
            check([bytes.fromhex(x) for x in fields[3].split(",")] == expected, "closest to %s" % fields[1])
        elif kind == "lease_set_lookup":
            floodfill_private, key, gateway = (bytes.fromhex(f) for f in fields[1:4])
            tunnel_id, now = int(fields[4]), int(fields[5])
            mtype, _, expiration_ms, garlic = standard_header(bytes.fromhex(fields[6]))
            check(mtype == 11, "garlic message type")
            check(expiration_ms == now * 1000 + 250 + 8000, "garlic message expiration")
            found = blocks(open_garlic(floodfill_private, garlic))
            check([b[0] for b in found] == [0, 11], "DateTime block then clove")
            check(struct.unpack(">I", found[0][1])[0] == now, "DateTime value")
            clove = found[1][1]
            check(clove[0] == 0, "local delivery")
            ctype, _, cexpiration = struct.unpack(">BII", clove[1:10])
            check(ctype == 2, "clove holds a DatabaseLookup")
            check(cexpiration == now + 8, "clove expiration")
            body = clove[10:]
            check(len(body) == 71, "lease-set lookup is 71 bytes")
            lkey, sender, flags, reply_tunnel, count = parse_lookup(body)
            check(lkey == key and sender == gateway, "lookup key and reply gateway")
            check(flags == 0x05 and reply_tunnel == tunnel_id and count == 0, "lookup flags, tunnel, ignore list")
        elif kind == "router_info_lookup":
            key, gateway, tunnel_id = bytes.fromhex(fields[1]), bytes.fromhex(fields[2]), int(fields[3])
            mtype, mid, _, payload = standard_header(bytes.fromhex(fields[4]))
            check(mtype == 2 and mid == 0x0a0b0c0d, "router-info lookup header")
            lkey, sender, flags, reply_tunnel, count = parse_lookup(payload)
            check((lkey, sender, flags, reply_tunnel, count) == (key, gateway, 0x09, tunnel_id, 0),
                  "router-info lookup fields")
        elif kind == "direct_router_info_lookup":
            key, local = bytes.fromhex(fields[1]), bytes.fromhex(fields[2])
            mtype, mid, expiration, payload = short_header(bytes.fromhex(fields[3]))
            check(mtype == 2 and mid == 0x01010101 and expiration == 1700000008, "direct lookup header")
            check(parse_lookup(payload) == (key, local, 0x08, None, 0), "direct lookup fields")
            check(len(payload) == 67, "direct lookup length")
        elif kind == "flood":
            _, _, _, received = short_header(bytes.fromhex(fields[1]))
            mtype, mid, expiration, payload = short_header(bytes.fromhex(fields[2]))
            check(mtype == 1 and mid == 0x31323334 and expiration == 1700000008, "flood header")
            # Key and type as received, a zero reply token and no reply fields, then the same
            # length and compressed router info.
            check(payload[:33] == received[:33], "flood key and type")
            check(payload[33:37] == b"\x00\x00\x00\x00", "flood reply token 0")
            check(payload[37:] == received[73:], "flood carries the received bytes")
        elif kind == "delivery_status":
            token = int(fields[1])
            mtype, mid, expiration, payload = short_header(bytes.fromhex(fields[2]))
            check(mtype == 10 and mid == 0x01020304 and expiration == 1700000008, "delivery status header")
            check(payload == struct.pack(">IQ", token, 1700000000250), "delivery status: token, time in ms")
        elif kind == "tunnel_gateway":
            token, tunnel_id = int(fields[1]), int(fields[2])
            mtype, mid, expiration, payload = short_header(bytes.fromhex(fields[3]))
            check(mtype == 19 and mid == 0x090a0b0c and expiration == 1700000008, "tunnel gateway header")
            gtunnel, glen = struct.unpack(">IH", payload[:6])
            check(gtunnel == tunnel_id and glen == len(payload) - 6, "tunnel gateway id and length")
            itype, imid, iexp, ipayload = standard_header(payload[6:])
            check(itype == 10 and imid == 0x05060708 and iexp == 1700000008250, "inner standard header")
            check(ipayload == struct.pack(">IQ", token, 1700000000250), "inner delivery status")
        elif kind == "search_reply":
            key, local = bytes.fromhex(fields[1]), bytes.fromhex(fields[2])
            named = [] if fields[3] == "-" else [bytes.fromhex(x) for x in fields[3].split(",")]
            mtype, mid, expiration, payload = short_header(bytes.fromhex(fields[4]))
            check(mtype == 3 and mid == 0x11111111 and expiration == 1700000008, "search reply header")
            check(payload == key + bytes([len(named)]) + b"".join(named) + local, "search reply layout")
        elif kind == "lease_set_answer":
            key, lease_set = bytes.fromhex(fields[1]), bytes.fromhex(fields[2])
            mtype, _, _, payload = short_header(bytes.fromhex(fields[3]))
            check(mtype == 1, "lease-set answer is a store")
            check(payload == key + b"\x03" + b"\x00" * 4 + lease_set, "lease-set answer layout")
            dest = lease_set[:391]
            check(sha256(dest) == key, "lease-set key is the destination hash")
        elif kind == "exploration_lookup":
            key, gateway, tunnel_id = bytes.fromhex(fields[1]), bytes.fromhex(fields[2]), int(fields[3])
            mtype, mid, expiration_ms, payload = standard_header(bytes.fromhex(fields[4]))
            check(mtype == 2 and mid == 0x0c0c0c0c and expiration_ms == 1700000008250, "exploration header")
            check(len(payload) == 71, "exploration lookup is 71 bytes")
            check(parse_lookup(payload) == (key, gateway, 0x0d, tunnel_id, 0), "exploration lookup fields")
        elif kind == "direct_exploration_lookup":
            key, local = bytes.fromhex(fields[1]), bytes.fromhex(fields[2])
            mtype, mid, expiration, payload = short_header(bytes.fromhex(fields[3]))
            check(mtype == 2 and mid == 0x0d0d0d0d and expiration == 1700000008, "direct exploration header")
            check(len(payload) == 67, "direct exploration lookup is 67 bytes")
            check(parse_lookup(payload) == (key, local, 0x0c, None, 0), "direct exploration fields")
        elif kind == "publication":
            info, local, token = bytes.fromhex(fields[1]), bytes.fromhex(fields[2]), int(fields[3])
            mtype, mid, expiration, payload = short_header(bytes.fromhex(fields[4]))
            check(mtype == 1 and mid == 0x42424242 and expiration == 1700000008, "store header")
            key, stype, reply_token, reply_tunnel, gateway = struct.unpack(">32sBII32s", payload[:73])
            check(key == verify_router_info(info), "store key is the router hash")
            check(stype == 0, "store of a router info")
            check(reply_token == token and reply_tunnel == 0 and gateway == local, "reply directly to us")
            size = struct.unpack(">H", payload[73:75])[0]
            check(size == len(payload) - 75, "compressed length")
            check(gzip.decompress(payload[75:]) == info, "compressed router info")
    for kind in ("routing_key", "walk", "closest", "lease_set_lookup", "router_info_lookup",
                 "direct_router_info_lookup", "publication", "flood", "delivery_status", "tunnel_gateway",
                 "search_reply", "lease_set_answer", "exploration_lookup", "direct_exploration_lookup"):
        check(counts.get(kind, 0) > 0, "dump holds %s" % kind)
    for failure in failures:
        print("FAIL:", failure)
    print("%d records, %d failures" % (len(dump), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
