"""The SAM data plane of the loopback testnet (scripts/testnet.py --scenario sam): streams and
datagrams between STREAM, DATAGRAM and RAW sessions on the bridges of two real routers, A and B,
through their tunnels, driven by the Python SAM client over loopback only.

  forward   B forwards (STREAM FORWARD) to a local echo server; A connects by base64 and by
            .b32.i2p, both at once, and sends --sam-bytes (1 MiB) on each that must come back
            whole (SHA-256 equal); the echo server reads A's destination line first.
  accept    the same once more to a STREAM ACCEPT client on a second session of B, which reads
            A's destination line first.
  many      20 concurrent streams to B's echo, 256 KiB each way each, all intact within 5 minutes;
            their receiving clients pause for 60 s, while B's router grows by less than 64 MiB
            of resident memory (VmRSS), then all finish; a new 64-KiB stream after them comes back
            whole.
  datagrams DATAGRAM and RAW sessions: 100 datagrams each way of 1 to 16 KiB; at least 90 arrive
            each way, none altered, the repliable ones after the sender's destination and
            "FROM_PORT=0 TO_PORT=0"; a 20 KiB datagram arrives whole.
  gone      router B is killed (SIGKILL): a new CONNECT to B reads CANT_REACH_PEER within 45 s, a
            stream whose client keeps writing sees its socket closed within 90 s, a CONNECT to a
            .b32.i2p never published reads CANT_REACH_PEER within 25 s, A's session still answers
            NAME=ME and no other router exits. In the short form (forward and gone) the router
            killed is a third one, C, which takes no transit tunnels, with a session and echo like
            B's, killed while the FORWARD streams run.

Stream throughput and datagram loss are printed as "testnet: figure ..." lines.
"""

import hashlib
import os
import random
import socket
import struct
import threading
import time

import sam_client
import testnet

STEPS = ("forward", "accept", "many", "datagrams", "gone")
MIB = 1 << 20


class Side:
    """A STREAM session of the data plane: its router, id, control client and destinations."""

    def __init__(self, router, session_id, failures):
        self.router = router
        self.session_id = session_id
        made = testnet.sam_session(router, session_id, failures)
        self.control, private = made if made else (None, None)
        self.public = testnet.public_of(private) if made else None
        self.b32 = sam_client.b32_address(sam_client.i2p_b64decode(self.public)) if made else None

    def close(self):
        if self.control:
            self.control.close()


def figure(text):
    print(f"testnet: figure {text}")


def found(side, other, failures) -> bool:
    """The other side's lease set is known to this side's session (looked up by .b32.i2p)."""
    want = f"NAMING REPLY RESULT=OK NAME={other.b32} VALUE={other.public}\n"
    got = testnet.looked_up(side.control, other.b32, True)
    if got != want:
        failures.append(f"session {side.session_id} looked {other.session_id} up as {got[:80]!r}")
        return False
    return True


def echoed_stream(a, target, size, seed, what, failures, timeout=180.0) -> bool:
    """A STREAM CONNECT from A to `target` carrying `size` bytes, which must come back whole."""
    client, status = testnet.stream_connect(a.router, a.session_id, target, timeout=90)
    try:
        if status != testnet.STREAM_OK:
            failures.append(f"{what}: STREAM CONNECT answered {status!r}")
            return False
        payload = testnet.pattern(size, seed)
        ended = []
        got, seconds = testnet.round_trip(client, payload, timeout, ended=ended)
        if hashlib.sha256(got).digest() != hashlib.sha256(payload).digest():
            failures.append(f"{what}: {len(got)} of {size} bytes came back"
                            + (" altered" if len(got) == size else f" within {timeout:.0f} s, {ended[0]}"
                               if ended else f" within {timeout:.0f} s"))
            return False
        figure(f"{what}: {size // 1024} KiB each way in {seconds:.1f} s, "
               f"{2 * size / seconds / 1024:.0f} KiB/s both ways together")
        return True
    finally:
        client.close()


def forward_streams(a, b, size, failures):
    """B's STREAM FORWARD to an echo server, reached from A by base64 and by .b32.i2p. Returns
    (forward client, echo server); both must stay open for B's echo to be reachable."""
    echo = testnet.EchoServer()
    listener, status = testnet.stream_forward(b.router, b.session_id, echo.port)
    if status != testnet.STREAM_OK:
        failures.append(f"STREAM FORWARD answered {status!r}")
        return listener, echo
    def one(seed, how, target):
        if echoed_stream(a, target, size, seed, f"FORWARD by {how}", failures):
            print(f"testnet: FORWARD stream by {how}: {size} bytes each way intact")

    both = [threading.Thread(target=one, args=(seed, how, target), daemon=True)
            for seed, (how, target) in enumerate((("base64", b.public), (".b32.i2p", b.b32)))]
    for thread in both:
        thread.start()
    for thread in both:
        thread.join()
    if echo.lines and any(not line.startswith(a.public) for line in echo.lines):
        failures.append(f"the echo server behind FORWARD read {echo.lines[0][:60]!r} first, not A's destination")
    elif not echo.lines:
        failures.append("the echo server behind FORWARD got no connection")
    return listener, echo


