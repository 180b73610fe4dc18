#!/usr/bin/env python3
"""A real `korvalen` process as a transit hop, driven over a real NTCP2 connection by an
independent creator written from the protocol text (the NTCP2 and transit models beside it).

The model starts the router on 127.0.0.1 in a private network (its own base directory, --net-id,
--allow-local, --disable-reseed, no exploratory tunnels, a metrics port), makes a router identity
and a signed router info of its own, and runs the NTCP2 handshake as initiator, sending that
router info in SessionConfirmed. Over that one connection it then:

  - builds a one-hop tunnel through the process as participant, as inbound gateway and as
    outbound endpoint (ShortTunnelBuild), and as outbound endpoint of a VariableTunnelBuild,
    and reads each reply where a creator would: the forwarded build, the garlic-sealed
    OutboundTunnelBuildReply under the hop's own garlic key and tag, the VariableTunnelBuildReply;
  - sends tunnel data through each tunnel and checks what comes out (one layer added, the
    wrapped message fragmented and layered, the router delivery of the endpoint);
  - sends bad input: every refused build size, garbage slots, flipped tags, short TunnelData,
    TunnelGateway messages too long for their bytes or for the tunnel, every accepted build
    replayed; each is dropped and counted, a new request for a live tunnel id is answered with
    status 30, and the tunnels built before still carry data;
  - reads /metrics: transit tunnels accepted and open above 0, and the drop counters.

usage: transit_process_check.py KORVALEN_EXECUTABLE
"""

import base64
import hashlib
import os
import pathlib
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[2] / "transport" / "ntcp2" / "tests"))
sys.path.insert(0, str(HERE.parents[3] / "scripts"))

import ntcp2_model as nm  # noqa: E402
import transit_model as tm  # noqa: E402
import start_guard  # noqa: E402
import test_ports  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

NET_ID = 211
check = tm.check
BLOCK_DATETIME, BLOCK_ROUTER_INFO, BLOCK_I2NP, BLOCK_TERMINATION = 0, 2, 3, 4
DEADLINE = 15.0  # seconds for anything the process sends back


# --- wire helpers -----------------------------------------------------------------------------

def i2p_b64(data):
    return base64.b64encode(data).decode().replace("+", "-").replace("/", "~")


def i2p_b64decode(text):
    return base64.b64decode(text.replace("-", "+").replace("~", "/"))


def i2p_string(text):
    data = text.encode()
    return bytes([len(data)]) + data


def i2p_mapping(entries):
    body = b"".join(i2p_string(k) + b"=" + i2p_string(v) + b";" for k, v in sorted(entries.items()))
    return struct.pack(">H", len(body)) + body


def read_mapping(data, at):
    size = struct.unpack(">H", data[at:at + 2])[0]
    body, entries, i = data[at + 2:at + 2 + size], {}, 0
    while i < len(body):
        klen = body[i]
        key = body[i + 1:i + 1 + klen].decode()
        i += 1 + klen + 1  # the "="
        vlen = body[i]
        entries[key] = body[i + 1:i + 1 + vlen].decode()
        i += 1 + vlen + 1  # the ";"
    return entries, at + 2 + size


class PeerInfo:
    """What the creator needs of the process's router.info: identity hash, X25519 key, NTCP2."""

    def __init__(self, raw):
        cert_len = struct.unpack(">H", raw[385:387])[0]
        identity = raw[:387 + cert_len]
        self.hash = hashlib.sha256(identity).digest()
        self.static = raw[:32]  # the identity's X25519 key, which build records are sealed to
        at = len(identity) + 8
        count, at = raw[at], at + 1
        self.ntcp2 = None
        for _ in range(count):
            at += 1 + 8
            style_len = raw[at]
            style = raw[at + 1:at + 1 + style_len].decode()
            options, at = read_mapping(raw, at + 1 + style_len)
            if style == "NTCP2":
                self.ntcp2 = options


