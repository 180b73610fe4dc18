#!/usr/bin/env python3
"""The test harnesses' ports: picked outside the kernel's ephemeral range, free when picked, never
handed out twice; and a testnet start that finds a picked port taken starts again on new ones,
with every router given the moved router's new address; and the routers keep the stored dial failures that
hold off a testnet's first tunnel builds (real korvalen processes on loopback).

usage: test_ports_test.py KORVALEN_EXECUTABLE
"""

import pathlib
import random
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import test_ports  # noqa: E402
import testnet  # noqa: E402

BINARY = None


def holding(host: str, port: int) -> socket.socket:
    """A listener that takes host:port the way another test's socket would."""
    sock = socket.socket()
    sock.bind((host, port))
    sock.listen()
    return sock


class Picking(unittest.TestCase):
    def test_ranges_leave_out_the_ephemeral_range_and_the_reserved_ports(self):
        cases = [
            ((32768, 60999), [(10000, 12841), (12843, 25999), (29000, 32767), (61000, 65535)]),
            ((1024, 65535), []),
            ((49152, 65535), [(10000, 12841), (12843, 25999), (29000, 49151)]),
            ((20000, 27000), [(10000, 12841), (12843, 19999), (29000, 65535)]),
        ]
        for ephemeral, expected in cases:
            with self.subTest(ephemeral=ephemeral):
                self.assertEqual(test_ports.candidate_ranges(ephemeral), expected)

    def test_the_range_is_read_from_the_kernel_and_defaults_when_unreadable(self):
        with tempfile.NamedTemporaryFile("w") as text:
            text.write("40000\t50000\n")
            text.flush()
            self.assertEqual(test_ports.ephemeral_range(text.name), (40000, 50000))
        self.assertEqual(test_ports.ephemeral_range("/nonexistent"), test_ports.DEFAULT_EPHEMERAL)

    def test_picks_are_outside_the_ephemeral_range_and_distinct(self):
        # Whether each was free when picked is the next test's concern: checked again here, a
        # port could already be another harness's, running beside this one.
        low, high = test_ports.ephemeral_range()
        picker = test_ports.PortPicker()
        picked = [picker.pick("0.0.0.0") for _ in range(200)] + [picker.pick("127.4.0.1", udp=True)
                                                                  for _ in range(50)]
        self.assertEqual(len(set(picked)), len(picked))
        for port in picked:
            self.assertFalse(low <= port <= high, port)
            self.assertFalse(any(a <= port <= b for a, b in test_ports.RESERVED), port)
            self.assertGreaterEqual(port, test_ports.LOWEST)

    def test_a_taken_port_is_never_picked(self):
        # Taken on one loopback address is taken for a router that listens on all of them.
        probe = test_ports.PortPicker()
        first, second = probe.pick(), probe.pick()
        for taken_on in ("0.0.0.0", "127.0.0.1", "127.3.0.1"):
            with self.subTest(taken_on=taken_on), holding(taken_on, first):
                picker = test_ports.PortPicker(ranges=[(first, first), (second, second)], rng=random.Random(1))
                self.assertEqual(picker.pick("0.0.0.0"), second)
                with self.assertRaises(RuntimeError):
                    picker.pick("0.0.0.0", attempts=50)

    def test_no_range_left_is_an_error_not_a_port_of_the_ephemeral_range(self):
        with self.assertRaises(RuntimeError):
            test_ports.PortPicker(ephemeral=(1024, 65535))


def profile_text(router) -> str:
    """The one stored profile of a router that knows one other router."""
    (path,) = (router.base / "peerProfiles").glob("p*/profile-*.toml")
    return path.read_text()


def dial_failure_line(profile: str):
    return next((line for line in profile.splitlines() if line.startswith("last_dial_failure =")), None)


@unittest.skipIf(len(sys.argv) < 2, "needs the korvalen executable")
class StartRetry(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="korvalen-ports-"))
        self.routers = [testnet.Router(BINARY, self.work, i + 1, i == 0, "info", ["--net-id", "99"], free_ports=True)
                        for i in range(2)]

    def tearDown(self):
        for router in self.routers:
            if router.alive():
                router.process.kill()
                router.process.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_ports_taken_between_first_run_and_start_are_replaced_everywhere(self):
        one, two = self.routers
        self.assertTrue(testnet.first_run(self.routers))
        old_ntcp2, old_metrics = two.ntcp2_port, one.metrics_port
        # Another test binds two's NTCP2 port and one's metrics port before the routers start.
        with holding("127.0.0.1", old_ntcp2), holding("0.0.0.0", old_metrics):
            started = testnet.start_all(self.routers, testnet.share_router_infos)
            self.assertIsNotNone(started)
            self.assertTrue(all(r.alive() for r in self.routers))
            self.assertNotEqual(two.ntcp2_port, old_ntcp2)
            self.assertNotEqual(one.metrics_port, old_metrics)
            self.assertTrue(one.metrics() and two.metrics())
            # one holds two's router info with the new port, the one two published.
            published = (two.base / "router.info").read_bytes()
            name = testnet.i2p_base64(testnet.router_hash(published))
            held = (one.base / "netDb" / f"r{name[0]}" / f"routerInfo-{name}.dat").read_bytes()
            new_port = testnet.i2p_string("port") + b"=" + testnet.i2p_string(str(two.ntcp2_port))
            self.assertIn(new_port, published)
            self.assertIn(new_port, held)
            self.assertEqual(testnet.stop_all(self.routers, 30), [])
        for router in self.routers:
            self.assertNotIn(" ERROR ", router.log_text())

    def test_the_routers_keep_the_dial_failures_of_a_hold_off(self):
        self.assertTrue(testnet.first_run(self.routers))
        given = {}

        def seed(routers):
            testnet.share_router_infos(routers)
            testnet.hold_off_tunnels(routers, 8)
            for router in routers:
                given[router] = dial_failure_line(profile_text(router))

        self.assertIsNotNone(testnet.start_all(self.routers, seed))
        # Once connected (two publishes its router info to one, the floodfill), both profiles
        # have changed, and the graceful stop writes them back as the routers hold them.
        self.assertTrue(testnet.wait_for(
            lambda: all(r.metrics().get("connections_count", 0) >= 1 for r in self.routers), 60))
        self.assertEqual(testnet.stop_all(self.routers, 30), [])
        for router in self.routers:
            written = profile_text(router)
            self.assertIn("num_connection = 1", written)
            self.assertIsNotNone(dial_failure_line(written), written)
            self.assertEqual(dial_failure_line(written), given[router])


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BINARY = pathlib.Path(sys.argv[1])
    unittest.main(argv=sys.argv[:1])
