#!/usr/bin/env python3
"""The client and server tunnels among real routers (scripts/testnet.py --scenario tunnels-apps).

The SAM testnet's routers (8, 3 floodfills, network 99, insecure tunnels) with [sam] on two
non-floodfill routers, A and B. B offers two server tunnels: `echo`, in front of a Python echo
server on 127.0.0.1, and `web`, in front of a Python HTTP server; their key files lie in B's
base directory. A has client tunnels to "echo.i2p" and "web.i2p", which A's address book
([address-book] without a download; the file written here from B's key files) maps to B's
destinations, and one to a .b32.i2p address that nobody publishes. Steps, each failure named:

  1. B's key files: 608 characters, mode 0600, ending "=", no line ending; 455 bytes of a 391-byte
     destination whose key certificate names Ed25519, and a seed that signs for it; B logs
     "starting server tunnel" for both.
  2. Through A's echo port, --echo-mib MiB each way (10 by default), the client half-closing once
     it has sent all: the bytes come back whole (SHA-256). curl through A's web port gets B's page
     byte for byte.
  3. A second local connection made during a relay is reset when the first ends; the next one is
     served.
  4. B restarted (SIGINT twice, started again): its key files are unchanged and A reaches both
     services again under the same destinations.
  5. Through the tunnel to the unpublished address every local connection is accepted and closed
     with no byte, and the port then stays closed for 15 s.
  6. Bad input, both routers restarted with more tunnels: B's key files holding a newline and SAM
     words, invalid UTF-8, nothing, or a directory in place of the file are each left out with
     their WARN and left as they were; a key path in a missing directory gives "failed to write
     destination to disk" and the tunnel runs; two server tunnels with one name make B refuse its
     configuration ("all server tunnels must have a unique name") and touch no file; A's client
     tunnel on a port already taken is tried again every 15 s and serves once the port is free;
     the other tunnels serve.
  7. Limits (run before step 4; scripts/testnet_apps_limits.py): 20 client tunnels on A to B's echo
     relay 1 MiB each way at once, all intact; a reader on A pauses 60 s while B's `flood` service
     sends 48 MiB: A's resident memory grows by less than 32 MiB and the flood arrives intact. Its
     tunnels (`flood` on B, 21 more on A) are configured only when the step runs.

No router may end early or log ERROR. With --short (the CTest form) step 2 moves 256 KiB each way,
step 5 makes one round and steps 4, 6 and 7 are left out. --apps-steps picks steps (step 1 and the wait for
the echo tunnel always run; step 4 alone first fetches the page once, so that A has used both of
B's destinations before the restart).
"""

import hashlib
import http.server
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

import test_ports
import testnet
import testnet_apps_limits

sam_client = testnet.sam_client
sys.path.insert(0, str(testnet.ROOT / "korvalen-cli" / "tunnel" / "server" / "tests"))
import check_key_file  # noqa: E402  (the key file read from its bytes alone, with python3-cryptography)


class AppsRouter(testnet.Router):
    """A router whose router.toml also carries its address book and tunnels (`tables()`)."""

    def __init__(self, *a, tables=lambda: "", **kw):
        self.tables = tables
        super().__init__(*a, **kw)

    def new_ports(self):
        super().new_ports()
        with open(self.base / "router.toml", "a") as toml:
            toml.write(self.tables())


class EchoServer:
    """Echoes every connection's bytes and, at the client's end of data, ends its own."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", test_ports.free_port("127.0.0.1")))
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


class WebServer:
    """B's web site: one page of random bytes, served by Python's HTTP server."""

    def __init__(self, directory: pathlib.Path):
        directory.mkdir(parents=True, exist_ok=True)
        self.page = os.urandom(200_000)
        (directory / "page.bin").write_bytes(self.page)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=str(directory), **kw)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", test_ports.free_port("127.0.0.1")), Quiet)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def destination_of(path: pathlib.Path) -> str:
    """The public destination (I2P base64) at the head of a key file."""
    raw = sam_client.i2p_b64decode(path.read_text())
    return sam_client.i2p_b64encode(raw[:sam_client.DESTINATION_LEN])


def connect(port: int, limit: float, timeout: float = 120.0) -> socket.socket:
    """A connection to a client tunnel's port, tried again while the tunnel is between two
    connections (its listener is closed then)."""
    deadline = time.monotonic() + limit
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            sock.settimeout(timeout)
            return sock
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


class Backlogged(Exception):
    """Reset before any byte came back: the connection waited in the backlog of the listener of
    the tunnel's previous connection, which is closed once that relay has ended."""


