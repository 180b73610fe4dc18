#!/usr/bin/env python3
"""The independent ratchet model (ratchet_check.py) against a whole session manager: besides the
handshake it builds and reads the payloads a destination's manager speaks, written from the
protocol's description: garlic blocks (DateTime, cloves, Ack, AckRequest, NextKey), the I2NP
DatabaseStore of a LeaseSet2 and the LeaseSet2 itself, signed with Ed25519.

manager_peer runs our RatchetSessionManager on the simulated runtime in a second process.
  - stranger: the model, as a destination unknown to ours, opens with a NewSession carrying its
    lease set (after a table of NewSessions ours must refuse), reads the NewSessionReply, then
    drives ExistingSessions both ways: Ack, AckRequest, our new lease set until the model's Ack,
    and three DH ratchets of the model's sending direction through NextKey blocks;
  - known: ours starts with a NewSession (lease set checked to its signature), the model
    answers, ours ratchets its sending direction three times (NextKey start index 2), and stores
    a new lease set on its own when there is no traffic;
  - simultaneous: both send their first NewSession at once, in both orders of the hashes.
  - top bits: the free top bits of our representatives are random in NS and NSR alike.
Every reader of ours is also run on copies with one bit flipped, which it must refuse.
usage: manager_check.py MANAGER_PEER"""

import os
import struct
import subprocess
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

from ratchet_check import (CK0, H_OUT, TagSet, aead_open, aead_seal, elligator2_decode, hkdf, mix_key,
                           representable_key, sha256, x25519, x25519_public)

failures = []


class Mismatch(Exception):
    pass


def need(cond, what):
    if not cond:
        raise Mismatch(what)


def check(cond, what):
    if not cond:
        failures.append(what)


# --- garlic blocks ------------------------------------------------------------------------

DATE_TIME, NEXT_KEY, ACK, ACK_REQUEST, CLOVE = 0, 7, 8, 9, 11
I2NP_DATABASE_STORE, I2NP_DATA = 1, 20
KEY_PRESENT, REVERSE, REQUESTED = 0x01, 0x02, 0x04


def block(kind, body):
    return bytes([kind]) + struct.pack(">H", len(body)) + body


def date_time(seconds):
    return block(DATE_TIME, struct.pack(">I", seconds))


def clove(kind, expiration, body, to=None, msg_id=None):
    msg_id = struct.unpack(">I", os.urandom(4))[0] if msg_id is None else msg_id
    head = (b"\x20" + to) if to is not None else b"\x00"
    return block(CLOVE, head + bytes([kind]) + struct.pack(">II", msg_id, expiration) + body)


def data_body(payload):
    return struct.pack(">I", len(payload)) + payload


def ack(pairs):
    return block(ACK, b"".join(struct.pack(">HH", s, i) for s, i in pairs))


def ack_request():
    return block(ACK_REQUEST, b"\x00")


def next_key(flags, key_id, key=b""):
    return block(NEXT_KEY, bytes([flags]) + struct.pack(">H", key_id) + key)


def padding(n):
    return block(254, os.urandom(n))


class Block:
    def __init__(self, kind, body, offset):
        self.kind, self.body, self.offset = kind, body, offset


def read_blocks(payload):
    out, at = [], 0
    while at < len(payload):
        need(at + 3 <= len(payload), "block header cut short")
        kind, size = payload[at], struct.unpack(">H", payload[at + 1:at + 3])[0]
        need(at + 3 + size <= len(payload), "block body cut short")
        out.append(Block(kind, payload[at + 3:at + 3 + size], at + 3))
        at += 3 + size
    return out


def read_date_time(b):
    need(b.kind == DATE_TIME and len(b.body) == 4, "DateTime block of 4 bytes")
    return struct.unpack(">I", b.body)[0]


class Clove:
    pass


def read_clove(b):
    need(b.kind == CLOVE and len(b.body) >= 10, "clove block")
    c = Clove()
    flag = b.body[0]
    need(flag in (0x00, 0x20), "clove flag: Local or Destination delivery, not encrypted, no delay, low bits 0")
    at = 1
    c.to = None
    if flag == 0x20:
        need(len(b.body) >= 42, "Destination clove header")
        c.to, at = b.body[1:33], 33
    c.kind = b.body[at]
    c.msg_id, c.expiration = struct.unpack(">II", b.body[at + 1:at + 9])
    c.body = b.body[at + 9:]
    c.id_range = (b.offset + at + 1, b.offset + at + 5)  # random, so no reader can check it
    return c


def read_next_key(b):
    need(b.kind == NEXT_KEY and len(b.body) >= 3, "NextKey block")
    flags = b.body[0]
    need(flags & ~0x07 == 0, "NextKey flags beyond bits 0-2")
    need(len(b.body) == (35 if flags & KEY_PRESENT else 3), "NextKey size follows the key-present bit")
    need(not (flags & REVERSE and flags & REQUESTED), "a reverse key requests nothing")
    key_id = struct.unpack(">H", b.body[1:3])[0]
    return flags, key_id, b.body[3:] if flags & KEY_PRESENT else None


def read_ack(b):
    need(b.kind == ACK and len(b.body) % 4 == 0 and b.body, "Ack block of 4-byte pairs")
    return [struct.unpack(">HH", b.body[i:i + 4]) for i in range(0, len(b.body), 4)]


def read_ack_request(b):
    need(b.kind == ACK_REQUEST and b.body == b"\x00", "AckRequest block: one zero flags byte")


