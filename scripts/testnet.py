#!/usr/bin/env python3
"""Loopback testnet: real korvalen processes on 127.0.0.0/8.

Router i listens on 127.<i>.0.1 (each router in its own /16, so the /16 rules of hop and peer
selection see distinct networks), port 26000 + i, with its metrics on 127.0.0.1:27000 + i.
The script gives every router a base directory of its own, lets each one create its keys and
router.info, hands every router.info to every other router's netDb/ (the testnet's reseed), then
starts all routers together, watches them for a while, reads their metrics and logs, stops
them with SIGINT and prints one line per router.

It fails (exit 1) when a router dies before the end, does not shut down on SIGINT, logs an
ERROR line, or (with --expect-connections) has no connection at the end of the run.

    scripts/testnet.py --routers 8 --floodfills 3 --duration 60

With --scenario floodfill it runs four routers instead: floodfills F1 and F2, routers A and C, on
network 99, on ports picked outside the kernel's ephemeral range (test_ports.py; a start that
finds one taken starts again on new ones), with their exploratory pools. F1 and F2 know each
other and C, A knows F1, C knows F2, F1 and 2,500 generated router infos of dead routers that
take no tunnels (so it explores every 27 to 54 s); C takes no transit tunnels. It then waits for
A's publication to reach F1 (acknowledged: A counts one netDb message) and, flooded, F2, and for
C to learn A through exploration, by lookups sent through its own tunnels; it fails when any of
that does not happen within --duration seconds, or when a router ends before. With
--peer it then runs that NTCP2 test peer against F1 (A's bytes, a search reply naming F2, bad
stores and lookups neither kept, acknowledged nor flooded to F2).

With --scenario tunnels it runs the tunnel acceptance (scripts/testnet.sh): --routers routers (12
by default there) on network 99 with 1 to 3 floodfills, insecure tunnels (loopback), reseed off,
transit on and no SAM, I2CP, proxy, port forwarding or console, every router knowing every
other. Each router's metrics are sampled every 5 s, and the run fails naming the check:
  1. within 90 s every router has 3 inbound and 3 outbound tunnels and one successful tunnel test;
  2. until 11 minutes no sample drops below 3 tunnels either way (renewed before expiry);
  3. one non-floodfill router is killed (SIGKILL); within 11 minutes the build failures rise on a
     survivor and every survivor is at 3/3 with no tunnel test failure in the last 60 s.
No router may exit early or log ERROR. With --short (the CTest form) check 2 is skipped and check
3 becomes: within 60 s of the kill the test failures rise while every survivor keeps 3/3.

With --scenario sam (8 routers, 3 floodfills by default) it runs the same network with a SAM bridge on
127.0.0.1 at free ports on two non-floodfill routers, S1 and S2, driven by the SAM v3 client of
korvalen-core/sam/tests/sam_client.py, each reply compared byte for byte: a TRANSIENT STREAM
session on S1 answers OK within 90 s and NAME=ME gives its destination, S1 logs "lease set
storage verified", S2's session finds it by its .b32.i2p name but not one created with
i2cp.dontPublishLeaseSet=true (KEY_NOT_FOUND), the same id gets DUPLICATE_ID and the same
destination under a new id DUPLICATE_DEST, and once the first client closes its connection S1
logs "session terminated" within 65 s and the destination is accepted again. Then its data plane
(scripts/testnet_sam.py, --sam-steps) runs between new sessions on S1 (A) and S2 (B): FORWARD and
ACCEPT streams, 20 concurrent streams, DATAGRAM and RAW sessions, and last router B killed. With
--short only the data plane's sessions, FORWARD streams of 256 KiB and the kill run (the CTest form),
the kill of a third bridge's router beside the streams.
The building blocks (sam_routers, start_network, sam_session, stream_connect/accept/forward, EchoServer,
round_trip, DatagramClient, rss_kib) are for other scenarios to import.

With --scenario i2cp the same routers run, the last two (never floodfills) with [i2cp] on
127.0.0.1; after check 1 the Python I2CP client (korvalen-core/i2cp/tests/i2cp_client_check.py)
makes session A (i2cp.dontPublishLeaseSet=false) on one and B on the other, B finds A by
HostLookup of its hash, and --payloads SendMessageExpires (1,000 by default) go each way, 1 B to
16 KiB with ports and protocols varied: at least 95% must arrive within 3 minutes, none twice,
intact, numbered 0, 1, 2 ... at each client.

With --scenario tunnels-apps the same routers run the client and server tunnels; see
testnet_apps.py.
"""

import argparse
import struct
import base64
import hashlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import socket
import tempfile
import threading
import time
import urllib.request

import start_guard
import test_ports

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "korvalen-core" / "sam" / "tests"))
import sam_client  # noqa: E402
import testnet_sam  # noqa: E402  (it imports this module back for its helpers)

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_BINARY = ROOT / "build" / "korvalen-cli" / "korvalen"
NTCP2_PORT_BASE = 26000
SSU2_PORT_BASE = 28000
METRICS_PORT_BASE = 27000


def i2p_base64(data: bytes) -> str:
    return base64.b64encode(data).decode().replace("+", "-").replace("/", "~")


def router_hash(router_info: bytes) -> bytes:
    """SHA-256 of the router identity: 384 bytes of keys, then a certificate (type, u16 length)."""
    if len(router_info) < 387:
        raise ValueError("router.info too short")
    cert_len = int.from_bytes(router_info[385:387], "big")
    return hashlib.sha256(router_info[: 387 + cert_len]).digest()


def router_toml(index: int, floodfill: bool, ntcp2_port: int, metrics_port: int, ntcp2: bool = True,
                transit: bool = True, i2cp_port=None) -> str:
    # No [sam], [http_proxy], [port_forwarding] or [router_ui] section: all of them off; [i2cp] only
    # when a port is given.
    # Without [transit] the router takes no transit tunnels and publishes "G" in its caps.
    ntcp2_table = f'[ntcp2]\nport = {ntcp2_port}\nhost = "127.{index}.0.1"\npublish = true\n\n' if ntcp2 else ""
    transit_table = "\n[transit]\nmax_tunnels = 1000\n" if transit else ""
    if i2cp_port is not None:
        transit_table += f'\n[i2cp]\nport = {i2cp_port}\nhost = "127.0.0.1"\n'
    return f"""allow_local = true
floodfill = {"true" if floodfill else "false"}
insecure_tunnels = true

{ntcp2_table}[metrics]
port = {metrics_port}
{transit_table}"""


def i2p_string(text: str) -> bytes:
    data = text.encode()
    return bytes([len(data)]) + data


