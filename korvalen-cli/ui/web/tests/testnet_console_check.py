#!/usr/bin/env python3
"""The web console of a real router: a loopback testnet of four korvalen processes
(scripts/testnet.py), the first with [router-ui] on a free port, refresh_interval 1, [sam] and
the server tunnel `web`.
Checks, over the RFC 6455 client of ws_client.py and in headless chromium when installed:
  1. the page reads the uptime, "Status: Active", "Number of connected routers: 3" and a build
     rate, and lists `web` under the base32 address of its key file's destination, in the pushes
     and in serverDestinations (a screenshot is kept in the output directory);
  2. another origin's upgrade gets 403 (Python, and a page of another origin in chromium) and the
     router runs on;
  3. the first push at once, then one a second, each in the compact sorted form; graceful_shutdown
     makes the pushes count down from "Shutting down (9 m ..."; a second request ends the router;
     started again, with two other sessions open, forceful_shutdown ends it with status 0.
Exits 77 (skipped) after the Python checks pass when chromium is not installed.

    testnet_console_check.py <korvalen> <output directory>
"""

import json
import pathlib
import re
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[3] / "scripts"))

import chromium  # noqa: E402
import test_ports  # noqa: E402
import testnet  # noqa: E402
import ws_client  # noqa: E402
from testnet import sam_client  # noqa: E402
from chromium_check import serve_attacker  # noqa: E402
from ws_client import WebSocket, HandshakeRefused, check_message  # noqa: E402


class ConsoleRouter(testnet.Router):
    def new_ports(self):
        super().new_ports()
        self.console_port = test_ports.free_port("127.0.0.1")
        sam_tcp, sam_udp = test_ports.free_port("127.0.0.1"), test_ports.free_port("127.0.0.1", udp=True)
        with open(self.base / "router.toml", "a") as toml:
            toml.write(f'\n[router-ui]\ntheme = "light"\nrefresh_interval = 1\nport = {self.console_port}\n'
                       f'\n[sam]\ntcp_port = {sam_tcp}\nudp_port = {sam_udp}\nhost = "127.0.0.1"\n'
                       f'\n[[server-tunnels]]\nname = "web"\nport = {test_ports.free_port("127.0.0.1")}\n'
                       f'destination_path = "web.dat"\n')

    def web_address(self):
        """The base32 address of the server tunnel's destination, from its key file."""
        raw = sam_client.i2p_b64decode((self.base / "web.dat").read_text())
        return sam_client.b32_address(raw[:sam_client.DESTINATION_LEN])[:-len(".b32.i2p")]


# Seconds after their start in which the routers build no tunnel, while the others start.
HOLD_OFF = 8


def origin(port):
    return f"http://127.0.0.1:{port}"