def read_data_clove(b, to, expiration, payload):
    c = read_clove(b)
    need(c.to == to, "data clove goes to the remote destination")
    need(c.kind == I2NP_DATA, "data clove carries an I2NP Data message")
    need(c.expiration == expiration, "clove expires 8 s after the build")
    need(c.body == data_body(payload), "Data body: u32 length, then the payload")
    return c


def mutation_check(name, payload, reader):
    """`reader` accepts `payload` and must refuse it with any checked bit flipped; the ranges it
    returns (random message ids) are the only bytes it cannot check."""
    skip = reader(payload)
    missed = []
    for i in range(len(payload)):
        if any(a <= i < b for a, b in skip):
            continue
        flipped = bytearray(payload)
        flipped[i] ^= 1 << (i % 8)
        try:
            reader(bytes(flipped))
        except (Mismatch, InvalidSignature, ValueError, IndexError, struct.error):
            continue
        missed.append(i)
    check(not missed, f"{name}: flipped bytes {missed[:8]} pass the model's reader")


# --- destinations, lease sets, database stores ---------------------------------------------

DESTINATION_LEN = 391
KEY_CERTIFICATE = bytes([5, 0, 4, 0, 7, 0, 0])  # KEY, length 4, Ed25519, crypto type 0


class Identity:
    def __init__(self):
        self.signing = Ed25519PrivateKey.generate()
        self.static = os.urandom(32)
        self.public = x25519_public(self.static)
        verifying = self.signing.public_key().public_bytes_raw()
        self.destination = os.urandom(256) + os.urandom(96) + verifying + KEY_CERTIFICATE
        self.hash = sha256(self.destination)

    def lease_set(self, published, key=None):
        key = self.public if key is None else key
        body = (self.destination + struct.pack(">IHH", published, 600, 0) + b"\x00\x00" + b"\x01" +
                struct.pack(">HH", 4, 32) + key + b"\x01" + os.urandom(32) + struct.pack(">II", 77, published + 600))
        return body + self.signing.sign(b"\x03" + body)


class LeaseSet:
    pass


def read_lease_set(data):
    """Our lease sets: an Ed25519 destination, no offline key, empty options, X25519 keys."""
    need(len(data) >= DESTINATION_LEN + 8, "lease set too short")
    destination = data[:DESTINATION_LEN]
    need(destination[384:389] == KEY_CERTIFICATE[:5], "KEY certificate with an Ed25519 signing key")
    ls = LeaseSet()
    ls.hash = sha256(destination)
    at = DESTINATION_LEN
    ls.published, lifetime, flags = struct.unpack(">IHH", data[at:at + 8])
    need(lifetime == 600 and flags == 0, "lifetime 600 s, published, no offline signature")
    at += 8
    need(data[at:at + 2] == b"\x00\x00", "empty options")
    at += 2
    count = data[at]
    at += 1
    ls.keys = []
    for _ in range(count):
        kind, size = struct.unpack(">HH", data[at:at + 4])
        need((kind, size) == (4, 32), "X25519 key entry")
        ls.keys.append(data[at + 4:at + 36])
        at += 36
    need(ls.keys, "at least one key")
    leases = data[at]
    need(1 <= leases <= 16, "1 to 16 leases")
    at += 1 + 40 * leases
    need(at + 64 == len(data), "the Ed25519 signature ends the lease set")
    Ed25519PublicKey.from_public_bytes(destination[352:384]).verify(data[at:], b"\x03" + data[:at])
    return ls


def store(key, lease_set):
    return key + b"\x03" + b"\x00\x00\x00\x00" + lease_set


def read_store(body, key):
    need(len(body) > 37 and body[:32] == key, "store key: the sender's destination hash")
    need(body[32] == 3 and body[33:37] == b"\x00\x00\x00\x00", "LeaseSet2 store without reply")
    ls = read_lease_set(body[37:])
    need(ls.hash == key, "the lease set is the key's destination")
    return ls, body[37:]


# --- handshake and existing sessions --------------------------------------------------------

def with_length(message):
    return struct.pack(">I", len(message)) + message


def seal_new_session(remote_static, own_secret, payload):
    x, x_public, rep = representable_key()
    h = sha256(sha256(H_OUT, remote_static), x_public)
    ck, k = mix_key(CK0, x25519(x, remote_static))
    static_section = aead_seal(k, 0, h, x25519_public(own_secret))
    h = sha256(h, static_section)
    ck, k = mix_key(ck, x25519(own_secret, remote_static))
    payload_section = aead_seal(k, 0, h, payload)
    h = sha256(h, payload_section)
    return with_length(rep + static_section + payload_section), (ck, h, x)


def open_new_session_reply(state, own_secret, body, index=0):
    """The initiator's side of reply `index` (0 first): (payload, send tag set, receive tag set)."""
    ck, h, x = state
    reply_tags = TagSet(ck, hkdf(ck, b"", b"SessionReplyTags", 32))
    need(body[4:12] == [reply_tags.next() for _ in range(index + 1)][index][0], "reply tag of this reply")
    need(struct.unpack(">I", body[:4])[0] == len(body) - 4, "garlic length")
    bepk = elligator2_decode(body[12:44])
    h2 = sha256(sha256(h, body[4:12]), bepk)
    ck2, _ = mix_key(ck, x25519(x, bepk))
    ck2, k2 = mix_key(ck2, x25519(own_secret, bepk))
    aead_open(k2, 0, h2, body[44:60])
    h2 = sha256(h2, body[44:60])
    kab, kba = hkdf(ck2, b"", b"", 64)
    payload = aead_open(hkdf(kba, b"", b"AttachPayloadKDF", 32), 0, h2, body[60:])
    return payload, TagSet(ck2, kab), TagSet(ck2, kba)


