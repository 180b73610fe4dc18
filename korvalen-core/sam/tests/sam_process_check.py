#!/usr/bin/env python3
"""The SAM bridge of a real korvalen process on 127.0.0.1, driven by the SAM v3 client of
sam_client.py (written from the public SAM v3 text), every reply compared byte for byte.

The router runs alone (no peers, no reseed), so a SESSION CREATE stays pending; what needs no
tunnels is checked here: HELLO and its versions, DEST GENERATE in its three forms and with an
unsupported type, NAMING LOOKUP before a session, the duplicate checks against pending sessions,
keys that cannot sign for their destination, bad input (line lengths, invalid UTF-8, garbage,
commands out of order), limits (idle connections, many clients at once, a client that never
reads, memory), an exhausted descriptor table being relieved, the session gauge, and that no
private key reaches the trace-level log.

Usage: sam_process_check.py <korvalen binary>
"""

import os
import pathlib
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[2] / "scripts"))

import test_ports  # noqa: E402
from sam_client import (DESTINATION_LEN, PRIVATE_LEN, Closed, SamClient, i2p_b64decode,  # noqa: E402
                        i2p_b64encode, seed_matches)

UNSUPPORTED = 'DEST REPLY RESULT=I2P_ERROR MESSAGE="unsupported signature type"\n'


class Bridge:
    def __init__(self, binary):
        self.base = pathlib.Path(tempfile.mkdtemp(prefix="korvalen-sam-"))
        self.ntcp2_port = test_ports.free_port()
        self.metrics_port = test_ports.free_port()
        self.sam_port = test_ports.free_port("127.0.0.1")
        self.udp_port = test_ports.free_port("127.0.0.1", udp=True)
        (self.base / "router.toml").write_text(
            'allow_local = true\nfloodfill = false\ninsecure_tunnels = true\nlog = "sam"\n\n'
            f'[ntcp2]\nport = {self.ntcp2_port}\nhost = "127.0.0.1"\npublish = true\n\n'
            f'[metrics]\nport = {self.metrics_port}\n\n'
            f'[sam]\nhost = "127.0.0.1"\ntcp_port = {self.sam_port}\nudp_port = {self.udp_port}\n')
        self.log_path = self.base / "korvalen.log"
        log = open(self.log_path, "wb")
        args = [binary, "--base-path", str(self.base), "--allow-local", "--disable-reseed", "--log", "sam",
                "--metrics-server-port", str(self.metrics_port)]
        self.process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, NO_COLOR="1"), start_new_session=True)
        log.close()

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_ready(self, timeout=60.0) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if "starting sam server" in self.log():
                try:
                    socket.create_connection(("127.0.0.1", self.sam_port), timeout=1).close()
                    return True
                except OSError:
                    pass
            time.sleep(0.2)
        return False

    def lost_port(self) -> bool:
        return test_ports.port_taken(self.log())

    def rss_kib(self) -> int:
        for line in pathlib.Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def open_descriptors(self) -> int:
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def gauge(self, name: str):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=2) as reply:
                text = reply.read().decode(errors="replace")
        except OSError:
            return None
        for line in text.splitlines():
            match = re.match(rf"^{name}(\{{[^}}]*\}})?\s+(\S+)$", line)
            if match:
                return float(match.group(2))
        return None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(2)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def client(self, **kw) -> SamClient:
        return SamClient(self.sam_port, **kw)

    def greeted(self, **kw) -> SamClient:
        c = self.client(**kw)
        reply = c.hello()
        if reply != "HELLO REPLY RESULT=OK VERSION=3.2\n":
            raise AssertionError(f"HELLO answered {reply!r}")
        return c


