#!/usr/bin/env python3
"""An independent model of the router's side of tunnel builds and router garlic, written from the
protocol text alone. It plays the creator of ShortTunnelBuild and VariableTunnelBuild messages of
1 to 8 records, with the router's record at every slot and in every role, and the sender of
garlic messages to the router's static key (Noise_N). tunnel_model_driver opens them with the
router's code; the model checks the reply in the router's slot (status, associated data, nonce),
the layer the router put on every other slot, the hop keys it derived, and the routed cloves.

With --tunnel-data it reads what a router's pool sent through a two-hop outbound tunnel
(tunnel_pool_send_dump): it applies each hop's layer as the hops do, checks every message's
checksum and reads the delivery instructions and the reassembled message back.

usage: tunnel_model.py DRIVER_EXECUTABLE
       tunnel_model.py --tunnel-data DUMP_EXECUTABLE
"""

import hashlib
import hmac
import os
import random
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

failures = []
rng = random.Random(0x7e1)

PROTOCOL_NAME = b"Noise_N_25519_ChaChaPoly_SHA256"
SHORT_SLOT, LONG_SLOT = 218, 528
ROLES = {"ibgw": 0x80, "obep": 0x40, "participant": 0x00}

DATABASE_STORE, DELIVERY_STATUS, DATA, TUNNEL_GATEWAY = 1, 10, 20, 19


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def random_bytes(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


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


def public_of(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(secret, public):
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))


def nonce(n):
    return b"\x00" * 4 + struct.pack("<Q", n)


def chacha20_xor(key, n, data):
    # Keystream of the 12-byte nonce n from block counter 1 on (the first block is not used).
    cipher = Cipher(algorithms.ChaCha20(key, struct.pack("<I", 1) + nonce(n)), mode=None)
    return cipher.encryptor().update(data)


def aes_cbc_decrypt(key, iv, data):
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return d.update(data) + d.finalize()


class NoiseN:
    """The initiator of Noise_N_25519_ChaChaPoly_SHA256 towards a responder's static key."""

    def __init__(self, responder_static):
        self.chaining_key = PROTOCOL_NAME + b"\x00"  # 31 bytes: padded, not hashed
        self.h = sha256(sha256(self.chaining_key), responder_static)
        self.rs = responder_static

    def seal(self, ephemeral_secret, plaintext):
        epub = public_of(ephemeral_secret)
        h = sha256(self.h, epub)
        ck, k = hkdf(self.chaining_key, dh(ephemeral_secret, self.rs))
        sealed = ChaCha20Poly1305(k).encrypt(nonce(0), plaintext, h)
        return epub, sealed, ck, sha256(h, sealed)


def short_record_keys(ck, role):
    ck, reply_key = hkdf(ck, b"", b"SMTunnelReplyKey")
    ck, layer_key = hkdf(ck, b"", b"SMTunnelLayerKey")
    if role != "obep":
        return {"iv": ck, "layer": layer_key, "reply": reply_key, "garlic_key": None, "garlic_tag": None}
    ck, iv_key = hkdf(ck, b"", b"TunnelLayerIVKey")
    tag_source, garlic_key = hkdf(ck, b"", b"RGarlicKeyAndTag")
    return {"iv": iv_key, "layer": layer_key, "reply": reply_key, "garlic_key": garlic_key,
            "garlic_tag": tag_source[:8]}


