#!/usr/bin/env python3
"""The HTTP proxy and the address book on real routers: scripts/testnet.py --scenario proxy.

Eight routers (three floodfills) on loopback as in --scenario sam; the three non-floodfill
routers A, B and C run a SAM bridge, A also the HTTP proxy, the address book and I2CP. On B and
C the Python SAM client (korvalen-core/sam/tests/sam_client.py) makes a session from a
destination made here and forwards its streams to a small HTTP server of this script, which
records every request head it gets. A's address book takes B's hosts.txt as its main file and
C's and an https URL (a listener of ours that must see no connection) as subscriptions.

  1. curl through A's proxy to B by its .b32.i2p name, with keep-alive, Accept and a foreign
     Referer: the page byte for byte; B sees "GET /p?x=1 HTTP/1.1", the replaced User-Agent,
     "Connection: close" and no Accept or Referer; a 5 MiB page and a 1 MiB POST intact
     (SHA-256).
  2. After "hosts.txt downloaded" twice, A's addressbook/addresses holds exactly the names that
     the model of korvalen-cli/address_book/tests/merge_model.py keeps from B's and
     C's lists (bad base64, a space in a name, a "#!" command, a duplicate, a "#!sig=" suffix);
     curl to site.i2p reaches C; an I2CP HostLookup of site.i2p on A returns C's destination.
  3. Bad requests to the proxy: a clearnet host, PUT, HEAD, CONNECT, "get", a port and ".I2P"
     in Host, an unreachable name, 10 s of silence and an 8,193-byte head; 1,000 idle browsers
     closed at 10 s; 200 concurrent downloads of a 16 KiB page whole; A's resident memory grows
     by less than 64 MiB.
  4. A restarted while B serves an empty 200 keeps its names (C's list, fetched again, wins over
     the file, as the model says).
  5. A restarted with its proxy port taken: WARN "failed to start http proxy", no download, the
     router lives on and the resolver still answers HostLookup.

With --short (the CTest form) it runs steps 1 and 2 without the 5 MiB page, with a 256 KiB POST,
and stops. With --proxy-restarts N it runs steps 1 and 2 as --short does, then step 4 N times in
a row and stops: a loop over the restart alone (with --proxy-load, each restart follows an
upload and 200 concurrent downloads through A).
"""

import hashlib
import pathlib
import random
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import testnet
from testnet import Router, first_run, start_all, share_router_infos, stop_all, wait_for, report, START_FAILURE

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts" / "testing"))
sys.path.insert(0, str(ROOT / "korvalen-core" / "i2cp" / "tests"))
sys.path.insert(0, str(ROOT / "korvalen-cli" / "address_book" / "tests"))
import sam_client  # noqa: E402
import test_ports  # noqa: E402
from fake_sam_bridge import new_destination  # noqa: E402

USER_AGENT = "MYOB/6.66 (AN/ON)"
PROXY_FAILED = "failed to start http proxy"
BOOK_WITHOUT_PROXY = "http proxy failed to start, cannot start address book"
DOWNLOADED = "hosts.txt downloaded"
# A's first try of B's list may come before B's session is up; the next one is 30 s later.
DOWNLOAD_LIMIT = 180.0


class ProxyRouter(Router):
    """A router whose router.toml gets further tables, and whose log may hold ERROR lines that a
    step causes on purpose (they do not count in the report)."""

    def __init__(self, *args, tables=lambda router: "", **kwargs):
        self.tables = tables
        self.expected_errors = []
        super().__init__(*args, **kwargs)

    def new_ports(self):
        super().new_ports()
        extra = self.tables(self)
        if extra:
            with open(self.base / "router.toml", "a") as toml:
                toml.write("\n" + extra)

    def log_text(self) -> str:
        text = super().log_text()
        if not self.expected_errors:
            return text
        return "\n".join(line for line in text.splitlines()
                         if not (" ERROR " in line and any(e in line for e in self.expected_errors)))

    def log_since(self, offset: int) -> str:
        try:
            with open(self.log_path, "rb") as log:
                log.seek(offset)
                return log.read().decode(errors="replace")
        except OSError:
            return ""

    def log_size(self) -> int:
        return self.log_path.stat().st_size if self.log_path.exists() else 0