class Checks:
    def __init__(self, bridge: Bridge):
        self.bridge = bridge
        self.failures = []
        self.secrets = []  # every private destination seen, none of which may reach the log

    def expect(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}: got {got!r}, want {want!r}")

    def check(self, what, ok):
        if not ok:
            self.failures.append(what)

    def hello_versions(self):
        # The public text picks the lowest common version when MAX is absent; here it is 3.2.
        for args, version in (("MIN=3.1 MAX=3.3", "3.2"), ("MAX=3.1", "3.1"), ("", "3.2"), ("MIN=3.0 MAX=3.2", "3.2")):
            c = self.bridge.client()
            self.expect(f"HELLO VERSION {args}", c.hello(args), f"HELLO REPLY RESULT=OK VERSION={version}\n")
            c.close()

    def dest_generate(self):
        c = self.bridge.greeted()
        # The public text's default type is DSA_SHA1; this bridge makes Ed25519 for all three.
        for args in ("SIGNATURE_TYPE=7", "SIGNATURE_TYPE=EdDSA_SHA512_Ed25519", ""):
            reply, pub, priv = c.generate(args)
            if pub is None:
                self.failures.append(f"DEST GENERATE {args}: {reply!r}")
                continue
            self.check(f"DEST GENERATE {args}: reply form", re.fullmatch(r"DEST REPLY PUB=\S+ PRIV=\S+\n", reply))
            self.expect(f"DEST GENERATE {args}: PUB length", len(pub), DESTINATION_LEN)
            self.expect(f"DEST GENERATE {args}: PRIV length", len(priv), PRIVATE_LEN)
            self.check(f"DEST GENERATE {args}: PRIV starts with PUB", priv[:DESTINATION_LEN] == pub)
            matches = seed_matches(priv)
            if matches is not None:
                self.check(f"DEST GENERATE {args}: seed signs for the destination", matches)
            self.secrets.append(i2p_b64encode(priv))
        self.expect("DEST GENERATE SIGNATURE_TYPE=1", c.generate("SIGNATURE_TYPE=1")[0], UNSUPPORTED)
        # The connection goes on.
        self.check("DEST GENERATE after a refused type", c.generate()[1] is not None)
        c.close()

    def lookups_before_session(self):
        c = self.bridge.greeted()
        for name in ("ME", "site.i2p"):
            self.expect(f"NAMING LOOKUP NAME={name} before a session", c.lookup(name),
                        f"NAMING REPLY RESULT=KEY_NOT_FOUND NAME={name}\n")
        c.close()

    def duplicates(self):
        pending = self.bridge.greeted()
        pending.send("SESSION CREATE STYLE=STREAM ID=dup DESTINATION=TRANSIENT\n")
        time.sleep(0.5)
        c = self.bridge.greeted()
        self.expect("SESSION CREATE with a pending session's id", c.create_session("dup"),
                    "SESSION STATUS RESULT=DUPLICATE_ID\n")
        self.check("DUPLICATE_ID then closed", c.closed_unanswered())
        generator = self.bridge.greeted()
        _, _, priv = generator.generate()
        generator.close()
        text = i2p_b64encode(priv)
        self.secrets.append(text)
        holder = self.bridge.greeted()
        holder.send(f"SESSION CREATE STYLE=STREAM ID=holder DESTINATION={text}\n")
        time.sleep(0.5)
        c = self.bridge.greeted()
        self.expect("SESSION CREATE with a pending session's destination", c.create_session("other", text),
                    "SESSION STATUS RESULT=DUPLICATE_DEST\n")
        self.check("DUPLICATE_DEST then closed", c.closed_unanswered())
        # The sessions stay pending while their clients stay: nothing answers them.
        self.check("a pending session gets no reply", not pending.closed_unanswered(1.0))
        return [pending, holder]

    def invalid_keys(self):
        generator = self.bridge.greeted()
        _, _, priv = generator.generate()
        generator.close()
        wrong_seed = priv[:-32] + bytes(b ^ 0x5A for b in priv[-32:])
        dsa = bytes([0x11]) * 384 + b"\x00\x00\x00" + bytes(64)
        for what, key in (("another seed", wrong_seed), ("a DSA destination", dsa)):
            text = i2p_b64encode(key)
            self.secrets.append(text)
            c = self.bridge.greeted()
            self.expect(f"SESSION CREATE with {what}", c.create_session("bad", text),
                        "SESSION STATUS RESULT=INVALID_KEY\n")
            self.check(f"INVALID_KEY for {what} then closed", c.closed_unanswered())

    def bad_input(self):
        c = self.bridge.greeted()
        name = "a" * (4095 - len("NAMING LOOKUP NAME="))
        self.expect("a line of 4,095 bytes", c.lookup(name), f"NAMING REPLY RESULT=KEY_NOT_FOUND NAME={name}\n")
        c.close()
        c = self.bridge.greeted()
        c.send(b"N" * 4096)
        self.check("4,096 bytes without a newline close the connection", c.closed_unanswered())
        c = self.bridge.greeted()
        c.send(b"NAMING LOOKUP NAME=\xff\xfe.i2p\n")
        self.check("invalid UTF-8 closes the connection", c.closed_unanswered())
        for what, first in (("SESSION CREATE before HELLO", "SESSION CREATE STYLE=STREAM ID=early DESTINATION=TRANSIENT\n"),
                            ("NAMING LOOKUP before HELLO", "NAMING LOOKUP NAME=ME\n")):
            c = self.bridge.client()
            c.send(first)
            self.check(f"{what}: closed unanswered", c.closed_unanswered())
        c = self.bridge.greeted()
        c.send("HELLO VERSION MIN=3.1 MAX=3.3\n")
        self.check("a second HELLO: closed unanswered", c.closed_unanswered())
        # Garbage gets nothing; the keep-alive, 10 s after HELLO, ends the connection.
        c = self.bridge.greeted()
        started = time.monotonic()
        c.send("GARBAGE IN\n")
        time.sleep(0.3)
        c.send("NAMING\n")
        closed = c.closed_after(15)
        waited = time.monotonic() - started
        self.check(f"garbage unanswered until the keep-alive (closed after {waited:.1f} s)",
                   closed is not None and 8.5 <= waited <= 12.5)

    def idle_connections(self, count=1000):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < count + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 500), hard))
        clients = []
        started = time.monotonic()
        for _ in range(count):
            clients.append(self.bridge.client())
        opened = time.monotonic() - started
        time.sleep(max(0.0, 7.0 - opened))
        # A readable socket is one the bridge has closed (it sends nothing to an idle client).
        readable = select.select([c.sock for c in clients], [], [], 0)[0]
        self.check(f"idle connections open 7 s after the first accept ({len(readable)} of {count} closed, "
                   f"all opened within {opened:.1f} s)", not readable)
        time.sleep(max(0.0, 10.0 + opened + 1.5 - (time.monotonic() - started)))
        closed = 0
        for c in clients:
            c.sock.setblocking(False)
            try:
                closed += c.sock.recv(1) == b""
            except ConnectionResetError:
                closed += 1
            except BlockingIOError:
                pass
        self.expect("idle connections closed 10 s after accept", closed, count)
        for c in clients:
            c.close()

    def many_clients(self, count=200):
        clients = [self.bridge.client() for _ in range(count)]
        for c in clients:
            c.send("HELLO VERSION MIN=3.1 MAX=3.3\n")
        replies = [c.line() for c in clients]
        self.expect("clients answered at once", sum(r == "HELLO REPLY RESULT=OK VERSION=3.2\n" for r in replies), count)
        for c in clients:
            c.close()

    def never_reads(self, lookups=10000):
        c = self.bridge.greeted(rcvbuf=4096)
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # One line per segment, paced so that the bridge reads each on its own (it drops what
        # follows the first line of a read), each answered with about 2 KB.
        line = ("NAMING LOOKUP NAME=" + "n" * 2000 + ".i2p\n").encode()
        started = time.monotonic()
        sent = 0
        dropped_at = None
        try:
            for _ in range(lookups):
                c.sock.sendall(line)
                sent += 1
                time.sleep(0.0002)
        except OSError:
            dropped_at = time.monotonic() - started
        if dropped_at is None:
            # Whatever the kernel holds for us may still come; then the connection ends.
            c.sock.settimeout(2)
            try:
                while c.sock.recv(1 << 20):
                    pass
                dropped_at = time.monotonic() - started
            except ConnectionResetError:
                dropped_at = time.monotonic() - started
            except socket.timeout:
                pass
        # The keep-alive would end the connection 10 s after HELLO in any case.
        self.check(f"a client that never reads is dropped ({sent} lookups sent, after {dropped_at} s)",
                   dropped_at is not None and dropped_at < 8.0)
        c.close()

    def descriptors_relieved(self):
        pid = self.bridge.process.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        refused = []
        # A limit at the lowest free descriptor number leaves the process none to open. The bridge
        # may still be closing the connections of the steps before (late, on a loaded machine),
        # which frees descriptors below the limit again, so the limit is set anew, and one more
        # client connects, until the bridge has met it.
        deadline = time.monotonic() + 20
        while "failed to accept sam connection, pausing" not in self.bridge.log() and time.monotonic() < deadline:
            used = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
            lowest_free = next(n for n in range(len(used) + 1) if n not in used)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
            try:
                refused.append(self.bridge.client(timeout=3))
                refused[-1].send("HELLO VERSION\n")
            except OSError as error:
                self.failures.append(f"connecting while no descriptors are free: {error!r}")
                break
            time.sleep(0.5)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        c = self.bridge.client(timeout=10)
        try:
            self.expect("the bridge answers once descriptors are free again", c.hello(),
                        "HELLO REPLY RESULT=OK VERSION=3.2\n")
        except (Closed, OSError) as error:
            self.failures.append(f"the bridge answers once descriptors are free again: {error!r}")
        for c2 in refused + [c]:
            c2.close()

    def no_keys_logged(self):
        text = self.bridge.log()
        self.check("the log is at trace level for the bridge", "korvalen::sam" in text)
        for secret in self.secrets:
            self.check(f"private destination {secret[:12]}... in the log", secret not in text)
            # Nor the key bytes alone, in whichever alignment they were encoded.
            self.check(f"private keys of {secret[:12]}... in the log", secret[-80:] not in text)


