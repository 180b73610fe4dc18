"""Headless Debian chromium driven over its DevTools protocol on 127.0.0.1 (through the RFC 6455
client of ws_client.py), started so that it contacts nothing but the pages it is sent to."""

import base64
import itertools
import json
import pathlib
import shutil
import subprocess
import tempfile
import time
import urllib.request

import test_ports
import ws_client

SKIP = 77  # CTest SKIP_RETURN_CODE


def binary():
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Chromium:
    def __init__(self, executable):
        self.profile = tempfile.mkdtemp(prefix="korvalen-chromium-")
        self.port = test_ports.free_port("127.0.0.1")
        self.proc = subprocess.Popen(
            [executable, "--headless", "--no-sandbox", f"--user-data-dir={self.profile}", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost",
             "--remote-debugging-address=127.0.0.1", f"--remote-debugging-port={self.port}",
             "--window-size=1000,700", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ids = itertools.count(1)
        target = None
        deadline = time.monotonic() + 30
        while target is None:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("chromium did not open its DevTools port")
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list", timeout=2) as reply:
                    pages = [t for t in json.loads(reply.read()) if t.get("type") == "page"]
                if pages:
                    target = pages[0]
            except OSError:
                time.sleep(0.2)
        path = "/" + target["webSocketDebuggerUrl"].split("/", 3)[3]
        self.ws = ws_client.WebSocket(self.port, path=path, timeout=30)

    def call(self, method, **params):
        call_id = next(self.ids)
        self.ws.send_json({"id": call_id, "method": method, "params": params})
        while True:
            op, payload = self.ws.recv_message(timeout=30)
            if op == ws_client.OP_CLOSE:
                raise RuntimeError("DevTools connection closed")
            reply = json.loads(payload)
            if reply.get("id") == call_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def navigate(self, url):
        self.call("Page.enable")
        self.call("Page.navigate", url=url)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            return None
        return result["result"].get("value")

    def wait_for(self, expression, limit=20.0):
        """The value of the expression once it is truthy; None when it never was."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.2)
        return None

    def screenshot(self, path: pathlib.Path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        path.write_bytes(base64.b64decode(data))
        return path

    def close(self):
        try:
            self.ws.close()
        finally:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            shutil.rmtree(self.profile, ignore_errors=True)


# What the page shows, read at once.
DOM_TEXTS = """JSON.stringify({
  uptime: document.getElementById('uptime').textContent,
  routerStatus: document.getElementById('routerStatus').textContent,
  bandwidth: document.getElementById('bandwidth').textContent,
  numRouters: document.getElementById('numRouters').textContent,
  tunnelBuildRatio: document.getElementById('tunnelBuildRatio').textContent,
  numTransitTunnels: document.getElementById('numTransitTunnels').textContent,
  transitBandwidth: document.getElementById('transitBandwidth').textContent,
  servers: Array.from(document.getElementById('serverDestinations').children).map(e => e.textContent),
  clients: Array.from(document.getElementById('clientDestinations').children).map(e => e.textContent),
  elements: document.querySelectorAll('#serverDestinations *, #clientDestinations *').length,
  images: document.querySelectorAll('img').length,
  title: document.title,
  theme: document.getElementById('themeBtn').textContent
})"""
