"""Runs one FakeIgd for a test in another process: prints its root-description URL, then serves
until killed. GET /test/set?mode=...&address=... changes it; GET /test/actions lists every action
so far, one per line: the action name, then NAME=VALUE for each argument in the order sent."""

import sys
import threading
import urllib.parse
import http.server

import fake_gateways


def main():
    igd = fake_gateways.FakeIgd()

    class Control(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            if url.path == "/test/set":
                for key, values in urllib.parse.parse_qs(url.query).items():
                    setattr(igd, key, values[0])
                text = "ok\n"
            elif url.path == "/test/actions":
                lines = []
                for action, arguments in igd.seen():
                    lines.append(" ".join([action] + [f"{k}={v}" for k, v in arguments.items()]))
                lines += [f"FAULT {fault}" for fault in igd.faults]
                text = "".join(line + "\n" for line in lines)
            else:
                self.send_error(404)
                return
            data = text.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

    control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Control)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print(igd.url, control.server_address[1], flush=True)
    sys.stdin.read()  # until the test closes our standard input


if __name__ == "__main__":
    main()