def main() -> int:
    binary = sys.argv[1]
    # The bound on the bridge's memory growth; 0 turns it off (under AddressSanitizer, whose
    # quarantine keeps freed memory resident, the figure says nothing about the bridge).
    rss_limit_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    bridge = None
    for _ in range(3):
        bridge = Bridge(binary)
        if bridge.wait_ready():
            break
        bridge.stop()
        if not bridge.lost_port():
            print(bridge.log()[-4000:])
            print("sam check: the bridge did not start")
            return 1
    checks = Checks(bridge)
    try:
        checks.expect("sam_session_count at start", bridge.gauge("sam_session_count"), 0.0)
        checks.hello_versions()
        checks.dest_generate()
        checks.lookups_before_session()
        kept = checks.duplicates()
        checks.invalid_keys()
        checks.bad_input()
        rss_before = bridge.rss_kib()
        checks.many_clients()
        checks.never_reads()
        checks.idle_connections()
        checks.many_clients()
        rss_after = bridge.rss_kib()
        if rss_limit_mib > 0:
            checks.check(f"RSS grew by {(rss_after - rss_before) / 1024:.1f} MiB",
                         rss_after - rss_before < rss_limit_mib * 1024)
        checks.descriptors_relieved()
        for c in kept:
            c.close()
        checks.check("the router is still running", bridge.process.poll() is None)
    finally:
        bridge.stop()
    # The log is complete once the process has ended.
    checks.check("an accept without descriptors is logged", "failed to accept sam connection, pausing" in bridge.log())
    checks.no_keys_logged()
    for failure in checks.failures:
        print("FAILED:", failure)
    if checks.failures:
        print(bridge.log()[-3000:])
        return 1
    print("sam check: all passed")
    shutil.rmtree(bridge.base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