def i2p_mapping(entries: dict) -> bytes:
    body = b"".join(i2p_string(k) + b"=" + i2p_string(v) + b";" for k, v in sorted(entries.items()))
    return struct.pack(">H", len(body)) + body


def generated_router_info(net_id: int, index: int, published_ms: int) -> bytes:
    """A signed router info of a router that does not exist: X25519 and Ed25519 keys, one NTCP2
    address on 127.255.x.y port 9 where nobody listens, caps "LRG" (takes no transit tunnels, so
    no pool picks it as a hop)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
    signing = Ed25519PrivateKey.generate()
    identity = (os.urandom(32) + os.urandom(224) + os.urandom(96) + signing.public_key().public_bytes(*raw)
                + bytes([5, 0, 4, 0, 7, 0, 4]))
    address = (bytes([10]) + bytes(8) + i2p_string("NTCP2") + i2p_mapping({
        "host": f"127.255.{index // 250}.{index % 250 + 1}", "port": "9", "v": "2",
        "s": i2p_base64(os.urandom(32)), "i": i2p_base64(os.urandom(16))}))
    body = (identity + struct.pack(">Q", published_ms) + bytes([1]) + address + bytes([0])
            + i2p_mapping({"caps": "LRG", "netId": str(net_id), "router.version": "0.9.62"}))
    return body + signing.sign(body)


class Router:
    def __init__(self, binary: pathlib.Path, work: pathlib.Path, index: int, floodfill: bool, log: str,
                 extra_args=(), free_ports=False, ssu2=False, transit=True, sam=False, i2cp=False):
        self.extra_args = list(extra_args)
        self.sam = sam
        self.i2cp = i2cp
        self.i2cp_port = None
        self.binary = binary
        self.index = index
        self.floodfill = floodfill
        self.base = work / f"router-{index}"
        self.log_filter = log
        self.process = None
        self.log_path = self.base / "korvalen.log"
        self.base.mkdir(parents=True, exist_ok=True)
        self.free_ports = free_ports
        self.ssu2 = ssu2
        self.transit = transit
        self.new_ports()

    def new_ports(self):
        """Picks the router's ports (test_ports.py: outside the ephemeral range) and writes its
        router.toml. The NTCP2 listener and the metrics exporter bind every address, so their
        ports are probed on all of them."""
        free, index = self.free_ports, self.index
        self.ntcp2_port = test_ports.free_port("0.0.0.0") if free else NTCP2_PORT_BASE + index
        self.metrics_port = test_ports.free_port("0.0.0.0") if free else METRICS_PORT_BASE + index
        if self.i2cp:
            self.i2cp_port = test_ports.free_port("127.0.0.1")
        toml = router_toml(index, self.floodfill, self.ntcp2_port, self.metrics_port, ntcp2=self.ssu2 != "only",
                           transit=self.transit, i2cp_port=self.i2cp_port)
        if self.ssu2:  # an SSU2 address (too, unless "only"), on the same port every run, as router.info says
            # The SSU2 socket listens on all addresses, and the system answers 127.x.0.1 from
            # 127.0.0.1, which a dialer would not take for the router it dialed; SSU2-only
            # routers therefore all publish 127.0.0.1.
            host = "127.0.0.1" if self.ssu2 == "only" else f"127.{index}.0.1"
            toml += f'\n[ssu2]\nport = {SSU2_PORT_BASE + index}\nhost = "{host}"\npublish = true\n'
        if self.sam:  # the bridge on loopback, at ports no test has taken
            self.sam_port = test_ports.free_port("127.0.0.1")
            self.sam_udp_port = test_ports.free_port("127.0.0.1", udp=True)
            toml += f'\n[sam]\nhost = "127.0.0.1"\ntcp_port = {self.sam_port}\nudp_port = {self.sam_udp_port}\n'
        (self.base / "router.toml").write_text(toml)

    def start(self):
        self.log_offset = self.log_path.stat().st_size if self.log_path.exists() else 0
        log = open(self.log_path, "ab")
        env = dict(os.environ, NO_COLOR="1")
        args = [str(self.binary), "--base-path", str(self.base), "--disable-reseed", "--allow-local",
                "--log", self.log_filter] + self.extra_args
        if self.floodfill:
            args.append("--floodfill")
        start_guard.check(self.base, args)
        self.process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env,
                                        start_new_session=True)
        log.close()

    def alive(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def interrupt(self):
        if self.alive():
            self.process.send_signal(signal.SIGINT)

    def metrics(self) -> dict:
        url = f"http://127.0.0.1:{self.metrics_port}/metrics"
        try:
            with urllib.request.urlopen(url, timeout=2) as reply:
                text = reply.read().decode(errors="replace")
        except OSError:
            return {}
        values = {}
        for line in text.splitlines():
            if not line or line.startswith("#"):
                continue
            match = re.match(r"^([A-Za-z_:][A-Za-z0-9_:]*)(\{[^}]*\})?\s+(\S+)$", line)
            if match:
                name = match.group(1)
                try:
                    values[name] = values.get(name, 0.0) + float(match.group(3))
                except ValueError:
                    pass
        return values

    def log_text(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def lost_port(self) -> bool:
        """True when this start of a router with picked ports found one of them taken."""
        if not self.free_ports:
            return False
        try:
            with open(self.log_path, "rb") as log:
                log.seek(self.log_offset)
                return test_ports.port_taken(log.read().decode(errors="replace"))
        except OSError:
            return False

    def put_aside(self, name: str):
        """Keeps the log of a start that is given up, and forgets what that start stored."""
        if self.log_path.exists():
            self.log_path.rename(self.base / f"korvalen-{name}.log")
        for directory in ("netDb", "peerProfiles"):
            shutil.rmtree(self.base / directory, ignore_errors=True)


def stop_all(routers, grace: float, graceful: float = 5.0) -> list:
    """Stops every running router at once; returns those that did not end by themselves within
    the grace time (they are killed).

    The first SIGINT starts the graceful shutdown, which waits for the router's transit tunnels
    to expire (up to ten minutes); a second one, `graceful` seconds later, ends it at once. A
    router that starts again keeps what the graceful shutdown saved in those seconds (its
    profiles); at the end of a run a second is enough."""
    running = [r for r in routers if r.alive()]
    for router in running:
        router.interrupt()
    wait_for(lambda: not any(r.alive() for r in running), min(graceful, grace))
    for router in running:
        router.interrupt()
    wait_for(lambda: not any(r.alive() for r in running), max(grace - graceful, 1.0))
    stuck = [r for r in running if r.alive()]
    for router in stuck:
        router.process.kill()
        router.process.wait()
    return stuck


def wait_for(predicate, limit: float) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def first_run(routers) -> bool:
    """Start each router alone once, so it creates its keys and writes router.info. A router
    whose picked port was taken in the meantime by another process gets new ports, up to twice."""
    for router in routers:
        router.start()
    written = lambda r: (r.base / "router.info").exists()
    for attempt in range(3):
        wait_for(lambda: all(written(r) or not r.alive() for r in routers), 30)
        lost = [r for r in routers if r.lost_port()]
        if not lost or attempt == 2:
            break
        stop_all(lost, 10)
        for router in lost:
            print(f"testnet: router {router.index} found a port taken; trying new ports")
            router.put_aside(f"port-taken-{attempt}")
            (router.base / "router.info").unlink(missing_ok=True)
            router.new_ports()
            router.start()
    ok = all(written(r) for r in routers)
    stop_all(routers, 10)
    return ok


START_FAILURE = "the routers did not all start with their ports within three tries"


def start_all(routers, seed):
    """Fills the routers' netDb/ (seed(routers)) and starts them all; returns the monotonic time
    of the start, or None. A router that finds one of its ports taken at this start (a port is
    free at the first run, but a test running beside this one may bind it before the routers
    start again) gets new ports and a new first run, and since the others must learn its new
    address, all of them are stopped, forget what they stored and start again, up to three
    times in all."""
    for attempt in range(3):
        seed(routers)
        for router in routers:
            router.start()
        started = time.monotonic()
        # A router's metrics answer once its listeners are bound.
        wait_for(lambda: all(r.lost_port() or not r.alive() or r.metrics() for r in routers), 60)
        lost = [r for r in routers if r.lost_port()]
        if not lost:
            return started
        stop_all(routers, 10)
        for router in routers:
            router.put_aside(f"start-{attempt}-given-up")
        for router in lost:
            print(f"testnet: router {router.index} found a port taken at the start; trying new ports")
            (router.base / "router.info").unlink(missing_ok=True)
            router.new_ports()
        if not first_run(lost):
            return None
    return None


def share_router_infos(routers):
    """Every router's router.info into every other router's netDb/ (a router's own stays out)."""
    for router in routers:
        for other in routers:
            if other is not router:
                give_router_info(router, (other.base / "router.info").read_bytes())


def give_router_info(router, data: bytes):
    name = i2p_base64(router_hash(data))
    directory = router.base / "netDb" / f"r{name[0]}"
    directory.mkdir(parents=True, exist_ok=True)
    (directory / f"routerInfo-{name}.dat").write_bytes(data)


# How long a router keeps a router that refused its dial out of its tunnels, in seconds.
FAILING_WINDOW = 180


def hold_off_tunnels(routers, seconds: float):
    """Stored profiles by which every router dates a failed dial of each other one
    FAILING_WINDOW - `seconds` back, so that none builds a tunnel in its first `seconds`.
    Started at once, routers dial the routers of their netDb at once, before some of them
    listen; one whose dial is refused so stays out of the dialer's tunnels for FAILING_WINDOW,
    and a router of four can lose all its peers that way. Call it right before the start."""
    failed_at = int(time.time() - FAILING_WINDOW + seconds)
    for router in routers:
        for other in routers:
            if other is router:
                continue
            name = i2p_base64(router_hash((other.base / "router.info").read_bytes()))
            directory = router.base / "peerProfiles" / f"p{name[0]}"
            directory.mkdir(parents=True, exist_ok=True)
            (directory / f"profile-{name}.toml").write_text(
                f"last_activity = {failed_at}\nlast_dial_failure = {failed_at}\nnum_dial_failures = 1\n")


def short_id(router) -> str:
    """How the router's logs name it: the first 8 characters of its base64 hash."""
    return i2p_base64(router_hash((router.base / "router.info").read_bytes()))[:8]


def last_error(router) -> str:
    """The router's last error line (a failed start ends with "Error: ..."), or its last line."""
    lines = router.log_text().splitlines()
    for line in reversed(lines):
        if " ERROR " in line or line.startswith("Error"):
            return line.strip()
    return lines[-1].strip() if lines else "no log"


def logged(router, message: str, about: str = "") -> bool:
    return any(message in line and about in line for line in router.log_text().splitlines())


def learned_through_tunnels(router, message: str, about: str) -> bool:
    """True once the router logged `message` about `about` after it had built an inbound and an
    outbound exploratory tunnel: from then on the network database sends its lookups through
    them (it falls back to sending them directly only while it has none)."""
    inbound = outbound = False
    for line in router.log_text().splitlines():
        inbound = inbound or "inbound tunnel built name=exploratory" in line
        outbound = outbound or "outbound tunnel built name=exploratory" in line
        if message in line and about in line:
            return inbound and outbound
    return False


def floodfill_scenario(args, work) -> int:
    # The exploratory pools run, so C's exploration and its lookups travel through its tunnels.
    # C takes no transit tunnels: a tunnel through C with A as its next hop would make C look A up
    # for the tunnel's sake before it explores, and it must learn A by exploring.
    extra = ["--net-id", "99"]
    log = "korvalen::netdb=trace"
    f1, f2, a, c = (Router(args.binary, work, i + 1, i < 2, log, extra, free_ports=True, transit=i != 3)
                    for i in range(4))
    routers = [f1, f2, a, c]
    failures = []
    try:
        if not first_run(routers):
            failures.append("a router did not write router.info within 30 s")
            return report(routers, {}, failures, work)
        a_first_info = work / "a-first-start.info"  # replayed by the peer

        def seed(_):
            a_first_info.write_bytes((a.base / "router.info").read_bytes())
            # C knows both floodfills, so it can build its two-hop tunnels before it explores, and
            # they know C: the last hop of C's first inbound tunnels must reach C before C has
            # published (else the build goes unanswered and C counts both floodfills as declining).
            for router, known in ((f1, [f2, c]), (f2, [f1, c]), (a, [f1]), (c, [f2, f1])):
                for other in known:
                    give_router_info(router, (other.base / "router.info").read_bytes())
            now_ms = int(time.time() * 1000)
            for i in range(2500):
                give_router_info(c, generated_router_info(99, i, now_ms - 60_000))

        started = start_all(routers, seed)
        if started is None:
            failures.append(START_FAILURE)
            return report(routers, {}, failures, work)
        a_id = short_id(a)
        steps = [
            ("F1 stores A's router info", lambda: logged(f1, "router info store", a_id)),
            ("A counts the acknowledgement", lambda: a.metrics().get("netdb_message_count", 0) >= 1),
            ("F2 stores A's router info from the flood",
             lambda: logged(f2, "router info store", a_id) and logged(f2, "reply type is `None`, don't flood")),
            ("C learns A through exploration, by lookups through its tunnels",
             lambda: learned_through_tunnels(c, "router info query reply received", a_id)),
        ]
        for name, done in steps:
            left = args.duration - (time.monotonic() - started)
            if not wait_for(lambda: done() or not all(r.alive() for r in routers), max(left, 0)) or not done():
                ended = [r for r in routers if not r.alive()]
                if ended:
                    # Not late: a router stopped (a router that finds its port taken ends only after
                    # reading its netDb/, which takes C seconds).
                    failures += [f"router {r.index} ended {time.monotonic() - started:.0f} s after the start, "
                                 f"before: {name} ({last_error(r)})" for r in ended]
                    break
                early = " (C learned A before it had tunnels)" if logged(c, "router info query reply received",
                                                                         a_id) else ""
                failures.append(f"not seen within {args.duration:.0f} s: {name}{early}")
                break
            print(f"testnet: {name} after {time.monotonic() - started:.1f} s")
        if args.peer and not failures:
            failures += run_floodfill_peer(args.peer, f1, f2, a_first_info, a_id)
        dead = [r.index for r in routers if not r.alive()]
        if dead:
            failures.append(f"routers {dead} ended before the end of the run")
        metrics = {r.index: r.metrics() for r in routers}
        for router in stop_all(routers, 30):
            failures.append(f"router {router.index} did not shut down within 30 s of SIGINT")
        status = report(routers, metrics, failures, work)
        if status == 0 and not args.work_dir:
            shutil.rmtree(work, ignore_errors=True)
        elif not args.work_dir:
            # The logs are kept; the 2,500 generated router infos are not worth the disk.
            shutil.rmtree(c.base / "netDb", ignore_errors=True)
        return status
    finally:
        for router in routers:
            if router.alive():
                router.process.kill()

def run_floodfill_peer(peer, f1, f2, a_first_info, a_id):
    """The fifth process: a peer speaking NTCP2 asks F1 for A and for an unknown key, then sends
    bad stores and lookups (see floodfill_peer.cpp); none of them may reach F2 as a flood."""
    floods_of_a = sum("router info store" in line and a_id in line for line in f2.log_text().splitlines())
    try:
        done = subprocess.run([str(peer), "--floodfill", str(f1.base / "router.info"),
                               "--other-floodfill", str(f2.base / "router.info"), "--router", str(a_first_info),
                               "--net-id", "99", "--host", "127.5.0.1"],
                              capture_output=True, text=True, timeout=150)
    except subprocess.TimeoutExpired:
        return ["the floodfill peer did not finish within 150 s"]
    print(done.stdout, end="")
    if done.returncode != 0:
        return [f"the floodfill peer failed (exit {done.returncode}): {done.stderr.strip()[-500:]}"]
    time.sleep(2)  # a flood would have arrived by now
    bad = [line.split()[-1] for line in done.stdout.splitlines() if line.startswith("bad router ")]
    failures = [f"F2 got a flood of the refused router {b}" for b in bad if logged(f2, "router info store", b)]
    if sum("router info store" in line and a_id in line for line in f2.log_text().splitlines()) != floods_of_a:
        failures.append("F2 got a flood of A's replayed older router info")
    return failures


TUNNEL_GAUGES = ("inbound_tunnel_count", "outbound_tunnel_count")
SAMPLE_INTERVAL = 5.0


class Sampler:
    """Every router's metrics every 5 s, kept as (seconds since start, {index: metrics})."""

    def __init__(self, routers, started):
        self.routers = routers
        self.started = started
        self.samples = []

    def take(self):
        now = time.monotonic() - self.started
        self.samples.append((now, {r.index: r.metrics() for r in self.routers if r.alive()}))
        return self.samples[-1]

    def run_until(self, limit, done=lambda: False, each=lambda sample: None):
        """Samples until `limit` seconds since start or until `done()`; `each` may return a
        failure text that ends the run. Returns that text, or None."""
        next_at = time.monotonic()
        while time.monotonic() - self.started < limit:
            dead = [r.index for r in self.routers if r.process is not None and not r.alive()]
            if dead:
                return f"routers {dead} exited"
            if time.monotonic() >= next_at:
                failure = each(self.take())
                if failure:
                    return failure
                if done():
                    return None
                next_at += SAMPLE_INTERVAL
            time.sleep(0.2)
        return None


def tunnels_of(m: dict) -> str:
    return f"{int(m.get('inbound_tunnel_count', 0))}/{int(m.get('outbound_tunnel_count', 0))}"


def below_three(sample, indices):
    _, metrics = sample
    low = {i: tunnels_of(metrics.get(i, {})) for i in indices
           if any(metrics.get(i, {}).get(g, 0) < 3 for g in TUNNEL_GAUGES)}
    return low


def total(sample, indices, name):
    return sum(sample[1].get(i, {}).get(name, 0) for i in indices)


def tunnel_scenario(args, work) -> int:
    floodfills = min(max(args.floodfills, 1), 3, args.routers - 1)
    extra = ["--net-id", "99", "--insecure-tunnels"]
    # The I2CP scenario serves I2CP on the last two routers (never floodfills).
    i2cp = args.scenario == "i2cp"
    routers = [Router(args.binary, work, i + 1, i < floodfills, args.log, extra, free_ports=True,
                      i2cp=i2cp and i >= args.routers - 2)
               for i in range(args.routers)]
    failures = []
    try:
        if not first_run(routers):
            failures.append("a router did not write router.info within 30 s")
            return report(routers, {}, failures, work)
        started = start_all(routers, share_router_infos)
        if started is None:
            failures.append(START_FAILURE)
            return report(routers, {}, failures, work)
        sampler = Sampler(routers, started)
        everyone = [r.index for r in routers]

        def all_ready():
            _, metrics = sampler.samples[-1]
            return not below_three(sampler.samples[-1], everyone) and all(
                metrics.get(i, {}).get("tunnel_test_success_count", 0) >= 1 for i in everyone)

        failure = sampler.run_until(args.check1_seconds, all_ready)
        if failure or not sampler.samples or not all_ready():
            last = sampler.samples[-1][1] if sampler.samples else {}
            state = ", ".join(f"{i}: {tunnels_of(last.get(i, {}))} tests "
                              f"{int(last.get(i, {}).get('tunnel_test_success_count', 0))}" for i in everyone)
            failures.append(f"check 1 failed: not every router at 3/3 tunnels with a successful test within "
                            f"{args.check1_seconds:.0f} s ({failure or state})")
            return finish(routers, sampler, failures, work, args)
        ready_at = sampler.samples[-1][0]
        print(f"testnet: check 1 passed after {ready_at:.0f} s")
        if i2cp:
            return i2cp_exchange(routers, sampler, failures, work, args)

        if not args.short:
            def keeps_three(sample):
                low = below_three(sample, everyone)
                return f"check 2 failed: at {sample[0]:.0f} s below 3 tunnels: {low}" if low else None
            failure = sampler.run_until(args.check2_seconds, each=keeps_three)
            if failure:
                failures.append(failure if failure.startswith("check") else f"check 2 failed: {failure}")
                return finish(routers, sampler, failures, work, args)
            print(f"testnet: check 2 passed: no sample below 3/3 until {args.check2_seconds:.0f} s")

        victim = routers[-1]  # never a floodfill: those come first
        survivors = [r.index for r in routers if r is not victim]
        before = sampler.take()
        victim.process.kill()  # SIGKILL, by PID
        victim.process.wait()
        victim.process = None
        killed_at = before[0]
        print(f"testnet: router {victim.index} killed at {killed_at:.0f} s")
        counter = "tunnel_test_failure_count" if args.short else "tunnel_build_failure_count"
        start_count = total(before, survivors, counter)
        window = 60.0 if args.short else args.check3_seconds

        def survivors_hold(sample):
            low = below_three(sample, survivors)
            if low and args.short:
                return f"check 3 failed: at {sample[0]:.0f} s a survivor fell below 3 tunnels: {low}"
            return None

        def settled():
            sample = sampler.samples[-1]
            if total(sample, survivors, counter) <= start_count:
                return False
            if args.short:
                return True
            if below_three(sample, survivors):
                return False
            # No tunnel test failure in the last 60 s.
            old = [s for s in sampler.samples if s[0] <= sample[0] - 60.0 and s[0] >= killed_at]
            if not old:
                return False
            return total(old[-1], survivors, "tunnel_test_failure_count") == total(
                sample, survivors, "tunnel_test_failure_count")

        failure = sampler.run_until(killed_at + window, settled, survivors_hold)
        if failure or not settled():
            last = sampler.samples[-1]
            failures.append(failure if failure and failure.startswith("check") else
                            f"check 3 failed: within {window:.0f} s of the kill "
                            f"{counter} went from {start_count:.0f} to {total(last, survivors, counter):.0f}; "
                            f"survivors at {{{', '.join(f'{i}: {tunnels_of(last[1].get(i, {}))}' for i in survivors)}}}"
                            + (f" ({failure})" if failure else ""))
        else:
            print(f"testnet: check 3 passed {sampler.samples[-1][0] - killed_at:.0f} s after the kill")
        return finish(routers, sampler, failures, work, args)
    finally:
        for router in routers:
            if router.alive():
                router.process.kill()


def i2cp_exchange(routers, sampler, failures, work, args) -> int:
    """The Python I2CP client (written from the public protocol) makes session A on one I2CP
    router and B on the other; B finds A by hash and they exchange --payloads messages each way."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "korvalen-core" / "i2cp" / "tests"))
    import i2cp_client_check

    a, b = [r for r in routers if r.i2cp_port is not None]
    problems = i2cp_client_check.live_exchange(a.i2cp_port, b.i2cp_port, args.payloads)
    failures.extend(f"i2cp: {problem}" for problem in problems)
    if not problems:
        print(f"testnet: i2cp exchange of {args.payloads} payloads each way passed")
    return finish(routers, sampler, failures, work, args)


def finish(routers, sampler, failures, work, args) -> int:
    metrics = sampler.samples[-1][1] if sampler.samples else {}
    for router in stop_all(routers, 30):
        failures.append(f"router {router.index} did not shut down within 30 s of SIGINT")
    with open(work / "samples.txt", "w") as out:
        for at, sample in sampler.samples:
            out.write(f"{at:.1f} " + " ".join(
                f"{i}:{tunnels_of(m)}:{int(m.get('tunnel_test_success_count', 0))}"
                f":{int(m.get('tunnel_test_failure_count', 0))}:{int(m.get('tunnel_build_failure_count', 0))}"
                for i, m in sorted(sample.items())) + "\n")
    status = report(routers, metrics, failures, work)
    if status == 0 and not args.work_dir:
        shutil.rmtree(work, ignore_errors=True)
    elif status != 0:
        print(f"testnet: logs and samples kept in {work}")
    return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--routers", type=int, default=8)
    parser.add_argument("--floodfills", type=int, default=3)
    parser.add_argument("--duration", type=float, default=60.0, help="seconds all routers run together")
    parser.add_argument("--binary", type=pathlib.Path, default=DEFAULT_BINARY)
    parser.add_argument("--work-dir", type=pathlib.Path, help="keep the routers' directories here")
    parser.add_argument("--log", default="info", help="log filter handed to every router")
    parser.add_argument("--ssu2", action="store_true", help="give every router an SSU2 address next to NTCP2")
    parser.add_argument("--ssu2-only", action="store_true", help="give every router an SSU2 address and no NTCP2")
    parser.add_argument("--expect-connections", action="store_true",
                        help="fail unless every router holds a connection at the end")
    parser.add_argument("--scenario", choices=["mesh", "floodfill", "tunnels", "sam", "i2cp", "proxy", "tunnels-apps"],
                        default="mesh", help="mesh: every router knows every other; floodfill, tunnels, sam, "
                        "i2cp: see above; proxy: see scripts/testnet_proxy.py; tunnels-apps: see testnet_apps.py")
    parser.add_argument("--payloads", type=int, default=1000, help="i2cp: payloads each way")
    parser.add_argument("--peer", type=pathlib.Path,
                        help="floodfill: the NTCP2 test peer program run as a fifth process")
    parser.add_argument("--short", action="store_true",
                        help="tunnels, tunnels-apps: the short form (tunnels: check 1, then a kill); sam: the data plane's sessions, "
                             "FORWARD streams of --sam-bytes and B's end, without the control plane's checks")
    parser.add_argument("--proxy-restarts", type=int, default=0,
                        help="proxy: steps 1 and 2 as with --short, then the restart step this many times, and stop")
    parser.add_argument("--proxy-load", action="store_true",
                        help="proxy, with --proxy-restarts: an upload and 200 downloads through A before each restart")
    parser.add_argument("--sam-steps", default=None,
                        help=f"sam: the data-plane steps to run, of {','.join(testnet_sam.STEPS)} (all by "
                             f"default; forward,gone with --short; none when empty)")
    parser.add_argument("--sam-steps-only", action="store_true", help="sam: skip the control plane's checks")
    parser.add_argument("--sam-pause", type=float, default=60.0, help=argparse.SUPPRESS)
    parser.add_argument("--sam-bytes", type=int, default=None,
                        help="sam: bytes each way of the FORWARD and ACCEPT streams (1 MiB; 256 KiB with --short)")
    parser.add_argument("--echo-mib", type=int, default=10, help="tunnels-apps: MiB each way through the echo tunnel")
    parser.add_argument("--apps-steps", default="1,2,3,4,5,6,7",
                        help="tunnels-apps: the steps to run, of 1,2,3,4,5,6,7 (all by default; step 1 always runs, "
                             "and the echo tunnel is waited for before any other)")
    parser.add_argument("--check1-seconds", type=float, default=90.0, help=argparse.SUPPRESS)
    parser.add_argument("--check2-seconds", type=float, default=660.0, help=argparse.SUPPRESS)
    parser.add_argument("--check3-seconds", type=float, default=660.0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sam_steps is None:
        args.sam_steps = "forward,gone" if args.short else ",".join(testnet_sam.STEPS)
    args.sam_steps = set(step for step in args.sam_steps.split(",") if step)
    if args.sam_steps - set(testnet_sam.STEPS):
        parser.error(f"--sam-steps takes {','.join(testnet_sam.STEPS)}")
    if args.sam_bytes is None:
        args.sam_bytes = 256 * 1024 if args.short else 1 << 20
    args.apps_steps = set(step for step in args.apps_steps.split(",") if step) | {"1"}
    if args.apps_steps - {"1", "2", "3", "4", "5", "6", "7"}:
        parser.error("--apps-steps takes 1,2,3,4,5,6,7")

    if not 1 <= args.routers <= 250:
        parser.error("--routers must be between 1 and 250")
    if not args.binary.exists():
        print(f"testnet: {args.binary} not found; build first (scripts/test.sh or cmake --build build)",
              file=sys.stderr)
        return 2

    work = args.work_dir or pathlib.Path(tempfile.mkdtemp(prefix="korvalen-testnet-"))
    if args.work_dir and work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True, exist_ok=True)
    if args.scenario == "floodfill":
        return floodfill_scenario(args, work)
    if args.scenario == "proxy":
        import testnet_proxy
        return testnet_proxy.run(args, work)
    if args.scenario == "tunnels-apps":
        import testnet_apps
        try:
            return testnet_apps.run(args, work)
        except KeyboardInterrupt:
            print(f"testnet: interrupted; logs kept in {work}", file=sys.stderr)
            return 130
    if args.scenario == "sam":
        try:
            return sam_scenario(args, work)
        except KeyboardInterrupt:
            print(f"testnet: interrupted; logs kept in {work}", file=sys.stderr)
            return 130
    if args.scenario in ("tunnels", "i2cp"):
        try:
            return tunnel_scenario(args, work)
        except KeyboardInterrupt:  # the routers were killed by PID on the way out
            print(f"testnet: interrupted; logs kept in {work}", file=sys.stderr)
            return 130
    ssu2 = "only" if args.ssu2_only else args.ssu2
    routers = [Router(args.binary, work, i + 1, i < args.floodfills, args.log, ssu2=ssu2)
               for i in range(args.routers)]

    failures = []
    try:
        if not first_run(routers):
            failures.append("a router did not write router.info within 30 s")
            return report(routers, {}, failures, work)
        started = start_all(routers, share_router_infos)
        if started is None:
            failures.append(START_FAILURE)
            return report(routers, {}, failures, work)
        while time.monotonic() - started < args.duration:
            dead = [r.index for r in routers if not r.alive()]
            if dead:
                failures.append(f"routers {dead} ended before the end of the run")
                break
            time.sleep(0.5)
        metrics = {r.index: r.metrics() for r in routers}
        for router in stop_all(routers, 30):
            failures.append(f"router {router.index} did not shut down within 30 s of SIGINT")
        if args.expect_connections:
            lonely = [i for i, m in metrics.items() if m.get("connections_count", 0) < 1]
            if lonely:
                failures.append(f"routers {lonely} held no connection at the end")
        status = report(routers, metrics, failures, work)
        if status == 0 and not args.work_dir:
            shutil.rmtree(work, ignore_errors=True)
        return status
    finally:
        for router in routers:
            if router.alive():
                router.process.kill()


SESSION_OK = "SESSION STATUS RESULT=OK DESTINATION="


def sam_session(router, session_id, failures, destination="TRANSIENT", options="", limit=90.0, style="STREAM"):
    """A client of the router's bridge with a session; (client, private destination text) or None."""
    client = sam_client.SamClient(router.sam_port, timeout=limit)
    if client.hello() != "HELLO REPLY RESULT=OK VERSION=3.2\n":
        failures.append(f"router {router.index}: HELLO refused")
        return None
    started = time.monotonic()
    try:
        reply = client.create_session(session_id, destination, style=style, options=options, timeout=limit)
    except (OSError, sam_client.Closed) as error:
        failures.append(f"router {router.index}: SESSION CREATE ID={session_id} not answered within {limit:.0f} s "
                        f"({error!r})")
        return None
    if not reply.startswith(SESSION_OK) or not reply.endswith("\n"):
        failures.append(f"router {router.index}: SESSION CREATE ID={session_id} answered {reply[:60]!r}")
        return None
    private = reply[len(SESSION_OK):-1]
    raw = sam_client.i2p_b64decode(private)
    if len(raw) != sam_client.PRIVATE_LEN or sam_client.seed_matches(raw) is False:
        failures.append(f"router {router.index}: session {session_id}'s private destination is not 455 bytes "
                        f"with its own seed")
    print(f"testnet: session {session_id} on router {router.index} ready after {time.monotonic() - started:.0f} s")
    return client, private


def public_of(private: str) -> str:
    return sam_client.i2p_b64encode(sam_client.i2p_b64decode(private)[:sam_client.DESTINATION_LEN])


def looked_up(client, name, want_ok, attempts=4):
    """The reply to NAMING LOOKUP NAME=name, asked again (a lookup can miss a fresh lease set)
    until it is OK or, when KEY_NOT_FOUND is wanted, once."""
    reply = ""
    for _ in range(attempts if want_ok else 1):
        reply = client.lookup(name, timeout=60)
        if reply.startswith("NAMING REPLY RESULT=OK"):
            break
    return reply


def sam_routers(args, work, log=None, bridges=2, hopless=0):
    """The --routers routers (the first min(--floodfills, 3) of them floodfills) on network 99 with
    insecure tunnels and a SAM bridge on 127.0.0.1 at free ports on `bridges` non-floodfill
    routers, not yet started (start_network); the last `hopless` of the bridges take no transit
    tunnels, so no other router's tunnel passes through them. Returns (routers, the bridge
    routers); the caller kills what still runs when it is done."""
    floodfills = min(max(args.floodfills, 1), 3, args.routers - bridges - 1)
    extra = ["--net-id", "99", "--insecure-tunnels"]
    chosen = range(floodfills, floodfills + bridges)
    hopless_from = floodfills + bridges - hopless
    routers = [Router(args.binary, work, i + 1, i < floodfills, log or args.log, extra, free_ports=True,
                      sam=i in chosen, transit=not hopless_from <= i < floodfills + bridges)
               for i in range(args.routers)]
    return routers, [routers[i] for i in chosen]


def start_network(routers):
    """First runs, then every router knowing every other, all started; None, or what failed."""
    if not first_run(routers):
        return "a router did not write router.info within 30 s"
    if start_all(routers, share_router_infos) is None:
        return START_FAILURE
    return None


def sam_command(router, command, timeout=60.0):
    """A new client of the router's bridge, greeted, that sent `command`: (client, reply line).
    The reply is "" when the bridge closed the connection first."""
    client = sam_client.SamClient(router.sam_port, timeout=timeout)
    client.hello()
    try:
        return client, client.ask(command, timeout)
    except sam_client.Closed:
        return client, ""


STREAM_OK = "STREAM STATUS RESULT=OK\n"
CANT_REACH_PEER = "STREAM STATUS RESULT=CANT_REACH_PEER\n"


def stream_connect(router, session_id, destination, timeout=60.0):
    """STREAM CONNECT on a new client: (client, status line); after STREAM_OK the client's socket
    carries the stream, with client.buffer holding what came with the status."""
    return sam_command(router, f"STREAM CONNECT ID={session_id} DESTINATION={destination}", timeout)


def stream_accept(router, session_id, timeout=60.0):
    return sam_command(router, f"STREAM ACCEPT ID={session_id}", timeout)


def stream_forward(router, session_id, port, timeout=60.0):
    return sam_command(router, f"STREAM FORWARD ID={session_id} PORT={port}", timeout)


def echo_connection(sock, buffered=b"", first_line=True, lines=None):
    """Echoes a stream's bytes back until its end; with first_line the line that opens it (the
    remote's destination) is kept in `lines` instead of echoed."""
    data = buffered
    try:
        if first_line:
            while b"\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                data += chunk
            line, _, data = data.partition(b"\n")
            if lines is not None:
                lines.append(line.decode(errors="replace"))
        if data:
            sock.sendall(data)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            sock.sendall(chunk)
    except OSError:
        pass
    finally:
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        sock.close()


class EchoServer:
    """A TCP echo server on 127.0.0.1 for STREAM FORWARD: each connection opens with the remote's
    destination line, kept in `lines`, and the rest is echoed."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.lines = []
        accept_each(self.listener, lambda sock: echo_connection(sock, b"", True, self.lines))

    def close(self):
        self.listener.close()


def accept_each(listener: socket.socket, handle) -> None:
    """Accepts connections on `listener` in a thread of its own until it is closed, each handed to
    `handle(conn)` in a thread of its own."""

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()


def pattern(length: int, seed: int) -> bytes:
    """`length` bytes that differ from stream to stream."""
    return hashlib.shake_256(seed.to_bytes(8, "big")).digest(length)


def round_trip(client, payload: bytes, timeout: float, resume=None, chunk=16384, ended=None):
    """Writes `payload` on a stream's client socket while reading the echo back; with `resume` (a
    threading.Event) the reading waits for it first. Returns (echoed bytes, seconds). When the
    echo is short, `ended` (a list) gets how the reading stopped: "end of stream" (the bridge
    closed the socket cleanly), the socket's error, or "timed out"."""
    sock = client.sock
    started = time.monotonic()
    errors = []

    def write():
        try:
            for at in range(0, len(payload), chunk):
                sock.sendall(payload[at:at + chunk])
        except OSError as error:
            errors.append(error)

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    if resume is not None:
        resume.wait(timeout)
    got = bytearray(client.buffer)
    client.buffer = b""
    deadline = started + timeout
    while len(got) < len(payload) and time.monotonic() < deadline:
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        except OSError as error:
            if ended is not None:
                ended.append(f"{type(error).__name__} after {time.monotonic() - started:.0f} s")
            break
        if not data:
            if ended is not None and len(got) < len(payload):
                ended.append(f"end of stream after {time.monotonic() - started:.0f} s")
            break
        got += data
    if ended is not None and not ended and len(got) < len(payload):
        ended.append(f"timed out after {time.monotonic() - started:.0f} s")
    writer.join(max(deadline - time.monotonic(), 0.01))
    return bytes(got), time.monotonic() - started


