#!/usr/bin/env python3
"""The web console over loopback sockets, against a console with scripted router events
(console_fixture): the handshake, the pushes byte for byte and text for text, the upgrade check,
bad input, the limits, and the two shutdown commands.

    console_check.py <console_fixture> [--memory-seconds N]   (600: the ten-minute run)
"""

import argparse
import json
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[3] / "scripts"))

import test_ports  # noqa: E402
import ws_client  # noqa: E402
from ws_client import WebSocket, HandshakeRefused, check_message, http_request, wait_until  # noqa: E402

COUNTERS = {"bandwidth": 1_500_000, "num_routers": 3, "num_transit_tunnels": 2, "transit_bandwidth": 999,
            "succeeded": 2, "failed": 1}


def tricky_name(i):
    forms = ["plain-{}", "quote\"{}\\", "tab\t{}\n", "<img src=x onerror=\"document.title='owned'\">{}",
             "caf\u00e9-\u20ac-{}", "ctl\x01{}\x1f"]
    return forms[i % 6].replace("{}", str(i))


class Console:
    def __init__(self, binary, port, refresh=1, destinations=6):
        self.proc = subprocess.Popen([binary, str(port), str(refresh), str(destinations)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1,
                                     env=dict(os.environ, NO_COLOR="1"))
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        if not wait_until(lambda: self.find("listening") or self.find("bind failed"), 10):
            raise AssertionError("the console did not start")
        self.port = port

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def find(self, text):
        with self.lock:
            return [l for l in self.lines if text in l]

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.tell("quit")
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def rss_kib(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0


def origin(port):
    return f"http://127.0.0.1:{port}"


def check_pushes(console):
    port = console.port
    # The handshake with the key of RFC 6455's own example gets that example's accept value.
    ws = WebSocket(port, origin=origin(port), key="dGhlIHNhbXBsZSBub25jZQ==")
    assert ws.headers["sec-websocket-accept"] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
    t0 = time.monotonic()
    first = ws.recv_status(timeout=2)
    assert time.monotonic() - t0 < 0.5, "the first push was not sent at once"
    m = check_message(first, COUNTERS)
    assert m["tunnel_build_ratio"] == "Tunnel build success rate: 66%", m
    assert m["status"] == "Status: Active", m
    assert m["client_destinations"] == [tricky_name(i) for i in range(6)], m["client_destinations"]
    assert m["server_destinations"] == [[tricky_name(i + 1), f"b32-{i}"] for i in range(6)]
    times = []
    for _ in range(3):
        check_message(ws.recv_status(timeout=3), COUNTERS)
        times.append(time.monotonic() - t0)
    gaps = [b - a for a, b in zip([0] + times, times)]
    assert all(0.7 < g < 1.5 for g in gaps), f"pushes not one a second: {gaps}"

    # localhost works as well as the address.
    other = WebSocket(port, host_header=f"localhost:{port}", origin=f"http://localhost:{port}")
    check_message(other.recv_status(), COUNTERS)
    other.close()
    ws.close()
    print("pushes: first at once, then one a second, byte for byte and text for text")


def check_refusals(console):
    port = console.port
    for host, orig in [(f"evil.example:{port}", None), (f"127.0.0.1:{port}", "http://evil.example"),
                       (f"127.0.0.1:{port}", "http://127.0.0.2:8000"), (f"evil.example:{port}", origin(port))]:
        try:
            WebSocket(port, host_header=host, origin=orig)
        except HandshakeRefused as refused:
            assert refused.status == 403, (host, orig, refused.status)
        else:
            raise AssertionError(f"upgrade allowed for Host {host} Origin {orig}")
    status, headers, body = http_request(port, f"GET /x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n")
    assert status == 404 and body == b"", (status, body)
    status, headers, body = http_request(port, f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n")
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8", (status, headers)
    for needle in [b'id="uptime"', b'id="serverDestinations"', b"Dark mode", b'"theme"', b"textContent"]:
        assert needle in body, needle
    assert b"innerHTML" not in body and b"insertAdjacentHTML" not in body
    # A head larger than 8 KiB gets no answer but the end of the connection.
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Big: {'a' * 9000}\r\n\r\n".encode())
    try:
        answer = s.recv(4096)
    except ConnectionResetError:
        answer = b""
    assert not answer.startswith(b"HTTP/1.1 200"), answer[:40]
    s.close()
    print("refusals: 403 for other hosts and origins, 404 with an empty body, big heads cut")


def check_bad_input(console):
    port = console.port
    ws = WebSocket(port, origin=origin(port))
    ws.recv_status()
    before = len(console.find("WARN"))
    ws.send_frame(ws_client.OP_BINARY, b"\xff\xfe{\x80")
    ws.send_text("not json")
    ws.send_json({"type": "x", "action": "graceful_shutdown"})
    ws.send_json({"action": "graceful_shutdown"})
    check_message(ws.recv_status(timeout=3))  # still open, still pushed to
    time.sleep(0.3)
    assert len(console.find("WARN")) == before, console.find("WARN")
    assert not console.find("shutdown request")
    ws.send_json({"type": "command", "action": "x"})
    assert wait_until(lambda: console.find("uknown command"), 3), "no WARN for an unknown command"
    line = console.find("uknown command")[0]
    assert "WARN" in line and 'Some("x")' in line, line
    check_message(ws.recv_status(timeout=3))

    # A message over 4 KiB ends that session only.
    keep = WebSocket(port, origin=origin(port))
    keep.recv_status()
    ws.send_text("x" * 5 * 1024)
    ended = False
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            op, payload = ws.recv_message(timeout=3)
        except (ConnectionError, OSError):
            ended = True
            break
        if op == ws_client.OP_CLOSE:
            assert payload[:2] == (1009).to_bytes(2, "big"), payload
            ended = True
            break
    assert ended, "a 5 KiB message did not close its session"
    check_message(keep.recv_status(timeout=3))
    keep.close()
    ws.close()
    print("bad input: ignored without a line, unknown command warned, a 5 KiB message ends its session")


def check_limits(console):
    port = console.port
    sessions = [WebSocket(port, origin=origin(port)) for _ in range(32)]
    for s in sessions:
        check_message(s.recv_status())
    for s in sessions:  # every one of them pushed to again
        check_message(s.recv_status(timeout=3))
    # The 33rd is not accepted while 32 are open: its handshake gets no answer.
    late = socket.create_connection(("127.0.0.1", port), timeout=5)
    late.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    late.settimeout(2)
    try:
        early = late.recv(1)
    except socket.timeout:
        early = None
    assert early is None, "the 33rd connection was served while 32 were open"
    sessions.pop().close()
    late.settimeout(5)
    answer = late.recv(4096)
    assert answer.startswith(b"HTTP/1.1 101"), answer[:40]
    late.close()
    for s in sessions:
        s.close()
    print("limits: 32 sessions all pushed to, the 33rd waits for a free slot")


def check_graceful(console):
    port = console.port
    ws = WebSocket(port, origin=origin(port))
    ws.recv_status()
    ws.send_json({"type": "command", "action": "graceful_shutdown"})
    assert wait_until(lambda: console.find("shutdown request"), 3), "the graceful request did not reach the channel"
    # The router's event starts the countdown at the console's next tick.
    console.tell("graceful")
    deadline = time.monotonic() + 4
    while True:
        m = check_message(ws.recv_status(timeout=3))
        if m["status"] != "Status: Active":
            break
        assert time.monotonic() < deadline, "the countdown did not start"
    assert m["status"] in ("Status: Shutting down (9 m 59 s)", "Status: Shutting down (10 m 0 s)"), m["status"]
    m = check_message(ws.recv_status(timeout=3))
    assert m["status"].startswith("Status: Shutting down (9 m 5"), m["status"]
    ws.close()
    print("graceful: the request reaches the front end, the pushes count down")


def check_forceful(binary):
    console = Console(binary, test_ports.free_port("127.0.0.1"))
    port = console.port
    try:
        others = [WebSocket(port, origin=origin(port)) for _ in range(2)]
        ws = WebSocket(port, origin=origin(port))
        ws.recv_status()
        ws.send_json({"type": "command", "action": "forceful_shutdown"})
        console.proc.wait(5)
        assert console.proc.returncode == 0, console.proc.returncode
        for o in others:
            o.close()
        print("forceful: exit status 0 with two other sessions open")
    finally:
        console.stop()


def check_port_taken(binary):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    console = Console(binary, port)
    try:
        assert console.find("bind failed")
        warn = console.find("failed to bind to router ui port")
        assert warn and "WARN" in warn[0] and str(port) in warn[0], console.lines
        assert console.proc.poll() is None, "the process ended after a failed bind"
    finally:
        console.stop()
        blocker.close()
    print("port taken: one WARN with the port, the process runs on")


def check_memory(binary, seconds):
    console = Console(binary, test_ports.free_port("127.0.0.1"), refresh=1, destinations=1024)
    try:
        port = console.port
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        time.sleep(3)
        start = console.rss_kib()
        end = time.monotonic() + seconds
        peak = start
        while time.monotonic() < end:
            time.sleep(1)
            peak = max(peak, console.rss_kib())
        grown = (peak - start) / 1024
        assert grown < 16, f"RSS grew {grown:.1f} MiB"
        s.close()
        print(f"memory: a client that never reads for {seconds} s, RSS grew {grown:.2f} MiB")
    finally:
        console.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("fixture")
    parser.add_argument("--memory-seconds", type=int, default=30)
    args = parser.parse_args()
    console = Console(args.fixture, test_ports.free_port("127.0.0.1"))
    try:
        check_pushes(console)
        check_refusals(console)
        check_bad_input(console)
        check_limits(console)
        check_graceful(console)
    finally:
        console.stop()
    check_forceful(args.fixture)
    check_port_taken(args.fixture)
    check_memory(args.fixture, args.memory_seconds)
    print("web console check passed")


if __name__ == "__main__":
    main()
