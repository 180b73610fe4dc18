#!/usr/bin/env python3
"""Independent model of the creator's side of I2P tunnels, written from the protocol
description only: the Noise_N build records (short, 218 bytes) as each hop opens them, the hop's
key schedule ("SMTunnelReplyKey", "SMTunnelLayerKey", "TunnelLayerIVKey", "RGarlicKeyAndTag"),
reply records sealed in the hop's slot and ChaCha20 masks over the others, the inbound build's
garlic to the first hop, the outbound endpoint's garlic reply, and tunnel data (AES-256 layers,
checksum, padding, delivery instructions, fragments).

The driver builds requests with our creator; the model, as every hop in turn, opens its record
and checks it, answers (accept or reject), and hands the reply back; then it removes the
layers of our outbound gateway's messages and writes inbound-gateway data our endpoint decodes.

usage: own_tunnels_model.py PATH_TO_own_tunnels_model_driver
"""

import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

PROTOCOL = b"Noise_N_25519_ChaChaPoly_SHA256"
RECORD = 218
T_GARLIC, T_TUNNEL_DATA, T_DATA, T_SHORT_BUILD, T_OTBRM = 11, 18, 20, 25, 26
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what)


def sha256(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def hkdf(salt, ikm, info):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out1 = hmac.new(prk, info + b"\x01", hashlib.sha256).digest()
    out2 = hmac.new(prk, out1 + info + b"\x02", hashlib.sha256).digest()
    return out1, out2


def nonce12(n):
    return b"\x00" * 4 + struct.pack("<Q", n)


def chacha20_xor(key, n, data):
    # The keystream starts at block 1; the 16-byte form is the 32-bit counter then the nonce.
    c = Cipher(algorithms.ChaCha20(key, struct.pack("<I", 1) + nonce12(n)), mode=None).encryptor()
    return c.update(data)


def x25519_public(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x25519(secret, public):
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))


CK0 = PROTOCOL + b"\x00"
OUTBOUND_STATE = sha256(CK0)


def responder(secret, e):
    """(ck, k, h) of a Noise_N message with ephemeral key e to the static key `secret`."""
    ck, k = hkdf(CK0, x25519(secret, e), b"")
    h = sha256(sha256(OUTBOUND_STATE, x25519_public(secret)), e)
    return ck, k, h


def record_keys(ck, role):
    ck, reply_key = hkdf(ck, b"", b"SMTunnelReplyKey")
    ck, layer_key = hkdf(ck, b"", b"SMTunnelLayerKey")
    keys = {"reply": reply_key, "layer": layer_key, "iv": ck}
    if role == 0x40:
        ck, keys["iv"] = hkdf(ck, b"", b"TunnelLayerIVKey")
        out1, keys["garlic_key"] = hkdf(ck, b"", b"RGarlicKeyAndTag")
        keys["garlic_tag"] = out1[:8]
    return keys


