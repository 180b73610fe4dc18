#!/usr/bin/env python3
"""An I2CP client written from the public I2CP and common-structure descriptions, with
python3-cryptography and nothing else: it frames every message itself, signs its CreateSession
and its LeaseSet2 with Ed25519, and drives the router's I2CP server (the harness given as the
only argument, on 127.0.0.1) through admission, sessions, lookups, payloads both ways and a table
of bad input. The router's frames are checked byte for byte where the protocol fixes them."""

import base64
import gzip
import hashlib
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

RAW = serialization.Encoding.Raw
PUB = serialization.PublicFormat.Raw
PRIV = serialization.PrivateFormat.Raw
NOENC = serialization.NoEncryption()

# Message type numbers of the public protocol.
CREATE_SESSION, DESTROY_SESSION, SEND_MESSAGE = 1, 3, 5
GET_BANDWIDTH_LIMITS, SESSION_STATUS, BANDWIDTH_LIMITS = 8, 20, 23
MESSAGE_PAYLOAD, GET_DATE, SET_DATE = 31, 32, 33
SEND_MESSAGE_EXPIRES, REQUEST_VARIABLE_LEASE_SET = 36, 37
HOST_LOOKUP, HOST_REPLY, CREATE_LEASE_SET2 = 38, 39, 41

I2P_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~"
STD_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def i2p_b64(data):
    return base64.b64encode(data).translate(bytes.maketrans(STD_ALPHABET, I2P_ALPHABET)).decode()


def i2p_string(text):
    raw = text.encode()
    return bytes([len(raw)]) + raw


def mapping(entries):
    body = b"".join(i2p_string(k) + b"=" + i2p_string(v) + b";" for k, v in sorted(entries.items()))
    return struct.pack(">H", len(body)) + body


def frame(msg_type, body=b""):
    return struct.pack(">IB", len(body), msg_type) + body


