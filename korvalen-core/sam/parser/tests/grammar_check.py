#!/usr/bin/env python3
"""A model of the SAM command-line grammar, written from the SAMv3 command syntax as the bridge
reads it (command and subcommand words as prefixes with at most one space after each; KEY=VALUE
options with quoted or bare values; the first malformed pair ends the options), run against
grammar_dump over many seeded random lines: the option pairs, the unconsumed rest and the
commands that carry no key material must come out the same."""

import json
import random
import re
import subprocess
import sys

COMMANDS = ["HELLO", "SESSION", "STREAM", "NAMING", "DEST"]
SUBCOMMANDS = ["VERSION", "CREATE", "CONNECT", "ACCEPT", "FORWARD", "LOOKUP", "GENERATE"]
SEPARATORS = " \t\r\n"
# Unicode White_Space: a bare value ends at any of these.
WHITE = set(range(9, 14)) | {32, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000} | set(range(0x2000, 0x200B))
KEY = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*")
QUOTED = re.compile(r'"((?:[^\\"]|\\["\\])+)"')


def options(text):
    pairs = []
    pos = 0
    while True:
        start = pos
        while pos < len(text) and text[pos] in SEPARATORS:
            pos += 1
        key = KEY.match(text, pos)
        if not key or key.end() >= len(text) or text[key.end()] != "=":
            return pairs, text[start:]
        at = key.end() + 1
        quoted = QUOTED.match(text, at)
        if quoted:
            value, end = quoted.group(1), quoted.end()
        else:
            end = at
            while end < len(text) and ord(text[end]) not in WHITE:
                end += 1
            value = text[at:end]
            if not value:
                return pairs, text[start:]
        pairs.append((key.group(0), value))
        pos = end


def version(value):
    return value if value in ("3.1", "3.2", "3.3") else None


def command(text):
    word = next((w for w in COMMANDS if text.startswith(w)), None)
    if word is None:
        return None
    text = text[len(word):]
    if text.startswith(" "):
        text = text[1:]
    sub = next((w for w in SUBCOMMANDS if text.startswith(w)), "")
    text = text[len(sub):]
    if text.startswith(" "):
        text = text[1:]
    d = dict(options(text)[0])
    if (word, sub) in (("SESSION", "CREATE"), ("STREAM", "CONNECT")):
        return "skip"
    if (word, sub) == ("HELLO", "VERSION"):
        return {"kind": "hello", "min": version(d.get("MIN")), "max": version(d.get("MAX"))}
    if (word, sub) == ("STREAM", "ACCEPT"):
        return {"kind": "accept", "id": d["ID"]} if "ID" in d else None
    if (word, sub) == ("STREAM", "FORWARD"):
        if "ID" not in d or "PORT" not in d or not re.fullmatch(r"\+?[0-9]+", d["PORT"]):
            return None
        port = int(d["PORT"])
        return {"kind": "forward", "id": d["ID"], "port": port} if port <= 65535 else None
    if (word, sub) == ("NAMING", "LOOKUP"):
        return {"kind": "lookup", "name": d["NAME"]} if "NAME" in d else None
    if (word, sub) == ("DEST", "GENERATE"):
        t = d.get("SIGNATURE_TYPE")
        if t is None or t in ("7", "EdDSA_SHA512_Ed25519"):
            return {"kind": "generate"}
        return {"kind": "unsupported", "type": t}
    return None


TOKENS = (COMMANDS + SUBCOMMANDS + [" ", " ", " ", "  ", "\t", "\r", "\n", "=", "=", '"', '"', "\\", "\\\"", "\\\\",
          "ID", "ID=", "PORT=", "NAME=", "MIN=", "MAX=", "SIGNATURE_TYPE=", "STYLE=", "a", "b.c", "_k", "9", "+",
          "-", "3.1", "3.3", "65535", "65536", "7", "EdDSA_SHA512_Ed25519", "x.i2p", "\u00a0", "\u2003", "\u3000",
          "\u0085", "\u00e9", "\U0001f600", "\u001c", "\x0b", "\x0c", ";", "id"])


