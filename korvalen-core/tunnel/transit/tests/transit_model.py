#!/usr/bin/env python3
"""An independent model of a tunnel's creator and its neighbours, written from the protocol text
alone, against the router acting as a transit hop. transit_model_driver runs one transit manager
(static key 0x21..., router hash 0x01...); the model builds through it as participant, inbound
gateway and outbound endpoint (short builds) and as outbound endpoint of a VariableTunnelBuild,
reads each reply where the creator would (the forwarded build, the garlic-sealed
OutboundTunnelBuildReply with the hop's own garlic key and tag, the VariableTunnelBuildReply),
then sends tunnel data through and checks what comes out of each role.

usage: transit_model.py DRIVER_EXECUTABLE
"""

import hashlib
import hmac
import random
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

rng = random.Random(0x7a51)
failures = []

HOP_SECRET = bytes([0x21]) * 32
HOP_HASH = bytes([0x01]) * 32
PROTOCOL_NAME = b"Noise_N_25519_ChaChaPoly_SHA256"
SHORT_SLOT, LONG_SLOT = 218, 528
FLAGS = {"ibgw": 0x80, "obep": 0x40, "participant": 0x00}
T_GARLIC, T_TUNNEL_DATA, T_TUNNEL_GATEWAY, T_DATA = 11, 18, 19, 20
T_VARIABLE_BUILD, T_VARIABLE_REPLY, T_SHORT_BUILD, T_OUTBOUND_REPLY = 23, 24, 25, 26


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def sha256(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def hkdf(salt, ikm, info=b""):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    t1 = hmac.new(prk, info + b"\x01", hashlib.sha256).digest()
    t2 = hmac.new(prk, t1 + info + b"\x02", hashlib.sha256).digest()
    return t1, t2


def x25519_public(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x25519(secret, public):
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))


def nonce(n):
    return b"\x00" * 4 + struct.pack("<Q", n)


def chacha20_stream_xor(key, n, data):
    c = Cipher(algorithms.ChaCha20(key, struct.pack("<I", 1) + nonce(n)), mode=None)
    return c.encryptor().update(data)


