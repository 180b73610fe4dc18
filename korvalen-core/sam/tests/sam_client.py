"""A SAM v3 client written from the public SAM v3 protocol text (no client library): control
connections over TCP, one command per line, replies read line by line and compared byte for byte
by the checks that use it.

Where the bridge follows its own rules rather than the public text, the checks say so:
- HELLO without MAX settles on 3.2 (the public text assumes the lowest version it can);
- DEST GENERATE without SIGNATURE_TYPE makes an Ed25519 destination, type 7 (the public text's
  default is DSA_SHA1, type 0);
- NAMING LOOKUP before a session exists answers KEY_NOT_FOUND, even for NAME=ME;
- a line the bridge cannot parse gets no reply at all (the public text has no reply for it
  either), and the bytes after the first newline of one read are dropped, so a client waits for
  each reply before its next command.
"""

import base64
import socket
import time

I2P_B64_ALTCHARS = b"-~"
B32_ALPHABET = "abcdefghijklmnopqrstuvwxyz234567"

DESTINATION_LEN = 391  # an Ed25519 destination with its key certificate
PRIVATE_LEN = DESTINATION_LEN + 32 + 32  # then the X25519 private key and the Ed25519 seed


def i2p_b64decode(text: str) -> bytes:
    return base64.b64decode(text.encode(), altchars=I2P_B64_ALTCHARS, validate=True)


def i2p_b64encode(data: bytes) -> str:
    return base64.b64encode(data, altchars=I2P_B64_ALTCHARS).decode()


def b32_address(destination: bytes) -> str:
    """The `.b32.i2p` name of a destination: base32 of its SHA-256, lower case, no padding."""
    import hashlib
    digest = hashlib.sha256(destination).digest()
    return base64.b32encode(digest).decode().lower().rstrip("=") + ".b32.i2p"


def ed25519_key_of(destination: bytes) -> bytes:
    """The Ed25519 verifying key of a destination with a key certificate: the last 32 bytes of
    the 128-byte signing key field (bytes 256 to 383)."""
    return destination[384 - 32:384]


def seed_matches(private: bytes) -> bool:
    """True when the seed at the end of a private destination signs for its destination; None
    without python3-cryptography."""
    try:
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    except ImportError:
        return None
    key = Ed25519PrivateKey.from_private_bytes(private[-32:])
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return public == ed25519_key_of(private[:DESTINATION_LEN])


class Closed(Exception):
    """The bridge closed the connection."""


class SamClient:
    def __init__(self, port: int, host: str = "127.0.0.1", timeout: float = 30.0, rcvbuf: int = 0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def line(self, timeout: float = None) -> str:
        """The next reply line with its newline; Closed when the bridge closed first."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed(self.buffer.decode(errors="replace"))
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode() + "\n"

    def ask(self, command: str, timeout: float = None) -> str:
        self.send(command if command.endswith("\n") else command + "\n")
        return self.line(timeout)

    def closed_unanswered(self, timeout: float = 5.0) -> bool:
        """True when the bridge closes the connection without sending anything more."""
        self.sock.settimeout(timeout)
        try:
            data = self.buffer + self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return not self.buffer
        return data == b""

    def closed_after(self, timeout: float) -> float:
        """Seconds until the bridge closes the connection (nothing read in between), or None."""
        start = time.monotonic()
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return None
        except ConnectionResetError:
            data = b""
        return time.monotonic() - start if data == b"" else None

    def hello(self, args: str = "MIN=3.1 MAX=3.3") -> str:
        return self.ask(f"HELLO VERSION {args}".rstrip())

    def generate(self, args: str = "SIGNATURE_TYPE=7"):
        """DEST GENERATE: (reply, PUB bytes, PRIV bytes); the keys are None for another reply."""
        reply = self.ask(f"DEST GENERATE {args}".rstrip())
        if not reply.startswith("DEST REPLY PUB="):
            return reply, None, None
        fields = dict(word.split("=", 1) for word in reply.rstrip("\n").split(" ")[2:])
        return reply, i2p_b64decode(fields["PUB"]), i2p_b64decode(fields["PRIV"])

    def create_session(self, session_id: str, destination: str = "TRANSIENT", style: str = "STREAM",
                       options: str = "", timeout: float = None) -> str:
        command = f"SESSION CREATE STYLE={style} ID={session_id} DESTINATION={destination}"
        if options:
            command += " " + options
        return self.ask(command, timeout)

    def lookup(self, name: str, timeout: float = None) -> str:
        return self.ask(f"NAMING LOOKUP NAME={name}", timeout)