class Identity:
    """A destination with an Ed25519 signing key (KEY certificate, type 7) and an X25519 key."""

    def __init__(self):
        self.signing = Ed25519PrivateKey.generate()
        self.encryption = X25519PrivateKey.generate()
        signing_public = self.signing.public_key().public_bytes(RAW, PUB)
        # 256 bytes of crypto key area, then the 128-byte signing area, the key at its end.
        keys = os.urandom(256) + os.urandom(128 - 32) + signing_public
        self.destination = keys + bytes([5]) + struct.pack(">HHH", 4, 7, 0)
        assert len(self.destination) == 391
        self.hash = hashlib.sha256(self.destination).digest()

    def create_session(self, options, extra=b""):
        body = self.destination + mapping(options) + struct.pack(">Q", int(time.time() * 1000))
        return frame(CREATE_SESSION, body + self.signing.sign(body) + extra)

    def lease_set(self, leases):
        """A LeaseSet2 over (gateway, tunnel id, end in ms) leases, signed over type byte 3 first."""
        now = int(time.time())
        body = self.destination + struct.pack(">IHH", now, 600, 0) + mapping({})
        public = self.encryption.public_key().public_bytes(RAW, PUB)
        body += bytes([1]) + struct.pack(">HH", 4, 32) + public
        body += bytes([len(leases)])
        for gateway, tunnel_id, end_ms in leases:
            body += gateway + struct.pack(">II", tunnel_id, end_ms // 1000)
        return body + self.signing.sign(bytes([3]) + body)

    def private_key(self):
        return self.encryption.private_bytes(RAW, PRIV, NOENC)

    def create_lease_set2(self, session_id, leases, kind=3, keys=None):
        keys = [(4, self.private_key())] if keys is None else keys
        body = struct.pack(">HB", session_id, kind) + self.lease_set(leases) + bytes([len(keys)])
        for key_type, key in keys:
            body += struct.pack(">HH", key_type, len(key)) + key
        return frame(CREATE_LEASE_SET2, body)


def payload(data, src_port, dst_port, protocol):
    """A gzip member whose time stamp carries the ports and whose OS byte the protocol."""
    member = bytearray(gzip.compress(data, compresslevel=6))
    member[3] = 0  # no name, no comment, no extra field
    member[4:8] = struct.pack(">HH", src_port, dst_port)
    member[8] = 0
    member[9] = protocol
    return bytes(member)


def send_message_expires(session_id, destination, data, nonce=1):
    expiration = int(time.time() * 1000) + 60_000
    body = struct.pack(">H", session_id) + destination + struct.pack(">I", len(data)) + data
    body += struct.pack(">IH", nonce, 0) + struct.pack(">Q", expiration)[2:]
    return frame(SEND_MESSAGE_EXPIRES, body)


def host_lookup(session_id, request_id, timeout_ms, kind, query):
    body = struct.pack(">HIIB", session_id, request_id, timeout_ms, kind)
    body += query if kind == 0 else i2p_string(query) if kind == 1 else query
    return frame(HOST_LOOKUP, body)


class Client:
    def __init__(self, port, marker=b"\x2a"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buffer = b""
        if marker:
            self.sock.sendall(marker)

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, n, deadline):
        while len(self.buffer) < n:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                raise EOFError
            if not chunk:
                raise EOFError
            self.buffer += chunk
        return True

    def raw(self, timeout=10):
        """The next whole frame's bytes, or None on a timeout; EOFError when the router closed."""
        deadline = time.monotonic() + timeout
        if not self._fill(5, deadline):
            return None
        (length,) = struct.unpack(">I", self.buffer[:4])
        if not self._fill(5 + length, deadline):
            return None
        data, self.buffer = self.buffer[: 5 + length], self.buffer[5 + length :]
        return data

    def next(self, msg_type=None, timeout=10):
        while True:
            data = self.raw(timeout)
            if data is None:
                return None
            if msg_type is None or data[4] == msg_type:
                return data[4], data[5:]

    def closed_within(self, timeout):
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if self.raw(deadline - time.monotonic()) is None:
                    return False
        except EOFError:
            return True
        return False

    def alive(self):
        """The connection still answers: GetDate gets SetDate as the very next frame."""
        self.send(frame(GET_DATE, i2p_string("0.9.66") + mapping({})))
        try:
            got = self.next(timeout=10)
        except EOFError:
            return False
        return got is not None and got[0] == SET_DATE

    def close(self):
        self.sock.close()


def open_session(port, identity, options):
    client = Client(port)
    client.send(identity.create_session(options))
    _, status = client.next(SESSION_STATUS)
    check(status[2] == 1, "CreateSession answered Created")
    session_id = struct.unpack(">H", status[:2])[0]
    _, request = client.next(REQUEST_VARIABLE_LEASE_SET)
    leases = parse_leases(request)
    check(request[:2] == status[:2], "RequestVariableLeaseSet carries the session id")
    client.send(identity.create_lease_set2(session_id, leases))
    return client, session_id, leases


def parse_leases(body):
    count = body[2]
    check(len(body) == 3 + 44 * count, "RequestVariableLeaseSet length")
    leases = []
    for i in range(count):
        entry = body[3 + 44 * i : 3 + 44 * (i + 1)]
        leases.append((entry[:32], struct.unpack(">I", entry[32:36])[0], struct.unpack(">Q", entry[36:44])[0]))
    return leases


def vectors(port):
    # Four admitted connections take ids 1 to 4; the fifth is session 5.
    early = [Client(port) for _ in range(4)]
    for c in early:
        check(c.alive(), "an admitted connection answers GetDate")
    client = Client(port)
    client.send(frame(GET_BANDWIDTH_LIMITS))
    limits = client.raw()
    expected = struct.pack(">IB", 64, BANDWIDTH_LIMITS) + struct.pack(">16I", 50, 50, 20, 20, 20, 20, *([0] * 10))
    check(limits == expected and len(limits) == 69, "BandwidthLimits is the fixed 69-byte frame")
    # GetDate without the optional mapping is answered too.
    client.send(frame(GET_DATE, i2p_string("0.9.66")))
    got = client.next(timeout=5)
    check(got is not None and got[0] == SET_DATE, "GetDate without options answered")
    if got:
        body = got[1]
        check(len(body) == 15 and body[8:] == i2p_string("0.9.63"), "SetDate carries 0.9.63")
        check(abs(struct.unpack(">Q", body[:8])[0] / 1000 - time.time()) < 60, "SetDate carries the time")
    identity = Identity()
    client.send(identity.create_session({}))
    check(client.raw() == bytes.fromhex("0000000314000501"), "SessionStatus Created for session 5")
    for c in early:
        c.close()
    client.close()


def exchange(port, lease_dir, hosts_file):
    a_id, b_id = Identity(), Identity()
    a, a_session, a_leases = open_session(port, a_id, {"i2cp.dontPublishLeaseSet": "false"})
    b, b_session, b_leases = open_session(port, b_id, {"inbound.quantity": "2", "outbound.quantity": "2"})
    check(len(b_leases) == 2, "inbound.quantity 2 gives two leases")
    # The network database of the harness answers from these files.
    with open(os.path.join(lease_dir, a_id.hash.hex()), "wb") as f:
        f.write(a_id.lease_set(a_leases))
    with open(os.path.join(lease_dir, b_id.hash.hex()), "wb") as f:
        f.write(b_id.lease_set(b_leases))
    with open(hosts_file, "w") as f:
        f.write("a.i2p=" + i2p_b64(a_id.destination) + "\n")

    # B finds A by hash and by name; an unknown name with session 1 and request 7 is the fixed frame.
    b.send(host_lookup(b_session, 1, 10_000, 0, a_id.hash))
    _, reply = b.next(HOST_REPLY)
    check(reply[:7] == struct.pack(">HIB", b_session, 1, 0) and reply[7:] == a_id.destination,
          "HostLookup by hash answered with A's destination")
    b.send(host_lookup(b_session, 2, 10_000, 1, "a.i2p"))
    _, reply = b.next(HOST_REPLY)
    check(reply[6] == 0 and reply[7:] == a_id.destination, "HostLookup by name answered")
    b.send(host_lookup(1, 7, 10_000, 1, "nowhere.i2p"))
    check(b.raw() == bytes.fromhex("000000072700010000000701"), "HostReply not found, session 1, request 7")

    count = int(os.environ.get("I2CP_CHECK_PAYLOADS", "100"))
    rng = random.Random(7)
    sent = {"a": [], "b": []}

    def one(sender, session_id, to_identity, key, n):
        size = 1 if n == 0 else rng.randint(1, 16 * 1024)
        data = bytes([n & 0xFF]) * size
        wrapped = payload(data, 1000 + n, 2000 + n, [6, 17, 18][n % 3])
        sent[key].append(wrapped)
        sender.send(send_message_expires(session_id, to_identity.destination, wrapped, nonce=n))

    def receive(receiver, key, expected_count, label, first_id=0):
        ids, seen = [], set()
        while len(ids) < expected_count:
            got = receiver.next(MESSAGE_PAYLOAD, timeout=30)
            if got is None:
                break
            body = got[1]
            session_id, message_id, size = struct.unpack(">HII", body[:10])
            data = body[10:]
            check(size == len(data), label + ": payload size")
            ids.append(message_id)
            check(data not in seen, label + ": no payload twice")
            seen.add(data)
            check(data in sent[key], label + ": payload intact")
            inner = gzip.decompress(data)
            check(inner == bytes([inner[0]]) * len(inner), label + ": gzip content")
        check(ids == list(range(first_id, first_id + len(ids))), label + ": message ids 0, 1, 2 ...")
        return len(ids)

    # A opens the ratchet session, B answers; then both send the rest.
    one(a, a_session, b_id, "a", 0)
    first_b = receive(b, "a", 1, "to B")
    one(b, b_session, a_id, "b", 0)
    first_a = receive(a, "b", 1, "to A")
    for n in range(1, count):
        one(a, a_session, b_id, "a", n)
        one(b, b_session, a_id, "b", n)
        if n % 10 == 0:
            time.sleep(0.05)
    got_b = first_b + receive(b, "a", count - 1, "to B", first_id=1)
    got_a = first_a + receive(a, "b", count - 1, "to A", first_id=1)
    check(got_a >= 0.95 * count and got_b >= 0.95 * count, "95%% arrive (%d, %d of %d)" % (got_a, got_b, count))

    # DestroySession of the own id is answered Destroyed, and the connection ends.
    a.send(frame(DESTROY_SESSION, struct.pack(">H", a_session)))
    _, status = a.next(SESSION_STATUS)
    check(status == struct.pack(">HB", a_session, 0), "DestroySession answered Destroyed")
    check(a.closed_within(5), "DestroySession of the own session closes the connection")
    b.close()


class LiveSession:
    """A session on a real router: a reader thread collects MessagePayloads and answers every
    RequestVariableLeaseSet with a newly signed lease set, so the client keeps reading while it
    sends and its lease set follows the router's tunnels."""

    def __init__(self, port, identity, options):
        import threading

        self.identity = identity
        self.client, self.session_id, self.leases = open_session(port, identity, options)
        self.lock = threading.Lock()
        self.payloads = []  # (message id, bytes)
        self.host_replies = []
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            try:
                got = self.client.next(timeout=1)
            except (EOFError, OSError):
                self.closed = True
                return
            if got is None:
                continue
            msg_type, body = got
            with self.lock:
                if msg_type == MESSAGE_PAYLOAD:
                    _, message_id, _ = struct.unpack(">HII", body[:10])
                    self.payloads.append((message_id, body[10:]))
                elif msg_type == HOST_REPLY:
                    self.host_replies.append(body)
                elif msg_type == REQUEST_VARIABLE_LEASE_SET:
                    self.leases = parse_leases(body)
                    self.client.send(self.identity.create_lease_set2(self.session_id, self.leases))

    def send(self, data):
        self.client.send(data)

    def lookup(self, hash_bytes, request_id, timeout_ms):
        with self.lock:
            self.host_replies.clear()
        self.send(host_lookup(self.session_id, request_id, timeout_ms, 0, hash_bytes))
        deadline = time.monotonic() + timeout_ms / 1000 + 10
        while time.monotonic() < deadline:
            with self.lock:
                for reply in self.host_replies:
                    if struct.unpack(">I", reply[2:6])[0] == request_id:
                        return reply[7:] if reply[6] == 0 else None
            time.sleep(0.1)
        return None

    def received(self):
        with self.lock:
            return list(self.payloads)


def live_exchange(port_a, port_b, count, limit=180.0):
    """Sessions A (published lease set) and B on two routers of a testnet: B finds A by hash,
    then `count` SendMessageExpires each way, 1 B to 16 KiB, ports and protocols varied. Returns
    the failures (empty when at least 95% arrive within `limit` seconds, none twice, intact, with
    message ids 0, 1, 2 ...)."""
    del failures[:]
    a_id, b_id = Identity(), Identity()
    a = LiveSession(port_a, a_id, {"i2cp.dontPublishLeaseSet": "false"})
    b = LiveSession(port_b, b_id, {})
    found = None
    started = time.monotonic()
    request = 1
    while found is None and time.monotonic() - started < 120:
        found = b.lookup(a_id.hash, request, 20_000)
        request += 1
        if found is None:
            time.sleep(5)
    check(found == a_id.destination, "B finds A's destination by hash")
    if found is None:
        return list(failures)
    rng = random.Random(11)
    sent = {"a": {}, "b": {}}

    def one(session, to_identity, key, n):
        size = 1 if n == 0 else rng.randint(1, 16 * 1024)
        wrapped = payload(bytes([n & 0xFF]) * size, 1000 + n % 50, 2000 + n % 70, [6, 17, 18][n % 3])
        sent[key][wrapped] = n
        session.send(send_message_expires(session.session_id, to_identity.destination, wrapped, nonce=n))

    def wait_for(session, n, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and len(session.received()) < n:
            time.sleep(0.2)
        return len(session.received()) >= n

    # B opens the ratchet session (it holds A's lease set), A answers; then both send the rest.
    begun = time.monotonic()
    for attempt in range(3):
        one(b, a_id, "b", 0)
        if wait_for(a, 1, 30):
            break
    one(a, b_id, "a", 0)
    wait_for(b, 1, 30)
    for n in range(1, count):
        one(b, a_id, "b", n)
        one(a, b_id, "a", n)
        time.sleep(0.03)
    while time.monotonic() - begun < limit:
        if len(a.received()) >= count and len(b.received()) >= count:
            break
        time.sleep(0.5)
    for session, key, label in ((a, "b", "to A"), (b, "a", "to B")):
        got = session.received()
        ids = [message_id for message_id, _ in got]
        check(ids == list(range(len(ids))), label + ": message ids 0, 1, 2 ...")
        datas = [data for _, data in got]
        check(len(set(datas)) == len(datas), label + ": none twice")
        check(all(data in sent[key] for data in datas), label + ": intact")
        numbers = {sent[key][data] for data in datas if data in sent[key]}
        check(len(numbers) >= 0.95 * count, "%s: %d of %d arrived within %.0f s" % (label, len(numbers), count, limit))
        print("i2cp testnet: %s %d of %d" % (label, len(numbers), count))
    return list(failures)


def bad_input(port):
    """Each bad input gets its stated reply or none; the connection lives unless stated."""

    def pending():
        identity = Identity()
        c = Client(port)
        c.send(identity.create_session({}))
        _, status = c.next(SESSION_STATUS)
        session_id = struct.unpack(">H", status[:2])[0]
        _, request = c.next(REQUEST_VARIABLE_LEASE_SET)
        return c, identity, session_id, parse_leases(request)

    # Admission.
    c = Client(port, marker=b"\x2b")
    check(c.closed_within(5), "protocol byte 0x2b closes")
    c = Client(port, marker=b"")
    started = time.monotonic()
    check(c.closed_within(15) and time.monotonic() - started >= 9, "10 s of silence closes")
    c = Client(port)
    c.send(struct.pack(">IB", 65536, GET_DATE))
    check(c.closed_within(5), "a length of 65,536 closes unread")

    # Skipped frames: nothing comes back, the connection lives.
    for msg_type in (0, 9, 40, SEND_MESSAGE):
        c = Client(port)
        c.send(frame(msg_type, b"\x00" * 8))
        check(c.alive(), "type %d skipped, the connection lives" % msg_type)
        c.close()
    identity = Identity()
    c = Client(port)
    c.send(identity.create_session({}, extra=b"\x00"))
    check(c.alive(), "a byte after the signature: refused, the connection lives")
    c.send(identity.create_session({"inbound.quantity": "17"}))
    got = c.next(SESSION_STATUS, timeout=5)
    check(got is not None and got[1][2] == 3, "quantity 17 answered Invalid")
    c.send(identity.create_lease_set2(1, []))
    check(c.alive(), "an early lease set is dropped, the connection lives")
    c.close()

    c, identity, session_id, leases = pending()
    for kind in (1, 5, 7):
        c.send(identity.create_lease_set2(session_id, leases, kind=kind))
        check(c.alive(), "CreateLeaseSet2 kind %d dropped, the connection lives" % kind)
    c.send(identity.create_lease_set2(session_id, leases, keys=[]))
    check(c.alive(), "zero keys dropped, the connection lives")
    c.send(identity.create_lease_set2(session_id, leases, keys=[(0, identity.private_key())]))
    check(c.alive(), "key type 0 dropped, the connection lives")
    c.send(Identity().create_lease_set2(session_id, leases))
    got = c.next(SESSION_STATUS, timeout=5)
    check(got is not None and got[1] == struct.pack(">HB", session_id, 3), "a foreign lease set answered Invalid")
    check(c.closed_within(5), "a foreign lease set closes")

    c, identity, session_id, leases = pending()
    c.send(identity.create_lease_set2(session_id, leases))
    c.send(send_message_expires(session_id, Identity().destination, b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00"))
    check(c.alive(), "a 9-byte payload is refused, the connection lives")
    c.send(host_lookup(session_id, 3, 1000, 2, b"\x00" * 32))
    check(c.alive(), "lookup kind 2 is refused, the connection lives")
    c.close()


def main():
    harness = sys.argv[1]
    with tempfile.TemporaryDirectory() as lease_dir:
        hosts_file = os.path.join(lease_dir, "hosts.txt")
        open(hosts_file, "w").close()
        proc = subprocess.Popen([harness, "--hosts", hosts_file, "--lease-sets", lease_dir],
                                stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline().split()
            if len(line) != 2 or line[0] != "port":
                print("harness did not start", file=sys.stderr)
                return 1
            port = int(line[1])
            vectors(port)
            exchange(port, lease_dir, hosts_file)
            bad_input(port)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