KNOWN = [("HELLO", "VERSION"), ("STREAM", "ACCEPT"), ("STREAM", "FORWARD"), ("NAMING", "LOOKUP"), ("DEST", "GENERATE")]
KEYS = ["ID", "PORT", "NAME", "MIN", "MAX", "SIGNATURE_TYPE", "id", "_k", "b.c", "9x"]
VALUES = ["a", "7", "07", "3.1", "3.3", "+80", "65535", "65536", "80a", "-1", '"a b"', '""', "x.i2p", "\u00e9",
          "EdDSA_SHA512_Ed25519", '"q\\"x"', '"open', "a\u00a0b", ""]


def random_line(rng):
    if rng.random() < 0.5:
        word, sub = rng.choice(KNOWN)
        parts = [word, rng.choice([" ", " ", "", "  "]), sub]
        if rng.random() < 0.4:
            parts.append(" ID=s PORT=" + rng.choice(VALUES))
        for _ in range(rng.randint(0, 6)):
            parts.append(rng.choice([" ", " ", " ", "\t", "  ", "\r\n", ""]))
            if rng.random() < 0.85:
                parts.append(rng.choice(KEYS) + "=" + rng.choice(VALUES))
            else:
                parts.append(rng.choice(TOKENS))
        return "".join(parts)
    parts = []
    if rng.random() < 0.8:
        parts.append(rng.choice(COMMANDS))
        if rng.random() < 0.8:
            parts.append(rng.choice(["", " ", "  "]) + rng.choice(SUBCOMMANDS))
    parts += [rng.choice(TOKENS) for _ in range(rng.randint(0, 14))]
    return "".join(parts)


def hex_of(text):
    return text.encode().hex()


def main():
    dump = sys.argv[1]
    rng = random.Random(37)
    lines = [random_line(rng) for _ in range(30000)]
    lines += ['K="a b" L=2', 'K="" L=1', 'K="a\\x"', 'NAMING LOOKUP NAME="x\\"y"', "HELLOVERSION MAX=3.3"]
    result = subprocess.run([dump], input="\n".join(hex_of(l) for l in lines) + "\n", capture_output=True,
                            text=True, check=True)
    outputs = [json.loads(l) for l in result.stdout.splitlines()]
    if len(outputs) != len(lines):
        print(f"expected {len(lines)} results, got {len(outputs)}")
        return 1
    failures = 0
    kinds = {}
    for line, out in zip(lines, outputs):
        pairs, rest = options(line)
        got_pairs = [(bytes.fromhex(k).decode(), bytes.fromhex(v).decode()) for k, v in out["pairs"]]
        got_rest = bytes.fromhex(out["rest"]).decode()
        expected = command(line)
        got = out["command"]
        if got is not None:
            for field in ("id", "name", "type"):
                if field in got:
                    got[field] = bytes.fromhex(got[field]).decode()
        kind = "skip" if expected == "skip" else (expected or {"kind": "none"})["kind"]
        kinds[kind] = kinds.get(kind, 0) + 1
        if expected == "skip":
            expected = got
        if got_pairs != pairs or got_rest != rest or got != expected:
            failures += 1
            if failures <= 10:
                print(f"line {line!r}: model {pairs!r} {rest!r} {expected!r}, parser {got_pairs!r} {got_rest!r} {got!r}")
    # The generator must reach every command the model knows.
    for kind in ("hello", "accept", "forward", "lookup", "generate", "unsupported", "none", "skip"):
        if kinds.get(kind, 0) < 50:
            print(f"too few lines of kind {kind}: {kinds.get(kind, 0)}")
            failures += 1
    print(f"{len(lines)} lines, {failures} differences, kinds {kinds}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