def rss_kib(router) -> int:
    """The router process's resident set (VmRSS) in KiB, 0 when it cannot be read."""
    try:
        text = pathlib.Path(f"/proc/{router.process.pid}/status").read_text()
    except (OSError, AttributeError):
        return 0
    match = re.search(r"^VmRSS:\s+(\d+) kB", text, re.M)
    return int(match.group(1)) if match else 0


class DatagramClient:
    """A DATAGRAM or RAW session's client: its control connection, and the UDP socket on
    127.0.0.1 where the bridge sends what arrives for the session."""

    def __init__(self, router, session_id, style, failures, limit=90.0):
        self.router = router
        self.session_id = session_id
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.udp.bind(("127.0.0.1", 0))
        port = self.udp.getsockname()[1]
        made = sam_session(router, session_id, failures, options=f"PORT={port} HOST=127.0.0.1",
                           limit=limit, style=style)
        self.control, self.private = made if made else (None, None)
        self.public = public_of(self.private) if made else None

    def send(self, destination: str, payload: bytes):
        header = f"3.0 {self.session_id} {destination}\n".encode()
        self.udp.sendto(header + payload, ("127.0.0.1", self.router.sam_udp_port))

    def receive(self, timeout: float):
        self.udp.settimeout(timeout)
        try:
            return self.udp.recv(65536)
        except (socket.timeout, OSError):
            return None

    def close(self):
        self.udp.close()
        if self.control:
            self.control.close()