def slots(payload):
    return [bytearray(payload[1 + i * RECORD:1 + (i + 1) * RECORD]) for i in range((len(payload) - 1) // RECORD)]


def join(count, records):
    return bytes([count]) + b"".join(bytes(r) for r in records)


def act_as_hop(hop, payload, reply_byte):
    """The hop's handling of the build message: its record, opened and answered; the others masked."""
    records = slots(payload)
    mine = [i for i, r in enumerate(records) if r[:16] == hop["hash"][:16]]
    check(len(mine) == 1, "exactly one record carries the hop's prefix in the clear")
    if not mine:
        return payload, None
    i = mine[0]
    rec = bytes(records[i])
    e = rec[16:48]
    ck, k, h = responder(hop["secret"], e)
    clear = ChaCha20Poly1305(k).decrypt(nonce12(0), rec[48:], h)
    h = sha256(h, rec[48:])
    fields = {
        "receive": struct.unpack(">I", clear[0:4])[0], "next_tunnel": struct.unpack(">I", clear[4:8])[0],
        "next_router": clear[8:40], "flags": clear[40], "more_flags": clear[41:43], "layer_type": clear[43],
        "request_time": struct.unpack(">I", clear[44:48])[0],
        "request_expiration": struct.unpack(">I", clear[48:52])[0],
        "next_message": struct.unpack(">I", clear[52:56])[0], "options": clear[56:58], "index": i}
    keys = record_keys(ck, fields["flags"])
    answer = bytearray(202)
    answer[201] = reply_byte
    records[i] = bytearray(ChaCha20Poly1305(keys["reply"]).encrypt(nonce12(i), bytes(answer), h))
    for j in range(len(records)):
        if j != i:
            records[j] = bytearray(chacha20_xor(keys["reply"], j, bytes(records[j])))
    return join(payload[0], records), (fields, keys)


def open_inbound_garlic(first_hop, payload, built):
    check(struct.unpack(">I", payload[:4])[0] == len(payload) - 4, "garlic length field")
    e = payload[4:36]
    _, k, h = responder(first_hop["secret"], e)
    plain = ChaCha20Poly1305(k).decrypt(nonce12(0), payload[36:], h)
    blocks, at = [], 0
    while at < len(plain):
        kind, size = plain[at], struct.unpack(">H", plain[at + 1:at + 3])[0]
        blocks.append((kind, plain[at + 3:at + 3 + size]))
        at += 3 + size
    check([b[0] for b in blocks] == [0, 11], "a DateTime block, then one clove")
    check(struct.unpack(">I", blocks[0][1])[0] == built["now"], "DateTime is the current second")
    clove = blocks[1][1]
    check(clove[0] == 0x00, "clove delivery is local")
    check(clove[1] == T_SHORT_BUILD, "clove carries a ShortTunnelBuild")
    check(struct.unpack(">I", clove[2:6])[0] == built["id"], "clove message id is the build's")
    check(struct.unpack(">I", clove[6:10])[0] == built["now"] + 8, "clove expires in 8 s")
    return clove[10:]


class Driver:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def build_and_answer(driver, direction, n, replies):
    built = driver.ask(f"build {direction} {n}")
    for key in ("payload", "local_secret", "local_hash", "first_hop"):
        built[key] = bytes.fromhex(built[key])
    hops = [{"secret": bytes.fromhex(h["secret"]), "hash": bytes.fromhex(h["hash"])} for h in built["hops"]]
    name = f"{direction} {n}"
    check(built["id"] == 0x0a0b0c0d, name + ": message id")
    check(built["first_hop"] == hops[0]["hash"], name + ": sent to the first hop")
    if direction == "out":
        check(built["type"] == T_SHORT_BUILD, name + ": ShortTunnelBuild")
        check(built["expiration"] == built["now"] + 10, name + ": expires in 10 s")
        payload = built["payload"]
    else:
        check(built["type"] == T_GARLIC, name + ": garlic to the first hop")
        check(built["expiration"] == built["now"] + 8, name + ": expires in 8 s")
        payload = open_inbound_garlic(hops[0], built["payload"], built)
    count = built["num_records"]
    check(payload[0] == count and len(payload) == 1 + RECORD * count, name + ": count byte and size")
    if n <= 3:
        check(count == 4, name + ": four records up to three hops")
    else:
        extra = 1 if direction == "in" else 0
        check(n + extra <= count <= min(8, n + 2), name + ": record count")
    seen = []
    for k, hop in enumerate(hops):
        payload, opened = act_as_hop(hop, payload, replies[k])
        if opened is None:
            return None
        fields, keys = opened
        seen.append((fields, keys))
        last = k == n - 1
        role = (0x40 if last else 0x00) if direction == "out" else (0x80 if k == 0 else 0x00)
        check(fields["flags"] == role, f"{name}: hop {k} role")
        check(fields["more_flags"] == b"\0\0" and fields["layer_type"] == 0 and fields["options"] == b"\0\0",
              f"{name}: hop {k} zero fields")
        check(fields["request_time"] == built["now"] // 60, f"{name}: hop {k} request time in minutes")
        check(fields["request_expiration"] == built["now"] + 10, f"{name}: hop {k} request expiration")
        check(fields["next_message"] == built["id"], f"{name}: hop {k} next message id")
        if not last:
            check(fields["next_router"] == hops[k + 1]["hash"], f"{name}: hop {k} next router")
        elif direction == "out":
            check(fields["next_router"] == b"\xee" * 32 and fields["next_tunnel"] == 666, f"{name}: reply gateway")
        else:
            check(fields["next_router"] == built["local_hash"] and fields["next_tunnel"] == 777, f"{name}: to us")
        if k > 0:
            check(seen[k - 1][0]["next_tunnel"] == fields["receive"], f"{name}: hop {k - 1} next tunnel id")
    if direction == "in":
        fake = [r for r in slots(payload) if r[:16] == built["local_hash"][:16]]
        check(len(fake) == 1 and fake[0][47] & 0x80 == 0, name + ": fake record's key has its top bit clear")
    return built, hops, seen, payload


def garlic_reply(keys, records, extra_clove=False):
    def clove(kind, body):
        c = bytes([0x00, kind]) + struct.pack(">II", 7, 1900000100) + body
        return bytes([11]) + struct.pack(">H", len(c)) + c
    plain = bytes([0]) + struct.pack(">HI", 4, 1900000037)
    if extra_clove:
        plain += clove(T_DATA, b"unrelated")
    plain += clove(T_OTBRM, records)
    sealed = ChaCha20Poly1305(keys["garlic_key"]).encrypt(nonce12(0), plain, keys["garlic_tag"])
    return struct.pack(">I", 8 + len(sealed)) + keys["garlic_tag"] + sealed


def aes_ecb(key, data, enc):
    c = Cipher(algorithms.AES(key), modes.ECB())
    c = c.encryptor() if enc else c.decryptor()
    return c.update(data) + c.finalize()


def aes_cbc(key, iv, data, enc):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    c = c.encryptor() if enc else c.decryptor()
    return c.update(data) + c.finalize()


def add_layer(keys, payload):
    iv, data = payload[4:20], payload[20:]
    iv1 = aes_ecb(keys["iv"], iv, True)
    data = aes_cbc(keys["layer"], iv1, data, True)
    return payload[:4] + aes_ecb(keys["iv"], iv1, True) + data


def standard_message(length, message_id):
    body = bytes((i * 13 + 5) & 0xff for i in range(length))
    header = bytes([T_DATA]) + struct.pack(">IQH", message_id, 1900000100000, len(body))
    return header + bytes([hashlib.sha256(body).digest()[0]]) + body


def read_items(tail):
    """Items of plain tunnel data: (kind, id, instructions or number, last, body)."""
    items, at = [], 0
    while at < len(tail):
        flag = tail[at]
        at += 1
        if flag & 0x80:
            number, last = (flag >> 1) & 0x3f, flag & 1
            mid, size = struct.unpack(">IH", tail[at:at + 6])
            at += 6
            items.append(("follow", mid, number, last, tail[at:at + size]))
        else:
            delivery = (flag >> 5) & 3
            di = ("local",)
            if delivery == 1:
                di = ("tunnel", struct.unpack(">I", tail[at:at + 4])[0], tail[at + 4:at + 36])
                at += 36
            elif delivery == 2:
                di = ("router", tail[at:at + 32])
                at += 32
            mid = None
            if flag & 0x08:
                mid = struct.unpack(">I", tail[at:at + 4])[0]
                at += 4
            size = struct.unpack(">H", tail[at:at + 2])[0]
            at += 2
            items.append(("first" if mid is not None else "whole", mid, di, 0, tail[at:at + size]))
        at += size
    check(at == len(tail), "items end where the data ends")
    return items


def check_outbound(driver, hops_keys, first_hop_hash, command, message, expect_di):
    answer = driver.ask(command + " " + message.hex())
    check(bytes.fromhex(answer["first_hop"]) == first_hop_hash, "sent to the first hop")
    parts, first_id, first_di = {}, None, None
    for m in answer["messages"]:
        m = bytes.fromhex(m)
        size, kind = struct.unpack(">HB", m[:3])
        check(kind == T_TUNNEL_DATA and size == len(m) - 2 and len(m) == 11 + 1028, "short-form TunnelData")
        payload = m[11:]
        for keys in hops_keys:
            payload = add_layer(keys, payload)
        data = payload[20:]
        zero = data.index(0, 4)
        check(all(b != 0 for b in data[4:zero]), "padding is nonzero")
        check(sha256(data[zero + 1:], payload[4:20])[:4] == data[:4], "checksum at the outbound endpoint")
        for kind, mid, extra, last, body in read_items(data[zero + 1:]):
            if kind == "whole":
                parts[0], first_di = body, extra
                parts["last"] = 0
            elif kind == "first":
                parts[0], first_id, first_di = body, mid, extra
            else:
                check(mid == first_id, "follow-on fragments carry the first fragment's id")
                parts[extra] = body
                if last:
                    parts["last"] = extra
    last = parts.pop("last", None)
    check(last is not None and sorted(parts) == list(range(last + 1)), "fragments 0 to last")
    check(b"".join(parts[i] for i in sorted(parts)) == message, "the message arrives whole")
    check(first_di == expect_di, "delivery instructions")
    return len(answer["messages"])


def gateway_data(hops_keys, message, fragment_id):
    """TunnelData payloads of an inbound gateway for a local message, layered by every hop."""
    instructions = [b"\x00"]
    if len(message) <= 1003 - 3:
        chunks = [(b"\x00", message)]
    else:
        first = 1003 - 1 - 4 - 2
        chunks = [(b"\x08" + struct.pack(">I", fragment_id), message[:first])]
        rest, number = message[first:], 1
        while rest:
            piece, rest = rest[:1003 - 7], rest[1003 - 7:]
            flag = 0x80 | (number << 1) | (0 if rest else 1)
            chunks.append((bytes([flag]) + struct.pack(">I", fragment_id), piece))
            number += 1
    del instructions
    out = []
    for header, body in chunks:
        tail = header + struct.pack(">H", len(body)) + body
        padding = 1008 - 4 - 1 - len(tail)
        iv = os.urandom(16)
        data_tail = b"\x00" + tail
        checksum = sha256(tail, iv)[:4]
        payload = struct.pack(">I", 1) + iv + checksum + bytes((i % 255) + 1 for i in range(padding)) + data_tail
        assert len(payload) == 1028
        for keys in hops_keys:
            payload = add_layer(keys, payload)
        out.append(payload)
    return out


def main():
    driver = Driver(sys.argv[1])
    # Accepted builds, 1 to 8 hops outbound and 1 to 7 inbound.
    for direction, most in (("out", 8), ("in", 7)):
        for n in range(1, most + 1):
            result = build_and_answer(driver, direction, n, [0] * n)
            if result is None:
                continue
            built, hops, seen, payload = result
            if direction == "out":
                reply = (f"{T_GARLIC} " + garlic_reply(seen[-1][1], payload, n % 3 == 0).hex()) if n % 2 \
                    else f"{T_OTBRM} " + payload.hex()
            else:
                reply = f"{T_SHORT_BUILD} " + payload.hex()
            answer = driver.ask("reply " + reply)
            check(answer["ok"], f"{direction} {n}: accepted into a tunnel")
            if answer["ok"]:
                check([bytes.fromhex(h) for h in answer["hops"]] == [h["hash"] for h in hops],
                      f"{direction} {n}: hops in path order")
            if direction == "out" and n == 3 and answer["ok"]:
                keys = [s[1] for s in seen]
                target = b"\x77" * 32
                small = standard_message(200, 1)
                check(check_outbound(driver, keys, hops[0]["hash"], "router " + target.hex(), small,
                                     ("router", target)) == 1, "a small message is one TunnelData")
                big = standard_message(20000, 2)
                count = check_outbound(driver, keys, hops[0]["hash"], "tunnel " + target.hex() + " 4321", big,
                                       ("tunnel", 4321, target))
                check(count == 21, "20 KB through a tunnel is 21 TunnelData")
            if direction == "in" and n == 3 and answer["ok"]:
                keys = [s[1] for s in seen]
                for length, fid in ((300, 5), (9000, 6)):
                    message = standard_message(length, 40 + fid)
                    got = []
                    for payload in gateway_data(keys, message, fid):
                        r = driver.ask("data " + payload.hex())
                        check("messages" in r, "the endpoint accepts the gateway's data: " + str(r))
                        got += r.get("messages", [])
                    check(got == [message.hex()], f"a {length}-byte message arrives whole at the endpoint")
    # Rejections: the middle hop of three rejects; a record that does not open ends the reading.
    for direction in ("out", "in"):
        result = build_and_answer(driver, direction, 3, [0, 30, 0])
        built, hops, seen, payload = result
        kind = T_OTBRM if direction == "out" else T_SHORT_BUILD
        answer = driver.ask(f"reply {kind} " + payload.hex())
        check(not answer["ok"] and answer.get("outcomes") == ["accepted", "rejected 30", "accepted"],
              f"{direction}: middle hop rejected, last hop first: {answer}")
        result = build_and_answer(driver, direction, 3, [0, 0, 0])
        built, hops, seen, payload = result
        broken = bytearray(payload)
        broken[1 + seen[1][0]["index"] * RECORD + 5] ^= 1
        answer = driver.ask(f"reply {kind} " + bytes(broken).hex())
        check(not answer["ok"] and answer.get("outcomes") == ["accepted", "invalid", "none"],
              f"{direction}: unreadable middle record: {answer}")
    driver.close()
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        sys.exit(1)
    print("own tunnels model: all checks passed")


if __name__ == "__main__":
    main()
