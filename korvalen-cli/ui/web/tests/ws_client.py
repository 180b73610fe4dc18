"""A WebSocket client written from RFC 6455, with no library: the opening handshake (section 4),
masked client frames (5.3), text, binary and close frames (5.6, 5.5.1), and a reader of the
server's unmasked frames. Used by the console checks; loopback only."""

import base64
import hashlib
import json
import os
import socket
import struct
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"  # RFC 6455, section 1.3


def accept_key(key: str) -> str:
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


# The example of section 1.3.
assert accept_key("dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def http_request(port, head: str, host="127.0.0.1", timeout=5.0):
    """Sends one raw request head and returns (status, headers, body) of the answer."""
    s = socket.create_connection((host, port), timeout=timeout)
    try:
        s.sendall(head.encode("latin-1"))
        return read_response(s)
    finally:
        s.close()


def read_response(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the response head")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:length]


class HandshakeRefused(Exception):
    def __init__(self, status, body):
        super().__init__(f"upgrade refused with {status}")
        self.status = status
        self.body = body


class WebSocket:
    def __init__(self, port, host_header=None, origin=None, key=None, timeout=5.0, address="127.0.0.1", path="/ws"):
        self.sock = socket.create_connection((address, port), timeout=timeout)
        self.buffer = b""
        self.key = key or base64.b64encode(os.urandom(16)).decode()
        host_header = host_header or f"127.0.0.1:{port}"
        head = (f"GET {path} HTTP/1.1\r\nHost: {host_header}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Key: {self.key}\r\nSec-WebSocket-Version: 13\r\n")
        if origin is not None:
            head += f"Origin: {origin}\r\n"
        self.sock.sendall((head + "\r\n").encode("latin-1"))
        self.status, self.headers, body = self._read_head()
        if self.status != 101:
            self.sock.close()
            raise HandshakeRefused(self.status, body)
        if self.headers.get("sec-websocket-accept") != accept_key(self.key):
            raise AssertionError("wrong Sec-WebSocket-Accept: %r" % self.headers.get("sec-websocket-accept"))
        if self.headers.get("upgrade", "").lower() != "websocket":
            raise AssertionError("no Upgrade: websocket in the answer")

    def _read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        status = int(lines[0].split(" ")[1])
        body = b""
        if status != 101:
            length = int(headers.get("content-length", "0"))
            while len(self.buffer) < length:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                self.buffer += chunk
            body = self.buffer[:length]
        return status, headers, body

    def send_frame(self, opcode, payload: bytes, fin=True):
        mask = os.urandom(4)
        first = (0x80 if fin else 0) | opcode
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", first, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", first, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", first, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send_text(self, text):
        self.send_frame(OP_TEXT, text.encode("utf-8") if isinstance(text, str) else text)

    def send_json(self, obj):
        self.send_text(json.dumps(obj))

    def send_close(self, code=1000, reason=b""):
        self.send_frame(OP_CLOSE, struct.pack("!H", code) + reason)

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def recv_frame(self):
        b0, b1 = self._take(2)
        if b1 & 0x80:
            raise AssertionError("a server frame must not be masked")
        if b0 & 0x70:
            raise AssertionError("reserved bits set")
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._take(8))[0]
        return bool(b0 & 0x80), b0 & 0x0F, self._take(n)

    def recv_message(self, timeout=None):
        """(opcode, payload) of the next whole message; pings answered; close frames returned."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        parts, opcode = [], None
        while True:
            fin, op, payload = self.recv_frame()
            if op == OP_PING:
                self.send_frame(OP_PONG, payload)
                continue
            if op == OP_CLOSE:
                return OP_CLOSE, payload
            if op != OP_CONT:
                opcode = op
            parts.append(payload)
            if fin:
                return opcode, b"".join(parts)

    def recv_status(self, timeout=5.0):
        op, payload = self.recv_message(timeout)
        if op != OP_TEXT:
            raise AssertionError(f"expected a text message, got opcode {op}")
        return payload

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def canonical(payload: bytes) -> bytes:
    """The message as a compact serializer with sorted keys writes it."""
    return json.dumps(json.loads(payload.decode("utf-8")), sort_keys=True, separators=(",", ":"),
                      ensure_ascii=False).encode("utf-8")


# A model of the status texts, from the console's description.
def format_bytes(x: float):
    if x < 1e3:
        return x, "B"
    if x < 1e6:
        return x / 1e3, "KB"
    if x < 1e9:
        return x / 1e6, "MB"
    if x < 1e12:
        return x / 1e9, "GB"
    return x / 1e12, "TB"


def bandwidth_text(label, total, uptime):
    a, u = format_bytes(float(total))
    r, ru = format_bytes(float(total) / max(uptime, 1))
    return f"{label}: {a:.2f} {u} ({r:.2f} {ru}/s)"


def uptime_of(message: dict) -> int:
    h, m, s = [int(w) for w in message["uptime"].split() if w.isdigit()]
    assert message["uptime"] == f"Uptime: {h} h {m} min {s} s", message["uptime"]
    return h * 3600 + m * 60 + s


def ratio_text(succeeded, failed):
    if succeeded + failed == 0:
        return "Tunnel build success rate: 0%"
    return f"Tunnel build success rate: {int(succeeded / (succeeded + failed) * 100)}%"


def check_message(payload: bytes, counters: dict = None) -> dict:
    """Checks the byte form and the texts; `counters` (bandwidth, num_routers, ...) when known."""
    if canonical(payload) != payload:
        raise AssertionError("not the compact sorted form:\n%r\n%r" % (payload[:200], canonical(payload)[:200]))
    m = json.loads(payload)
    keys = ["bandwidth", "client_destinations", "num_routers", "num_transit_tunnels", "server_destinations",
            "status", "transit_bandwidth", "tunnel_build_ratio", "uptime"]
    assert list(m.keys()) == keys, list(m.keys())
    up = max(uptime_of(m), 1)
    assert uptime_of(m) >= 1, m["uptime"]
    assert m["status"].startswith("Status: "), m["status"]
    if counters:
        assert m["bandwidth"] == bandwidth_text("Total bandwidth", counters["bandwidth"], up), m["bandwidth"]
        assert m["transit_bandwidth"] == bandwidth_text("Transit bandwidth", counters["transit_bandwidth"], up)
        assert m["num_routers"] == f"Number of connected routers: {counters['num_routers']}", m["num_routers"]
        assert m["num_transit_tunnels"] == f"Transit tunnels: {counters['num_transit_tunnels']}"
        assert m["tunnel_build_ratio"] == ratio_text(counters["succeeded"], counters["failed"]), m["tunnel_build_ratio"]
    return m


def status_model(elapsed):
    """The console's shutdown text for a graceful shutdown `elapsed` seconds old (None: none)."""
    if elapsed is None:
        return "Active"
    if elapsed > 600:
        return "Shutting down now"
    r = int(600 - elapsed)
    if r > 60:
        return f"Shutting down ({r // 60} m {r % 60} s)"
    if r >= 1:
        return f"Shutting down ({r} s)"
    return "Shutting down now"


def wait_until(predicate, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
