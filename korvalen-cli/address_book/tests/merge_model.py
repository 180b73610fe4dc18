#!/usr/bin/env python3
"""An independent model of the address book's merge: which hosts.txt lines count and which
source wins, run on a generated 5,000-line hosts.txt (real Ed25519 destinations, and lines of
every kind that must be refused) and on a subscription that repeats some of its names, against
the file our merge writes (merge_dump)."""

import base64
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts", "testing"))
from fake_sam_bridge import new_destination  # noqa: E402

I2P = bytes.maketrans(b"+/", b"-~")
WS = " \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009" \
     "\u200a\u2028\u2029\u202f\u205f\u3000"


def valid_destination(text):
    if not re.fullmatch(r"[A-Za-z0-9\-~]*={0,2}", text) or len(text) % 4:
        return False
    try:
        raw = base64.b64decode(text.encode().translate(bytes.maketrans(b"-~", b"+/")), validate=True)
    except Exception:
        return False
    if len(raw) == 387:
        return raw[384] == 0  # a null certificate: DSA-SHA1 and ElGamal
    if len(raw) != 391 or raw[384:387] != b"\x05\x00\x04":
        return False
    sig = int.from_bytes(raw[387:389], "big")
    return sig in (0, 1, 7)


def valid_name(name):
    return (len(name) <= 67 and name.endswith(".i2p") and not name.endswith(".b32.i2p") and len(name) > 4
            and re.fullmatch(r"[A-Za-z0-9.\-]+", name) is not None)


def lines(text):
    parts = text.split("\n")
    if parts and parts[-1] == "":
        parts.pop()
    return [p[:-1] if p.endswith("\r") else p for p in parts]


def model(existing, downloads):
    old, new = {}, {}
    for line in lines(existing):
        if "=" in line:
            name, dest = line.split("=", 1)
            old.setdefault(name.strip(WS), dest.strip(WS))
    for text in downloads:
        for line in lines(text):
            if line.strip(WS).startswith("#!") or "=" not in line:
                continue
            name, dest = line.split("=", 1)
            name = name.strip(WS)
            dest = dest.split("#!", 1)[0].strip(WS)
            if name in new or not valid_name(name) or not valid_destination(dest):
                continue
            new[name] = dest
    merged = dict(old)
    merged.update(new)
    return "".join("%s=%s\n" % (n, merged[n]) for n in sorted(merged, key=lambda s: s.encode()))


def generate(rng, dests):
    out = []
    for i in range(5000):
        d = rng.choice(dests)
        kind = rng.randrange(14)
        name = "host%d.i2p" % i
        out.append({
            0: "%s=%s" % (name, d),
            1: "  %s\t=  %s  \r" % (name, d),
            2: "%s=%s#!sig=%s" % (name, d, "x" * 20),
            3: "#!action=addname#name=%s" % name,
            4: "bad name%d.i2p=%s" % (i, d),
            5: "%s=%s" % (name, d[:-8]),
            6: "%s=%s" % (name, d.replace("A", "+", 1) if "A" in d else d + "+"),
            7: "h%d.b32.i2p=%s" % (i, d),
            8: "%s.i2p=%s" % ("a" * (60 + i % 10), d),
            9: "# comment %d" % i,
            10: "host%d.i2p=%s" % (rng.randrange(i + 1), d),  # often a duplicate
            11: "%s.I2P=%s" % (name[:-4], d),
            12: "",
            13: "%s=%s" % (name, base64.b64encode(os.urandom(391)).translate(I2P).decode()),
        }[kind])
    return "\n".join(out) + ("\n" if rng.random() < 0.5 else "")


def main():
    dump = sys.argv[1]
    rng = random.Random(40)
    dests = [new_destination()[0] for _ in range(32)]
    main_text = generate(rng, dests)
    sub = "\n".join("host%d.i2p=%s" % (i, dests[0]) for i in range(0, 6000, 7)) + "\nsub.i2p=%s\n" % dests[1]
    existing = "old.i2p=%s\nhost3.i2p=%s\nhand written line\n" % (dests[2], dests[3])
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for n, text in (("existing", existing), ("main", main_text), ("sub", sub)):
            path = os.path.join(tmp, n)
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(text)
            paths.append(path)
        ours = subprocess.run([dump] + paths, capture_output=True, check=True).stdout.decode()
    expected = model(existing, [main_text, sub])
    if ours != expected:
        a, b = set(ours.splitlines()), set(expected.splitlines())
        print("ours only:", sorted(a - b)[:5])
        print("model only:", sorted(b - a)[:5])
        return 1
    print("%d entries agree" % len(expected.splitlines()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
