#!/usr/bin/env python3
"""A stand-in SAMv3 bridge for tests, written from the public SAMv3 protocol description.

It listens on 127.0.0.1 only, checks every command line strictly (one line feed at the end, no
carriage return, single spaces, no trailing space, known commands with their required keys,
HELLO first on every connection) and records each line byte for byte. Its answers can be split
into small writes, refused, or made longer than any client should take. A STREAM CONNECT can be
relayed to a local TCP server, so that a client of ours talks to a real local service through
it; a STREAM FORWARD can be fed from a second listening port.

Usage:
  fake_sam_bridge.py [--port N] [--port-file F] [--log F] [--split N] [--delay S]
                     [--route NAME=PORT]... [--default-route PORT]
                     [--hello-result R] [--session-result R] [--stream-result R] [--dest-result R]
                     [--long-reply HELLO|SESSION|STREAM|DEST|FORWARD]
                     [--inbound-port-file F]

  --port/--port-file   port to listen on (0: any free one); the chosen port is written to the
                       file as decimal text once the bridge accepts connections
  --log                JSON lines, one per event: {"conn": n, "line": "..."} for every line
                       received (with its line feed), {"conn": n, "violation": "..."} for every
                       line that breaks the protocol, {"conn": n, "connect": target} for relays
  --split N            write every reply in pieces of N bytes, --delay seconds apart (0.01)
  --route NAME=PORT    STREAM CONNECT to NAME is relayed to 127.0.0.1:PORT
  --default-route PORT any other target is relayed there; without it, CANT_REACH_PEER
  --*-result R         the RESULT of that reply (OK by default; I2P_ERROR, CANT_REACH_PEER,
                       DUPLICATE_ID, ...)
  --long-reply CMD     answer that command with a 5,000-byte line
  --inbound-port-file  listen on a second port too; each connection there becomes an inbound
                       stream relayed to the port the last STREAM FORWARD registered

A violation is answered with RESULT=I2P_ERROR in the reply of that command, and the
connection is closed when no command can be recognised.
"""

import argparse
import base64
import json
import os
import socket
import sys
import threading
import time

I2P_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~"
STD_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
TO_I2P = bytes.maketrans(STD_ALPHABET, I2P_ALPHABET)

REQUIRED = {
    ("HELLO", "VERSION"): set(),
    ("SESSION", "CREATE"): {"STYLE", "ID", "DESTINATION"},
    ("STREAM", "CONNECT"): {"ID", "DESTINATION"},
    ("STREAM", "ACCEPT"): {"ID"},
    ("STREAM", "FORWARD"): {"ID", "PORT"},
    ("DEST", "GENERATE"): set(),
    ("NAMING", "LOOKUP"): {"NAME"},
}
REPLY_WORDS = {
    "HELLO": "HELLO REPLY",
    "SESSION": "SESSION STATUS",
    "STREAM": "STREAM STATUS",
    "DEST": "DEST REPLY",
    "NAMING": "NAMING REPLY",
}


def i2p_b64(data):
    return base64.b64encode(data).translate(TO_I2P).decode()


def new_destination():
    """A 391-byte destination (X25519 encryption key, Ed25519 signing key, key certificate) and
    its private text: the destination, the X25519 private key and the Ed25519 seed."""
    from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
    from cryptography.hazmat.primitives import serialization as s

    raw = (s.Encoding.Raw, s.PublicFormat.Raw)
    priv = (s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption())
    xk = x25519.X25519PrivateKey.generate()
    ek = ed25519.Ed25519PrivateKey.generate()
    dest = (xk.public_key().public_bytes(*raw) + os.urandom(224) + os.urandom(96)
            + ek.public_key().public_bytes(*raw) + bytes([5, 0, 4, 0, 7, 0, 4]))
    assert len(dest) == 391
    return i2p_b64(dest), i2p_b64(dest + xk.private_bytes(*priv) + ek.private_bytes(*priv))