def sam_scenario(args, work) -> int:
    # "lease set storage verified" is a DEBUG line of the destination.
    log = args.log if "korvalen::destination" in args.log else args.log + ",korvalen::destination=debug"
    # The short form kills the far side on a third bridge while the FORWARD streams run. That
    # router takes no transit tunnels: had A's or B's tunnels passed through it, its end would
    # stall the streams (A keeps sending to B's leases through it until it looks B up again).
    beside = args.short and {"forward", "gone"} <= args.sam_steps
    routers, bridges = sam_routers(args, work, log, 3 if beside else 2, hopless=1 if beside else 0)
    s1, s2 = bridges[:2]
    failures = []
    clients = []
    try:
        failure = start_network(routers)
        if failure:
            failures.append(failure)
            return report(routers, {}, failures, work)
        if args.short or args.sam_steps_only:
            # The short form: the data plane's sessions (step 1), its FORWARD streams and a far side's end.
            testnet_sam.data_plane(routers, s1, s2, failures, args.sam_steps, args.sam_bytes, args.sam_pause,
                                   bridges[2] if beside else None)
            return finish_sam(routers, failures, work, args)
        first = sam_session(s1, "alpha", failures)
        second = sam_session(s2, "beta", failures)
        hidden = sam_session(s1, "hidden", failures, options="i2cp.dontPublishLeaseSet=true")
        if not (first and second and hidden):
            return finish_sam(routers, failures, work, args)
        clients += [first[0], second[0], hidden[0]]
        alpha, alpha_private = first
        want = f"NAMING REPLY RESULT=OK NAME=ME VALUE={public_of(alpha_private)}\n"
        if (got := alpha.lookup("ME")) != want:
            failures.append(f"NAME=ME answered {got[:80]!r}")
        if not wait_for(lambda: logged(s1, "lease set storage verified"), 90):
            failures.append(f"router {s1.index} did not log 'lease set storage verified' within 90 s")
        alpha_b32 = sam_client.b32_address(sam_client.i2p_b64decode(public_of(alpha_private)))
        want = f"NAMING REPLY RESULT=OK NAME={alpha_b32} VALUE={public_of(alpha_private)}\n"
        if (got := looked_up(second[0], alpha_b32, True)) != want:
            failures.append(f"router {s2.index} looked {alpha_b32} up as {got[:80]!r}")
        hidden_b32 = sam_client.b32_address(sam_client.i2p_b64decode(public_of(hidden[1])))
        want = f"NAMING REPLY RESULT=KEY_NOT_FOUND NAME={hidden_b32}\n"
        if (got := looked_up(second[0], hidden_b32, False)) != want:
            failures.append(f"the unpublished session was looked up as {got[:80]!r}")
        for what, session_id, destination, reply in (
                ("the same id", "alpha", "TRANSIENT", "SESSION STATUS RESULT=DUPLICATE_ID\n"),
                ("the same destination", "gamma", alpha_private, "SESSION STATUS RESULT=DUPLICATE_DEST\n")):
            c = sam_client.SamClient(s1.sam_port)
            c.hello()
            if (got := c.create_session(session_id, destination)) != reply:
                failures.append(f"SESSION CREATE with {what} answered {got[:60]!r}")
            c.close()
        closed_at = time.monotonic()
        alpha.close()
        if not wait_for(lambda: logged(s1, "session terminated"), 65):
            failures.append(f"router {s1.index} did not log 'session terminated' within 65 s of the close")
        else:
            print(f"testnet: session alpha terminated {time.monotonic() - closed_at:.0f} s after its client left")
            again = sam_session(s1, "delta", failures, destination=alpha_private)
            if again:
                clients.append(again[0])
        if not failures and args.sam_steps:
            testnet_sam.data_plane(routers, s1, s2, failures, args.sam_steps, args.sam_bytes, args.sam_pause)
        return finish_sam(routers, failures, work, args)
    finally:
        for c in clients:
            c.close()
        for router in routers:
            if router.alive():
                router.process.kill()


