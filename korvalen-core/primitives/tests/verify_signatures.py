#!/usr/bin/env python3
"""Reads the router info and lease set written by signed_structures_writer with its own
layout code and checks their Ed25519 signatures with python3-cryptography."""
import os
import struct
import subprocess
import sys
import tempfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def read_mapping(data, at):
    (size,) = struct.unpack_from(">H", data, at)
    end = at + 2 + size
    entries, pos = {}, at + 2
    while pos < end:
        klen = data[pos]
        key = data[pos + 1:pos + 1 + klen].decode()
        pos += 1 + klen
        assert data[pos:pos + 1] == b"=", "missing ="
        vlen = data[pos + 1]
        value = data[pos + 2:pos + 2 + vlen].decode()
        pos += 2 + vlen
        assert data[pos:pos + 1] == b";", "missing ;"
        pos += 1
        entries[key] = value
    assert pos == end, "mapping overruns its size"
    keys = list(entries)
    assert keys == sorted(keys, key=lambda k: k.encode()), "mapping keys not sorted"
    return entries, end


def verify(key_bytes, signature, message, what):
    try:
        Ed25519PublicKey.from_public_bytes(key_bytes).verify(signature, message)
    except InvalidSignature:
        sys.exit(f"{what}: signature does not verify")


def check_router_info(data):
    assert data[384:391] == bytes([5, 0, 4, 0, 7, 0, 4]), "identity certificate"
    signing_key = data[352:384]
    pos = 391 + 8
    count = data[pos]
    pos += 1
    styles = []
    for _ in range(count):
        pos += 1 + 8
        slen = data[pos]
        styles.append(data[pos + 1:pos + 1 + slen].decode())
        options, pos = read_mapping(data, pos + 1 + slen)
        assert options["v"] == "2" and len(options["s"]) == 44
    assert styles == ["NTCP2", "SSU2"], styles
    assert data[pos] == 0, "peer size"
    options, pos = read_mapping(data, pos + 1)
    assert options["caps"] == "XR" and options["netId"] == "2", options
    assert options["router.version"] == "0.9.62"
    assert len(data) - pos == 64, "signature must be the last 64 bytes"
    verify(signing_key, data[pos:], data[:pos], "router info")


def check_lease_set(data):
    assert data[384:391] == bytes([5, 0, 4, 0, 7, 0, 0]), "destination certificate"
    signing_key = data[352:384]
    pos = 391
    published, lifetime, flags = struct.unpack_from(">IHH", data, pos)
    assert lifetime == 600 and flags == 0, (lifetime, flags)
    options, pos = read_mapping(data, pos + 8)
    assert not options
    key_count = data[pos]
    pos += 1
    assert key_count == 1
    kind, klen = struct.unpack_from(">HH", data, pos)
    assert (kind, klen) == (4, 32)
    pos += 4 + klen
    lease_count = data[pos]
    pos += 1
    assert lease_count == 2
    for i in range(lease_count):
        tunnel, end = struct.unpack_from(">II", data, pos + 32)
        assert tunnel == 7 + i and end > published
        pos += 40
    assert len(data) - pos == 64, "signature must be the last 64 bytes"
    verify(signing_key, data[pos:], b"\x03" + data[:pos], "lease set")


def main():
    writer = sys.argv[1]
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([writer, out], check=True)
        with open(os.path.join(out, "router_info.dat"), "rb") as f:
            check_router_info(f.read())
        with open(os.path.join(out, "lease_set.dat"), "rb") as f:
            check_lease_set(f.read())
    print("router info and lease set signatures verify")


if __name__ == "__main__":
    main()