def accepted_stream(a, acceptor_side, size, failures):
    """STREAM ACCEPT on a session of B: the acceptor reads A's destination line, then echoes."""
    acceptor, status = testnet.stream_accept(acceptor_side.router, acceptor_side.session_id)
    lines = []
    try:
        if status != testnet.STREAM_OK:
            failures.append(f"STREAM ACCEPT answered {status!r}")
            return
        echo = threading.Thread(target=testnet.echo_connection,
                                args=(acceptor.sock, acceptor.buffer, True, lines), daemon=True)
        acceptor.sock.settimeout(240)
        echo.start()
        if echoed_stream(a, acceptor_side.public, size, 7, "ACCEPT", failures):
            print(f"testnet: ACCEPT stream: {size} bytes each way intact")
        echo.join(10)
        if not lines or not lines[0].startswith(a.public):
            failures.append(f"the ACCEPT client read {lines[0][:60] if lines else 'nothing'!r} first, "
                            f"not A's destination")
        else:
            print(f"testnet: the ACCEPT client read A's destination line first ({len(lines[0])} characters)")
    finally:
        acceptor.close()


def many_streams(a, b, failures, count=20, size=256 * 1024, pause=60.0, limit=300.0):
    """`count` concurrent streams to B's echo; their clients read nothing for `pause` seconds."""
    started = time.monotonic()
    resume = threading.Event()
    results = [None] * count
    clients = []

    def run(i):
        client, status = testnet.stream_connect(a.router, a.session_id, b.public, timeout=120)
        clients.append(client)
        if status != testnet.STREAM_OK:
            results[i] = f"STREAM CONNECT answered {status!r}"
            return
        payload = testnet.pattern(size, 100 + i)
        ended = []
        got, _ = testnet.round_trip(client, payload, max(limit - (time.monotonic() - started), 1.0), resume,
                                    ended=ended)
        results[i] = "intact" if got == payload else f"{len(got)} of {size} bytes came back" + (
            " altered" if len(got) == size else f", {ended[0]}" if ended else "")

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    base = testnet.rss_kib(b.router)
    peak = base
    paused_until = time.monotonic() + pause
    while time.monotonic() < paused_until:
        peak = max(peak, testnet.rss_kib(b.router))
        time.sleep(0.5)
    resume.set()
    for thread in threads:
        thread.join(max(limit - (time.monotonic() - started), 0.1))
    took = time.monotonic() - started
    for client in clients:
        client.close()
    bad = {i: r for i, r in enumerate(results) if r != "intact"}
    if bad:
        failures.append(f"of {count} concurrent streams {len(bad)} failed within {limit:.0f} s: "
                        + "; ".join(f"{i}: {r or 'unfinished'}" for i, r in sorted(bad.items())))
    else:
        print(f"testnet: {count} concurrent streams of {size // 1024} KiB each way intact after {took:.0f} s")
        figure(f"{count} concurrent streams: {count * size / MIB:.0f} MiB each way in {took:.0f} s "
               f"including a {pause:.0f} s pause of the readers")
    # The losses of the flood cost throughput only: the end-to-end session still carries a new stream.
    echoed_stream(a, b.public, 64 * 1024, 99, "a stream after the concurrent ones", failures)
    grown = (peak - base) / 1024
    figure(f"router B's resident memory grew {grown:.1f} MiB (from {base / 1024:.0f} MiB) "
           f"while {count} readers paused {pause:.0f} s")
    if grown >= 64:
        failures.append(f"router B's resident memory grew {grown:.0f} MiB while the readers paused")


def numbered(n: int, size: int) -> bytes:
    """Datagram n: its number and size, then bytes made from both, so an alteration shows."""
    head = struct.pack(">II", n, size)
    return head + hashlib.shake_256(head).digest(size - len(head))


def intact_number(data: bytes):
    if len(data) < 8:
        return None
    n, size = struct.unpack(">II", data[:8])
    return n if size == len(data) and numbered(n, size) == data else None