def echo_round(port: int, size: int, limit: float) -> str:
    """`size` random bytes through the echo tunnel, written by one thread while this one reads;
    the client half-closes after its last byte and reads on to the end. None when whole, else
    what went wrong."""
    for _ in range(5):
        try:
            return echo_once(port, size, limit)
        except Backlogged:
            time.sleep(0.5)
    return "five connections in a row reset before any byte came back"


def echo_once(port: int, size: int, limit: float) -> str:
    data = os.urandom(size)
    try:
        sock = connect(port, 30, timeout=limit)
    except OSError as error:
        return f"no connection to the echo tunnel ({error!r})"
    sent_error = []

    def send():
        try:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
        except OSError as error:
            sent_error.append(error)

    writer = threading.Thread(target=send, daemon=True)
    writer.start()
    received = hashlib.sha256()
    count = 0
    started = time.monotonic()
    try:
        while chunk := sock.recv(65536):
            received.update(chunk)
            count += len(chunk)
    except ConnectionResetError as error:
        if count == 0:
            raise Backlogged() from error
        return f"echo read failed after {count} of {size} bytes ({error!r})"
    except OSError as error:
        return f"echo read failed after {count} of {size} bytes ({error!r})"
    finally:
        sock.close()
        writer.join(5)
    if sent_error:
        # The reset can reach the writing thread first; the reader then sees only the end.
        if count == 0 and isinstance(sent_error[0], (ConnectionResetError, BrokenPipeError)):
            raise Backlogged() from sent_error[0]
        return f"echo write failed: {sent_error[0]!r}"
    if count != size or received.digest() != hashlib.sha256(data).digest():
        return f"echo returned {count} of {size} bytes{' (altered)' if count == size else ''}"
    print(f"testnet: {size} bytes each way through the echo tunnel in {time.monotonic() - started:.1f} s")
    return None