class Driver:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.process.stdin.write(" ".join(w.hex() if isinstance(w, bytes) else str(w) for w in words) + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().split()

    def close(self):
        self.process.stdin.close()
        return self.process.wait()


def short_cleartext(fields, role):
    body = struct.pack(">II", fields["tunnel_id"], fields["next_tunnel_id"]) + fields["next_router"]
    body += bytes([ROLES[role]]) + b"\x00\x00" + b"\x00"
    body += struct.pack(">III", 29_000_000, 600, fields["next_message_id"]) + b"\x00\x00"
    return body + random_bytes(154 - len(body))


def long_cleartext(fields, role):
    body = struct.pack(">II", fields["tunnel_id"], fields["next_tunnel_id"]) + fields["next_router"]
    body += fields["layer_key"] + fields["iv_key"] + fields["reply_key"] + fields["reply_iv"]
    body += bytes([ROLES[role]]) + b"\x00" * 3
    body += struct.pack(">III", 29_000_000, 600, fields["next_message_id"]) + b"\x00\x00"
    return body + random_bytes(464 - len(body))


def build_case(driver, router_hash, router_static, kind, count, own, role):
    slot_len = SHORT_SLOT if kind == "short" else LONG_SLOT
    what = "%s build of %d records, ours at %d as %s" % (kind, count, own, role)
    fields = {"tunnel_id": rng.getrandbits(32), "next_tunnel_id": rng.getrandbits(32),
              "next_router": random_bytes(32), "next_message_id": rng.getrandbits(32),
              "layer_key": random_bytes(32), "iv_key": random_bytes(32), "reply_key": random_bytes(32),
              "reply_iv": random_bytes(16)}
    cleartext = short_cleartext(fields, role) if kind == "short" else long_cleartext(fields, role)
    epub, sealed, ck, state_hash = NoiseN(router_static).seal(random_bytes(32), cleartext)
    slots = [random_bytes(slot_len) for _ in range(count)]
    slots[own] = router_hash[:16] + epub + sealed
    check(len(slots[own]) == slot_len, what + ": record length")
    status = rng.choice([0, 30])
    payload = bytes([count]) + b"".join(slots)

    answer = driver.ask(kind, status, payload)
    if not check(answer[:1] == ["ok"], what + ": opened (%s)" % " ".join(answer)):
        return
    index, parsed_role, tunnel_id, next_tunnel_id, next_router, next_message_id = answer[1:7]
    check(int(index) == own and parsed_role == role, what + ": slot and role")
    check((int(tunnel_id), int(next_tunnel_id), bytes.fromhex(next_router), int(next_message_id)) ==
          (fields["tunnel_id"], fields["next_tunnel_id"], fields["next_router"], fields["next_message_id"]),
          what + ": record fields")
    out = bytes.fromhex(answer[7])
    iv_key, layer_key, reply_key, garlic_key, garlic_tag = answer[8:13]
    check(len(out) == len(payload) and out[0] == count, what + ": length and count byte")
    out_slots = [out[1 + j * slot_len:1 + (j + 1) * slot_len] for j in range(count)]

    if kind == "short":
        keys = short_record_keys(ck, role)
        check(bytes.fromhex(iv_key) == keys["iv"] and bytes.fromhex(layer_key) == keys["layer"] and
              bytes.fromhex(reply_key) == keys["reply"], what + ": tunnel keys")
        if role == "obep":
            check(garlic_key != "-" and bytes.fromhex(garlic_key) == keys["garlic_key"] and
                  bytes.fromhex(garlic_tag) == keys["garlic_tag"], what + ": garlic key and tag")
        else:
            check(garlic_key == "-" and garlic_tag == "-", what + ": no garlic key")
        try:
            reply = ChaCha20Poly1305(keys["reply"]).decrypt(nonce(own), out_slots[own], state_hash)
        except Exception:
            check(False, what + ": reply opens under the reply key, slot nonce, hash after the request")
            return
        for j in range(count):
            if j != own:
                check(chacha20_xor(keys["reply"], j, out_slots[j]) == slots[j], what + ": layer on slot %d" % j)
        tail = 201
    else:
        check(bytes.fromhex(iv_key) == fields["iv_key"] and bytes.fromhex(layer_key) == fields["layer_key"] and
              reply_key == "-" and garlic_key == "-" and garlic_tag == "-", what + ": tunnel keys")
        try:
            reply = ChaCha20Poly1305(ck).decrypt(nonce(0), out_slots[own], state_hash)
        except Exception:
            check(False, what + ": reply opens under the chaining key, nonce 0, hash after the request")
            return
        for j in range(count):
            if j != own:
                check(aes_cbc_decrypt(fields["reply_key"], fields["reply_iv"], out_slots[j]) == slots[j],
                      what + ": layer on slot %d" % j)
        tail = 511
    check(reply[:2] == b"\x00\x00" and reply[tail] == status, what + ": reply properties and status")
    check(reply[2:tail] == slots[own][2:tail], what + ": the rest of the request stays as padding")


def clove(delivery, message_type, message_id, expiration, body):
    kind, extra = delivery
    flag = {"local": 0x00, "destination": 0x20, "router": 0x40, "tunnel": 0x60}[kind]
    header = bytes([flag])
    if kind in ("destination", "router"):
        header += extra
    elif kind == "tunnel":
        header += extra[1] + struct.pack(">I", extra[0])
    clove_body = header + struct.pack(">BII", message_type, message_id, expiration) + body
    return bytes([11]) + struct.pack(">H", len(clove_body)) + clove_body


def date_time(seconds):
    return bytes([0]) + struct.pack(">HI", 4, seconds)


def garlic_payload(router_static, plaintext, ephemeral=None):
    epub, sealed, _, _ = NoiseN(router_static).seal(ephemeral or random_bytes(32), plaintext)
    return struct.pack(">I", len(epub) + len(sealed)) + epub + sealed


def short_form(message_type, message_id, expiration, body):
    return struct.pack(">HBII", len(body) + 9, message_type, message_id, expiration) + body


def garlic_cases(driver, router_static, router_secret):
    now = 1_900_000_000
    target, gateway, destination = random_bytes(32), random_bytes(32), random_bytes(32)
    store_body, status_body, data_body = random_bytes(60), random_bytes(12), random_bytes(300)
    plaintext = (date_time(now) +
                 clove(("local", None), DATABASE_STORE, 501, now, store_body) +
                 clove(("router", target), DELIVERY_STATUS, 502, now + 8, status_body) +
                 clove(("destination", destination), DATA, 503, now + 8, b"x") +
                 clove(("tunnel", (0xA1B2C3D4, gateway)), DATA, 504, now + 9, data_body) +
                 clove(("local", None), DELIVERY_STATUS, 505, now - 1, status_body))
    payload = garlic_payload(router_static, plaintext)
    answer = driver.ask("garlic", now, payload)
    if check(answer[:1] == ["ok"] and len(answer) == 5, "garlic: three cloves routed (%s)" % " ".join(answer)):
        check(answer[1] == "2", "garlic: the destination clove and the expired one are dropped")
        check(answer[2] == "local:%d:501:%d:%s" % (DATABASE_STORE, now, store_body.hex()), "garlic: local clove")
        check(answer[3] == "router:%s:%s" % (target.hex(), short_form(DELIVERY_STATUS, 502, now + 8, status_body).hex()),
              "garlic: router clove keeps type, id and expiration")
        kind, hash_hex, tunnel_id, message_hex = answer[4].split(":")
        message = bytes.fromhex(message_hex)
        size, mtype, mid, expiration = struct.unpack(">HBII", message[:11])
        inner = message[11:]
        check(kind == "tunnel" and bytes.fromhex(hash_hex) == gateway and int(tunnel_id) == 0xA1B2C3D4,
              "garlic: tunnel clove goes to the gateway")
        check(size == len(inner) + 9 and mtype == TUNNEL_GATEWAY and mid != 504 and expiration == now + 9,
              "garlic: tunnel clove is a TunnelGateway with a fresh id and the clove's expiration")
        gw_tunnel, length = struct.unpack(">IH", inner[:6])
        wrapped = inner[6:]
        check(gw_tunnel == 0xA1B2C3D4 and length == len(wrapped), "garlic: TunnelGateway header")
        std = struct.pack(">BIQHB", DATA, 504, (now + 9) * 1000, len(data_body), sha256(data_body)[0]) + data_body
        check(wrapped == std, "garlic: the wrapped message has the standard header")

    check(driver.ask("garlic", now + 5, payload)[:1] == ["error"], "garlic: a replay is refused")
    flipped = bytearray(garlic_payload(router_static, plaintext))
    flipped[40] ^= 1
    check(driver.ask("garlic", now, bytes(flipped))[0] == "error", "garlic: a flipped bit does not open")
    check(driver.ask("garlic", now, random_bytes(35))[0] == "error", "garlic: 35 bytes are too short")
    low_order = struct.pack(">I", 48) + b"\x00" * 32 + random_bytes(16)
    check(driver.ask("garlic", now, low_order)[0] == "error", "garlic: a low-order ephemeral key does not open")
    # The first four bytes are not read.
    other = garlic_payload(router_static, date_time(now) + clove(("local", None), DATABASE_STORE, 7, now, b"s"))
    answer = driver.ask("garlic", now, b"\xff\xff\xff\xff" + other[4:])
    check(answer[:3] == ["ok", "0", "local:%d:7:%d:73" % (DATABASE_STORE, now)], "garlic: length field ignored")

    # The router's own sealing, opened by the model as the responder.
    ephemeral, plain = random_bytes(32), random_bytes(77)
    answer = driver.ask("seal", public_of(router_secret), ephemeral, plain)
    if check(answer[:1] == ["ok"], "seal"):
        sealed = bytes.fromhex(answer[1])
        epub = sealed[4:36]
        check(struct.unpack(">I", sealed[:4])[0] == len(sealed) - 4 and epub == public_of(ephemeral),
              "seal: length and ephemeral key")
        ck0 = PROTOCOL_NAME + b"\x00"
        h = sha256(sha256(sha256(ck0), public_of(router_secret)), epub)
        _, k = hkdf(ck0, dh(router_secret, epub))
        try:
            check(ChaCha20Poly1305(k).decrypt(nonce(0), sealed[36:], h) == plain, "seal: plaintext")
        except Exception:
            check(False, "seal: opens under Noise_N")


def aes_ecb_encrypt(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def aes_cbc_encrypt(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()


def hop_layer(iv_key, layer_key, iv, data):
    """One hop's layer: IV' = ECB(IV), data' = CBC(data) under IV', IV'' = ECB(IV')."""
    iv1 = aes_ecb_encrypt(iv_key, iv)
    return aes_ecb_encrypt(iv_key, iv1), aes_cbc_encrypt(layer_key, iv1, data)


def read_tunnel_message(hops, payload, what):
    """Returns the items of one TunnelData payload after every hop's layer, or None."""
    if not check(len(payload) == 1028, what + ": 1,028 bytes"):
        return None
    iv, data = payload[4:20], payload[20:]
    for iv_key, layer_key in hops:
        iv, data = hop_layer(iv_key, layer_key, iv, data)
    zero = data.find(b"\x00", 4)
    if not check(zero >= 4, what + ": zero byte after the padding"):
        return None
    check(all(b != 0 for b in data[4:zero]), what + ": padding without zero bytes")
    check(data[:4] == sha256(data[zero + 1:], iv)[:4], what + ": checksum over the rest and the IV")
    items, pos, body = [], 0, data[zero + 1:]
    while pos < len(body):
        flag = body[pos]
        pos += 1
        if flag & 0x80:
            mid, size = struct.unpack(">IH", body[pos:pos + 6])
            pos += 6
            item = {"follow_on": True, "number": (flag >> 1) & 0x3F, "last": bool(flag & 1), "id": mid,
                    "data": body[pos:pos + size]}
            pos += size
        else:
            kind = (flag >> 5) & 3
            item = {"follow_on": False, "kind": kind}
            if kind == 1:
                item["tunnel_id"] = struct.unpack(">I", body[pos:pos + 4])[0]
                item["hash"] = body[pos + 4:pos + 36]
                pos += 36
            elif kind == 2:
                item["hash"] = body[pos:pos + 32]
                pos += 32
            item["fragmented"] = bool(flag & 0x08)
            if item["fragmented"]:
                item["id"] = struct.unpack(">I", body[pos:pos + 4])[0]
                pos += 4
            size = struct.unpack(">H", body[pos:pos + 2])[0]
            item["data"] = body[pos + 2:pos + 2 + size]
            pos += 2 + size
        check(pos <= len(body), what + ": items within the message")
        items.append(item)
    return items


def tunnel_data_cases(dump):
    lines = subprocess.run([dump], capture_output=True, text=True, check=False)
    check(lines.returncode == 0, "dump exit status %d" % lines.returncode)
    hops, sends = [], []
    for line in lines.stdout.splitlines():
        words = line.split()
        if words[0] == "hop":
            hops.append((bytes.fromhex(words[1]), bytes.fromhex(words[2])))
        elif words[0] == "send":
            sends.append({"words": words[1:], "data": []})
        elif words[0] == "data":
            sends[-1]["data"].append(bytes.fromhex(words[1]))
    check(len(hops) == 2 and len(sends) == 2, "dump holds two hops and two sends")
    for send in sends:
        kind = send["words"][0]
        target = bytes.fromhex(send["words"][1])
        message = bytes.fromhex(send["words"][-1])
        what = kind + " delivery"
        items = []
        try:
            for n, payload in enumerate(send["data"]):
                items += read_tunnel_message(hops, payload, "%s, message %d" % (what, n)) or []
        except (struct.error, IndexError):
            check(False, what + ": messages parse")
        if not check(items and not items[0]["follow_on"], what + ": starts with a first fragment"):
            continue
        first = items[0]
        expected_kind = 2 if kind == "router" else 1
        check(first["kind"] == expected_kind and first.get("hash") == target, what + ": delivery instructions")
        if kind == "tunnel":
            check(first.get("tunnel_id") == int(send["words"][2]), what + ": gateway tunnel id")
        whole = first["data"]
        if len(items) > 1:
            check(first["fragmented"], what + ": marked fragmented")
            for number, item in enumerate(items[1:], start=1):
                check(item["follow_on"] and item.get("number") == number and item.get("id") == first.get("id"),
                      what + ": follow-on %d" % number)
                check(item.get("last") == (number == len(items) - 1), what + ": last flag on the last only")
                whole += item["data"]
        check(whole == message, what + ": the message arrives whole")
    for f in failures[:40]:
        print("FAIL:", f)
    print("%d sends through the tunnel, %d failures" % (len(sends), len(failures)))
    return 1 if failures else 0


def main():
    if sys.argv[1] == "--tunnel-data":
        return tunnel_data_cases(sys.argv[2])
    driver = Driver(sys.argv[1])
    router_secret = random_bytes(32)
    router_hash = random_bytes(32)
    answer = driver.ask("context", router_secret, router_hash)
    router_static = public_of(router_secret)
    check(answer == ["ok", router_static.hex()], "context public key")
    cases = 0
    for kind in ("short", "long"):
        for count in range(1, 9):
            for own in range(count):
                for role in ROLES:
                    build_case(driver, router_hash, router_static, kind, count, own, role)
                    cases += 1
    # A record for another router is not ours.
    other = bytes([1]) + random_bytes(SHORT_SLOT)
    check(driver.ask("short", 0, other) == ["error", "no", "own", "record"], "record for another router")
    garlic_cases(driver, router_static, router_secret)
    check(driver.close() == 0, "driver exit status")
    for f in failures[:40]:
        print("FAIL:", f)
    print("%d build cases, %d failures" % (cases, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