def open_new_session(own_secret, body):
    """The responder's side: (sender's static key, payload, ck, h, sender's ephemeral key)."""
    need(struct.unpack(">I", body[:4])[0] == len(body) - 4, "garlic length")
    aepk = elligator2_decode(body[4:36])
    h = sha256(sha256(H_OUT, x25519_public(own_secret)), aepk)
    ck, k = mix_key(CK0, x25519(own_secret, aepk))
    apk = aead_open(k, 0, h, body[36:84])
    h = sha256(h, body[36:84])
    ck, k = mix_key(ck, x25519(own_secret, apk))
    payload = aead_open(k, 0, h, body[84:])
    return apk, payload, ck, sha256(h, body[84:]), aepk


def seal_new_session_reply(ck, h, aepk, apk, payload, index=0):
    """The responder's reply `index` (0 first): (body, send tag set, receive tag set)."""
    reply_tags = TagSet(ck, hkdf(ck, b"", b"SessionReplyTags", 32))
    tag = [reply_tags.next() for _ in range(index + 1)][index][0]
    y, y_public, rep = representable_key()
    h2 = sha256(sha256(h, tag), y_public)
    ck2, _ = mix_key(ck, x25519(y, aepk))
    ck2, k2 = mix_key(ck2, x25519(y, apk))
    key_section = aead_seal(k2, 0, h2, b"")
    h2 = sha256(h2, key_section)
    kab, kba = hkdf(ck2, b"", b"", 64)
    sealed = aead_seal(hkdf(kba, b"", b"AttachPayloadKDF", 32), 0, h2, payload)
    return with_length(tag + rep + key_section + sealed), TagSet(ck2, kba), TagSet(ck2, kab)


class Session:
    """One end of an established session: a send tag set and the receive tags drawn ahead."""

    def __init__(self, send, receive):
        self.send = send
        self.receive = receive
        self.expected = {}
        self.draw(receive)

    def draw(self, tag_set, n=24):
        for _ in range(n):
            entry = tag_set.next()
            self.expected[entry[0]] = entry

    def seal(self, payload):
        tag, key, index, tsid = self.send.next()
        return with_length(tag + aead_seal(key, index, tag, payload)), (tsid, index)

    def open(self, body):
        need(struct.unpack(">I", body[:4])[0] == len(body) - 4, "garlic length")
        entry = self.expected.pop(body[4:12], None)
        need(entry is not None, "ES under a tag of ours")
        tag, key, index, tsid = entry
        return aead_open(key, index, tag, body[12:]), (tsid, index)


class Peer:
    def __init__(self, binary, *args):
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        hello = self.line("hello")
        self.hash, self.static, self.lease_set = (bytes.fromhex(v) for v in hello[:3])
        self.start = int(hello[3])
        self.elapsed_ms = 0

    def now(self):
        return self.start + self.elapsed_ms // 1000

    def words(self):
        words = self.proc.stdout.readline().split()
        if not words:
            raise RuntimeError(f"manager_peer ended (status {self.proc.poll()})")
        return words

    def line(self, name):
        words = self.words()
        if not words or words[0] != name:
            raise RuntimeError(f"expected {name}, got {words}")
        return words[1:]

    def ask(self, *words):
        self.proc.stdin.write(" ".join(w.hex() if isinstance(w, bytes) else str(w) for w in words) + "\n")
        self.proc.stdin.flush()

    def decrypt(self, body):
        """The cloves ours returns as (type, id, expiration, delivery, hash, body), or its error."""
        self.ask("decrypt", body)
        words = self.words()
        if words[0] == "error":
            return words[1]
        cloves = []
        for _ in range(int(words[1])):
            kind, msg_id, expiration, delivery, to, body = self.line("clove")
            cloves.append((int(kind), int(msg_id), int(expiration), int(delivery),
                           None if to == "-" else bytes.fromhex(to), b"" if body == "-" else bytes.fromhex(body)))
        return cloves

    def encrypt(self, remote, payload):
        self.ask("encrypt", remote, payload if payload else "-")
        words = self.words()
        if words[0] == "error":
            raise RuntimeError(f"ours refused to encrypt: {words[1]}")
        return bytes.fromhex(words[1])

    def run(self, ms):
        self.ask("run", ms)
        self.elapsed_ms += ms
        events = []
        while True:
            words = self.words()
            if words[0] == "end":
                return events
            events.append((words[1], bytes.fromhex(words[2]), bytes.fromhex(words[3]) if len(words) > 3 else None))

    def state(self, remote):
        self.ask("state", remote)
        return tuple(int(v) for v in self.line("state"))

    def finish(self):
        self.proc.stdin.close()
        check(self.proc.wait() == 0, "manager_peer exit status")


def without_ids(cloves):
    return [(c[0], c[2], c[3], c[4], c[5]) for c in cloves] if isinstance(cloves, list) else cloves


# --- the model as a stranger ----------------------------------------------------------------