class Bridge:
    def __init__(self, args):
        self.args = args
        self.routes = {}
        for route in args.route:
            name, port = route.rsplit("=", 1)
            self.routes[name] = int(port)
        self.sessions = set()
        self.forward_port = None
        self.lock = threading.Lock()
        self.log_file = open(args.log, "a", buffering=1) if args.log else None
        self.next_conn = 0

    def record(self, event):
        if self.log_file:
            with self.lock:
                self.log_file.write(json.dumps(event) + "\n")

    def send(self, sock, text):
        data = text.encode()
        step = self.args.split
        try:
            if step <= 0:
                sock.sendall(data)
                return
            for i in range(0, len(data), step):
                sock.sendall(data[i:i + step])
                time.sleep(self.args.delay)
        except OSError:
            pass

    def reply(self, sock, command, result, extra=""):
        words = REPLY_WORDS[command]
        if self.args.long_reply == command or (self.args.long_reply == "FORWARD" and extra == "forward"):
            self.send(sock, words + " RESULT=OK MESSAGE=" + "x" * 5000 + "\n")
            return
        text = words + " RESULT=" + result
        if extra and extra != "forward":
            text += " " + extra
        self.send(sock, text + "\n")

    @staticmethod
    def check_line(raw):
        """The problems of one received line (bytes with its line feed), or an empty list."""
        problems = []
        if not raw.endswith(b"\n"):
            problems.append("no line feed")
        body = raw[:-1] if raw.endswith(b"\n") else raw
        if b"\r" in body:
            problems.append("carriage return")
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            return problems + ["not utf-8"], None
        if text != text.strip(" "):
            problems.append("leading or trailing space")
        if "  " in text or "\t" in text:
            problems.append("more than one space between words")
        words = text.split(" ")
        if len(words) < 2 or (words[0], words[1]) not in REQUIRED:
            return problems + ["unknown command"], None
        options = {}
        for word in words[2:]:
            if "=" not in word:
                problems.append("option without value: " + word)
                continue
            key, value = word.split("=", 1)
            if key in options:
                problems.append("duplicate key " + key)
            options[key] = value
        missing = REQUIRED[(words[0], words[1])] - options.keys()
        if missing:
            problems.append("missing " + ",".join(sorted(missing)))
        return problems, (words[0], words[1], options)

    def serve(self, sock):
        with self.lock:
            conn = self.next_conn
            self.next_conn += 1
        buffer = b""
        greeted = False
        while True:
            while b"\n" not in buffer:
                try:
                    chunk = sock.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    sock.close()
                    return
                buffer += chunk
            raw, buffer = buffer.split(b"\n", 1)
            raw += b"\n"
            self.record({"conn": conn, "line": raw.decode("utf-8", "replace")})
            problems, parsed = self.check_line(raw)
            if parsed is None:
                self.record({"conn": conn, "violation": "; ".join(problems)})
                sock.close()
                return
            first, second, options = parsed
            if not greeted and first != "HELLO":
                problems.append("command before HELLO")
            if problems:
                self.record({"conn": conn, "violation": "; ".join(problems)})
                self.reply(sock, first, "I2P_ERROR", 'MESSAGE="' + "; ".join(problems) + '"')
                continue
            if first == "HELLO":
                greeted = self.args.hello_result == "OK"
                self.reply(sock, "HELLO", self.args.hello_result, "VERSION=3.3" if greeted else "")
            elif first == "SESSION":
                result = self.args.session_result
                with self.lock:
                    if result == "OK" and options["ID"] in self.sessions:
                        result = "DUPLICATE_ID"
                    if result == "OK":
                        self.sessions.add(options["ID"])
                extra = ""
                if result == "OK" and options["DESTINATION"] != "TRANSIENT":
                    extra = "DESTINATION=" + options["DESTINATION"]
                self.reply(sock, "SESSION", result, extra)
                if result == "OK":
                    self.hold(sock, options["ID"])
                    return
            elif first == "DEST":
                if self.args.dest_result != "OK":
                    self.reply(sock, "DEST", self.args.dest_result)
                elif self.args.long_reply == "DEST":
                    self.reply(sock, "DEST", "OK")
                else:
                    pub, priv = new_destination()
                    self.send(sock, "DEST REPLY PUB=" + pub + " PRIV=" + priv + "\n")
            elif first == "NAMING":
                self.reply(sock, "NAMING", "KEY_NOT_FOUND", "NAME=" + options["NAME"])
            elif second == "CONNECT":
                self.connect(sock, conn, options, buffer)
                return
            elif second == "FORWARD":
                if options["ID"] not in self.sessions:
                    self.reply(sock, "STREAM", "INVALID_ID")
                    continue
                self.forward_port = int(options["PORT"])
                self.reply(sock, "STREAM", self.args.stream_result, "forward")
                self.hold(sock, options["ID"])
                return
            else:
                self.reply(sock, "STREAM", "I2P_ERROR", 'MESSAGE="not offered"')

    def hold(self, sock, session_id):
        """Keeps a session's (or a forwarding's) connection until the client closes it."""
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass
        sock.close()
        with self.lock:
            self.sessions.discard(session_id)

    def connect(self, sock, conn, options, early):
        if options["ID"] not in self.sessions:
            self.reply(sock, "STREAM", "INVALID_ID")
            sock.close()
            return
        target = options["DESTINATION"]
        self.record({"conn": conn, "connect": target})
        port = self.routes.get(target, self.args.default_route)
        if self.args.stream_result != "OK" or port is None:
            result = self.args.stream_result if self.args.stream_result != "OK" else "CANT_REACH_PEER"
            self.reply(sock, "STREAM", result, 'MESSAGE="cannot reach ' + target + '"')
            sock.close()
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", port))
        except OSError:
            self.reply(sock, "STREAM", "CANT_REACH_PEER", 'MESSAGE="connection refused"')
            sock.close()
            return
        self.reply(sock, "STREAM", "OK")
        if self.args.long_reply == "STREAM":
            sock.close()
            upstream.close()
            return
        if early:
            upstream.sendall(early)
        relay(sock, upstream)

    def serve_inbound(self, sock):
        port = self.forward_port
        if port is None:
            sock.close()
            return
        try:
            local = socket.create_connection(("127.0.0.1", port))
        except OSError:
            sock.close()
            return
        relay(sock, local)


