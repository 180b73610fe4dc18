#!/usr/bin/env python3
"""The console's page in headless chromium, against a console with scripted events
(console_fixture): the texts of the pushes in the page, destination names shown as text (a
name that is markup must not become an element or run), the theme button with its local
storage, and a page of another origin that opens the console's WebSocket: refused, and no
shutdown request reaches the front end. Chromium resolves no name but localhost and no address
literal either, so the pages are loaded as localhost, the other origin being a Python HTTP
server on another port. Keeps a screenshot beside the test's output. Exits 77
(skipped) when chromium is not installed.

    chromium_check.py <console_fixture> <output directory>
"""

import http.server
import json
import pathlib
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[3] / "scripts"))

import chromium  # noqa: E402
import test_ports  # noqa: E402
from console_check import Console, tricky_name  # noqa: E402
from ws_client import wait_until  # noqa: E402

ATTACKER = """<!DOCTYPE html><html><head><title>elsewhere</title></head><body><script>
var s = new WebSocket("ws://localhost:%d/ws");
s.onopen = function () {
  document.title = "opened";
  s.send(JSON.stringify({type: "command", action: "graceful_shutdown"}));
};
s.onerror = function () { document.title = "refused"; };
</script></body></html>"""


def serve_attacker(console_port):
    page = (ATTACKER % console_port).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        # Chromium may open a connection ahead of need and send nothing on it; without a time
        # limit the handler would wait on it for ever, and so would shutdown().
        timeout = 5

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", test_ports.free_port("127.0.0.1")), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    executable = chromium.binary()
    if not executable:
        print("chromium is not installed (scripts/setup.sh installs it); skipped")
        return chromium.SKIP
    fixture, out_dir = sys.argv[1], pathlib.Path(sys.argv[2])
    out_dir.mkdir(parents=True, exist_ok=True)
    console = Console(fixture, test_ports.free_port("127.0.0.1"))
    browser = chromium.Chromium(executable)
    attacker = None
    try:
        browser.navigate(f"http://localhost:{console.port}/")
        texts = browser.wait_for(f"(() => {{ const t = {chromium.DOM_TEXTS}; "
                                 "return JSON.parse(t).clients.length === 6 ? t : null; })()")
        assert texts, "the page never showed the pushed destinations"
        dom = json.loads(texts)
        assert dom["uptime"].startswith("Uptime: 0 h 0 min "), dom
        assert dom["routerStatus"] == "Status: Active", dom
        assert dom["numRouters"] == "Number of connected routers: 3", dom
        assert dom["tunnelBuildRatio"] == "Tunnel build success rate: 66%", dom
        assert dom["bandwidth"].startswith("Total bandwidth: 1.50 MB ("), dom
        assert dom["transitBandwidth"].startswith("Transit bandwidth: 999.00 B ("), dom
        # Names are text: one line each, no element made from markup, no script run.
        assert dom["clients"] == [tricky_name(i) for i in range(6)], dom["clients"]
        assert dom["servers"] == [f"{tricky_name(i + 1)}: http://b32-{i}.b32.i2p" for i in range(6)], dom["servers"]
        assert dom["elements"] == 12 and dom["images"] == 0, dom
        assert dom["title"] == "Web console", dom["title"]
        assert dom["theme"] == "Dark mode", dom["theme"]

        browser.evaluate("document.getElementById('themeBtn').click()")
        assert browser.evaluate("localStorage.getItem('theme')") == "dark"
        assert browser.evaluate("document.body.classList.contains('dark-mode')") is True
        assert browser.evaluate("document.getElementById('themeBtn').textContent") == "Light Mode"
        browser.evaluate("document.querySelectorAll('.tab')[1].click()")
        shot = browser.screenshot(out_dir / "web_console_destinations.png")
        browser.evaluate("document.querySelectorAll('.tab')[0].click()")
        browser.navigate(f"http://localhost:{console.port}/")  # a stored "dark" is shown at load
        assert browser.wait_for("document.body.classList.contains('dark-mode') && "
                                "document.getElementById('themeBtn').textContent === 'Light Mode'")
        browser.wait_for("document.getElementById('uptime').textContent")
        browser.screenshot(out_dir / "web_console.png")
        print(f"page: texts, destinations as text, theme; screenshots in {shot.parent}")

        attacker = serve_attacker(console.port)
        browser.navigate(f"http://localhost:{attacker.server_address[1]}/")
        title = browser.wait_for("document.title === 'refused' || document.title === 'opened' ? document.title : ''")
        assert title == "refused", f"the other origin's WebSocket: {title!r}"
        time.sleep(1)
        assert not console.find("shutdown request"), "a page of another origin asked for a shutdown"
        assert console.proc.poll() is None
        print("other origin: its WebSocket is refused and nothing reaches the front end")
    finally:
        browser.close()
        if attacker:
            attacker.shutdown()
        console.stop()
    print("chromium check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