def refused_new_sessions(ours, me):
    """NewSessions that ours must refuse without keeping anything."""
    now = ours.now()
    other = Identity()
    hello = clove(I2NP_DATA, now + 8, data_body(b"hello"), to=ours.hash)
    good_store = clove(I2NP_DATABASE_STORE, now + 8, store(me.hash, me.lease_set(now)))
    broken = bytearray(me.lease_set(now))
    broken[-1] ^= 0x01
    cases = [
        ("lease set signature broken",
         date_time(now) + clove(I2NP_DATABASE_STORE, now + 8, store(me.hash, bytes(broken))) + hello, "Malformed"),
        ("static key not in the lease set",
         date_time(now) + clove(I2NP_DATABASE_STORE, now + 8, store(me.hash, me.lease_set(now, other.public))) + hello,
         "InvalidKey"),
        ("another destination's lease set",
         date_time(now) + clove(I2NP_DATABASE_STORE, now + 8, store(other.hash, other.lease_set(now))) + hello,
         "InvalidKey"),
        ("store key of another destination",
         date_time(now) + clove(I2NP_DATABASE_STORE, now + 8, store(other.hash, me.lease_set(now))) + hello,
         "InvalidKey"),
        ("DateTime 301 s old", date_time(now - 301) + good_store + hello, "Malformed"),
        ("DateTime 121 s ahead", date_time(now + 121) + good_store + hello, "Malformed"),
        ("DateTime not first", good_store + date_time(now) + hello, "Malformed"),
        ("no DatabaseStore clove", date_time(now) + hello, "Malformed"),
    ]
    for name, payload, expected in cases:
        ns, _ = seal_new_session(ours.static, me.static, payload)
        check(ours.decrypt(ns) == expected, f"NS with {name} refused with {expected}")
        check(ours.state(me.hash) == (0, 0) and ours.state(other.hash) == (0, 0), f"NS with {name} leaves no session")
    # At the edges of the window the date is accepted (other senders, so no session is reused).
    for name, at in (("300 s old", now - 300), ("120 s ahead", now + 120)):
        sender = Identity()
        payload = (date_time(at) + clove(I2NP_DATABASE_STORE, now + 8, store(sender.hash, sender.lease_set(now))) +
                   hello)
        ns, _ = seal_new_session(ours.static, sender.static, payload)
        check(isinstance(ours.decrypt(ns), list), f"NS dated {name} accepted")


def stranger(binary):
    ours = Peer(binary)
    check(read_lease_set(ours.lease_set).hash == ours.hash, "our lease set is our destination's")
    check(ours.static in read_lease_set(ours.lease_set).keys, "our lease set holds our static key")
    me = Identity()
    refused_new_sessions(ours, me)

    now = ours.now()
    my_store = store(me.hash, me.lease_set(now))
    payload = (date_time(now) + clove(I2NP_DATABASE_STORE, now + 8, my_store) +
               clove(I2NP_DATA, now + 8, data_body(b"hello manager"), to=ours.hash) + padding(13))
    my_cloves = [(I2NP_DATABASE_STORE, now + 8, 0, None, my_store),
                 (I2NP_DATA, now + 8, 1, ours.hash, data_body(b"hello manager"))]
    ns, handshake = seal_new_session(ours.static, me.static, payload)
    check(without_ids(ours.decrypt(ns)) == my_cloves, "the model's NS gives its cloves in block order")
    check(ours.state(me.hash) == (0, 1), "the model's NS makes a pending session")
    check(ours.decrypt(ns) == "Malformed", "the same NS again is a replay")
    replay = bytearray(ns)
    replay[35] ^= 0x80
    check(ours.decrypt(bytes(replay)) == "Malformed", "the NS with a top bit of its key flipped is a replay")
    # A resent NS (new ephemeral key) still gives its cloves; ours answers the first one.
    resent, _ = seal_new_session(ours.static, me.static, payload)
    check(without_ids(ours.decrypt(resent)) == my_cloves, "a resent NS gives its cloves")
    check(ours.state(me.hash) == (0, 1), "a resent NS keeps the one pending session")

    # Its reply: one Data clove to us.
    payload, send, receive = open_new_session_reply(handshake, me.static, ours.encrypt(me.hash, b"reply"))
    reply_reader = lambda p: [read_data_clove(only(read_blocks(p)), me.hash, now + 8, b"reply").id_range]
    mutation_check("NSR payload", payload, reply_reader)
    session = Session(send, receive)

    body, first = session.seal(clove(I2NP_DATA, now + 8, data_body(b"first es"), to=ours.hash) + ack_request())
    check(without_ids(ours.decrypt(body)) == [(I2NP_DATA, now + 8, 1, ours.hash, data_body(b"first es"))],
          "first ES of the model")
    check(ours.state(me.hash) == (1, 0), "the first ES establishes the session")
    check(first == (0, 0), "first ES under tag set 0, index 0")
    expect_blocks(ours, session, "explicit Ack of the first ES", lambda p: acks_only(p, [first]))

    # A forged ES under a live tag does not spend it: the genuine one still opens.
    body, _ = session.seal(clove(I2NP_DATA, now + 8, data_body(b"genuine"), to=ours.hash) + padding(5))
    forged = bytearray(body)
    forged[-1] ^= 0x01
    check(ours.decrypt(bytes(forged)) == "Chacha", "a forged ES fails to authenticate")
    check(without_ids(ours.decrypt(body)) == [(I2NP_DATA, now + 8, 1, ours.hash, data_body(b"genuine"))],
          "the genuine ES under the same tag opens")

    # Two AckRequests within a second: one explicit Ack of both.
    asked = []
    for text in (b"ask 1", b"ask 2"):
        body, at = session.seal(clove(I2NP_DATA, now + 8, data_body(text), to=ours.hash) + ack_request())
        check(len(ours.decrypt(body)) == 1, f"ES '{text.decode()}' with an AckRequest")
        asked.append(at)
    expect_blocks(ours, session, "one explicit Ack of both requests", lambda p: acks_only(p, asked))

    # Our new lease set rides in every ES with an AckRequest until the model acknowledges one.
    ours.ask("lease_set", 2)
    new_lease_set = bytes.fromhex(ours.line("lease_set")[0])
    check(read_lease_set(new_lease_set).hash == ours.hash, "our new lease set")
    stored = []
    for text, model_sends in ((b"with store", ack([(0, 999)])), (b"still with store", None)):
        payload, at = session.open(ours.encrypt(me.hash, text))
        reader = lambda p, text=text: lease_set_es(p, ours, me, text, new_lease_set)
        check(passes(reader, payload), f"ES '{text.decode()}' carries our lease set")
        mutation_check(f"ES '{text.decode()}'", payload, reader)
        stored.append(at)
        if model_sends:  # an Ack of nothing we sent changes nothing
            body, _ = session.seal(clove(I2NP_DATA, ours.now() + 8, data_body(b"wrong ack"), to=ours.hash) +
                                   model_sends)
            check(len(ours.decrypt(body)) == 1, "ES with an unknown Ack pair")
    body, _ = session.seal(clove(I2NP_DATA, ours.now() + 8, data_body(b"ack"), to=ours.hash) + ack([stored[-1]]))
    check(len(ours.decrypt(body)) == 1, "ES with the model's Ack")
    payload, _ = session.open(ours.encrypt(me.hash, b"after ack"))
    check(passes(lambda p: plain_es(p, ours, me, b"after ack", []), payload), "after the Ack our ES has no store")

    # The model's AckRequest is answered in our next ES; the armed timer then finds nothing left.
    body, asked = session.seal(clove(I2NP_DATA, ours.now() + 8, data_body(b"ask"), to=ours.hash) + ack_request())
    check(len(ours.decrypt(body)) == 1, "ES with an AckRequest")
    payload, _ = session.open(ours.encrypt(me.hash, b"acked"))
    reader = lambda p: plain_es(p, ours, me, b"acked", [asked])[0]
    check(passes(reader, payload), "our ES acknowledges the model's AckRequest")
    mutation_check("ES with Ack", payload, reader)
    check(ours.run(1500) == [], "nothing left for the explicit ack")

    model_ratchets(ours, me, session)
    ours.finish()