def finish_sam(routers, failures, work, args=None) -> int:
    dead = [r.index for r in routers if r.process is not None and not r.alive()]  # a killed one has none
    if dead:
        failures.append(f"routers {dead} ended before the end of the run")
    metrics = {r.index: r.metrics() for r in routers}
    with open(work / "metrics.txt", "w") as out:  # every router's last non-zero metrics, for a post-mortem
        for index, values in sorted(metrics.items()):
            out.write("".join(f"{index} {name} {value:g}\n" for name, value in sorted(values.items()) if value))
    for router in stop_all(routers, 30, graceful=1.0):
        failures.append(f"router {router.index} did not shut down within 30 s of SIGINT")
    status = report(routers, metrics, failures, work)
    if status == 0 and not (args and args.work_dir):
        shutil.rmtree(work, ignore_errors=True)
    elif status != 0:
        print(f"testnet: logs kept in {work}")
    return status


# A transit hop logs ERROR "failed to send message" when the next hop's queue is full or the
# tunnel it forwards into is gone, as its design says, at most ten a second per tunnel; the
# tunnel manager logs ERROR "failed to send message to router" once per interval when a
# connected router's session refuses messages because it is full. Under streams' bursts and
# after a router restarts that is load on remote routers and sessions, not a fault of the one
# that logs it: those lines are counted apart and do not fail a run.
TRANSIT_LOAD_ERRORS = ("ChannelFull", "RouteNotFound")