def relay(a, b):
    """Copies both ways until both sides have ended; an end is passed on as a half close."""
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()
    a.close()
    b.close()


def listen(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1024)
    return server


def accept_loop(server, handler):
    while True:
        try:
            sock, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(sock,), daemon=True).start()


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--log")
    p.add_argument("--split", type=int, default=0)
    p.add_argument("--delay", type=float, default=0.01)
    p.add_argument("--route", action="append", default=[])
    p.add_argument("--default-route", type=int)
    p.add_argument("--hello-result", default="OK")
    p.add_argument("--session-result", default="OK")
    p.add_argument("--stream-result", default="OK")
    p.add_argument("--dest-result", default="OK")
    p.add_argument("--long-reply")
    p.add_argument("--inbound-port-file")
    args = p.parse_args()

    # A test that is killed cannot stop its bridge: the bridge ends when its parent has gone.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    bridge = Bridge(args)
    server = listen(args.port)
    if args.inbound_port_file:
        inbound = listen(0)
        threading.Thread(target=accept_loop, args=(inbound, bridge.serve_inbound), daemon=True).start()
        write_port(args.inbound_port_file, inbound.getsockname()[1])
    port = server.getsockname()[1]
    if args.port_file:
        write_port(args.port_file, port)
    else:
        print(port, flush=True)
    try:
        accept_loop(server, bridge.serve)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