def only(blocks):
    need(len(blocks) == 1, "exactly one block")
    return blocks[0]


def passes(reader, payload):
    try:
        reader(payload)
        return True
    except (Mismatch, InvalidSignature, ValueError, IndexError, struct.error) as e:
        failures.append(f"  model reader: {e}")
        return False


def acks_only(payload, pairs):
    # The order of the pairs is the sender's choice.
    need(sorted(read_ack(only(read_blocks(payload)))) == sorted(pairs), "an Ack block of exactly the requested pairs")
    return []


def plain_es(payload, ours, me, text, acked, forward=None):
    """Our ES: the payload clove, an Ack of `acked` if any, then the NextKey (flags, key id) due
    if any; returns the random bytes (message id, new key) with the key."""
    blocks = read_blocks(payload)
    need(len(blocks) == 1 + bool(acked) + bool(forward), "payload clove, the Ack due, the NextKey due")
    data = read_data_clove(blocks[0], me.hash, ours.now() + 8, text)
    if acked:
        need(read_ack(blocks[1]) == acked, "Ack of the model's AckRequest")
    if not forward:
        return [data.id_range], None
    flags, key_id, key = read_next_key(blocks[-1])
    need((flags, key_id) == forward, "our NextKey flags and key id")
    offset = blocks[-1].offset
    return [data.id_range, (offset + 3, offset + 35)], (flags, key_id, key)


def lease_set_es(payload, ours, me, text, lease_set):
    """Our ES while our lease set waits for its Ack: payload clove, store clove, AckRequest."""
    blocks = read_blocks(payload)
    need(len(blocks) == 3, "payload clove, lease-set clove, AckRequest")
    data = read_data_clove(blocks[0], me.hash, ours.now() + 8, text)
    c = read_lease_set_clove(blocks[1], ours, ours.now() + 8, lease_set)
    read_ack_request(blocks[2])
    return [data.id_range, c.id_range]


def read_lease_set_clove(b, ours, expiration, lease_set):
    c = read_clove(b)
    need(c.to is None and c.kind == I2NP_DATABASE_STORE, "lease-set clove: DatabaseStore, Local delivery")
    need(c.expiration == expiration, "lease-set clove expires 8 s after the build")
    ls, raw = read_store(c.body, ours.hash)
    need(raw == lease_set and ours.static in ls.keys, "the store carries our new lease set")
    return c


def explicit_store(payload, ours, expiration, lease_set):
    """Our store of a new lease set when there is no traffic: the clove and an AckRequest."""
    blocks = read_blocks(payload)
    need(len(blocks) == 2, "lease-set clove and AckRequest, nothing else")
    c = read_lease_set_clove(blocks[0], ours, expiration, lease_set)
    read_ack_request(blocks[1])
    return [c.id_range]