def connect(port, limit=30.0, **kw):
    deadline = time.monotonic() + limit
    while True:
        try:
            return WebSocket(port, origin=origin(port), **kw)
        except (ConnectionError, OSError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def fail(message):
    raise AssertionError(message)


def main():
    binary, out_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    out_dir.mkdir(parents=True, exist_ok=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="korvalen-console-"))
    extra = ["--net-id", "99", "--insecure-tunnels"]
    console_router = ConsoleRouter(binary, work, 1, True, "info", extra, free_ports=True)
    routers = [console_router] + [testnet.Router(binary, work, i + 1, i < 2, "info", extra, free_ports=True)
                                  for i in range(1, 4)]
    executable = chromium.binary()
    try:
        if not testnet.first_run(routers):
            fail("a router did not write router.info")
        # No router builds a tunnel before all four listen: a router's first builds would dial
        # peers not listening yet, and those would stay out of its tunnels for longer than the
        # checks below wait (on a loaded machine router 1 lost all three so).
        def seed(_):
            testnet.share_router_infos(routers)
            testnet.hold_off_tunnels(routers, HOLD_OFF)

        if testnet.start_all(routers, seed) is None:
            fail(testnet.START_FAILURE)
        port = console_router.console_port

        # 3, first half: the pushes of a real router.
        ws = connect(port)
        t0 = time.monotonic()
        check_message(ws.recv_status(timeout=2))
        if time.monotonic() - t0 > 0.5:
            fail("the first push was not sent at once")
        seen, last, gaps = None, t0, []
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            m = check_message(ws.recv_status(timeout=3))
            now = time.monotonic()
            gaps.append(now - last)
            last = now
            if m["num_routers"] == "Number of connected routers: 3" and not m["tunnel_build_ratio"].endswith(" 0%"):
                seen = m
                break
        if seen is None:
            fail(f"router 1 never showed 3 connected routers and a build rate: {m}")
        if not all(0.5 < g < 1.6 for g in gaps[1:]):
            fail(f"pushes not one a second: {gaps}")
        if seen["status"] != "Status: Active":
            fail(seen)
        print(f"pushes: {len(gaps)} a second apart, {seen['num_routers']}, {seen['tunnel_build_ratio']}")

        # 1, the server tunnel: its session, once active, is listed under its destination's address.
        web = ["web", console_router.web_address()]
        deadline = time.monotonic() + 90
        while not m["server_destinations"] and time.monotonic() < deadline:
            m = check_message(ws.recv_status(timeout=3))
        if m["server_destinations"] != [web]:
            fail(f"server destinations {m['server_destinations']}, not [{web}]")
        print(f"server destinations: {m['server_destinations']}")

        # 1: the page in chromium.
        if executable:
            browser = chromium.Chromium(executable)
            try:
                browser.navigate(f"http://localhost:{port}/")
                texts = browser.wait_for(f"(() => {{ const t = {chromium.DOM_TEXTS}; const d = JSON.parse(t); return "
                                         "d.numRouters === 'Number of connected routers: 3' && d.servers.length ? t : null; "
                                         "})()")
                if not texts:
                    fail("the page never showed 3 connected routers and a server destination")
                dom = json.loads(texts)
                if dom["servers"] != [f"web: http://{web[1]}.b32.i2p"]:
                    fail(f"serverDestinations reads {dom['servers']}")
                if not re.fullmatch(r"Uptime: 0 h \d+ min \d+ s", dom["uptime"]):
                    fail(dom)
                if dom["routerStatus"] != "Status: Active":
                    fail(dom)
                if not re.fullmatch(r"Tunnel build success rate: \d+%", dom["tunnelBuildRatio"]):
                    fail(dom)
                shot = browser.screenshot(out_dir / "web_console_testnet.png")
                print(f"page: {dom['uptime']}, {dom['numRouters']}, {dom['tunnelBuildRatio']}, {dom['servers']}; "
                      f"screenshot {shot}")

                # 2, in the browser: a page of another origin.
                attacker = serve_attacker(port)
                try:
                    browser.navigate(f"http://localhost:{attacker.server_address[1]}/")
                    title = browser.wait_for("['refused', 'opened'].includes(document.title) ? document.title : ''")
                    if title != "refused":
                        fail(f"another origin's WebSocket: {title!r}")
                finally:
                    attacker.shutdown()
            finally:
                browser.close()

        # 2: another origin's upgrade.
        try:
            WebSocket(port, origin="http://127.0.0.2:8000")
            fail("another origin's upgrade was allowed")
        except HandshakeRefused as refused:
            if refused.status != 403:
                fail(f"another origin's upgrade got {refused.status}")
        m = check_message(ws.recv_status(timeout=3))
        if not console_router.alive() or m["status"] != "Status: Active":
            fail(f"the router did not run on: {m['status']}")
        print("other origin: 403, the router runs on")

        # 3, second half: graceful, then at once.
        ws.send_json({"type": "command", "action": "graceful_shutdown"})
        deadline = time.monotonic() + 5
        while True:
            m = check_message(ws.recv_status(timeout=3))
            if m["status"].startswith("Status: Shutting down (9 m "):
                break
            if m["status"] != "Status: Active" or time.monotonic() > deadline:
                fail(f"no countdown after graceful_shutdown: {m['status']}")
        m = check_message(ws.recv_status(timeout=3))
        if not m["status"].startswith("Status: Shutting down (9 m "):
            fail(m["status"])
        ws.send_json({"type": "command", "action": "graceful_shutdown"})
        try:
            console_router.process.wait(10)
        except Exception:
            fail("a second request did not end the router")
        print(f"graceful: counting down ({m['status']}), a second request ended it "
              f"(status {console_router.process.returncode})")
        ws.close()

        console_router.start()
        others = [connect(port) for _ in range(2)]
        for o in others:
            check_message(o.recv_status())
        ws = connect(port)
        ws.recv_status()
        ws.send_json({"type": "command", "action": "forceful_shutdown"})
        console_router.process.wait(5)
        if console_router.process.returncode != 0:
            fail(f"forceful_shutdown: exit status {console_router.process.returncode}")
        for o in others:
            o.close()
        print("forceful: exit status 0 with two other sessions open")

        errors = [l for l in console_router.log_text().splitlines() if " ERROR " in l]
        if errors:
            fail(f"router 1 logged ERROR: {errors[:3]}")
    finally:
        for router in routers:
            if router.alive():
                router.process.kill()
                router.process.wait()
    print("testnet console check passed")
    shutil.rmtree(work, ignore_errors=True)
    if not executable:
        print("chromium is not installed (scripts/setup.sh installs it); the page was not checked")
        return chromium.SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