def http_response(body: bytes, status: str = "200 OK") -> bytes:
    return (f"HTTP/1.1 {status}\r\nContent-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n").encode() + body


class Site:
    """A small HTTP/1.1 server on 127.0.0.1: one request per connection, read to the end of its
    body by Content-Length, answered from `pages` (target -> bytes or a function of the body)
    and closed. Every head it gets is kept as received."""

    def __init__(self, name, pages):
        self.name = name
        self.pages = pages
        self.heads = []
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(120)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            match = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.IGNORECASE)
            length = int(match.group(1)) if match else 0
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            with self.lock:
                self.heads.append(head.decode(errors="replace"))
            target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode(errors="replace") if b" " in head else ""
            page = self.pages.get(target)
            if callable(page):
                page = page(body)
            conn.sendall(http_response(page) if page is not None else http_response(b"not here", "404 Not Found"))
        except OSError:
            pass
        finally:
            conn.close()

    def head_for(self, target: str):
        with self.lock:
            for head in self.heads:
                if head.split("\r\n", 1)[0].split(" ")[1:2] == [target]:
                    return head
        return None


class SilentListener:
    """A TCP listener that only counts the connections it gets (it must get none)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()


def b32_of(public: str) -> str:
    return sam_client.b32_address(sam_client.i2p_b64decode(public))


def forwarded_session(router, session_id, private, port, failures, limit=120.0):
    """A session of the given destination on the router's bridge, its streams forwarded without
    a header line to 127.0.0.1:port. Returns the two SAM connections to keep open, or None."""
    control = sam_client.SamClient(router.sam_port, timeout=limit)
    started = time.monotonic()
    try:
        control.hello()
        reply = control.create_session(session_id, private, timeout=limit)
    except (OSError, sam_client.Closed) as error:
        failures.append(f"router {router.index}: SESSION CREATE ID={session_id} not answered ({error!r})")
        return None
    if reply != f"SESSION STATUS RESULT=OK DESTINATION={private}\n":
        failures.append(f"router {router.index}: SESSION CREATE ID={session_id} answered {reply[:80]!r}")
        return None
    forward = sam_client.SamClient(router.sam_port, timeout=30)
    forward.hello()
    reply = forward.ask(f"STREAM FORWARD ID={session_id} PORT={port} SILENT=true")
    if reply != "STREAM STATUS RESULT=OK\n":
        failures.append(f"router {router.index}: STREAM FORWARD answered {reply[:80]!r}")
        return None
    print(f"testnet: session {session_id} on router {router.index} forwards to port {port} "
          f"after {time.monotonic() - started:.0f} s")
    return control, forward


def curl(proxy_port, url, *extra, timeout=120, data=None):
    """curl through the proxy (`data` on its standard input): (status code, headers text, body
    bytes); status 0 when curl failed."""
    done = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-x", f"http://127.0.0.1:{proxy_port}",
                           "-D", "-", "--max-time", str(timeout), *extra, url],
                          input=data, capture_output=True, timeout=timeout + 10)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    match = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    if done.returncode:
        head += f"\r\n(curl exit {done.returncode}: {done.stderr.decode(errors='replace').strip()})".encode()
    return (int(match.group(1)) if match else 0), head.decode(errors="replace"), body


def curl_until(proxy_port, url, want_status, *extra, limit=120.0):
    """Asks again (a fresh lease set may not be found at the first try) until the status fits."""
    deadline = time.monotonic() + limit
    got = (0, "", b"")
    while time.monotonic() < deadline:
        got = curl(proxy_port, url, *extra, timeout=max(10, int(deadline - time.monotonic())))
        if got[0] == want_status:
            return got
        time.sleep(3)
    return got


def exchange_raw(port, data: bytes, limit=20.0):
    """Sends `data` to 127.0.0.1:port and reads until the peer closes: (bytes, seconds)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=limit)
    started = time.monotonic()
    got = b""
    try:
        if data:
            try:
                sock.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                return got, time.monotonic() - started
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        got += b"<still open>"
    finally:
        sock.close()
    return got, time.monotonic() - started