def expect_blocks(ours, session, what, reader):
    """One second on, ours sends one explicit message: open it and read it."""
    events = ours.run(1500)
    check(len(events) == 1 and events[0][0] == "send", f"{what}: one message from ours")
    if len(events) != 1:
        return None
    payload, at = session.open(events[0][2])
    check(passes(reader, payload), what)
    return payload


def reverse_key(payload, key_id, with_key):
    flags, got_id, key = read_next_key(only(read_blocks(payload)))
    need(flags == (REVERSE | KEY_PRESENT if with_key else REVERSE), "ReverseKey flags")
    need(got_id == key_id, "ReverseKey id")
    return key


def model_ratchets(ours, me, session):
    """The model's sending direction through three DH ratchets (key ids big-endian, 0 then 1);
    each NextKey alone gives one explicit message that holds only our reverse key."""
    k1 = os.urandom(32)
    body, _ = session.seal(next_key(KEY_PRESENT | REQUESTED, 0, x25519_public(k1)))
    check(ours.decrypt(body) == [], "ForwardKey 0 with a key, reverse requested")
    payload = expect_blocks(ours, session, "ReverseKey 0 with our key", lambda p: reverse_key(p, 0, True) and [])
    if payload is None:
        return
    r1 = reverse_key(payload, 0, True)
    # Say that message was lost: the model repeats its key on tag set 0, and ours its answer,
    # in every message until the model sends under the tag set the answer completes.
    body, _ = session.seal(clove(I2NP_DATA, ours.now() + 8, data_body(b"again"), to=ours.hash) +
                           next_key(KEY_PRESENT | REQUESTED, 0, x25519_public(k1)))
    check(len(ours.decrypt(body)) == 1, "ES on tag set 0 repeating ForwardKey 0")
    payload = expect_blocks(ours, session, "ReverseKey 0 repeated", lambda p: reverse_key(p, 0, True) and [])
    check(payload is not None and reverse_key(payload, 0, True) == r1, "the same reverse key again")
    payload, _ = session.open(ours.encrypt(me.hash, b"unconfirmed"))
    check(passes(lambda p: plain_es(p, ours, me, b"unconfirmed", [], (REVERSE | KEY_PRESENT, 0)), payload),
          "our ES repeats the reverse key")
    session.send.ratchet(x25519(k1, r1), 0, 0)

    body, _ = session.seal(clove(I2NP_DATA, ours.now() + 8, data_body(b"tag set 1"), to=ours.hash))
    check(without_ids(ours.decrypt(body)) == [(I2NP_DATA, ours.now() + 8, 1, ours.hash, data_body(b"tag set 1"))],
          "ES on the model's tag set 1")
    payload, _ = session.open(ours.encrypt(me.hash, b"confirmed"))
    check(passes(lambda p: plain_es(p, ours, me, b"confirmed", []), payload),
          "once the model sends under tag set 1 the reverse key stops")
    body, _ = session.seal(next_key(KEY_PRESENT | REQUESTED, 0, x25519_public(k1)))
    check(ours.decrypt(body) == [] and ours.run(1500) == [], "a repeated ForwardKey 0 is ignored")

    k2 = os.urandom(32)
    body, _ = session.seal(next_key(KEY_PRESENT, 1, x25519_public(k2)))
    check(ours.decrypt(body) == [], "ForwardKey 1 with a key")
    if expect_blocks(ours, session, "ReverseKey 0 without a key", lambda p: reverse_key(p, 0, False) or []) is None:
        return
    session.send.ratchet(x25519(k2, r1), 1, 0)

    body, _ = session.seal(next_key(REQUESTED, 1))
    check(ours.decrypt(body) == [], "ForwardKey 1 asking for a key")
    payload = expect_blocks(ours, session, "ReverseKey 1 with a new key", lambda p: reverse_key(p, 1, True) and [])
    if payload is None:
        return
    r2 = reverse_key(payload, 1, True)
    check(r2 != r1, "a new reverse key")
    session.send.ratchet(x25519(k2, r2), 1, 1)

    body, at = session.seal(clove(I2NP_DATA, ours.now() + 8, data_body(b"tag set 3"), to=ours.hash) + ack_request())
    check(at == (3, 0), "the model's third ratchet gives tag set 3")
    check(len(ours.decrypt(body)) == 1, "ES on the model's tag set 3")
    payload, _ = session.open(ours.encrypt(me.hash, b"on 3"))
    check(passes(lambda p: plain_es(p, ours, me, b"on 3", [(3, 0)]), payload), "ours acknowledges (3, 0)")


# --- ours starts ----------------------------------------------------------------------------

def our_new_session(payload, ours, me, sender, text):
    now = ours.now()
    blocks = read_blocks(payload)
    need(len(blocks) == 3, "NS payload: DateTime, lease-set clove, data clove")
    need(read_date_time(blocks[0]) == now, "NS DateTime is our clock")
    c = read_clove(blocks[1])
    need(c.to is None and c.kind == I2NP_DATABASE_STORE and c.expiration == now + 8, "lease-set clove")
    ls, raw = read_store(c.body, ours.hash)
    need(sender in ls.keys, "the NS static key is a key of its lease set")
    need(raw == ours.lease_set, "the NS carries our lease set")
    data = read_data_clove(blocks[2], me.hash, now + 8, text)
    return [c.id_range, data.id_range]