def datagrams(a_router, b_router, style, failures, count=100, wait=60.0):
    """`count` datagrams each way between two sessions of `style`, then one of 20 KiB."""
    repliable = style == "DATAGRAM"
    a = testnet.DatagramClient(a_router, f"a{style.lower()}", style, failures)
    b = testnet.DatagramClient(b_router, f"b{style.lower()}", style, failures)
    try:
        if not (a.control and b.control):
            return
        for side, other in ((a, b), (b, a)):
            name = sam_client.b32_address(sam_client.i2p_b64decode(other.public))
            reply = testnet.looked_up(side.control, name, True)
            if not reply.startswith("NAMING REPLY RESULT=OK"):
                failures.append(f"{style}: {side.session_id} looked its peer up as {reply[:60]!r}")
                return
        rng = random.Random(style)
        # A to B is one-way: B never answers, so A's every datagram opens a new end-to-end
        # session. B to A then starts under the session A opened, which B's router can answer
        # only 16 times before A's router sends something back: A's client answers the first
        # datagram it reads, as a client of repliable datagrams would.
        for sender, receiver, way, answer in ((a, b, "A to B", False), (b, a, "B to A", True)):
            header = f"{sender.public} FROM_PORT=0 TO_PORT=0\n".encode() if repliable else b""
            sizes = [rng.randint(1024, 16 * 1024) for _ in range(count)]
            seen, altered = set(), 0
            stop = threading.Event()

            def collect():
                nonlocal altered
                while not stop.is_set():
                    data = receiver.receive(0.5)
                    if data is None:
                        continue
                    if not data.startswith(header):
                        altered += 1
                        continue
                    n = intact_number(data[len(header):])
                    if n is None:
                        altered += 1
                        continue
                    if answer and not seen:
                        receiver.send(sender.public, numbered(count + 1, 1024))
                    seen.add(n)

            collector = threading.Thread(target=collect, daemon=True)
            collector.start()
            started = time.monotonic()
            for n, size in enumerate(sizes):
                sender.send(receiver.public, numbered(n, size))
                time.sleep(0.02)
            testnet.wait_for(lambda: len(seen) == count, wait)
            took = time.monotonic() - started
            stop.set()
            collector.join(2)
            lost = count - len(seen)
            figure(f"{style} {way}: {len(seen)} of {count} arrived ({lost} lost), {altered} altered, "
                   f"in {took:.1f} s")
            if len(seen) < count * 9 // 10 or altered:
                failures.append(f"{style} {way}: {len(seen)} of {count} datagrams arrived, {altered} altered")
        big = numbered(count, 20 * 1024)
        whole = False
        for _ in range(3):  # a datagram may be lost; the check is that one arrives whole
            a.send(b.public, big)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not whole:
                data = b.receive(1.0)
                if data is not None:  # the answer to B's datagrams may come first
                    header = f"{a.public} FROM_PORT=0 TO_PORT=0\n".encode() if repliable else b""
                    whole = data == header + big
            if whole:
                break
        if whole:
            print(f"testnet: {style}: a 20 KiB datagram arrived whole")
        else:
            failures.append(f"{style}: no 20 KiB datagram arrived whole")
    finally:
        a.close()
        b.close()


def unpublished_b32() -> str:
    return sam_client.b32_address(os.urandom(391))


