#!/usr/bin/env python3
"""The I2CP server's limits, seen from outside: the Python client of i2cp_client_check.py drives
the harness (the first argument) over loopback and reads the harness's resident memory from
/proc and its counters from its standard input and output.

1. 64 clients on one router, in 32 pairs, each client sending 200 payloads to its partner: at
   least 95% of each client's arrive, none twice, with message ids 0, 1, 2 ...
2. A receiver that stops reading for a pause (--pause, 10 s by default; 60 s for the full form)
   while 20 MiB are sent to it: the server's resident memory grows by less than 48 MiB
   (--rss-limit-mib; 0 skips the memory check, as under the sanitizers, whose shadow memory and
   quarantine make resident memory meaningless), its dropped-payload counter rises, and once the
   receiver reads again what was kept arrives in order and delivery resumes."""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import i2cp_client_check as client  # noqa: E402

DROPPED = "i2cp_dropped_payload_count"


class Harness:
    def __init__(self, path, lease_dir):
        hosts = os.path.join(lease_dir, "hosts.txt")
        open(hosts, "w").close()
        self.lease_dir = lease_dir
        self.proc = subprocess.Popen([path, "--hosts", hosts, "--lease-sets", lease_dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        self.port = int(line[1]) if len(line) == 2 and line[0] == "port" else None

    def counters(self):
        self.proc.stdin.write("counters\n")
        self.proc.stdin.flush()
        values = {}
        for line in self.proc.stdout:
            words = line.split()
            if words == ["end"]:
                break
            if len(words) == 3 and words[0] == "counter":
                values[words[1]] = int(words[2])
        return values

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def publish(self, session):
        with open(os.path.join(self.lease_dir, session.identity.hash.hex()), "wb") as f:
            f.write(session.identity.lease_set(session.leases))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Session(client.LiveSession):
    """A live session whose reader can be paused: while paused it reads nothing at all."""

    def __init__(self, port, identity, options=None):
        self.reading = threading.Event()
        self.reading.set()
        super().__init__(port, identity, options or {})

    def _read(self):
        while True:
            self.reading.wait()
            try:
                got = self.client.next(timeout=0.2)
            except (EOFError, OSError):
                self.closed = True
                return
            if got is None:
                continue
            msg_type, body = got
            with self.lock:
                if msg_type == client.MESSAGE_PAYLOAD:
                    message_id = int.from_bytes(body[2:6], "big")
                    self.payloads.append((message_id, body[10:]))
                elif msg_type == client.REQUEST_VARIABLE_LEASE_SET:
                    self.leases = client.parse_leases(body)
                    self.client.send(self.identity.create_lease_set2(self.session_id, self.leases))

    def send_to(self, other, wrapped, nonce):
        self.send(client.send_message_expires(self.session_id, other.identity.destination, wrapped, nonce=nonce))


def wait_for(session, count, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and len(session.received()) < count:
        time.sleep(0.05)
    return len(session.received()) >= count


def handshake(a, b, wrapped):
    """A opens the ratchet session, B answers, A confirms: then both can send at will."""
    a.send_to(b, wrapped(0), 0)
    ok = wait_for(b, 1, 30)
    b.send_to(a, wrapped(0), 0)
    ok = wait_for(a, 1, 30) and ok
    a.send_to(b, wrapped(1), 1)
    return wait_for(b, 2, 30) and ok


def settle(session, quiet=2.0, limit=120.0):
    """Waits until nothing more arrives for `quiet` seconds; the number received."""
    deadline = time.monotonic() + limit
    last, since = len(session.received()), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = len(session.received())
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def many_clients(harness, pairs=32, each=200):
    blobs = [os.urandom(1024) for _ in range(16)]

    def wrapped(n):
        return client.payload(blobs[n % len(blobs)] + n.to_bytes(4, "big"), 1000 + n % 50, 2000 + n % 70,
                              [6, 17, 18][n % 3])

    sessions = []
    for _ in range(pairs):
        a = Session(harness.port, client.Identity())
        b = Session(harness.port, client.Identity())
        harness.publish(a)
        harness.publish(b)
        sessions.append((a, b))
    for a, b in sessions:
        client.check(handshake(a, b, wrapped), "a pair's sessions open both ways")
    # Message numbers 0 and 1 (A) and 0 (B) went in the handshake.
    sent_b, sent_a = 2, 1
    for n in range(2, each):
        for a, b in sessions:
            a.send_to(b, wrapped(n), n)
        sent_b += 1
        if n % 20 == 0:
            time.sleep(0.02)
    for n in range(1, each):
        for a, b in sessions:
            b.send_to(a, wrapped(n), n)
        sent_a += 1
        if n % 20 == 0:
            time.sleep(0.02)
    expected = [(session, count) for a, b in sessions for session, count in ((a, sent_a), (b, sent_b))]
    # Until every client has all of its payloads, or nothing more has come for 3 s.
    deadline = time.monotonic() + 120
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        counts = [len(session.received()) for session, _ in expected]
        if all(got >= count for got, (_, count) in zip(counts, expected)):
            break
        if sum(counts) != last:
            last, since = sum(counts), time.monotonic()
        elif time.monotonic() - since >= 3.0:
            break
        time.sleep(0.1)
    worst = each
    for session, count in expected:
        received = session.received()
        worst = min(worst, len(received))
        ids = [message_id for message_id, _ in received]
        client.check(ids == list(range(len(ids))), "message ids 0, 1, 2 ...")
        datas = [data for _, data in received]
        client.check(len(set(datas)) == len(datas), "no payload twice")
        client.check(len(received) >= 0.95 * count, "%d of %d arrived" % (len(received), count))
    print("i2cp limits: %d clients, the fewest payloads received %d of %d" % (2 * pairs, worst, each))
    for a, b in sessions:
        a.client.close()
        b.client.close()


def paused_receiver(harness, pause, rss_limit_mib, total=20 << 20, size=16 << 10):
    blobs = [os.urandom(size) for _ in range(8)]

    def wrapped(n):
        return client.payload(blobs[n % len(blobs)], 1000 + n % 50, 2000 + n % 70, 6)

    sender = Session(harness.port, client.Identity())
    receiver = Session(harness.port, client.Identity())
    harness.publish(sender)
    harness.publish(receiver)
    client.check(handshake(sender, receiver, wrapped), "the sender and the receiver open both ways")
    settle(receiver, quiet=1.0)
    before = harness.counters().get(DROPPED, 0)
    rss_before = harness.rss_kib()
    rss_peak = rss_before
    receiver.reading.clear()
    time.sleep(0.3)  # the reader's last wait ends
    kept_before = len(receiver.received())
    count = total // size
    started = time.monotonic()
    for n in range(count):
        sender.send_to(receiver, wrapped(n), 2 + n)
        # Spread over most of the pause, sampling the server's memory as it goes.
        due = started + 0.8 * pause * (n + 1) / count
        while time.monotonic() < due:
            rss_peak = max(rss_peak, harness.rss_kib())
            time.sleep(min(0.05, max(0.0, due - time.monotonic())))
    while time.monotonic() - started < pause:
        rss_peak = max(rss_peak, harness.rss_kib())
        time.sleep(0.1)
    after = harness.counters().get(DROPPED, 0)
    growth_mib = (rss_peak - rss_before) / 1024.0
    print("i2cp limits: %d MiB sent to a receiver paused %.0f s: resident memory grew %.1f MiB, "
          "%d payloads dropped" % (total >> 20, pause, growth_mib, after - before))
    if rss_limit_mib > 0:
        client.check(growth_mib < rss_limit_mib, "resident memory grew %.1f MiB (limit %d)" % (growth_mib, rss_limit_mib))
    client.check(after > before, "the dropped-payload counter rose")

    receiver.reading.set()
    kept = settle(receiver, quiet=2.0) - kept_before
    client.check(kept + (after - before) == count, "kept %d and dropped %d of %d" % (kept, after - before, count))
    for n in range(5):
        sender.send_to(receiver, wrapped(n), 100000 + n)
    resumed = wait_for(receiver, kept_before + kept + 5, 30)
    client.check(resumed, "delivery resumes after the pause")
    ids = [message_id for message_id, _ in receiver.received()]
    client.check(ids == list(range(len(ids))), "the receiver's message ids have no gaps")
    sender.client.close()
    receiver.client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("harness")
    parser.add_argument("--pause", type=float, default=10.0)
    parser.add_argument("--rss-limit-mib", type=int, default=48)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as lease_dir:
        harness = Harness(args.harness, lease_dir)
        try:
            if harness.port is None:
                print("harness did not start", file=sys.stderr)
                return 1
            # The paused receiver first, so that its memory is measured on a server that has not
            # yet grown its heap for the 64 clients.
            paused_receiver(harness, args.pause, args.rss_limit_mib)
            many_clients(harness)
        finally:
            harness.stop()
    if client.failures:
        print("%d failures" % len(client.failures), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