class ReceiveRatchet:
    """The receiving end of ours' sending direction, as the protocol's NextKey exchange runs it."""

    def __init__(self, session):
        self.session = session
        self.state = None  # (send key id, receive key id, own private key, remote public key)
        self.reply = None

    def handle(self, flags, key_id, key):
        if self.state is None:
            need(flags == KEY_PRESENT | REQUESTED and key_id == 0, "first ForwardKey: id 0, key, requested")
            own = os.urandom(32)
            self.ratchet(x25519(own, key), 0, 0)
            self.state = (0, 0, own, key)
            self.reply = next_key(REVERSE | KEY_PRESENT, 0, x25519_public(own))
            return
        s, r, own, remote = self.state
        if flags == KEY_PRESENT and key_id > s:
            self.ratchet(x25519(own, key), key_id, r)
            self.state = (key_id, r, own, key)
            self.reply = next_key(REVERSE, r)
        elif flags == REQUESTED and key_id > r:
            own = os.urandom(32)
            self.ratchet(x25519(own, remote), s, key_id)
            self.state = (s, key_id, own, remote)
            self.reply = next_key(REVERSE | KEY_PRESENT, key_id, x25519_public(own))
        else:
            need(False, "a ForwardKey that starts no ratchet")

    def ratchet(self, shared, send_id, recv_id):
        self.session.receive.ratchet(shared, send_id, recv_id)
        self.session.draw(self.session.receive)


def known(binary):
    ours = Peer(binary, "2")
    me = Identity()
    ours.ask("remote", me.hash, me.public)
    ours.line("ok")
    ns = ours.encrypt(me.hash, b"first")
    sender, payload, ck, h, aepk = open_new_session(me.static, ns)
    reader = lambda p: our_new_session(p, ours, me, sender, b"first")
    check(passes(reader, payload), "our NS")
    mutation_check("our NS payload", payload, reader)
    check(ours.state(me.hash) == (0, 1), "our NS makes a pending session")

    now = ours.now()
    nsr, send, receive = seal_new_session_reply(ck, h, aepk, sender,
                                                clove(I2NP_DATA, now + 8, data_body(b"model reply"), to=ours.hash))
    check(without_ids(ours.decrypt(nsr)) == [(I2NP_DATA, now + 8, 1, ours.hash, data_body(b"model reply"))],
          "the model's NSR")
    session = Session(send, receive)
    payload, at = session.open(ours.encrypt(me.hash, b"es 0"))
    check(at == (0, 0) and passes(lambda p: plain_es(p, ours, me, b"es 0", []), payload), "our first ES")
    check(ours.state(me.hash) == (1, 0), "our first ES establishes the session")
    # A second reply of the model's, arriving after our first ES, still opens; the session
    # stays on the first.
    late, _, _ = seal_new_session_reply(ck, h, aepk, sender,
                                        clove(I2NP_DATA, now + 8, data_body(b"late reply"), to=ours.hash), 1)
    check(without_ids(ours.decrypt(late)) == [(I2NP_DATA, now + 8, 1, ours.hash, data_body(b"late reply"))],
          "the model's late second NSR")
    body, asked = session.seal(clove(I2NP_DATA, now + 8, data_body(b"model es"), to=ours.hash) + ack_request())
    check(len(ours.decrypt(body)) == 1, "the model's first ES")

    # Our sending direction ratchets from index 2 on: ForwardKey 0 with a key and a request, on
    # odd tag set 1 ForwardKey 1 with a key, on even tag set 2 ForwardKey 1 asking for a key.
    receiver = ReceiveRatchet(session)
    expected = [
        ((0, 1), [asked], None), ((0, 2), [], (KEY_PRESENT | REQUESTED, 0)),
        ((1, 0), [], None), ((1, 1), [], None), ((1, 2), [], (KEY_PRESENT, 1)),
        ((2, 0), [], None), ((2, 1), [], None), ((2, 2), [], (REQUESTED, 1)),
        ((3, 0), [], None),
    ]
    for i, (coordinates, acked, forward) in enumerate(expected):
        text = f"es {i + 1}".encode()
        payload, at = session.open(ours.encrypt(me.hash, text))
        check(at == coordinates, f"our ES {i + 1} under {coordinates}, got {at}")
        reader = lambda p, text=text, acked=acked, forward=forward: plain_es(p, ours, me, text, acked, forward)[0]
        if not passes(reader, payload):
            failures.append(f"our ES {i + 1}")
            return
        if i < 3:
            mutation_check(f"our ES {i + 1}", payload, reader)
        _, next_key_block = plain_es(payload, ours, me, text, acked, forward)
        if next_key_block is None:
            continue
        if i == 1:  # until the model answers, every ES of ours offers the same key
            payload, at = session.open(ours.encrypt(me.hash, b"unanswered"))
            check(at == (0, 3), f"our unanswered ES under (0, 3), got {at}")
            def repeated(p, offered=next_key_block, forward=forward):
                need(plain_es(p, ours, me, b"unanswered", [], forward)[1] == offered, "the same ForwardKey again")
            check(passes(repeated, payload), "our ForwardKey 0 repeated")
        receiver.handle(*next_key_block)
        body, _ = session.seal(clove(I2NP_DATA, now + 8, data_body(b"reverse"), to=ours.hash) + receiver.reply)
        check(len(ours.decrypt(body)) == 1, f"the model's reverse key {i + 1}")

    # A new lease set and no traffic: one explicit store 5 s later, until the model's Ack.
    ours.ask("lease_set", 3)
    new_lease_set = bytes.fromhex(ours.line("lease_set")[0])
    fired = ours.start + (ours.elapsed_ms + 5000) // 1000
    events = ours.run(6000)
    check(len(events) == 1, "one explicit store")
    if len(events) != 1:
        return
    payload, stored = session.open(events[0][2])
    check(stored == (3, 1), f"the explicit store under (3, 1), got {stored}")
    reader = lambda p: explicit_store(p, ours, fired + 8, new_lease_set)
    check(passes(reader, payload), "the explicit store of our new lease set")
    mutation_check("explicit store", payload, reader)
    check(ours.run(6000) == [], "one explicit store only")
    body, _ = session.seal(clove(I2NP_DATA, ours.now() + 8, data_body(b"stored"), to=ours.hash) + ack([stored]))
    check(len(ours.decrypt(body)) == 1, "the model's Ack of the store")
    payload, at = session.open(ours.encrypt(me.hash, b"after store"))
    check(at == (3, 2) and passes(lambda p: plain_es(p, ours, me, b"after store", [], (KEY_PRESENT, 2)), payload),
          "after the Ack our ES has no store; on odd tag set 3 ForwardKey 2 with a key")
    ours.finish()