def content_length(answer: bytes):
    match = re.search(rb"\r\nContent-Length: (\d+)\r\n", answer)
    return int(match.group(1)) if match else None


def bad_requests(proxy_port, b_host) -> list:
    """Each refused request gets its page (status and Content-Length) or nothing at all."""
    failures = []
    head = lambda method, host, target="/": f"{method} {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    malformed = ("400 Bad Request", 283)
    cases = [
        ("a clearnet host", head("GET", "example.com", "http://example.com/"), ("400 Bad Request", 308)),
        ("PUT", head("PUT", b_host), malformed),
        ("HEAD", head("HEAD", b_host), malformed),
        ("CONNECT", head("CONNECT", b_host + ":443", b_host + ":443"), malformed),
        ("a lowercase get", head("get", b_host), malformed),
        ("a port in Host", head("GET", b_host + ":80"), ("400 Bad Request", 308)),
        (".I2P in Host", head("GET", "site.I2P"), ("400 Bad Request", 308)),
        ("an unreachable name", head("GET", "nowhere.i2p"), ("500 Internal Server Error", 320 + len("nowhere.i2p"))),
    ]
    for what, request, (status, length) in cases:
        answer, _ = exchange_raw(proxy_port, request, limit=60)
        if not answer.startswith(f"HTTP/1.1 {status}\r\n".encode()) or content_length(answer) != length:
            failures.append(f"proxy: {what} answered {answer[:60]!r} (Content-Length {content_length(answer)}), "
                            f"not {status} with {length}")
        elif len(answer.partition(b"\r\n\r\n")[2]) != length:
            failures.append(f"proxy: the page for {what} is not {length} bytes")
    curl_status, curl_head, _ = curl(proxy_port, "http://example.com/", timeout=20)
    if curl_status != 400 or "Content-Length: 308" not in curl_head:
        failures.append(f"proxy: curl of http://example.com/ got {curl_status} ({curl_head[:80]!r})")
    for what, data in (("10 s of silence", b""), ("an 8,193-byte head", b"GET / HTTP/1.1\r\nX: " + b"a" * 8174)):
        answer, seconds = exchange_raw(proxy_port, data, limit=16)
        if answer:
            failures.append(f"proxy: {what} got {answer[:40]!r} instead of a close without a byte")
        elif what.startswith("10 s") and not 9.0 <= seconds <= 13.0:
            failures.append(f"proxy: a silent browser was closed after {seconds:.1f} s, not 10")
    print(f"testnet: {len(cases) + 3} bad requests to the proxy checked")
    return failures


