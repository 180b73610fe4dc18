#!/usr/bin/env python3
"""Reads, from the protocol text alone, the I2NP messages a local destination handed its pool:
each is a Garlic message (type 11) with the standard 16-byte header (type, message id, expiration
in milliseconds since the epoch, payload size, first byte of the payload's SHA-256), expiring 8 s
after the send, carrying the garlic body unchanged, with a fresh message id, addressed to the
remote lease's gateway and tunnel (and, on a routing path, pinned to its outbound tunnel).

usage: garlic_check.py DUMP_EXECUTABLE
"""

import hashlib
import struct
import subprocess
import sys

I2NP_GARLIC = 11
GATEWAY = bytes([0x11] * 32)
LEASE_TUNNEL = 1111
PATH_OUTBOUND = 4242

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def main():
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    now_ms = None
    body = None
    deliveries = []
    for line in out.splitlines():
        key, _, value = line.partition(" ")
        if key == "now_ms":
            now_ms = int(value)
        elif key == "body":
            body = bytes.fromhex(value)
        elif key == "delivery":
            tunnel, outbound = (int(v) for v in value.split())
            deliveries.append({"tunnel": tunnel, "outbound": outbound})
        elif key == "gateway":
            deliveries[-1]["gateway"] = bytes.fromhex(value)
        elif key == "message":
            deliveries[-1]["message"] = bytes.fromhex(value)
    check(now_ms is not None and body is not None, "dump incomplete")
    check(len(deliveries) == 3, f"{len(deliveries)} messages, expected 3")
    ids = set()
    for n, d in enumerate(deliveries):
        message = d["message"]
        check(len(message) >= 16, f"message {n}: shorter than its header")
        kind, message_id, expiration, size, checksum = struct.unpack(">BIQHB", message[:16])
        payload = message[16:]
        check(kind == I2NP_GARLIC, f"message {n}: type {kind}")
        check(expiration == now_ms + 8000, f"message {n}: expires at {expiration}, sent at {now_ms}")
        check(size == len(payload), f"message {n}: size {size} for {len(payload)} bytes")
        check(checksum == hashlib.sha256(payload).digest()[0], f"message {n}: checksum")
        check(payload == body, f"message {n}: payload is not the garlic body")
        check(d["gateway"] == GATEWAY and d["tunnel"] == LEASE_TUNNEL, f"message {n}: delivery")
        check(d["outbound"] == (PATH_OUTBOUND if n == 2 else 0), f"message {n}: outbound tunnel {d['outbound']}")
        ids.add(message_id)
    check(len(ids) == len(deliveries), "message ids repeat")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(deliveries)} garlic messages checked, {len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