def top_bits(binary):
    """The two free top bits of our ephemeral keys' representatives are random, in NewSessions
    and in NewSessionReplies alike, so they tell nothing apart from random bytes."""
    ours = Peer(binary)
    me = Identity()
    ours.ask("remote", me.hash, me.public)
    ours.line("ok")
    seen = set()
    for i in range(12):
        ns = ours.encrypt(me.hash, b"again")
        sender, payload, _, _, _ = open_new_session(me.static, ns)
        check(passes(lambda p: our_new_session(p, ours, me, sender, b"again"), payload), f"our NS {i + 1}")
        seen.add(ns[35] >> 6)
    check(len(seen) > 1, f"our NS representatives' top bits vary, saw {seen}")

    stranger_id = Identity()
    now = ours.now()
    payload = date_time(now) + clove(I2NP_DATABASE_STORE, now + 8, store(stranger_id.hash, stranger_id.lease_set(now)))
    ns, handshake = seal_new_session(ours.static, stranger_id.static, payload)
    check(isinstance(ours.decrypt(ns), list), "a stranger's NS")
    seen = set()
    for i in range(12):
        nsr = ours.encrypt(stranger_id.hash, b"reply")
        open_new_session_reply(handshake, stranger_id.static, nsr, i)
        seen.add(nsr[43] >> 6)
    check(len(seen) > 1, f"our NSR representatives' top bits vary, saw {seen}")
    ours.finish()


def identity_where(condition):
    while True:
        me = Identity()
        if condition(me):
            return me


def simultaneous(binary):
    """Both sides send their first NS at once: the lower destination hash keeps its own
    handshake, the other answers it, and one session forms."""
    ours = Peer(binary)
    for model_keeps in (True, False):
        me = identity_where(lambda i: (i.hash < ours.hash) == model_keeps)
        ours.ask("remote", me.hash, me.public)
        ours.line("ok")
        now = ours.now()
        sender, _, ck, h, aepk = open_new_session(me.static, ours.encrypt(me.hash, b"ours at once"))
        payload = (date_time(now) + clove(I2NP_DATABASE_STORE, now + 8, store(me.hash, me.lease_set(now))) +
                   clove(I2NP_DATA, now + 8, data_body(b"model at once"), to=ours.hash))
        ns, handshake = seal_new_session(ours.static, me.static, payload)
        check(len(ours.decrypt(ns)) == 2, "the model's NS sent at once gives its cloves")
        check(ours.state(me.hash) == (0, 1), "one pending session")
        if model_keeps:
            reply, send, receive = open_new_session_reply(handshake, me.static, ours.encrypt(me.hash, b"answer"))
            check(passes(lambda p: read_data_clove(only(read_blocks(p)), me.hash, now + 8, b"answer"), reply),
                  "ours answers the model's NS")
            session = Session(send, receive)
            body, _ = session.seal(clove(I2NP_DATA, now + 8, data_body(b"model es"), to=ours.hash))
            check(len(ours.decrypt(body)) == 1, "the model's first ES")
        else:
            nsr, send, receive = seal_new_session_reply(
                ck, h, aepk, sender, clove(I2NP_DATA, now + 8, data_body(b"model answers"), to=ours.hash))
            check(len(ours.decrypt(nsr)) == 1, "the model answers our NS")
            session = Session(send, receive)
            payload, _ = session.open(ours.encrypt(me.hash, b"our es"))
            check(passes(lambda p: plain_es(p, ours, me, b"our es", []), payload), "our first ES")
        check(ours.state(me.hash) == (1, 0), f"one session forms ({'model' if model_keeps else 'ours'} kept its NS)")
        payload, _ = session.open(ours.encrypt(me.hash, b"then"))
        check(passes(lambda p: plain_es(p, ours, me, b"then", []), payload), "ES on the one session")
    ours.finish()


def main():
    binary = sys.argv[1]
    for scenario in (stranger, known, simultaneous, top_bits):
        try:
            scenario(binary)
        except (Mismatch, InvalidSignature, InvalidTag, RuntimeError) as e:
            failures.append(f"{scenario.__name__}: stopped at {type(e).__name__} {e}")
    if failures:
        print("\n".join(failures))
        return 1
    print("manager model agrees")
    return 0


if __name__ == "__main__":
    sys.exit(main())
