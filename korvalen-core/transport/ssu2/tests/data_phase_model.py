#!/usr/bin/env python3
"""Independent check of the SSU2 data phase, from the public protocol description: it opens
every datagram a session sent (header protection, ChaCha20-Poly1305 under the packet number),
reads its blocks by the protocol's layouts and checks the rules the session follows: packet
numbers from 1 without gaps, at most 1,472 bytes, one Ack block per packet stating what was
received, a message of up to 1,200 serialized bytes in one I2NP block and a longer one as a
FirstFragment and numbered FollowOnFragments of at most 1,200 bytes, none empty, the last one
marked; it rebuilds the closing Termination datagrams byte for byte (reason code, count of valid
packets, the number after the last one sent). Then it seals packets of its own (a message,
fragments out of order, a replayed datagram, a Termination with blocks behind it) and checks what
the session handed on.

usage: data_phase_model.py PATH_TO_ssu2_data_phase_dump
"""

import hashlib
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ssu2_model as m  # noqa: E402

FAILURES = []


def check(name, ours, theirs):
    if ours != theirs:
        FAILURES.append(name)
        print(f"MISMATCH {name}:\n  model:   {ours!r}\n  session: {theirs!r}")


def key_of(seed):
    return bytes((seed * 29 + i * 11 + 1) & 0xFF for i in range(32))


SESSION_ID, PEER_ID = 0x5E55, 0x9EE7
SESSION_INTRO, PEER_INTRO = key_of(1), key_of(2)
TO_SESSION = (key_of(3), key_of(4))    # data key, header key
FROM_SESSION = (key_of(5), key_of(6))
EXPIRATION = 1_700_003_600


def open_sent(datagram):
    clear = m.unprotect(datagram, PEER_INTRO, FROM_SESSION[1], 16)
    dst, = struct.unpack("<Q", clear[:8])
    pkt, = struct.unpack(">I", clear[8:12])
    assert clear[12] == 6, "not a Data packet"
    payload = m.open_(FROM_SESSION[0], pkt, clear[:16], clear[16:])
    return dst, pkt, parse_blocks(payload)


def parse_blocks(payload):
    blocks, at = [], 0
    while at < len(payload):
        kind = payload[at]
        size, = struct.unpack(">H", payload[at + 1:at + 3])
        body = payload[at + 3:at + 3 + size]
        assert len(body) == size, "block overruns the payload"
        blocks.append((kind, body))
        at += 3 + size
    return blocks


def check_sent(sent, lengths):
    received = {0, 1, 2, 4}  # the record counts packet 0 once anything arrived
    expected_ack = m.ack_info(received)
    messages, fragments = {}, {}
    for index, datagram in enumerate(sent):
        check(f"datagram {index} within 1,472 bytes", True, len(datagram) <= 1472)
        dst, pkt, blocks = open_sent(datagram)
        check(f"datagram {index} destination", PEER_ID, dst)
        check(f"datagram {index} packet number", index + 1, pkt)
        acks = [b for k, b in blocks if k == 12]
        check(f"datagram {index} has one Ack block", 1, len(acks))
        if acks:
            through, count = struct.unpack(">IB", acks[0][:5])
            ranges = [tuple(acks[0][i:i + 2]) for i in range(5, len(acks[0]), 2)]
            check(f"datagram {index} Ack", expected_ack, (through, count, ranges))
        for kind, body in blocks:
            if kind == 3:
                size, msg_type, msg_id, expiration = struct.unpack(">HBII", bytes([0, 0]) + body[:9])
                messages[msg_id] = body[9:]
                check(f"message {msg_id} expiration", EXPIRATION, expiration)
            elif kind == 4:
                msg_type, msg_id, expiration = struct.unpack(">BII", body[:9])
                fragments.setdefault(msg_id, {})[0] = (body[9:], False)
                check(f"message {msg_id} expiration", EXPIRATION, expiration)
            elif kind == 5:
                number, last = body[0] >> 1, bool(body[0] & 1)
                msg_id, = struct.unpack(">I", body[1:5])
                fragments.setdefault(msg_id, {})[number] = (body[5:], last)
    for msg_id, parts in fragments.items():
        numbers = sorted(parts)
        check(f"message {msg_id} fragment numbers", list(range(len(numbers))), numbers)
        check(f"message {msg_id} only the last fragment marked",
              [n == numbers[-1] for n in numbers], [parts[n][1] for n in numbers])
        check(f"message {msg_id} fragments of 1..1,200 bytes", True,
              all(0 < len(parts[n][0]) <= 1200 for n in numbers))
        check(f"message {msg_id} has a follow-on", True, len(numbers) >= 2)
        messages[msg_id] = b"".join(parts[n][0] for n in numbers)
    for index, length in enumerate(lengths):
        msg_id = index + 1
        check(f"message {msg_id} payload", m.pattern(length, msg_id), messages.get(msg_id))
        one_block = 11 + length <= 1200
        check(f"message {msg_id} in one I2NP block", one_block, msg_id not in fragments)