def far_side_gone(routers, a, b, failures, name="B", chunk_size=4096, pace=0.05):
    """Kills B's router while a stream from A to B's echo is being written, `chunk_size` bytes
    every `pace` seconds (`name` says which side B is in what is printed)."""
    writer, status = testnet.stream_connect(a.router, a.session_id, b.public, timeout=90)
    if status != testnet.STREAM_OK:
        failures.append(f"gone: the writing stream's STREAM CONNECT answered {status!r}")
        writer.close()
        return
    closed = {}
    written = [0]

    def keep_writing():
        chunk = os.urandom(chunk_size)
        writer.sock.settimeout(1.0)
        while True:
            try:
                writer.sock.sendall(chunk)
                written[0] += len(chunk)
            except socket.timeout:
                pass
            except OSError:
                break
            time.sleep(pace)
        closed.setdefault("at", time.monotonic())

    def keep_reading():
        sock = writer.sock
        while True:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
        closed.setdefault("at", time.monotonic())

    threading.Thread(target=keep_writing, daemon=True).start()
    threading.Thread(target=keep_reading, daemon=True).start()
    time.sleep(2)
    others = [r for r in routers if r is not b.router]
    b.router.process.kill()  # SIGKILL, by PID
    b.router.process.wait()
    b.router.process = None
    killed = time.monotonic()
    print(f"testnet: router {b.router.index} ({name}) killed")
    answers = {}

    def connect(name, target, limit):
        client, status = testnet.stream_connect(a.router, a.session_id, target, timeout=limit + 30)
        answers[name] = (status, time.monotonic() - killed)
        client.close()

    tries = [threading.Thread(target=connect, args=(name, b.public, 45.0), daemon=True),
             threading.Thread(target=connect, args=("unpublished", unpublished_b32(), 25.0), daemon=True)]
    for thread in tries:
        thread.start()
    for thread in tries:
        thread.join(80)
    for target, limit in ((name, 45.0), ("unpublished", 25.0)):
        status, after = answers.get(target, ("no answer", None))
        if status != testnet.CANT_REACH_PEER or after > limit:
            failures.append(f"gone: a CONNECT to {target} answered {status!r}"
                            + (f" after {after:.0f} s" if after is not None else "") + f" (limit {limit:.0f} s)")
        else:
            print(f"testnet: a CONNECT to {target} read CANT_REACH_PEER {after:.0f} s after the kill")
    testnet.wait_for(lambda: "at" in closed, max(90.0 - (time.monotonic() - killed), 0.1))
    if "at" not in closed:
        failures.append("gone: the writing stream's socket was still open 90 s after the kill")
    else:
        print(f"testnet: the writing stream's socket closed {closed['at'] - killed:.0f} s after the kill "
              f"({written[0] // 1024} KiB written)")
    writer.close()
    want = f"NAMING REPLY RESULT=OK NAME=ME VALUE={a.public}\n"
    try:
        got = a.control.lookup("ME", timeout=10)
    except (OSError, sam_client.Closed) as error:
        got = repr(error)
    if got != want:
        failures.append(f"gone: A's session answered NAME=ME with {got[:80]!r}")
    dead = [r.index for r in others if not r.alive()]
    if dead:
        failures.append(f"gone: routers {dead} exited after B was killed")


def echo_forward(side, failures):
    """B's STREAM FORWARD to a new echo server: the forwarding client (to keep open), or None
    when the bridge refused it."""
    echo = testnet.EchoServer()
    listener, status = testnet.stream_forward(side.router, side.session_id, echo.port)
    if status != testnet.STREAM_OK:
        failures.append(f"STREAM FORWARD answered {status!r}")
        listener.close()
        return None
    return listener


def killed_beside(routers, a, c, failures, held):
    """The far side's end on a session of a third router, C, run beside the other steps. C's
    router must take no transit tunnels: no tunnel of A or B may die with it. The stream to C is
    written slowly (2 KiB/s), so that A's resends into the dead side, a full window each round,
    stay small beside the streams that share A's tunnels."""
    if not (c.control and found(a, c, failures)):
        return
    listener = echo_forward(c, failures)
    if listener is None:
        return
    held.append(listener)
    far_side_gone(routers, a, c, failures, "C", chunk_size=1024, pace=0.5)


def data_plane(routers, s1, s2, failures, steps, size, pause=60.0, s3=None):
    """The steps named in `steps` between sessions on s1 (A) and s2 (B), in the order of STEPS.
    With s3 the far side that is killed ("gone") is a session on s3 instead of B, killed while
    the other steps run (the short form: its minute and a half of waiting for A to give up on
    the dead side no longer comes after the streams)."""
    a = Side(s1, "a", failures)
    b = Side(s2, "b", failures)
    held = [a, b]
    beside = None
    try:
        if not (a.control and b.control and found(a, b, failures)):
            return
        if s3 is not None and "gone" in steps:
            c = Side(s3, "c", failures)
            held.append(c)
            beside = threading.Thread(target=killed_beside, args=(routers, a, c, failures, held), daemon=True)
            beside.start()
            steps = steps - {"gone"}
        if "forward" in steps:
            listener, echo = forward_streams(a, b, size, failures)
            held.append(listener)
        elif "many" in steps or "gone" in steps:
            listener = echo_forward(b, failures)
            if listener is None:
                return
            held.append(listener)
        if "accept" in steps:
            acceptor_side = Side(s2, "bacc", failures)
            held.append(acceptor_side)
            if acceptor_side.control and found(a, acceptor_side, failures):
                accepted_stream(a, acceptor_side, size, failures)
        if "many" in steps:
            many_streams(a, b, failures, pause=pause)
        if "datagrams" in steps:
            for style in ("DATAGRAM", "RAW"):
                datagrams(s1, s2, style, failures)
        if "gone" in steps:
            far_side_gone(routers, a, b, failures)
    finally:
        if beside is not None:
            beside.join()
        for item in held:
            item.close()
