#!/usr/bin/env python3
"""Opens what a destination's lease-set manager sent to floodfills, as the floodfill does, from
the protocol text alone: the I2NP Garlic message (standard 16-byte header), its body (4-byte
length, the 32-byte ephemeral key, ChaCha20-Poly1305 under Noise_N_25519_ChaChaPoly_SHA256 to the
floodfill's static key), the ECIES payload (a DateTime block and one Local GarlicClove), and the
clove: a DatabaseStore of our LeaseSet2 asking for a reply through our inbound tunnel, or a
lease-set DatabaseLookup answered through it (flags 0x05).

usage: floodfill_model.py DUMP_EXECUTABLE
"""

import hashlib
import hmac
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

I2NP_DATABASE_STORE = 1
I2NP_DATABASE_LOOKUP = 2
I2NP_GARLIC = 11
BLOCK_DATE_TIME = 0
BLOCK_GARLIC_CLOVE = 11
EXPIRATION = 8

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def sha256(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def hkdf2(salt, ikm):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    first = hmac.new(prk, b"\x01", hashlib.sha256).digest()
    second = hmac.new(prk, first + b"\x02", hashlib.sha256).digest()
    return first, second


def noise_n_open(static_private, ephemeral_public, sealed):
    """Responder of the Noise N pattern: <- s ... -> e, es."""
    name = b"Noise_N_25519_ChaChaPoly_SHA256"
    h = name.ljust(32, b"\x00")  # a name of at most 32 bytes is padded, not hashed
    ck = h
    h = sha256(h)  # empty prologue
    private = X25519PrivateKey.from_private_bytes(static_private)
    static_public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    h = sha256(h, static_public)  # pre-message s
    h = sha256(h, ephemeral_public)  # e
    shared = private.exchange(X25519PublicKey.from_public_bytes(ephemeral_public))
    ck, k = hkdf2(ck, shared)  # es
    return ChaCha20Poly1305(k).decrypt(b"\x00" * 12, sealed, h)


def blocks_of(payload):
    out = []
    while payload:
        if not check(len(payload) >= 3, "block header fits"):
            break
        btype, size = payload[0], struct.unpack(">H", payload[1:3])[0]
        check(3 + size <= len(payload), "block body fits")
        out.append((btype, payload[3:3 + size]))
        payload = payload[3 + size:]
    return out


def check_store(body, dest_hash, lease_set, gateway, tunnel_id, tokens):
    key, store_type, token = body[:32], body[32], struct.unpack(">I", body[33:37])[0]
    check(key == dest_hash, "store key is our destination hash")
    check(store_type == 3, "store type 3 (LeaseSet2)")
    check(token != 0, "reply token asks for a reply")
    tokens.append(token)
    reply_tunnel = struct.unpack(">I", body[37:41])[0]
    check(reply_tunnel == tunnel_id, "store reply tunnel is our inbound tunnel")
    check(body[41:73] == gateway, "store reply gateway is our inbound gateway")
    check(body[73:] == lease_set, "store carries our lease set unchanged")


def check_lookup(body, dest_hash, gateway, tunnel_id):
    check(len(body) == 32 + 32 + 1 + 4 + 2, "lookup length")
    check(body[:32] == dest_hash, "lookup key is our destination hash")
    check(body[32:64] == gateway, "lookup 'from' is our inbound gateway")
    check(body[64] == 0x05, "lookup flags 0x05: tunnel reply, lease-set lookup, no encryption")
    check(struct.unpack(">I", body[65:69])[0] == tunnel_id, "lookup reply tunnel is our inbound tunnel")
    check(body[69:71] == b"\x00\x00", "lookup ignores nobody")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    output = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    destination = None
    sent = []
    for line in output.splitlines():
        fields = line.split()
        if fields[0] == "destination":
            destination = (bytes.fromhex(fields[1]), bytes.fromhex(fields[2]), bytes.fromhex(fields[3]), int(fields[4]))
        elif fields[0] == "sent":
            sent.append((bytes.fromhex(fields[1]), bytes.fromhex(fields[2]), int(fields[3]), fields[4],
                         bytes.fromhex(fields[5])))
    if destination is None or len(sent) != 4:
        print("FAIL: dump incomplete")
        return 1
    dest_hash, lease_set, gateway, tunnel_id = destination

    kinds = []
    tokens = []
    for floodfill, static_private, wall, delivery, message in sent:
        what = "message at %d" % wall
        check(delivery == "router", what + ": router delivery, any outbound tunnel")
        private = X25519PrivateKey.from_private_bytes(static_private)
        check(len(floodfill) == 32, what + ": floodfill hash")

        # I2NP standard header.
        mtype, message_id, expiration_ms, size, checksum = struct.unpack(">BIQHB", message[:16])
        garlic = message[16:]
        check(mtype == I2NP_GARLIC, what + ": I2NP type Garlic")
        check(size == len(garlic), what + ": I2NP size")
        check(checksum == sha256(garlic)[0], what + ": I2NP checksum")
        check(expiration_ms == (wall + EXPIRATION) * 1000, what + ": I2NP expires 8 s after it was built")

        # Garlic body.
        length = struct.unpack(">I", garlic[:4])[0]
        check(length == len(garlic) - 4, what + ": length field is 32 plus the ciphertext")
        try:
            payload = noise_n_open(static_private, garlic[4:36], garlic[36:])
        except Exception as error:  # noqa: BLE001
            check(False, what + ": garlic opens with the floodfill's key (%s)" % error)
            continue
        del private

        blocks = blocks_of(payload)
        check(len(blocks) == 2, what + ": two blocks")
        check(blocks[0][0] == BLOCK_DATE_TIME, what + ": DateTime first")
        check(struct.unpack(">I", blocks[0][1])[0] == wall, what + ": DateTime is the time of sending")
        check(blocks[1][0] == BLOCK_GARLIC_CLOVE, what + ": GarlicClove second")
        clove = blocks[1][1]
        check(clove[0] == 0x00, what + ": clove delivered locally")
        clove_type, clove_id, clove_expiration = clove[1], struct.unpack(">I", clove[2:6])[0], \
            struct.unpack(">I", clove[6:10])[0]
        check(clove_expiration == wall + EXPIRATION, what + ": clove expires 8 s after it was built")
        body = clove[10:]
        kinds.append(clove_type)
        if clove_type == I2NP_DATABASE_STORE:
            check_store(body, dest_hash, lease_set, gateway, tunnel_id, tokens)
        elif check(clove_type == I2NP_DATABASE_LOOKUP, what + ": clove is a store or a lookup"):
            check_lookup(body, dest_hash, gateway, tunnel_id)
        del clove_id, message_id

    check(kinds == [I2NP_DATABASE_STORE, I2NP_DATABASE_LOOKUP, I2NP_DATABASE_LOOKUP, I2NP_DATABASE_STORE],
          "store, two lookups, store")
    check(len(set(tokens)) == len(tokens), "every store has its own reply token")
    floodfills = [s[0] for s in sent]
    check(floodfills[0] != floodfills[1] != floodfills[2] != floodfills[0], "store and lookups at three floodfills")
    check(floodfills[3] == floodfills[1], "the second store goes to the first floodfill checked")
    ephemeral_keys = [s[4][16 + 4:16 + 36] for s in sent]
    check(len(set(ephemeral_keys)) == len(ephemeral_keys), "a fresh ephemeral key per message")

    if failures:
        for f in failures:
            print("FAIL:", f)
        return 1
    print("ok: %d messages opened and checked" % len(sent))
    return 0


if __name__ == "__main__":
    sys.exit(main())