def ecb(key, block, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(block) + op.finalize()


def cbc(key, iv, data, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def add_layer(iv_key, layer_key, iv, data):
    iv1 = ecb(iv_key, iv)
    return ecb(iv_key, iv1), cbc(layer_key, iv1, data)


def remove_layer(iv_key, layer_key, iv2, data):
    iv1 = ecb(iv_key, iv2, decrypt=True)
    return ecb(iv_key, iv1, decrypt=True), cbc(layer_key, iv1, data, decrypt=True)


def short_form(mtype, mid, expiration_s, payload):
    return struct.pack(">HBII", len(payload) + 9, mtype, mid, expiration_s) + payload


def parse_short(raw):
    size, mtype, mid, exp = struct.unpack(">HBII", raw[:11])
    return mtype, mid, exp, raw[11:11 + size - 9]


def standard_form(mtype, mid, expiration_ms, payload):
    return struct.pack(">BIQH", mtype, mid, expiration_ms, len(payload)) + sha256(payload)[:1] + payload


def parse_standard(raw):
    mtype, mid, exp, size = struct.unpack(">BIQH", raw[:15])
    return mtype, mid, exp, raw[16:16 + size]


class Hop:
    """The creator's Noise_N towards the hop's static key, one record."""

    def __init__(self):
        self.rs = x25519_public(HOP_SECRET)

    def seal(self, cleartext):
        e = rand(32)
        epub = x25519_public(e)
        h = sha256(sha256(PROTOCOL_NAME + b"\x00"), self.rs)
        h = sha256(h, epub)
        ck, k = hkdf(PROTOCOL_NAME + b"\x00", x25519(e, self.rs))
        sealed = ChaCha20Poly1305(k).encrypt(nonce(0), cleartext, h)
        return HOP_HASH[:16] + epub + sealed, ck, sha256(h, sealed)


def short_keys(ck, role):
    ck, reply = hkdf(ck, b"", b"SMTunnelReplyKey")
    ck, layer = hkdf(ck, b"", b"SMTunnelLayerKey")
    if role != "obep":
        return {"reply": reply, "layer": layer, "iv": ck}
    ck, iv = hkdf(ck, b"", b"TunnelLayerIVKey")
    tag_bytes, garlic = hkdf(ck, b"", b"RGarlicKeyAndTag")
    return {"reply": reply, "layer": layer, "iv": iv, "garlic_key": garlic, "garlic_tag": tag_bytes[:8]}


class Driver:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.p.stdin.write("now\n")
        self.p.stdin.flush()
        self.now = int(self.p.stdout.readline().split()[1])

    def deliver(self, raw):
        self.p.stdin.write("deliver " + raw.hex() + "\n")
        self.p.stdin.flush()
        out = []
        for line in iter(self.p.stdout.readline, ""):
            words = line.split()
            if words[0] == "end":
                break
            out.append((bytes.fromhex(words[1]), bytes.fromhex(words[2])))
        return out

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def short_build(d, role, records, own, tunnel_id, next_tunnel, next_router, next_mid):
    cleartext = struct.pack(">II", tunnel_id, next_tunnel) + next_router + bytes([FLAGS[role], 0, 0, 0])
    cleartext += struct.pack(">III", d.now // 60, 600, next_mid) + b"\x00\x00"
    cleartext += rand(154 - len(cleartext))
    slot, ck, h = Hop().seal(cleartext)
    slots = [rand(SHORT_SLOT) for _ in range(records)]
    slots[own] = slot
    payload = bytes([records]) + b"".join(slots)
    return payload, short_keys(ck, role), h


def check_short_reply(what, payload, sent_payload, keys, h, own, records):
    got = [payload[1 + j * SHORT_SLOT:1 + (j + 1) * SHORT_SLOT] for j in range(records)]
    before = [sent_payload[1 + j * SHORT_SLOT:1 + (j + 1) * SHORT_SLOT] for j in range(records)]
    try:
        reply = ChaCha20Poly1305(keys["reply"]).decrypt(nonce(own), got[own], h)
    except Exception:
        check(False, what + ": reply slot does not open with the reply key, slot nonce and request hash")
        return None
    check(reply[:2] == b"\x00\x00", what + ": reply options")
    for j in range(records):
        if j != own:
            check(chacha20_stream_xor(keys["reply"], j, got[j]) == before[j], f"{what}: slot {j} mask")
    return reply[201]


def tunnel_data_message(tunnel_id, iv, data):
    return short_form(T_TUNNEL_DATA, rng.getrandbits(32), 0, struct.pack(">I", tunnel_id) + iv + data)


def plain_tunnel_data(iv, delivery, message):
    # checksum, nonzero padding, zero, delivery instructions (unfragmented), size, message
    body = delivery + struct.pack(">H", len(message)) + message
    padding = bytes(rng.randrange(1, 256) for _ in range(1008 - 4 - 1 - len(body)))
    checksum = sha256(body, iv)[:4]
    return checksum + padding + b"\x00" + body


def participant(d):
    what = "participant"
    next_router = bytes([0x50]) * 32
    payload, keys, h = short_build(d, "participant", 5, 3, 7001, 7002, next_router, 0x0badcafe)
    out = d.deliver(short_form(T_SHORT_BUILD, 1, d.now + 60, payload))
    if not check(len(out) == 1, what + ": one message passed on"):
        return
    router, raw = out[0]
    mtype, mid, exp, fwd = parse_short(raw)
    check(router == next_router and mtype == T_SHORT_BUILD and mid == 0x0badcafe and exp == d.now + 60,
          what + ": forwarded build header")
    check(check_short_reply(what, fwd, payload, keys, h, 3, 5) == 0, what + ": accepted")

    iv, data = rand(16), rand(1008)
    out = d.deliver(tunnel_data_message(7001, iv, data))
    if not check(len(out) == 1, what + ": one TunnelData out"):
        return
    router, raw = out[0]
    mtype, _, exp, body = parse_short(raw)
    iv2, data2 = add_layer(keys["iv"], keys["layer"], iv, data)
    check(router == next_router and mtype == T_TUNNEL_DATA and exp == d.now + 8, what + ": TunnelData header")
    check(body == struct.pack(">I", 7002) + iv2 + data2, what + ": one layer under the derived keys")


def inbound_gateway(d):
    what = "inbound gateway"
    next_router = bytes([0x51]) * 32
    payload, keys, h = short_build(d, "ibgw", 2, 0, 7101, 7102, next_router, 99)
    out = d.deliver(short_form(T_SHORT_BUILD, 1, d.now + 60, payload))
    if not check(len(out) == 1, what + ": one message passed on"):
        return
    check(check_short_reply(what, parse_short(out[0][1])[3], payload, keys, h, 0, 2) == 0, what + ": accepted")

    wrapped = standard_form(T_DATA, 0x1234, (d.now + 30) * 1000, rand(700))
    gateway = struct.pack(">IH", 7101, len(wrapped)) + wrapped
    out = d.deliver(short_form(T_TUNNEL_GATEWAY, 5, d.now + 30, gateway))
    if not check(len(out) == 1, what + ": one TunnelData out"):
        return
    router, raw = out[0]
    mtype, _, _, body = parse_short(raw)
    check(router == next_router and mtype == T_TUNNEL_DATA and body[:4] == struct.pack(">I", 7102),
          what + ": TunnelData header")
    iv, data = remove_layer(keys["iv"], keys["layer"], body[4:20], body[20:])
    zero = data.index(0, 4)
    after = data[zero + 1:]
    check(sha256(after, iv)[:4] == data[:4], what + ": checksum over the data and the IV")
    check(after[0] == 0x00 and after[1:3] == struct.pack(">H", len(wrapped)) and after[3:] == wrapped,
          what + ": the wrapped message as received, for local delivery")


def outbound_endpoint(d):
    what = "outbound endpoint"
    reply_gateway = bytes([0x52]) * 32
    payload, keys, h = short_build(d, "obep", 4, 1, 7201, 7202, reply_gateway, 0x5eed)
    out = d.deliver(short_form(T_SHORT_BUILD, 1, d.now + 60, payload))
    if not check(len(out) == 1, what + ": one reply sent"):
        return
    router, raw = out[0]
    mtype, mid, exp, tg = parse_short(raw)
    check(router == reply_gateway and mtype == T_TUNNEL_GATEWAY and mid == 0x5eed and exp == d.now + 60,
          what + ": TunnelGateway header")
    tunnel, length = struct.unpack(">IH", tg[:6])
    check(tunnel == 7202 and length == len(tg) - 6, what + ": reply tunnel")
    gtype, gmid, _, garlic = parse_standard(tg[6:])
    check(gtype == T_GARLIC and gmid == 0x5eed, what + ": garlic header")
    check(struct.unpack(">I", garlic[:4])[0] == len(garlic) - 4 and garlic[4:12] == keys["garlic_tag"],
          what + ": garlic length and tag")
    try:
        clear = ChaCha20Poly1305(keys["garlic_key"]).decrypt(nonce(0), garlic[12:], keys["garlic_tag"])
    except Exception:
        check(False, what + ": garlic does not open under the garlic key with the tag as associated data")
        return
    btype, bsize = clear[0], struct.unpack(">H", clear[1:3])[0]
    clove = clear[3:3 + bsize]
    rest = clear[3 + bsize:]
    check(btype == 11 and clove[0] == 0x00, what + ": first block a clove with local delivery")
    ctype, cmid, cexp = struct.unpack(">BII", clove[1:10])
    check(ctype == T_OUTBOUND_REPLY and cmid == 0x5eed and cexp == d.now + 8, what + ": clove header")
    check(rest[0] == 0 and struct.unpack(">H", rest[1:3])[0] == 4 and len(rest) == 7, what + ": DateTime block")
    check(check_short_reply(what, clove[10:], payload, keys, h, 1, 4) == 0, what + ": accepted")

    # As the tunnel's outbound gateway: data prepared so that the hop's layer reveals it.
    target = bytes([0x53]) * 32
    inner = standard_form(T_DATA, 0x77, (d.now + 20) * 1000, rand(300))
    iv2 = rand(16)
    plain = plain_tunnel_data(iv2, bytes([0x40]) + target, inner)
    iv, data = remove_layer(keys["iv"], keys["layer"], iv2, plain)
    out = d.deliver(tunnel_data_message(7201, iv, data))
    if not check(len(out) == 1, what + ": one message delivered"):
        return
    router, raw = out[0]
    mtype, mid, exp, body = parse_short(raw)
    check(router == target and mtype == T_DATA and mid == 0x77 and exp == d.now + 20 and body == inner[16:],
          what + ": router delivery keeps id, type and expiration")


def variable_outbound_endpoint(d):
    what = "variable outbound endpoint"
    reply_gateway = bytes([0x54]) * 32
    layer_key, iv_key, reply_key, reply_iv = rand(32), rand(32), rand(32), rand(16)
    cleartext = struct.pack(">II", 7301, 7302) + reply_gateway + layer_key + iv_key + reply_key + reply_iv
    cleartext += bytes([FLAGS["obep"], 0, 0, 0]) + struct.pack(">III", d.now // 60, 600, 0xabc) + b"\x00\x00"
    cleartext += rand(464 - len(cleartext))
    slot, ck, h = Hop().seal(cleartext)
    slots = [rand(LONG_SLOT) for _ in range(3)]
    slots[2] = slot
    payload = bytes([3]) + b"".join(slots)
    out = d.deliver(short_form(T_VARIABLE_BUILD, 1, d.now + 60, payload))
    if not check(len(out) == 1, what + ": one reply sent"):
        return
    router, raw = out[0]
    mtype, mid, exp, tg = parse_short(raw)
    check(router == reply_gateway and mtype == T_TUNNEL_GATEWAY and mid == 0xabc, what + ": TunnelGateway header")
    check(struct.unpack(">I", tg[:4])[0] == 7302, what + ": reply tunnel")
    rtype, rmid, _, records = parse_standard(tg[6:])
    check(rtype == T_VARIABLE_REPLY and rmid == 0xabc and len(records) == len(payload), what + ": reply header")
    try:
        reply = ChaCha20Poly1305(ck).decrypt(nonce(0), records[1 + 2 * LONG_SLOT:], h)
    except Exception:
        check(False, what + ": own slot does not open under the chaining key")
        return
    check(reply[:2] == b"\x00\x00" and reply[511] == 0, what + ": accepted")
    for j in (0, 1):
        got = records[1 + j * LONG_SLOT:1 + (j + 1) * LONG_SLOT]
        check(cbc(reply_key, reply_iv, got, decrypt=True) == slots[j], f"{what}: slot {j} under the reply key and IV")

    # The keys the record carried run the hop's layer.
    target = bytes([0x55]) * 32
    inner = standard_form(T_DATA, 0x78, (d.now + 20) * 1000, rand(100))
    iv2 = rand(16)
    iv, data = remove_layer(iv_key, layer_key, iv2, plain_tunnel_data(iv2, bytes([0x40]) + target, inner))
    out = d.deliver(tunnel_data_message(7301, iv, data))
    check(len(out) == 1 and out[0][0] == target, what + ": delivered with the record's keys")


def main():
    d = Driver(sys.argv[1])
    for case in (participant, inbound_gateway, outbound_endpoint, variable_outbound_endpoint):
        case(d)
    d.close()
    for f in failures:
        print("FAIL:", f)
    print("transit model:", "ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