def termination_datagram(pkt, valid, code):
    return m.data_packet(PEER_ID, pkt, PEER_INTRO, FROM_SESSION[0], FROM_SESSION[1], m.termination(valid, code))


def to_session(pkt, payload):
    header = m.short_header(SESSION_ID, pkt, 6)
    return m.protect(header + m.seal(TO_SESSION[0], pkt, header, payload), SESSION_INTRO, TO_SESSION[1], 16)


def own_packets():
    """Datagrams for the session and what it must hand on: (id, payload digest) in order."""
    lines, dispatched = [], []
    first = m.pattern(40, 7)
    lines.append(("message", to_session(1, m.i2np_block(m.i2np_short(20, 7, EXPIRATION, first)))))
    dispatched.append((7, hashlib.sha256(first).hexdigest()))
    lines.append(("replay", lines[0][1]))
    parts = [m.pattern(1200, 1), m.pattern(1200, 2), m.pattern(33, 3)]
    lines.append(("fragment_2", to_session(2, m.follow_on(8, 2, True, parts[2]))))
    lines.append(("fragment_0", to_session(3, m.first_fragment(20, 8, EXPIRATION, parts[0]))))
    lines.append(("fragment_1", to_session(5, m.follow_on(8, 1, False, parts[1]))))
    dispatched.append((8, hashlib.sha256(b"".join(parts)).hexdigest()))
    behind = m.i2np_short(20, 9, EXPIRATION, m.pattern(10, 9))
    lines.append(("termination", to_session(6, m.termination(5, 17) + m.i2np_block(behind))))
    return lines, dispatched


def main(argv):
    dump = argv[1]
    out = subprocess.run([dump], check=True, capture_output=True, text=True).stdout.splitlines()
    sent = [bytes.fromhex(line.split()[1]) for line in out if line.startswith("sent ")]
    values = dict(line.split(" ", 1) for line in out if not line.startswith("sent "))
    lengths = [100, 1189, 1190, 1195, 1200, 1201, 2400, 2401, 3600]
    check_sent(sent, lengths)
    # After the messages the closing packet takes the next number; three packets were valid.
    check("idle Termination datagram", termination_datagram(len(sent) + 1, 3, 2).hex(),
          values.get("idle_termination"))
    # A peer that ended with "router shutdown" hears "termination received"; nothing was sent
    # before, so the number is 1, and the peer's one packet was valid.
    check("answer to a Termination", termination_datagram(1, 1, 1).hex(), values.get("answer_termination"))

    lines, dispatched = own_packets()
    feed = "".join(f"{name} {packet.hex()}\n" for name, packet in lines)
    result = subprocess.run([dump, "receive"], input=feed, check=True, capture_output=True, text=True).stdout
    got = [tuple(line.split()[1:3]) for line in result.splitlines() if line.startswith("dispatched ")]
    check("handed on", [(str(i), d) for i, d in dispatched], got)
    ended = [line for line in result.splitlines() if line.startswith("ended ")]
    check("ended by the peer's reason 17", ["ended Banned"], ended)

    if FAILURES:
        print(f"{len(FAILURES)} mismatch(es)")
        return 1
    print(f"ssu2 data-phase model: {len(sent)} sent datagrams checked, {len(lines)} own packets handled")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