def echo_served(port: int, limit: float) -> bool:
    """True once a short message comes back through the echo tunnel within `limit` seconds,
    trying again after each failed connection (a stream that could not open ends it)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with connect(port, 20, timeout=max(deadline - time.monotonic(), 1)) as sock:
                sock.sendall(b"ping\n")
                if sock.recv(16) == b"ping\n":
                    return True
        except OSError:
            pass
        time.sleep(1)
    return False


def curl_page(port: int, limit: float) -> bytes:
    done = subprocess.run(["curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", str(int(limit)),
                           f"http://127.0.0.1:{port}/page.bin"], capture_output=True, timeout=limit + 10)
    if done.returncode != 0:
        raise OSError(f"curl exit {done.returncode}: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout


def web_served(port: int, page: bytes, limit: float):
    """None once curl gets the page whole within `limit` seconds (tried again on failure), else
    the last failure."""
    deadline = time.monotonic() + limit
    last = "not tried"
    while time.monotonic() < deadline:
        try:
            got = curl_page(port, max(deadline - time.monotonic(), 5))
            if got == page:
                return None
            last = f"curl got {len(got)} bytes, not the {len(page)}-byte page"
        except (OSError, subprocess.TimeoutExpired) as error:
            last = str(error)
        time.sleep(1)
    return last


def second_connection_reset(port: int) -> str:
    """A relay in progress, a second connection waiting in the backlog: when the first ends the
    second is reset, and the one after is served."""
    try:
        first = connect(port, 30, timeout=60)
        first.sendall(b"first\n")
        if first.recv(16) != b"first\n":
            return "the first connection was not relayed"
        second = connect(port, 1, timeout=60)
    except OSError as error:
        return f"no relay to hold open ({error!r})"
    time.sleep(1)
    with second:
        first.close()
        try:
            got = second.recv(16)
            outcome = f"read {got!r}"
        except ConnectionResetError:
            outcome = "reset"
        except OSError as error:
            outcome = repr(error)
    if outcome != "reset":
        return f"the waiting connection was not reset when the first ended: {outcome}"
    if not echo_served(port, 120):
        return "the connection after the reset one was not served"
    return None


def unreachable_closes(port: int, rounds: int) -> str:
    """Each connection to the tunnel of an unpublished address is accepted and closed with no
    byte; the port then refuses connections for 15 s."""
    for round_ in range(rounds):
        try:
            sock = connect(port, 20 if round_ == 0 else 5, timeout=180)
        except OSError as error:
            return f"round {round_ + 1}: not accepted ({error!r})"
        started = time.monotonic()
        with sock:
            try:
                got = sock.recv(16)
            except ConnectionResetError:
                got = b""
        closed_at = time.monotonic()
        if got:
            return f"round {round_ + 1}: read {got!r} from an unreachable destination"
        print(f"testnet: unreachable destination: connection closed with no byte after {closed_at - started:.0f} s")
        # Closed for 15 s: probe until shortly before the end of the pause, then wait it out. The
        # tunnel drops the local connection and then its listener, so a probe in between lands in
        # the backlog of a listener that is going away, and is reset with it at once.
        time.sleep(0.2)
        while time.monotonic() < closed_at + 14:
            if listening(port):
                return f"round {round_ + 1}: port open again {time.monotonic() - closed_at:.1f} s after the close"
            time.sleep(0.5)
        time.sleep(max(closed_at + 15 - time.monotonic(), 0))
    return None


def listening(port: int) -> bool:
    """True when a connection to the port is taken and held for a second."""
    try:
        probe = socket.create_connection(("127.0.0.1", port), timeout=2)
    except ConnectionRefusedError:
        return False
    with probe:
        probe.settimeout(1)
        try:
            return probe.recv(1) != b""
        except socket.timeout:
            return True
        except ConnectionResetError:
            return False


def random_b32() -> str:
    return sam_client.b32_address(os.urandom(sam_client.DESTINATION_LEN))


def run(args, work) -> int:
    floodfills = min(max(args.floodfills, 1), 3, args.routers - 3)
    extra = ["--net-id", "99", "--insecure-tunnels"]
    echo, web = EchoServer(), WebServer(work / "site")
    ports = {name: test_ports.free_port("127.0.0.1") for name in ("echo", "web", "nowhere")}
    nowhere = random_b32()
    limits = "7" in args.apps_steps and not args.short
    flood = testnet_apps_limits.FloodServer() if limits else None
    servers = [("echo", echo.port), ("web", web.port)]
    clients = [(name, ports[name], destination)
               for name, destination in (("echo", "echo.i2p"), ("web", "web.i2p"), ("nowhere", nowhere))]
    if limits:
        servers += testnet_apps_limits.server_entries(flood.port)
        clients += testnet_apps_limits.client_entries(ports)

    def server_tables():
        return "".join(f'\n[[server-tunnels]]\nname = "{name}"\nport = {port}\ndestination_path = "{name}.dat"\n'
                       for name, port in servers)

    def client_tables():
        return "\n[address-book]\n" + "".join(
            f'\n[[client-tunnels]]\nname = "{name}"\nport = {port}\ndestination = "{destination}"\n'
            for name, port, destination in clients)

    a_index, b_index = floodfills, floodfills + 1
    routers = [AppsRouter(args.binary, work, i + 1, i < floodfills, args.log, extra, free_ports=True,
                          sam=i in (a_index, b_index),
                          tables={a_index: client_tables, b_index: server_tables}.get(i, lambda: ""))
               for i in range(args.routers)]
    a, b = routers[a_index], routers[b_index]
    keys = {name: b.base / f"{name}.dat" for name, _ in servers}
    failures = []

    def finish():
        return testnet.finish_sam(routers, failures, work)
    try:
        if not testnet.first_run(routers):
            failures.append("a router did not write router.info within 30 s")
            return finish()
        started = testnet.start_all(routers, testnet.share_router_infos)
        if started is None:
            failures.append(testnet.START_FAILURE)
            return finish()

        # 1. The key files, and A's address book written from them.
        if not testnet.wait_for(lambda: all(testnet.logged(b, "starting server tunnel", f"name={n}")
                                            for n in keys), 60):
            failures.append("step 1: B did not log 'starting server tunnel' for echo and web within 60 s")
            return finish()
        for path in keys.values():
            if problem := check_key_file.check(path):
                failures.append(f"step 1: {path.name}: {problem}")
        if failures:
            return finish()
        stored = {name: path.read_bytes() for name, path in keys.items()}
        book = a.base / "addressbook"
        book.mkdir(exist_ok=True)
        (book / "addresses").write_text("".join(f"{n}.i2p={destination_of(p)}\n" for n, p in keys.items()))
        print(f"testnet: step 1 passed after {time.monotonic() - started:.0f} s")

        # 2. Data both ways.
        if not echo_served(ports["echo"], 180):
            failures.append("step 2: nothing came back through the echo tunnel within 180 s")
            return finish()
        print(f"testnet: echo tunnel up after {time.monotonic() - started:.0f} s")
        if "2" in args.apps_steps:
            size = 256 * 1024 if args.short else args.echo_mib << 20
            if problem := echo_round(ports["echo"], size, 90 if args.short else 300):
                failures.append(f"step 2: {problem}")
            if problem := web_served(ports["web"], web.page, 120):
                failures.append(f"step 2: curl through the web tunnel: {problem}")
            if failures:
                return finish()
            print(f"testnet: step 2 passed after {time.monotonic() - started:.0f} s")

        # 3. One connection at a time.
        if "3" in args.apps_steps:
            if problem := second_connection_reset(ports["echo"]):
                failures.append(f"step 3: {problem}")
            else:
                print(f"testnet: step 3 passed after {time.monotonic() - started:.0f} s")

        # 5 (before the restart, which would only make it wait). Unreachable destination.
        if "5" in args.apps_steps:
            if problem := unreachable_closes(ports["nowhere"], 1 if args.short else 2):
                failures.append(f"step 5: {problem}")
            else:
                print(f"testnet: step 5 passed after {time.monotonic() - started:.0f} s")

        # 7 (before the restart too). Many tunnels at once, and a reader that pauses.
        if limits and not failures:
            failures += testnet_apps_limits.run(a, ports, flood, echo_round)
            if not failures:
                print(f"testnet: step 7 passed after {time.monotonic() - started:.0f} s")

        # 4. B restarted.
        if "4" in args.apps_steps and not args.short and not failures:
            if "2" not in args.apps_steps and (problem := web_served(ports["web"], web.page, 120)):
                failures.append(f"step 4: curl through the web tunnel before B's restart: {problem}")
            else:
                failures += restart_keeps_destinations(b, keys, stored, ports, web.page)
            if not failures:
                print(f"testnet: step 4 passed after {time.monotonic() - started:.0f} s")

        # 6. Bad input.
        if "6" in args.apps_steps and not args.short and not failures:
            failures += bad_input(a, b, keys, ports, web.page)
            if not failures:
                print(f"testnet: step 6 passed after {time.monotonic() - started:.0f} s")
        return finish()
    finally:
        echo.close()
        web.close()
        if flood:
            flood.close()
        for router in routers:
            if router.alive():
                router.process.kill()


# Seconds within which A reaches both of B's services again after B's restart. It usually takes
# under a minute, but A's tunnels through B die with B's restart and are not replaced before they
# expire (up to ten minutes after they were built); while A's lookups go through them, none is
# answered.
RESTART_LIMIT = 720


def restart_keeps_destinations(b, keys, stored, ports, page) -> list:
    testnet.stop_all([b], 30)
    b.start()
    b_log = b.log_offset
    failures = []
    if not testnet.wait_for(lambda: b.log_text()[b_log:].count("starting server tunnel") >= 2 or not b.alive(), 60):
        failures.append("step 4: B did not start its server tunnels again within 60 s")
    for name, path in keys.items():
        if path.read_bytes() != stored[name]:
            failures.append(f"step 4: B's restart changed {path.name}")
    if failures:
        return failures
    # A still holds B's lease sets from before the restart, current for minutes yet, whose
    # tunnels died with it, and its ratchet sessions with B's old sessions. The first
    # connection's SYN goes unanswered (30 s) and the client tunnel pauses 15 s; the next
    # connection looks B up again and starts a new session.
    restarted = time.monotonic()
    if not echo_served(ports["echo"], RESTART_LIMIT):
        failures.append(f"step 4: the echo service was not reached again within {RESTART_LIMIT} s of B's restart")
        return failures
    print(f"testnet: the echo service reached again {time.monotonic() - restarted:.0f} s after B's restart")
    if problem := web_served(ports["web"], page, RESTART_LIMIT - (time.monotonic() - restarted)):
        failures.append(f"step 4: curl through the web tunnel after B's restart: {problem}")
    return failures


# The server tunnels of step 6 whose key file is bad, each with what is written in its place and
# the WARN that leaves it out.
def bad_key_files(good: bytes) -> dict:
    return {
        "newline": (good + b"\nSESSION CREATE STYLE=STREAM ID=evil DESTINATION=TRANSIENT\n",
                    "invalid destination key file"),
        "utf8": (b"\xff\xfe" + good[2:], "invalid destination key file"),
        "empty": (b"", "invalid destination key file"),
        "directory": (None, "failed to read destination key file"),
    }


def bad_input(a, b, keys, ports, page) -> list:
    failures = []
    testnet.stop_all([a, b], 30)
    bad = bad_key_files(keys["echo"].read_bytes())
    for name, (content, _) in bad.items():
        path = b.base / f"bad-{name}.dat"
        if content is None:
            path.mkdir()
        else:
            path.write_bytes(content)
    # Every server tunnel needs a port of its own; the left-out ones and nodir point nowhere.
    entries = [(f"bad-{name}", f"bad-{name}.dat") for name in bad] + [("nodir", "no-such-dir/nodir.dat")]
    table = lambda rows: "".join(f'\n[[server-tunnels]]\nname = "{name}"\nport = {test_ports.free_port("127.0.0.1")}\n'
                                 f'destination_path = "{path}"\n' for name, path in rows)
    toml = b.base / "router.toml"
    kept = toml.read_text() + table(entries)

    # Two server tunnels with one name: the configuration is refused and the router does not
    # start (its file left as it was).
    twins = kept + table([("twin", "twin-1.dat"), ("twin", "twin-2.dat")])
    toml.write_text(twins)
    b.start()
    if not testnet.wait_for(lambda: not b.alive(), 20):
        failures.append("step 6: B started with two server tunnels of one name")
        testnet.stop_all([b], 30)
    elif "all server tunnels must have a unique name" not in b.log_text()[b.log_offset:]:
        failures.append("step 6: B refused two server tunnels of one name without its WARN")
    if toml.read_text() != twins or (b.base / "twin-1.dat").exists() or (b.base / "twin-2.dat").exists():
        failures.append("step 6: B's refused start changed its files")
    toml.write_text(kept)

    # A's tunnel to B's echo on a port that a listener here holds.
    holder = socket.create_server(("127.0.0.1", test_ports.free_port("127.0.0.1")))
    taken = holder.getsockname()[1]
    with open(a.base / "router.toml", "a") as a_toml:
        a_toml.write(f'\n[[client-tunnels]]\nname = "taken"\nport = {taken}\ndestination = "echo.i2p"\n')
    try:
        a.start()
        b.start()
        b_log = b.log_offset
        lines = lambda: b.log_text()[b_log:].splitlines()
        started = lambda name: any("starting server tunnel" in line and f"name={name} " in line + " " for line in lines())
        if not testnet.wait_for(lambda: all(started(n) for n in ("echo", "web", "nodir")) or not b.alive(), 120):
            return failures + [f"step 6: B did not start echo, web and nodir within 120 s "
                               f"(started: {[n for n in ('echo', 'web', 'nodir') if started(n)]})"]
        for name, (content, warning) in bad.items():
            path = b.base / f"bad-{name}.dat"
            if not any(warning in line and f"path={path}" in line for line in lines()):
                failures.append(f"step 6: no WARN '{warning}' for {path.name}")
            if started(f"bad-{name}"):
                failures.append(f"step 6: the tunnel of {path.name} started")
            if content is None:
                if not path.is_dir():
                    failures.append(f"step 6: {path.name} is no longer a directory")
            elif not path.is_file() or path.read_bytes() != content:
                failures.append(f"step 6: {path.name} was changed")
        if not any("failed to write destination to disk" in line and "nodir.dat" in line for line in lines()):
            failures.append("step 6: no WARN 'failed to write destination to disk' for a key in a missing directory")
        if (b.base / "no-such-dir").exists():
            failures.append("step 6: the missing directory of a key path was created")
        for path in keys.values():
            if check_key_file.check(path):
                failures.append(f"step 6: {path.name} no longer holds its destination")
        # The other tunnels serve while the taken port stays taken.
        if not echo_served(ports["echo"], 180):
            failures.append("step 6: the echo tunnel did not serve within 180 s of the restart")
        elif problem := web_served(ports["web"], page, 120):
            failures.append(f"step 6: curl through the web tunnel: {problem}")
        if failures:
            return failures
        holder.close()
        freed = time.monotonic()
        if not echo_served(taken, 60):
            failures.append("step 6: the client tunnel on the port that was taken did not serve within 60 s of its release")
        else:
            print(f"testnet: the client tunnel on a port that was taken served {time.monotonic() - freed:.0f} s after its release")
        return failures
    finally:
        holder.close()