def transit_load_error(line: str) -> bool:
    if "korvalen::tunnel: failed to send message to router" in line:
        return "error=Full" in line
    return ("korvalen::tunnel::transit" in line and "failed to send message" in line
            and any(error in line for error in TRANSIT_LOAD_ERRORS))


def report(routers, metrics, failures, work) -> int:
    print(f"testnet: {len(routers)} routers under {work}")
    print(f"{'router':>6} {'role':>9} {'address':>16} {'conns':>5} {'in':>5} {'out':>5} {'dial_fail':>9} "
          f"{'errors':>6} {'log_bytes':>9}")
    for router in routers:
        m = metrics.get(router.index, {})
        log = router.log_text()
        error_lines = [line for line in log.splitlines() if " ERROR " in line]
        load = sum(1 for line in error_lines if transit_load_error(line))
        errors = len(error_lines) - load
        if errors:
            failures.append(f"router {router.index} logged {errors} ERROR lines")
        if load:
            print(f"testnet: router {router.index} logged {load} ERROR lines of a full or gone next hop or session")
        if any(fault in log for fault in ("invariant violated", "AddressSanitizer", "ThreadSanitizer")):
            failures.append(f"router {router.index} hit an internal fault")
        print(f"{router.index:>6} {'floodfill' if router.floodfill else 'router':>9} "
              f"{f'127.{router.index}.0.1':>16} {int(m.get('connections_count', 0)):>5} "
              f"{int(m.get('inbound_connections_count', 0)):>5} {int(m.get('outbound_connections_count', 0)):>5} "
              f"{int(m.get('dial_failure_count', 0)):>9} {errors:>6} {len(log):>9}")
    for failure in failures:
        print(f"testnet: FAIL: {failure}")
    if not failures:
        print("testnet: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
