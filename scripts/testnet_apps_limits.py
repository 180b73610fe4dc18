"""Step 7 of the tunnels-apps scenario (scripts/testnet_apps.py): the client tunnels under load.

  a. COUNT client tunnels on A, all to B's echo service, each relaying 1 MiB each way at once:
     every one comes back whole (SHA-256).
  b. A local reader on A that stops reading for 60 s while B's `flood` service sends FLOOD_MIB MiB
     at once: A's resident memory (VmRSS) grows by less than 32 MiB over what it was before the
     connection, and once the reader goes on every byte arrives intact.

The tunnels of this step are in the routers' configuration from their first start, and only in
the full form of the scenario.
"""

import hashlib
import socket
import threading
import time

import test_ports
import testnet

COUNT = 20
EACH = 1 << 20
# More than the memory bound and all that the kernel's socket buffers along the way (the reader's,
# the relay's and the SAM connection's inside A) can hold, so that a buffer in A that follows what
# B sends rather than what the reader takes shows.
FLOOD_MIB = 48
PAUSE = 60.0
RSS_LIMIT_MIB = 32
# The reader's own receive buffer, kept small so that the bytes B sends during the pause wait in A.
READER_BUFFER = 64 * 1024


class FloodServer:
    """B's `flood` service: sends its bytes to each connection at once, then ends its side, and
    discards what it gets."""

    def __init__(self):
        self.data = testnet.pattern(FLOOD_MIB << 20, 7)
        self.listener = socket.create_server(("127.0.0.1", test_ports.free_port("127.0.0.1")))
        self.port = self.listener.getsockname()[1]
        testnet.accept_each(self.listener, self.flood)

    def flood(self, conn):
        with conn:
            try:
                conn.sendall(self.data)
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    def close(self):
        self.listener.close()


def server_entries(flood_port: int) -> list:
    """B's server tunnels of this step: (name, port)."""
    return [("flood", flood_port)]


def client_entries(ports: dict) -> list:
    """A's client tunnels of this step: (name, port, destination); `ports` gets their ports."""
    entries = [(f"many{i}", "echo.i2p") for i in range(COUNT)] + [("flood", "flood.i2p")]
    for name, _ in entries:
        ports[name] = test_ports.free_port("127.0.0.1")
    return [(name, ports[name], destination) for name, destination in entries]


def many_at_once(ports: dict, echo_round, limit: float = 600.0) -> list:
    """COUNT echo rounds of EACH bytes, one through each of the many tunnels, all at once."""
    results = [None] * COUNT
    started = time.monotonic()

    def run(i):
        results[i] = echo_round(ports[f"many{i}"], EACH, limit) or "intact"

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(COUNT)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(max(limit + 60 - (time.monotonic() - started), 0.1))
    bad = {i: r for i, r in enumerate(results) if r != "intact"}
    if bad:
        return [f"step 7: of {COUNT} tunnels at once {len(bad)} failed: "
                + "; ".join(f"many{i}: {r or 'unfinished'}" for i, r in sorted(bad.items()))]
    print(f"testnet: step 7: {COUNT} client tunnels relayed {EACH >> 20} MiB each way at once, all intact, "
          f"in {time.monotonic() - started:.0f} s")
    return []


def reader_paused(a, port: int, data: bytes, limit: float = 900.0) -> list:
    """The flood read with a 60 s pause after its first bytes, A's memory watched meanwhile."""
    expected = hashlib.sha256(data).digest()
    total = len(data)
    deadline = time.monotonic() + 180
    while True:  # until the stream is open: a failed one is closed with no byte
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, READER_BUFFER)
        sock.settimeout(limit)
        try:
            sock.connect(("127.0.0.1", port))
            first = sock.recv(READER_BUFFER)
        except OSError:
            first = b""
        if first:
            break
        sock.close()
        if time.monotonic() > deadline:
            return ["step 7: no byte of the flood came through within 180 s"]
        time.sleep(1)
    base = testnet.rss_kib(a)
    peak = base
    paused_until = time.monotonic() + PAUSE
    while time.monotonic() < paused_until:
        peak = max(peak, testnet.rss_kib(a))
        time.sleep(0.5)
    paused_peak = peak
    received = hashlib.sha256(first)
    count = len(first)
    resumed = time.monotonic()
    outcome = None
    last_sample = resumed
    with sock:
        try:
            while chunk := sock.recv(65536):
                received.update(chunk)
                count += len(chunk)
                if time.monotonic() - last_sample > 0.5:
                    peak = max(peak, testnet.rss_kib(a))
                    last_sample = time.monotonic()
        except OSError as error:
            outcome = f"the read failed after {count} of {total} bytes ({error!r})"
    took = time.monotonic() - resumed
    grown, grown_all = (paused_peak - base) / 1024, (peak - base) / 1024
    print(f"testnet: step 7: A's resident memory {base / 1024:.1f} MiB before the flood, grew {grown:.1f} MiB "
          f"at most during the {PAUSE:.0f} s pause and {grown_all:.1f} MiB at most until the end")
    failures = []
    if outcome is None and (count != total or received.digest() != expected):
        outcome = f"{count} of {total} bytes came through{' (altered)' if count == total else ''}"
    if outcome:
        failures.append(f"step 7: the paused reader: {outcome}")
    else:
        print(f"testnet: step 7: {FLOOD_MIB} MiB came through intact {took:.0f} s after the reader went on")
    if grown_all >= RSS_LIMIT_MIB:
        failures.append(f"step 7: A's resident memory grew {grown_all:.1f} MiB with a paused reader "
                        f"(limit {RSS_LIMIT_MIB} MiB)")
    return failures


def run(a, ports: dict, flood: FloodServer, echo_round) -> list:
    return many_at_once(ports, echo_round) or reader_paused(a, ports["flood"], flood.data)
