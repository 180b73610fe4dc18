"""Listening ports for the test harnesses that start real router processes.

A harness picks a port, writes it into a router's configuration and starts the process, which
binds it only later. A port of the kernel's ephemeral range (/proc/sys/net/ipv4/ip_local_port_range)
can meanwhile become the local port of any outgoing connection of any other test, so the
harnesses pick theirs outside that range, at random (so that harnesses running side by side
rarely try the same one), never a port a router or the fixed-port testnet uses by default, only
one that can be bound now, and never one handed out before in the same run. A start can still
lose a port to a harness running beside it; the harnesses then retry with new ports
(scripts/testnet.py: first_run and start_all).

The routers listen on every address, so their ports are probed on 0.0.0.0; a harness's own
listeners bind the router's 127.N.0.1 and need only that address free.
"""

import random
import socket

EPHEMERAL_RANGE_PATH = "/proc/sys/net/ipv4/ip_local_port_range"
# Linux's default range, for a system that does not say.
DEFAULT_EPHEMERAL = (32768, 60999)
# Below this are the well-known and most registered services, and the I2P defaults (4444, 7654,
# 7656, 7657).
LOWEST = 10000
HIGHEST = 65535
# Ports that something of ours uses without being told: scripts/testnet.py's mesh runs (NTCP2
# 26000 + i, metrics 27000 + i, SSU2 28000 + i) and the metrics exporter's default.
RESERVED = ((26000, 28999), (12842, 12842))


def ephemeral_range(path: str = EPHEMERAL_RANGE_PATH) -> tuple:
    try:
        with open(path) as text:
            low, high = (int(field) for field in text.read().split())
        return low, high
    except (OSError, ValueError):
        return DEFAULT_EPHEMERAL


def candidate_ranges(ephemeral: tuple, lowest: int = LOWEST, highest: int = HIGHEST,
                     reserved=RESERVED) -> list:
    """Inclusive (first, last) ranges of ports in [lowest, highest] outside the ephemeral range
    and the reserved ones."""
    ranges = [(lowest, highest)]
    for hole_first, hole_last in [ephemeral, *reserved]:
        cut = []
        for first, last in ranges:
            if hole_last < first or hole_first > last:
                cut.append((first, last))
                continue
            if first < hole_first:
                cut.append((first, hole_first - 1))
            if hole_last < last:
                cut.append((hole_last + 1, last))
        ranges = cut
    return ranges


def can_bind(host: str, port: int, udp: bool = False) -> bool:
    """True when a TCP listener (and, with udp, a UDP socket) can bind host:port now. No
    SO_REUSEADDR: a port a closed connection still holds counts as taken, which is stricter
    than the router's own bind."""
    kinds = [socket.SOCK_STREAM] + ([socket.SOCK_DGRAM] if udp else [])
    for kind in kinds:
        with socket.socket(socket.AF_INET, kind) as probe:
            try:
                probe.bind((host, port))
            except OSError:
                return False
    return True


class PortPicker:
    def __init__(self, ephemeral: tuple = None, ranges: list = None, rng: random.Random = None):
        self.ephemeral = ephemeral or ephemeral_range()
        self.ranges = ranges if ranges is not None else candidate_ranges(self.ephemeral)
        self.rng = rng or random.SystemRandom()
        self.handed_out = set()
        if not self.ranges:
            raise RuntimeError(f"no port outside the ephemeral range {self.ephemeral} to pick from")

    def pick(self, host: str = "0.0.0.0", udp: bool = False, attempts: int = 2000) -> int:
        """A port outside the ephemeral range, free on host now, not handed out before."""
        sizes = [last - first + 1 for first, last in self.ranges]
        for _ in range(attempts):
            first, last = self.rng.choices(self.ranges, weights=sizes)[0]
            port = self.rng.randint(first, last)
            if port in self.handed_out or not can_bind(host, port, udp):
                continue
            self.handed_out.add(port)
            return port
        raise RuntimeError(f"no free port found outside the ephemeral range {self.ephemeral}")


_picker = None


def free_port(host: str = "0.0.0.0", udp: bool = False) -> int:
    """The process-wide picker's next port."""
    global _picker
    if _picker is None:
        _picker = PortPicker()
    return _picker.pick(host, udp)


PORT_TAKEN_LINES = ("Address already in use", "failed to start prometheus server")


def port_taken(log_text: str) -> bool:
    """True when a router's log shows that one of its ports was taken when it started."""
    return any(line in log_text for line in PORT_TAKEN_LINES)
