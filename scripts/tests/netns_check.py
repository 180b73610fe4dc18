#!/usr/bin/env python3
"""Inside the test command's network namespace (scripts/netns.sh, which scripts/test.sh and
.ci/run run CTest in) nothing but loopback is reachable: loopback is the only interface, there
is no route beyond it, and connecting or sending to any other address fails at once, before
anything is sent, while 127.0.0.0/8 works as before.

Outside such a namespace the check sends nothing: it skips (exit 77) with a message, or fails
without connecting when KORVALEN_TEST_NETNS=1 claims a namespace that is not there.
"""

import errno
import os
import socket
import sys

SKIP = 77
# Documentation addresses (RFC 5737, RFC 3849), a private one and a public one: none may be
# reachable; the namespace refuses them all locally.
OUTSIDE = [("192.0.2.1", 80), ("198.51.100.7", 443), ("203.0.113.9", 7654), ("10.0.0.1", 22),
           ("2001:db8::1", 80)]


def interfaces() -> set:
    """The network interfaces of this process's namespace (/proc/net is per namespace; /sys/class/net
    shows those of whoever mounted sysfs)."""
    with open("/proc/net/dev") as dev:
        return {line.split(":")[0].strip() for line in dev.readlines()[2:] if ":" in line}


def routes_beyond_loopback() -> list:
    with open("/proc/net/route") as table:
        return [line.split()[0] for line in table.readlines()[1:] if line.split() and line.split()[0] != "lo"]


def refused(address: tuple, kind: int) -> str:
    """'' when the namespace refuses to reach `address` over `kind` at once, else what happened."""
    family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
    with socket.socket(family, kind) as sock:
        sock.settimeout(2)
        try:
            if kind == socket.SOCK_STREAM:
                sock.connect(address)
                return "connected"
            sock.sendto(b"korvalen test", address)
            return "datagram sent"
        except OSError as error:
            if error.errno in (errno.ENETUNREACH, errno.EHOSTUNREACH, errno.EADDRNOTAVAIL):
                return ""
            return f"unexpected {error!r}"


def loopback_works() -> str:
    try:
        return loopback_exchange()
    except OSError as error:
        return f"loopback does not work: {error!r}"


def loopback_exchange() -> str:
    with socket.socket() as listener:
        listener.bind(("127.9.0.1", 0))
        listener.listen()
        with socket.create_connection(listener.getsockname(), timeout=2) as client:
            accepted, _ = listener.accept()
            with accepted:
                client.sendall(b"ping")
                if accepted.recv(4) != b"ping":
                    return "TCP over 127.9.0.1 lost its bytes"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
        a.bind(("127.9.0.2", 0))
        b.bind(("127.9.0.3", 0))
        b.settimeout(2)
        a.sendto(b"pong", b.getsockname())
        if b.recvfrom(16)[0] != b"pong":
            return "UDP over 127.9.0.2 lost its datagram"
    return ""


def main() -> int:
    seen = interfaces()
    claimed = os.environ.get("KORVALEN_TEST_NETNS") == "1"
    if seen != {"lo"}:
        if claimed:
            print(f"FAIL: KORVALEN_TEST_NETNS=1, but this namespace has the interfaces {sorted(seen)}")
            return 1
        print(f"skipped: not inside the tests' network namespace (interfaces {sorted(seen)}); "
              "scripts/test.sh and .ci/run run CTest in one (scripts/netns.sh)")
        return SKIP
    failures = []
    if routes_beyond_loopback():
        failures.append(f"routes beyond loopback: {routes_beyond_loopback()}")
    for address in OUTSIDE:
        for kind, name in ((socket.SOCK_STREAM, "TCP connect"), (socket.SOCK_DGRAM, "UDP send")):
            outcome = refused(address, kind)
            if outcome:
                failures.append(f"{name} to {address[0]}:{address[1]}: {outcome}")
    broken = loopback_works()
    if broken:
        failures.append(broken)
    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print(f"ok: only loopback inside the namespace; {len(OUTSIDE)} outside addresses refused over TCP and UDP")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