def idle_connections(proxy_port, count=1000, limit=16.0) -> list:
    """`count` browsers that connect and say nothing are all closed after 10 s, none answered."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
    socks = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=5)
        sock.setblocking(False)
        socks.append(sock)
    opened = time.monotonic()
    import selectors
    selector = selectors.DefaultSelector()
    for sock in socks:
        selector.register(sock, selectors.EVENT_READ)
    closed_at, answered = [], 0
    while len(closed_at) + answered < count and time.monotonic() - opened < limit:
        for key, _ in selector.select(timeout=0.5):
            try:
                data = key.fileobj.recv(4096)
            except (ConnectionResetError, BlockingIOError):
                data = b""
            selector.unregister(key.fileobj)
            if data:
                answered += 1
            else:
                closed_at.append(time.monotonic() - opened)
    for sock in socks:
        sock.close()
    failures = []
    if answered or len(closed_at) != count:
        failures.append(f"proxy: of {count} idle connections {len(closed_at)} were closed and {answered} answered "
                        f"within {limit:.0f} s")
    elif min(closed_at) < 9.0:
        failures.append(f"proxy: an idle connection was closed after {min(closed_at):.1f} s, before 10 s")
    else:
        print(f"testnet: {count} idle connections closed between {min(closed_at):.1f} and {max(closed_at):.1f} s")
    return failures


def concurrent_downloads(proxy_port, host, target, page, count, limit=240.0) -> list:
    """`count` browsers ask for the same page at once; every one gets it whole."""
    request = f"GET http://{host}{target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    results = [None] * count

    def one(i):
        try:
            answer, _ = exchange_raw(proxy_port, request, limit=limit)
            results[i] = answer.partition(b"\r\n\r\n")[2]
        except OSError as error:
            results[i] = repr(error).encode()

    begun = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(limit + 10)
    whole = sum(1 for r in results if r == page)
    if whole != count:
        return [f"proxy: {whole} of {count} concurrent downloads of {len(page)} bytes arrived whole"]
    print(f"testnet: {count} concurrent downloads of {len(page)} bytes whole in {time.monotonic() - begun:.0f} s")
    return []


def rss_bytes(router) -> int:
    try:
        for line in open(f"/proc/{router.process.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    except (OSError, AttributeError):
        pass
    return 0


def i2cp_host_lookup(port, name, limit=90.0):
    """A session on the router's I2CP server (python client of the public protocol) asks for
    `name` by HostLookup; the destination bytes of the reply, or None."""
    import i2cp_client_check as i2cp

    identity = i2cp.Identity()
    client = i2cp.Client(port)
    try:
        client.send(identity.create_session({}))
        got = client.next(i2cp.SESSION_STATUS, timeout=30)
        if got is None or got[1][2] != 1:
            return None
        session_id = struct.unpack(">H", got[1][:2])[0]
        got = client.next(i2cp.REQUEST_VARIABLE_LEASE_SET, timeout=limit)
        if got is None:
            return None
        client.send(identity.create_lease_set2(session_id, i2cp.parse_leases(got[1])))
        client.send(i2cp.host_lookup(session_id, 7, 10_000, 1, name))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            got = client.next(timeout=max(1, deadline - time.monotonic()))
            if got and got[0] == i2cp.HOST_REPLY and struct.unpack(">I", got[1][2:6])[0] == 7:
                return got[1][7:] if got[1][6] == 0 else None
            if got and got[0] == i2cp.REQUEST_VARIABLE_LEASE_SET:
                client.send(identity.create_lease_set2(session_id, i2cp.parse_leases(got[1])))
        return None
    except (EOFError, OSError):
        return None
    finally:
        client.close()


def hosts_lists(b_public, c_public, other_public):
    """B's hosts.txt (the main file) and C's (a subscription), with the lines that must not count."""
    b_list = "\n".join([
        "# the main list",
        f"site.i2p={c_public}",
        f"bee.i2p={b_public}#!sig=AAAAbbbbCCCC",
        f"  spaced.i2p  =  {other_public}  \r",
        f"broken.i2p={b_public[:-6]}+*",
        f"bad name.i2p={other_public}",
        f"#!action=removename#name=site.i2p",
        f"site.i2p={other_public}",
        f"{b32_of(b_public)}={b_public}",
        "no-equals-sign.i2p",
        "",
    ]) + "\n"
    c_list = "\n".join([
        f"site.i2p={b_public}",  # the main file's name wins
        f"cee.i2p={c_public}",
        f"other.i2p={other_public}#!sig=x",
        f"bee.i2p={c_public}",
    ]) + "\n"
    return b_list, c_list


def book_file(router) -> str:
    try:
        return (router.base / "addressbook" / "addresses").read_text()
    except OSError:
        return ""


def same_entries(got: str, want: str) -> bool:
    return sorted(got.splitlines()) == sorted(want.splitlines())


def book_written(router, want: str, limit=5.0) -> bool:
    """The router's address book holds `want`, within `limit` seconds: the merge writes its file
    after it logs the download."""
    return wait_for(lambda: same_entries(book_file(router), want), limit)


def last_line(router, since, word) -> str:
    lines = [line for line in router.log_since(since).splitlines() if word in line and " INFO " not in line]
    return lines[-1][:200] if lines else ""


def downloads_logged(router, since=0) -> int:
    return sum(DOWNLOADED in line for line in router.log_since(since).splitlines())


def proxy_scenario(args, work) -> int:
    import merge_model

    floodfills = min(max(args.floodfills, 1), 3, args.routers - 3)
    extra = ["--net-id", "99", "--insecure-tunnels"]
    a_index, b_index, c_index = floodfills, floodfills + 1, floodfills + 2
    b_public, b_private = new_destination()
    c_public, c_private = new_destination()
    other_public, _ = new_destination()
    b_host, c_host = b32_of(b_public), b32_of(c_public)
    b_list, c_list = hosts_lists(b_public, c_public, other_public)
    https = SilentListener()
    rng = random.Random(40)
    page = bytes(rng.getrandbits(8) for _ in range(3000))
    big = rng.randbytes(5 * 1024 * 1024)
    small = rng.randbytes(16 * 1024)
    posted = []
    b_pages = {"/p?x=1": page, "/big": big, "/small": small, "/hosts.txt": b_list.encode(),
               "/upload": lambda body: posted.append(hashlib.sha256(body).hexdigest()) or posted[-1].encode()}
    b_site = Site("B", b_pages)
    c_site = Site("C", {"/": b"the site on C\n", "/hosts.txt": c_list.encode()})
    a_ports = {}

    def a_tables(router):
        a_ports["proxy"] = test_ports.free_port("127.0.0.1")
        return (f'[http-proxy]\nhost = "127.0.0.1"\nport = {a_ports["proxy"]}\n\n'
                f'[address-book]\ndefault = "http://{b_host}/hosts.txt"\n'
                f'subscriptions = ["http://{c_host}/hosts.txt", "https://127.0.0.1:{https.port}/hosts.txt"]\n')

    routers = [ProxyRouter(args.binary, work, i + 1, i < floodfills, args.log, extra, free_ports=True,
                           sam=i in (a_index, b_index, c_index), i2cp=i == a_index,
                           tables=a_tables if i == a_index else (lambda r: ""))
               for i in range(args.routers)]
    a, b, c = routers[a_index], routers[b_index], routers[c_index]
    failures = []
    clients = []

    def fail(text):
        failures.append(text)
        print(f"testnet: FAIL: {text}", flush=True)

    try:
        if not first_run(routers):
            failures.append("a router did not write router.info within 30 s")
            return report(routers, {}, failures, work)
        # The first run makes keys only; its log and any file it wrote do not count.
        (a.base / "addressbook" / "addresses").unlink(missing_ok=True)
        started = start_all(routers, share_router_infos)
        if started is None:
            failures.append(START_FAILURE)
            return report(routers, {}, failures, work)
        a_log_start = a.log_offset
        sessions = {}

        def make(router, sid, private, site):
            sessions[sid] = forwarded_session(router, sid, private, site.port, failures)

        threads = [threading.Thread(target=make, args=(b, "bsite", b_private, b_site)),
                   threading.Thread(target=make, args=(c, "csite", c_private, c_site))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if not all(sessions.values()):
            return finish_proxy(routers, failures, work, https, args)
        for pair in sessions.values():
            clients += pair
        proxy_port = a_ports["proxy"]
        rss_at_start = rss_bytes(a)

        # 1. Through A's proxy to B by its .b32.i2p name.
        status, head, body = curl_until(proxy_port, f"http://{b_host}/p?x=1", 200, "-H", "Connection: keep-alive",
                                        "-H", "Accept: text/html", "-H", "Referer: http://elsewhere.i2p/")
        seen = b_site.head_for("/p?x=1")
        if status != 200 or body != page:
            fail(f"curl of http://{b_host}/p?x=1 got {status} with {len(body)} bytes (wanted the {len(page)}-byte page)")
        elif seen is None:
            fail("B's server saw no request for /p?x=1")
        else:
            lines = seen.split("\r\n")
            if lines[0] != "GET /p?x=1 HTTP/1.1":
                fail(f"B's server saw the request line {lines[0]!r}")
            if f"User-Agent: {USER_AGENT}" not in lines or "Connection: close" not in lines:
                fail(f"B's server saw {lines[1:]!r} without the replaced User-Agent or Connection: close")
            if any(line.lower().startswith(("accept:", "referer:")) for line in lines):
                fail(f"B's server saw an Accept or Referer header: {lines[1:]!r}")
            print("testnet: step 1: the page through the proxy, head rewritten")
        big_seconds = 0.0
        quick = args.short or args.proxy_restarts
        if not quick:  # bulk data from B to A takes minutes (streams stall on each loss)
            begun = time.monotonic()
            status, head, body = curl_until(proxy_port, f"http://{b_host}/big", 200, limit=300)
            big_seconds = time.monotonic() - begun
            if hashlib.sha256(body).digest() != hashlib.sha256(big).digest():
                fail(f"the {len(big)}-byte page arrived as {len(body)} bytes in {big_seconds:.0f} s "
                     f"(status {status}), not intact; {head.splitlines()[-1]}")
        upload = rng.randbytes(256 * 1024 if quick else 1024 * 1024)
        status, _, body = curl(proxy_port, f"http://{b_host}/upload", "-H", "Expect:", "--data-binary", "@-",
                               data=upload, timeout=300)
        if status != 200 or body.decode(errors="replace") != hashlib.sha256(upload).hexdigest():
            fail(f"the {len(upload)}-byte POST did not arrive intact (status {status}, B hashed {body[:64]!r})")
        else:
            print(f"testnet: step 1: {len(upload)} bytes up intact" +
                  (f", {len(big)} bytes down in {big_seconds:.0f} s" if big_seconds else ""))

        # 2. The address book: B's list, then C's; the https subscription is never fetched.
        if not wait_for(lambda: downloads_logged(a, a_log_start) >= 2, DOWNLOAD_LIMIT):
            fail(f"A logged {DOWNLOADED!r} {downloads_logged(a, a_log_start)} times within "
                 f"{DOWNLOAD_LIMIT:.0f} s, not twice")
        else:
            print(f"testnet: step 2: {DOWNLOADED!r} twice, {time.monotonic() - started:.0f} s after the start")
        want = merge_model.model("", [b_list, c_list])
        if not book_written(a, want):
            fail(f"A's address book holds {sorted(book_file(a).splitlines())!r}, not {sorted(want.splitlines())!r}")
        if https.connections:
            fail(f"the https subscription's listener saw {https.connections} connections")
        status, _, body = curl_until(proxy_port, "http://site.i2p/", 200, limit=90)
        if status != 200 or body != b"the site on C\n":
            fail(f"curl of http://site.i2p/ got {status} with {body[:40]!r}, not C's page")
        found = i2cp_host_lookup(a.i2cp_port, "site.i2p")
        if found != sam_client.i2p_b64decode(c_public):
            fail("an I2CP HostLookup of site.i2p on A did not return C's destination")
        else:
            print("testnet: step 2: site.i2p reached C through the proxy and by I2CP HostLookup")
        if args.short:
            return finish_proxy(routers, failures, work, https, args)

        # 3. Refused requests, a thousand browsers that say nothing, two hundred at once; A's
        # memory stays put.
        if not args.proxy_restarts:
            problems = bad_requests(proxy_port, b_host) + idle_connections(proxy_port)
            problems += concurrent_downloads(proxy_port, b_host, "/small", small, 200)
            for problem in problems:
                fail(problem)
            grown = rss_bytes(a) - rss_at_start
            if grown >= 64 * 1024 * 1024:
                fail(f"A's resident memory grew by {grown >> 20} MiB during the proxy's steps")
            else:
                print(f"testnet: A's resident memory grew by {grown >> 20} MiB")

        # 4. Restarted while B serves an empty 200: A keeps its names.
        # C's list, fetched again, wins over the names in the file; B's empty one takes none away.
        b_pages["/hosts.txt"] = b""
        for round_ in range(max(args.proxy_restarts, 1)):
            if args.proxy_load:
                # Stream traffic through A before it goes: an upload and two hundred downloads.
                status, _, body = curl(proxy_port, f"http://{b_host}/upload", "-H", "Expect:", "--data-binary", "@-",
                                       data=upload, timeout=300)
                if status != 200:
                    fail(f"round {round_ + 1}: the {len(upload)}-byte POST got status {status}")
                for problem in concurrent_downloads(proxy_port, b_host, "/small", small, 200):
                    fail(f"round {round_ + 1}: {problem}")
            kept = book_file(a)
            restart(a)
            since = a.log_offset
            want = merge_model.model(kept, ["", c_list])
            if not wait_for(lambda: downloads_logged(a, since) >= 2, DOWNLOAD_LIMIT):
                fail(f"after its restart A logged {DOWNLOADED!r} {downloads_logged(a, since)} times, not twice "
                     f"(its last word on a stream: {last_line(a, since, 'stream')!r})")
            elif not book_written(a, want) or not kept:
                fail(f"after an empty hosts.txt A's address book holds {sorted(book_file(a).splitlines())!r}, "
                     f"not {sorted(want.splitlines())!r}")
            else:
                print(f"testnet: step 4: restarted, an empty 200 from B left A's names in place"
                      + (f" (round {round_ + 1})" if args.proxy_restarts else ""), flush=True)
            if args.proxy_restarts and failures:
                break
        if args.proxy_restarts:
            return finish_proxy(routers, failures, work, https, args)

        # 5. Restarted with the proxy port taken: no proxy, no download, the resolver answers.
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the proxy's closed connections
        a.expected_errors.append(BOOK_WITHOUT_PROXY)
        before = len(failures)
        try:
            def take():
                taken.bind(("127.0.0.1", proxy_port))
                taken.listen(1)
            restart(a, take)
            since = a.log_offset
            if not wait_for(lambda: PROXY_FAILED in a.log_since(since), 60):
                fail(f"with its port taken A did not log {PROXY_FAILED!r}")
            # The file as step 4 left it: C's list gave site.i2p to B.
            site_now = dict(line.split("=", 1) for line in book_file(a).splitlines()).get("site.i2p")
            found = i2cp_host_lookup(a.i2cp_port, "site.i2p")
            if site_now is None or found != sam_client.i2p_b64decode(site_now):
                fail("with the proxy down an I2CP HostLookup of site.i2p on A did not return the file's destination")
            if downloads_logged(a, since) or not a.alive():
                fail("with the proxy down A downloaded a hosts.txt or ended")
            elif len(failures) == before:
                print("testnet: step 5: the proxy port taken: WARN, no download, the resolver answers")
        finally:
            taken.close()
        return finish_proxy(routers, failures, work, https, args)
    finally:
        for client in clients:
            client.close()
        for router in routers:
            if router.alive():
                router.process.kill()


def restart(router, before_start=lambda: None):
    stop_all([router], 30)
    before_start()
    router.start()
    wait_for(lambda: router.metrics() or not router.alive(), 60)


def finish_proxy(routers, failures, work, https, args) -> int:
    if https.connections:
        failures.append(f"the https subscription's listener saw {https.connections} connections")
    return testnet.finish_sam(routers, failures, work, args)


def run(args, work) -> int:
    try:
        return proxy_scenario(args, work)
    except KeyboardInterrupt:  # the routers were killed by PID on the way out
        print(f"testnet: interrupted; logs kept in {work}", file=sys.stderr)
        return 130