class OwnRouter:
    """The model's own router: X25519 and Ed25519 keys, identity, signed router info."""

    def __init__(self):
        self.static_secret = tm.rand(32)
        self.static_public = tm.x25519_public(self.static_secret)
        signing = Ed25519PrivateKey.from_private_bytes(tm.rand(32))
        signing_public = signing.public_key().public_bytes(serialization.Encoding.Raw,
                                                           serialization.PublicFormat.Raw)
        identity = self.static_public + tm.rand(320) + signing_public + bytes([5, 0, 4, 0, 7, 0, 4])
        self.hash = hashlib.sha256(identity).digest()
        address = bytes([10]) + bytes(8) + i2p_string("NTCP2") + i2p_mapping(
            {"s": i2p_b64(self.static_public), "v": "2"})
        body = (identity + struct.pack(">Q", int(time.time() * 1000)) + bytes([1]) + address + bytes([0])
                + i2p_mapping({"caps": "L", "netId": str(NET_ID), "router.version": "0.9.62"}))
        self.router_info = body + signing.sign(body)


# --- NTCP2 as initiator -----------------------------------------------------------------------

class Ntcp2Link:
    def __init__(self, host, port, peer, own):
        rh = peer.hash
        rs = i2p_b64decode(peer.ntcp2["s"])
        iv = i2p_b64decode(peer.ntcp2["i"])
        self.sock = socket.create_connection((host, port), timeout=10)
        self.buffer = b""
        self.inbox = []
        self.terminated = None

        e = os.urandom(32)
        x = nm.pub(e)
        st = nm.Symmetric()
        st.mix_hash(rs)
        st.mix_hash(x)
        k1 = st.mix_key(nm.dh(e, rs))
        enc_x = nm.aes_cbc(rh, iv, x, True)
        pad1 = os.urandom(24)
        ri_block = bytes([BLOCK_ROUTER_INFO]) + struct.pack(">H", len(own.router_info) + 1) + b"\x00" + own.router_info
        opts1 = struct.pack(">BBHHHII", NET_ID, 2, len(pad1), len(ri_block) + 16, 0, int(time.time()), 0)
        c1 = ChaCha20Poly1305(k1).encrypt(nm.nonce(0), opts1, st.h)
        self.sock.sendall(enc_x + c1 + pad1)
        st.mix_hash(c1)
        st.mix_hash(pad1)

        msg2 = self.read_exact(64)
        y = nm.aes_cbc(rh, enc_x[16:32], msg2[:32], False)
        st.mix_hash(y)
        k2 = st.mix_key(nm.dh(e, y))
        opts2 = ChaCha20Poly1305(k2).decrypt(nm.nonce(0), msg2[32:64], st.h)
        st.mix_hash(msg2[32:64])
        pad2_len = struct.unpack(">H", opts2[2:4])[0]
        if pad2_len:
            st.mix_hash(self.read_exact(pad2_len))

        part1 = ChaCha20Poly1305(k2).encrypt(nm.nonce(1), own.static_public, st.h)
        st.mix_hash(part1)
        k3 = st.mix_key(nm.dh(own.static_secret, y))
        part2 = ChaCha20Poly1305(k3).encrypt(nm.nonce(0), ri_block, st.h)
        st.mix_hash(part2)
        self.sock.sendall(part1 + part2)

        temp = nm.hmac256(st.ck, b"")
        self.send_key = nm.hmac256(temp, b"\x01")
        self.receive_key = nm.hmac256(temp, self.send_key + b"\x02")
        ask_master = nm.hmac256(temp, b"ask\x01")
        t = nm.hmac256(ask_master, st.h + b"siphash")
        sip_master = nm.hmac256(t, b"\x01")
        t = nm.hmac256(sip_master, b"")
        sip_ab = nm.hmac256(t, b"\x01")
        sip_ba = nm.hmac256(t, sip_ab + b"\x02")
        self.send_mask, self.receive_mask = nm.LengthMask(sip_ab), nm.LengthMask(sip_ba)
        self.send_n = self.receive_n = 0

    def read_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the router closed the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def send_frame(self, blocks):
        sealed = ChaCha20Poly1305(self.send_key).encrypt(nm.nonce(self.send_n), blocks, None)
        self.send_n += 1
        self.sock.sendall(struct.pack(">H", len(sealed) ^ self.send_mask.next()) + sealed)

    def send(self, short_message):
        """One I2NP message in the short form of transit_model (u16 size first) as one block."""
        body = short_message[2:]
        self.send_frame(bytes([BLOCK_I2NP]) + struct.pack(">H", len(body)) + body)

    def read_frame(self):
        length = struct.unpack(">H", self.read_exact(2))[0] ^ self.receive_mask.next()
        clear = ChaCha20Poly1305(self.receive_key).decrypt(nm.nonce(self.receive_n), self.read_exact(length), None)
        self.receive_n += 1
        at = 0
        while at + 3 <= len(clear):
            kind, size = clear[at], struct.unpack(">H", clear[at + 1:at + 3])[0]
            data = clear[at + 3:at + 3 + size]
            if kind == BLOCK_I2NP:
                self.inbox.append(tm.parse_short(struct.pack(">H", size) + data))
            elif kind == BLOCK_TERMINATION:
                self.terminated = data
            at += 3 + size

    def drain(self, seconds):
        """Reads whatever arrives for this long into the inbox."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0 and self.terminated is None:
            self.sock.settimeout(left)
            try:
                self.read_frame()
            except socket.timeout:
                pass

    def wait_for(self, predicate, what, timeout=DEADLINE):
        """The first received message (type, id, expiration, payload) the predicate accepts."""
        deadline = time.monotonic() + timeout
        while True:
            for i, message in enumerate(self.inbox):
                if predicate(message):
                    return self.inbox.pop(i)
            left = deadline - time.monotonic()
            if left <= 0 or self.terminated is not None:
                check(False, what + ": nothing arrived" + (" (terminated)" if self.terminated else ""))
                return None
            self.sock.settimeout(left)
            try:
                self.read_frame()
            except socket.timeout:
                pass


# --- the router process -----------------------------------------------------------------------

class Process:
    def __init__(self, binary):
        self.base = pathlib.Path(tempfile.mkdtemp(prefix="korvalen-transit-"))
        # Outside the ephemeral range, probed on every address: the router listens on all.
        self.ntcp2_port, self.metrics_port = test_ports.free_port(), test_ports.free_port()
        (self.base / "router.toml").write_text(
            f'allow_local = true\n\n[ntcp2]\nport = {self.ntcp2_port}\nhost = "127.0.0.1"\npublish = true\n\n'
            f'[metrics]\nport = {self.metrics_port}\n\n[transit]\nmax_tunnels = 100\n')
        self.log_path = self.base / "korvalen.log"
        log = open(self.log_path, "wb")
        args = [binary, "--base-path", str(self.base), "--net-id", str(NET_ID), "--allow-local", "--disable-reseed",
                "--exploratory-inbound-count", "0", "--exploratory-outbound-count", "0",
                "--metrics-server-port", str(self.metrics_port)]
        start_guard.check(self.base, args)
        self.process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, NO_COLOR="1"),
                                        start_new_session=True)
        log.close()

    def wait_ready(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        info = self.base / "router.info"
        while time.monotonic() < deadline:
            if self.process.poll() is not None or self.lost_port():
                return None
            if info.exists() and info.stat().st_size > 400 and self.metrics():
                try:
                    socket.create_connection(("127.0.0.1", self.ntcp2_port), timeout=1).close()
                    return PeerInfo(info.read_bytes())
                except OSError:
                    pass
            time.sleep(0.2)
        return None

    def lost_port(self):
        """True when a port picked for the router was taken by the time it started."""
        try:
            return test_ports.port_taken(self.log_path.read_text(errors="replace"))
        except OSError:
            return False

    def metrics(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=2) as reply:
                text = reply.read().decode(errors="replace")
        except OSError:
            return {}
        values = {}
        for line in text.splitlines():
            match = re.match(r"^([A-Za-z_:][A-Za-z0-9_:]*)(\{[^}]*\})?\s+(\S+)$", line)
            if match and not line.startswith("#"):
                values[match.group(1)] = values.get(match.group(1), 0.0) + float(match.group(3))
        return values

    def stop(self):
        if self.process.poll() is None:
            # The first interrupt waits for transit tunnels to expire; the second ends at once.
            self.process.send_signal(signal.SIGINT)
            time.sleep(0.5)
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def log_tail(self, lines=40):
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""


# --- the creator's builds and data ------------------------------------------------------------

class Creator:
    def __init__(self, link, peer, own):
        self.link, self.peer, self.own = link, peer, own
        self.sent_builds = []

    def now(self):
        return int(time.time())

    def seal(self, cleartext):
        """Noise_N towards the process's static key: one record of a build message."""
        e = tm.rand(32)
        epub = tm.x25519_public(e)
        h = tm.sha256(tm.sha256(tm.PROTOCOL_NAME + b"\x00"), self.peer.static)
        h = tm.sha256(h, epub)
        ck, k = tm.hkdf(tm.PROTOCOL_NAME + b"\x00", tm.x25519(e, self.peer.static))
        sealed = ChaCha20Poly1305(k).encrypt(tm.nonce(0), cleartext, h)
        return self.peer.hash[:16] + epub + sealed, ck, tm.sha256(h, sealed)

    def short_record(self, role, tunnel_id, next_tunnel, next_router, next_mid):
        cleartext = struct.pack(">II", tunnel_id, next_tunnel) + next_router + bytes([tm.FLAGS[role], 0, 0, 0])
        cleartext += struct.pack(">III", self.now() // 60, 600, next_mid) + b"\x00\x00"
        return self.seal(cleartext + tm.rand(154 - len(cleartext)))

    def short_build(self, role, records, own_slot, tunnel_id, next_tunnel, next_mid):
        slot, ck, h = self.short_record(role, tunnel_id, next_tunnel, self.own.hash, next_mid)
        slots = [tm.rand(tm.SHORT_SLOT) for _ in range(records)]
        slots[own_slot] = slot
        payload = bytes([records]) + b"".join(slots)
        self.sent_builds.append(tm.short_form(tm.T_SHORT_BUILD, tm.rng.getrandbits(32), self.now() + 60, payload))
        self.link.send(self.sent_builds[-1])
        return payload, tm.short_keys(ck, role), h

    def tunnel_data(self, tunnel_id, iv, data):
        self.link.send(self.tunnel_data_message(tunnel_id, iv, data))

    def tunnel_data_message(self, tunnel_id, iv, data):
        # A live expiration: the transport drops expired messages before any tunnel sees them.
        return tm.short_form(tm.T_TUNNEL_DATA, tm.rng.getrandbits(32), self.now() + 10,
                             struct.pack(">I", tunnel_id) + iv + data)

    def near_now(self, seconds, slack=5):
        return abs(seconds - self.now()) <= slack


def participant(c):
    what = "participant"
    mid = tm.rng.getrandbits(32)
    payload, keys, h = c.short_build("participant", 4, 2, 9001, 9002, mid)
    fwd = c.link.wait_for(lambda m: m[0] == tm.T_SHORT_BUILD and m[1] == mid, what + ": forwarded build")
    if not fwd:
        return None
    check(tm.check_short_reply(what, fwd[3], payload, keys, h, 2, 4) == 0, what + ": accepted")
    return lambda: participant_data(c, keys, what)


def participant_data(c, keys, what):
    iv, data = tm.rand(16), tm.rand(1008)
    c.tunnel_data(9001, iv, data)
    out = c.link.wait_for(lambda m: m[0] == tm.T_TUNNEL_DATA and m[3][:4] == struct.pack(">I", 9002),
                          what + ": TunnelData out")
    if out:
        iv2, data2 = tm.add_layer(keys["iv"], keys["layer"], iv, data)
        check(c.near_now(out[2] - 8), what + ": eight seconds to live")
        check(out[3] == struct.pack(">I", 9002) + iv2 + data2, what + ": one layer under the derived keys")


def inbound_gateway(c):
    what = "inbound gateway"
    mid = tm.rng.getrandbits(32)
    payload, keys, h = c.short_build("ibgw", 1, 0, 9101, 9102, mid)
    fwd = c.link.wait_for(lambda m: m[0] == tm.T_SHORT_BUILD and m[1] == mid, what + ": forwarded build")
    if not fwd:
        return None
    check(tm.check_short_reply(what, fwd[3], payload, keys, h, 0, 1) == 0, what + ": accepted")
    return lambda: gateway_data(c, keys, what)


def gateway_data(c, keys, what):
    wrapped = tm.standard_form(tm.T_DATA, tm.rng.getrandbits(32), (c.now() + 30) * 1000, tm.rand(2500))
    c.link.send(tm.short_form(tm.T_TUNNEL_GATEWAY, tm.rng.getrandbits(32), c.now() + 30,
                              struct.pack(">IH", 9101, len(wrapped)) + wrapped))
    # The wrapped message, cut into fragments: first unfragmented-or-first, then follow-ons.
    pieces, message_id = [], None
    while True:
        out = c.link.wait_for(lambda m: m[0] == tm.T_TUNNEL_DATA and m[3][:4] == struct.pack(">I", 9102),
                              what + ": TunnelData out")
        if not out:
            return
        iv, data = tm.remove_layer(keys["iv"], keys["layer"], out[3][4:20], out[3][20:])
        zero = data.index(0, 4)
        after = data[zero + 1:]
        check(tm.sha256(after, iv)[:4] == data[:4], what + ": checksum over the data and the IV")
        flag = after[0]
        if not flag & 0x80:  # first fragment (or whole message), local delivery
            check(flag & 0x60 == 0, what + ": local delivery")
            if flag & 0x08:
                message_id = after[1:5]
                size = struct.unpack(">H", after[5:7])[0]
                pieces.append(after[7:7 + size])
            else:
                size = struct.unpack(">H", after[1:3])[0]
                pieces.append(after[3:3 + size])
                break
        else:
            check(after[1:5] == message_id, what + ": follow-on fragment of the same message")
            size = struct.unpack(">H", after[5:7])[0]
            pieces.append(after[7:7 + size])
            if flag & 0x01:
                break
    check(b"".join(pieces) == wrapped, what + ": the wrapped message as received, fragmented and layered")


def outbound_endpoint(c):
    what = "outbound endpoint"
    mid = tm.rng.getrandbits(32)
    payload, keys, h = c.short_build("obep", 3, 1, 9201, 9202, mid)
    reply = c.link.wait_for(lambda m: m[0] == tm.T_TUNNEL_GATEWAY and m[1] == mid, what + ": reply in a gateway")
    if not reply:
        return None
    tg = reply[3]
    tunnel, length = struct.unpack(">IH", tg[:6])
    check(tunnel == 9202 and length == len(tg) - 6, what + ": reply tunnel")
    gtype, gmid, _, garlic = tm.parse_standard(tg[6:])
    check(gtype == tm.T_GARLIC and gmid == mid, what + ": garlic header")
    check(struct.unpack(">I", garlic[:4])[0] == len(garlic) - 4 and garlic[4:12] == keys["garlic_tag"],
          what + ": garlic length and tag")
    try:
        clear = ChaCha20Poly1305(keys["garlic_key"]).decrypt(tm.nonce(0), garlic[12:], keys["garlic_tag"])
    except Exception:
        check(False, what + ": garlic does not open under the garlic key with the tag as associated data")
        return None
    bsize = struct.unpack(">H", clear[1:3])[0]
    clove = clear[3:3 + bsize]
    check(clear[0] == 11 and clove[0] == 0x00, what + ": first block a clove with local delivery")
    ctype, cmid = struct.unpack(">BI", clove[1:6])
    check(ctype == tm.T_OUTBOUND_REPLY and cmid == mid, what + ": clove header")
    rest = clear[3 + bsize:]
    check(rest[:1] == b"\x00" and len(rest) == 7, what + ": DateTime block")
    check(tm.check_short_reply(what, clove[10:], payload, keys, h, 1, 3) == 0, what + ": accepted")
    return lambda: endpoint_data(c, keys, 9201, what)


def endpoint_data(c, keys, tunnel_id, what):
    # As the tunnel's outbound gateway: data prepared so that the hop's layer reveals it; router
    # delivery to the model itself, over the same connection.
    inner_id = tm.rng.getrandbits(32)
    expiration = c.now() + 20
    inner = tm.standard_form(tm.T_DATA, inner_id, expiration * 1000, tm.rand(300))
    iv2 = tm.rand(16)
    plain = tm.plain_tunnel_data(iv2, bytes([0x40]) + c.own.hash, inner)
    iv, data = tm.remove_layer(keys["iv"], keys["layer"], iv2, plain)
    c.tunnel_data(tunnel_id, iv, data)
    out = c.link.wait_for(lambda m: m[0] == tm.T_DATA and m[1] == inner_id, what + ": router delivery")
    if out:
        check(out[2] == expiration and out[3] == inner[16:], what + ": router delivery keeps id, type and expiration")

    # Tunnel delivery: the message in its standard form inside a TunnelGateway for that tunnel.
    inner_id = tm.rng.getrandbits(32)
    inner = tm.standard_form(tm.T_DATA, inner_id, expiration * 1000, tm.rand(200))
    iv2 = tm.rand(16)
    plain = tm.plain_tunnel_data(iv2, bytes([0x20]) + struct.pack(">I", 0x5151) + c.own.hash, inner)
    iv, data = tm.remove_layer(keys["iv"], keys["layer"], iv2, plain)
    c.tunnel_data(tunnel_id, iv, data)
    out = c.link.wait_for(lambda m: m[0] == tm.T_TUNNEL_GATEWAY and m[3][:4] == struct.pack(">I", 0x5151)
                          and m[3][6:] == inner, what + ": tunnel delivery")
    if out:
        check(struct.unpack(">H", out[3][4:6])[0] == len(inner), what + ": tunnel delivery's gateway length")


def variable_outbound_endpoint(c):
    what = "variable outbound endpoint"
    mid = tm.rng.getrandbits(32)
    layer_key, iv_key, reply_key, reply_iv = tm.rand(32), tm.rand(32), tm.rand(32), tm.rand(16)
    cleartext = struct.pack(">II", 9301, 9302) + c.own.hash + layer_key + iv_key + reply_key + reply_iv
    cleartext += bytes([tm.FLAGS["obep"], 0, 0, 0]) + struct.pack(">III", c.now() // 60, 600, mid) + b"\x00\x00"
    slot, ck, h = c.seal(cleartext + tm.rand(464 - len(cleartext)))
    slots = [tm.rand(tm.LONG_SLOT) for _ in range(2)]
    slots[0] = slot
    payload = bytes([2]) + b"".join(slots)
    c.link.send(tm.short_form(tm.T_VARIABLE_BUILD, tm.rng.getrandbits(32), c.now() + 60, payload))
    reply = c.link.wait_for(lambda m: m[0] == tm.T_TUNNEL_GATEWAY and m[1] == mid, what + ": reply in a gateway")
    if not reply:
        return None
    tg = reply[3]
    check(struct.unpack(">I", tg[:4])[0] == 9302, what + ": reply tunnel")
    rtype, rmid, _, records = tm.parse_standard(tg[6:])
    check(rtype == tm.T_VARIABLE_REPLY and rmid == mid and len(records) == len(payload), what + ": reply header")
    try:
        own = ChaCha20Poly1305(ck).decrypt(tm.nonce(0), records[1:1 + tm.LONG_SLOT], h)
        check(own[:2] == b"\x00\x00" and own[511] == 0, what + ": accepted")
    except Exception:
        check(False, what + ": own slot does not open under the chaining key")
    check(tm.cbc(reply_key, reply_iv, records[1 + tm.LONG_SLOT:], decrypt=True) == slots[1],
          what + ": other slot under the reply key and IV")
    return lambda: endpoint_data(c, {"iv": iv_key, "layer": layer_key}, 9301, what)


# --- bad input --------------------------------------------------------------------------------

def bad_input(c, process):
    """Each message is dropped and counted; returns nothing."""
    before = process.metrics()
    builds, data = 0, 0

    def send(message):
        c.link.send(message)

    # Every refused size of both build messages, around one and several records (an empty
    # payload is no I2NP block at all).
    for kind, slot in ((tm.T_SHORT_BUILD, tm.SHORT_SLOT), (tm.T_VARIABLE_BUILD, tm.LONG_SLOT)):
        for size in (1, 2, slot, slot + 2, 2 * slot, 2 * slot + 2, 8 * slot, 8 * slot + 2):
            payload = bytes([max(1, (size - 1) // slot) & 0xff]) + c.peer.hash[:16] + tm.rand(max(0, size - 17))
            send(tm.short_form(kind, tm.rng.getrandbits(32), c.now() + 60, payload[:size]))
            builds += 1
    # Admitted sizes whose records do not open: no slot of ours, garbage after our prefix, a
    # flipped tag, a flipped ephemeral key.
    send(tm.short_form(tm.T_SHORT_BUILD, 7, c.now() + 60, bytes([3]) + tm.rand(3 * tm.SHORT_SLOT)))
    send(tm.short_form(tm.T_SHORT_BUILD, 8, c.now() + 60, bytes([2]) + c.peer.hash[:16] + tm.rand(2 * tm.SHORT_SLOT - 16)))
    send(tm.short_form(tm.T_VARIABLE_BUILD, 9, c.now() + 60, bytes([1]) + c.peer.hash[:16] + tm.rand(tm.LONG_SLOT - 16)))
    builds += 3
    for flip in (tm.SHORT_SLOT - 1, 16):
        slot, _, _ = c.short_record("participant", 9501 + flip, 9600, c.own.hash, 1)
        slot = bytearray(slot)
        slot[flip] ^= 0x01
        send(tm.short_form(tm.T_SHORT_BUILD, tm.rng.getrandbits(32), c.now() + 60, bytes([1]) + bytes(slot)))
        builds += 1

    # TunnelData too short for its tunnel, and for a tunnel that does not exist.
    for length in (3, 20, 500, 1027):
        send(tm.short_form(tm.T_TUNNEL_DATA, tm.rng.getrandbits(32), c.now() + 10, (struct.pack(">I", 9001) + tm.rand(1024))[:length]))
        data += 1
    send(c.tunnel_data_message(0x7fff0001, tm.rand(16), tm.rand(1008)))
    data += 1
    # TunnelGateway whose length runs past its bytes.
    wrapped = tm.standard_form(tm.T_DATA, 1, (c.now() + 30) * 1000, tm.rand(100))
    for claimed in (len(wrapped) + 1, 0xffff):
        send(tm.short_form(tm.T_TUNNEL_GATEWAY, tm.rng.getrandbits(32), c.now() + 30,
                           struct.pack(">IH", 9101, claimed) + wrapped))
        data += 1
    # Messages a live tunnel's role cannot use: a gateway message for the participant, tunnel
    # data for the gateway, garbage under the endpoint's layer, a wrapped message whose size
    # runs past its bytes.
    send(tm.short_form(tm.T_TUNNEL_GATEWAY, tm.rng.getrandbits(32), c.now() + 30,
                       struct.pack(">IH", 9001, len(wrapped)) + wrapped))
    send(c.tunnel_data_message(9101, tm.rand(16), tm.rand(1008)))
    send(c.tunnel_data_message(9201, tm.rand(16), tm.rand(1008)))
    broken = bytearray(wrapped)
    broken[13:15] = struct.pack(">H", len(wrapped))
    send(tm.short_form(tm.T_TUNNEL_GATEWAY, tm.rng.getrandbits(32), c.now() + 30,
                       struct.pack(">IH", 9101, len(broken)) + bytes(broken)))
    data += 4
    # A whole message too long for 64 TunnelData of the gateway tunnel.
    huge = tm.standard_form(tm.T_DATA, 2, (c.now() + 30) * 1000, tm.rand(65_000))
    send(tm.short_form(tm.T_TUNNEL_GATEWAY, tm.rng.getrandbits(32), c.now() + 30,
                       struct.pack(">IH", 9101, len(huge)) + huge))
    data += 1

    # Each accepted build again, byte for byte: a replay, dropped unanswered.
    for message in c.sent_builds:
        send(message)
        builds += 1

    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        after = process.metrics()
        got_builds = after.get("tunnel_dropped_build_count", 0) - before.get("tunnel_dropped_build_count", 0)
        got_data = after.get("tunnel_dropped_data_count", 0) - before.get("tunnel_dropped_data_count", 0)
        if got_builds >= builds and got_data >= data:
            break
        time.sleep(0.3)
    check(got_builds == builds, f"bad builds: {builds} dropped and counted, counted {got_builds:g}")
    check(got_data == data, f"bad tunnel data: {data} dropped and counted, counted {got_data:g}")
    check(after.get("transit_tunnels_accepted_count", 0) == before.get("transit_tunnels_accepted_count", 0),
          "bad builds: none accepted")
    # Nothing of it came back.
    c.link.drain(1.0)
    check(not any(m[0] in (tm.T_SHORT_BUILD, tm.T_TUNNEL_GATEWAY, tm.T_DATA, tm.T_TUNNEL_DATA) for m in c.link.inbox),
          "bad input: nothing passed on")

    # A new request for the participant's live tunnel id: refused, yet answered and passed on.
    what = "request for a live tunnel id"
    rejected = after.get("transit_tunnels_rejected_count", 0)
    mid = tm.rng.getrandbits(32)
    payload, keys, h = c.short_build("participant", 2, 1, 9001, 9702, mid)
    fwd = c.link.wait_for(lambda m: m[0] == tm.T_SHORT_BUILD and m[1] == mid, what + ": passed on")
    if fwd:
        check(tm.check_short_reply(what, fwd[3], payload, keys, h, 1, 2) == 30, what + ": status 30")
    check(process.metrics().get("transit_tunnels_rejected_count", 0) == rejected + 1, what + ": counted as rejected")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    # A test running beside this one may bind a picked port before the router does: new ports.
    for attempt in range(3):
        process = Process(sys.argv[1])
        peer = process.wait_ready()
        if peer is not None or not process.lost_port() or attempt == 2:
            break
        print("a port was taken when the router started; trying new ports")
        process.stop()
        shutil.rmtree(process.base, ignore_errors=True)
    link = None
    try:
        if not check(peer is not None and peer.ntcp2 is not None, "the router started and published NTCP2"):
            print(process.log_tail())
            return 1
        own = OwnRouter()
        link = Ntcp2Link("127.0.0.1", process.ntcp2_port, peer, own)
        c = Creator(link, peer, own)
        carried = [case(c) for case in (participant, inbound_gateway, outbound_endpoint, variable_outbound_endpoint)]
        for run in carried:
            if run:
                run()
        m = process.metrics()
        check(m.get("transit_tunnels_accepted_count", 0) >= 4, "metrics: transit tunnels accepted")
        check(m.get("transit_tunnels_count", 0) >= 4, "metrics: transit tunnels open")

        bad_input(c, process)
        # The tunnels built before still carry data.
        for run in carried:
            if run:
                run()
        check(process.process.poll() is None, "the router still runs")
        m = process.metrics()
        print("metrics:", {k: m.get(k, 0) for k in ("transit_tunnels_accepted_count", "transit_tunnels_count",
                                                    "tunnel_dropped_build_count", "tunnel_dropped_data_count")})
    except (OSError, ConnectionError, ValueError) as error:
        check(False, f"connection: {error!r}")
    finally:
        if link:
            link.sock.close()
        check(process.stop() == 0, "the router ends cleanly when interrupted")
        if tm.failures:
            print(process.log_tail())
        shutil.rmtree(process.base, ignore_errors=True)
    for f in tm.failures:
        print("FAIL:", f)
    print("transit process check:", "ok" if not tm.failures else f"{len(tm.failures)} failures")
    return 1 if tm.failures else 0


if __name__ == "__main__":
    sys.exit(main())
