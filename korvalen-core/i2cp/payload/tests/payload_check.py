#!/usr/bin/env python3
"""An independent check of the I2CP payload against Python's zlib: the gzip member of RFC 1952
with the source port, destination port and protocol number in its MTIME and OS bytes. Python
inflates what payload_dump builds and builds, with its own deflate, the members payload_dump
must read; a standard gzip file (its OS byte no protocol number) and one that inflates past the
cap are refused."""

import gzip
import random
import struct
import subprocess
import sys
import zlib

PROTOCOLS = (6, 17, 18)


def member(data, src, dst, protocol, level=6):
    deflate = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    head = bytes([0x1F, 0x8B, 8, 0]) + struct.pack(">HH", src, dst) + bytes([0, protocol])
    return head + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def main():
    dump = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(line):
        dump.stdin.write(line + "\n")
        dump.stdin.flush()
        return dump.stdout.readline().strip()

    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    # The published example: "abc" from port 1234 to port 80, streaming.
    built = bytes.fromhex(ask("build 1234 80 6 616263"))
    check(built[:10] == bytes.fromhex("1f8b080004d200500006"), "example header: " + built[:10].hex())
    check(zlib.decompress(built, 16 + 15) == b"abc", "example does not inflate to abc")

    rng = random.Random(1652)
    for _ in range(200):
        size = rng.choice([0, 1, 3, 100, 1812, 5000, rng.randrange(0, 20000)])
        kind = rng.randrange(3)
        if kind == 0:
            data = bytes(rng.randrange(256) for _ in range(size))
        elif kind == 1:
            data = bytes([rng.randrange(4)]) * size
        else:
            data = bytes(rng.choice(b"streaming payload ") for _ in range(size))
        src, dst, protocol = rng.randrange(65536), rng.randrange(65536), rng.choice(PROTOCOLS)
        hex_data = data.hex() or "-"

        # Ours, read by zlib.
        ours = bytes.fromhex(ask(f"build {src} {dst} {protocol} {hex_data}"))
        check(ours[:4] == b"\x1f\x8b\x08\x00", "magic, method or flags")
        check(struct.unpack(">HH", ours[4:8]) == (src, dst), "ports")
        check(ours[8] == 0 and ours[9] == protocol, "xfl or protocol")
        check(zlib.decompress(ours, 16 + 15) == data, f"zlib inflates ours wrongly ({size} bytes)")

        # zlib's, read by us, with any deflate level.
        theirs = member(data, src, dst, protocol, rng.choice([0, 1, 6, 9]))
        answer = ask(f"read 65536 {theirs.hex()}")
        if size <= 65536:
            want = f"{src} {dst} {protocol} {hex_data}"
            check(answer == want, f"reading zlib's member of {size} bytes: {answer[:60]}")
        else:
            check(answer == "none", "a member past the cap was read")

    # A standard gzip file: its OS byte (255 here) is no protocol number.
    check(ask(f"read 65536 {gzip.compress(b'hello', mtime=0).hex()}") == "none", "standard gzip accepted")
    # A bomb: 8 MiB of zeros in a few KiB, refused at a 64-KiB cap, read at a larger one.
    bomb = member(bytes(8 * 1024 * 1024), 1, 2, 6, 9)
    check(len(bomb) < 16 * 1024, "bomb is small")
    check(ask(f"read 65536 {bomb.hex()}") == "none", "bomb inflated past the cap")
    check(ask(f"read 65536 {member(bytes(65536), 1, 2, 6).hex()}").startswith("1 2 6 "), "exactly the cap refused")
    check(ask(f"read 65535 {member(bytes(65536), 1, 2, 6).hex()}") == "none", "one byte past the cap read")

    dump.stdin.close()
    dump.wait()
    for failure in failures[:20]:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("i2cp payload: 200 random payloads both ways, example, standard gzip and cap checked")


if __name__ == "__main__":
    main()
