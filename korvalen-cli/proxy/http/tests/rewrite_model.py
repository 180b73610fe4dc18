#!/usr/bin/env python3
"""An independent model of the proxy's request rewriting, checked against our rewriting as
printed by rewrite_dump (one head per line in hex on its input).

The model follows the rules of the rewriting in its own code: checks in order (method, Host,
host name, target), absolute targets turned into path plus "?" and query as the WHATWG URL
Standard's basic URL parser gives them, HTTP/1.1 always, the header table top to bottom, the
same-site Referer rule, and the body cut at its framing. Its URL parser is checked first against
a table of examples from the URL Standard and its test suite."""

import re
import subprocess
import sys

SPECIAL = {"ftp", "file", "http", "https", "ws", "wss"}
C0 = set(range(0, 0x20))
QUERY_SET = C0 | {0x20, 0x22, 0x23, 0x3C, 0x3E}
SPECIAL_QUERY_SET = QUERY_SET | {0x27}
PATH_SET = QUERY_SET | {0x3F, 0x60, 0x7B, 0x7D}
FORBIDDEN_HOST = set(b"\x00\t\n\r #/:<>?@[\\]^|")
FORBIDDEN_DOMAIN = FORBIDDEN_HOST | C0 | {0x25, 0x7F}


def pct(data, encode_set):
    out = []
    for b in data.encode("utf-8", "surrogateescape"):
        if b in encode_set or b > 0x7E:
            out.append("%%%02X" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def pct_decode(text):
    return re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), text.encode("utf-8", "surrogateescape"))


def host_parse(text, special):
    if text.startswith("["):
        if not text.endswith("]") or not re.fullmatch(r"[0-9A-Fa-f:.]*", text[1:-1]):
            return None
        return text.lower()
    if not special:
        if any(ord(c) in FORBIDDEN_HOST for c in text):
            return None
        return pct(text, C0)
    decoded = pct_decode(text)
    if not decoded or any(b in FORBIDDEN_DOMAIN for b in decoded):
        return None
    return decoded.decode("utf-8", "surrogateescape").lower() if decoded.isascii() else \
        bytes(b + 32 if 65 <= b <= 90 else b for b in decoded).decode("utf-8", "surrogateescape")


def single_dot(s):
    return s == "." or s.lower() == "%2e"


def double_dot(s):
    return s.lower() in ("..", ".%2e", "%2e.", "%2e%2e")


def path_parse(text, special):
    segments = []
    parts = re.split(r"[/\\]" if special else "/", text)
    for i, seg in enumerate(parts):
        last = i == len(parts) - 1
        if double_dot(seg):
            if segments:
                segments.pop()
            if last:
                segments.append("")
        elif single_dot(seg):
            if last:
                segments.append("")
        else:
            segments.append(pct(seg, PATH_SET))
    return "".join("/" + s for s in segments)


def url_parse(text):
    """(scheme, host, path, query) of an absolute URL, or None."""
    text = text.strip("".join(chr(c) for c in range(0x21)))
    text = text.replace("\t", "").replace("\n", "").replace("\r", "")
    m = re.match(r"([A-Za-z][A-Za-z0-9+.\-]*):", text)
    if not m:
        return None
    scheme = m.group(1).lower()
    rest = text[m.end():]
    special = scheme in SPECIAL
    rest = rest.split("#", 1)[0]
    query = None
    if "?" in rest:
        rest, q = rest.split("?", 1)
        query = pct(q, SPECIAL_QUERY_SET if special else QUERY_SET)
    slash = r"[/\\]" if special else "/"
    host = ""
    authority = False
    if special and scheme != "file":
        rest = re.sub("^" + slash + "*", "", rest)
        authority = True
    elif re.match(slash + slash, rest):
        rest = rest[2:]
        authority = True
    if authority:
        m2 = re.match("[^" + ("/\\\\" if special else "/") + "]*", rest)
        auth = m2.group(0)
        rest = rest[len(auth):]
        auth = auth.rsplit("@", 1)[-1]
        hm = re.fullmatch(r"(\[[^\]]*\]|[^:]*)(?::(.*))?", auth)
        if not hm:
            return None
        h, port = hm.group(1), hm.group(2)
        if port is not None and (not re.fullmatch(r"[0-9]*", port) or (port and int(port) > 65535)):
            return None
        if scheme == "file":
            if h:
                h = host_parse(h, True)
                if h is None:
                    return None
                host = "" if h == "localhost" else h
        elif special:
            host = host_parse(h, True)
            if host is None:
                return None
        elif h:
            host = host_parse(h, False)
            if host is None:
                return None
    if special:
        if rest and rest[0] in "/\\":
            rest = rest[1:]
        path = path_parse(rest, True)
    elif authority or rest.startswith("/"):
        path = path_parse(rest[1:], False) if rest else ""
    else:
        path = pct(rest, C0)
    return scheme, host, path, query


# (input, pathname + search as the URL Standard gives them; None: failure)
WHATWG_EXAMPLES = [
    ("https://example.com/", "/"),
    ("https://example.com", "/"),
    ("http://example.com/foo/bar?baz", "/foo/bar?baz"),
    ("http://example.com/?", "/?"),
    ("http://example.com/a/./b/../c", "/a/c"),
    ("http://example.com/a/%2e%2E/b", "/b"),
    ("http://example.com/a/..", "/"),
    ("http://example.com/a/.", "/a/"),
    ("http://example.com/foo bar", "/foo%20bar"),
    ("http://example.com/\"quoted\"", "/%22quoted%22"),
    ("http://example.com/p?q=a b'c", "/p?q=a%20b%27c"),
    ("http://example.com/\u00e9", "/%C3%A9"),
    ("http://example.com/a#frag", "/a"),
    ("http://example.com/a?x#y?z", "/a?x"),
    ("HTTP://EXAMPLE.COM/Path", "/Path"),
    ("http:\\\\example.com\\a\\b", "/a/b"),
    ("http:example.com/x", "/x"),
    ("http:///example.com/x", "/x"),
    ("http://user:pass@example.com:8080/x", "/x"),
    ("http://example.com:65535/", "/"),
    ("http://example.com:65536/", None),
    ("http://example.com:8a/", None),
    ("http://exa mple.com/", None),
    ("http://exa%20mple.com/", None),
    ("http://[::1]:80/x", "/x"),
    ("http://", None),
    ("http://example.com/{}`", "/%7B%7D%60"),
    ("  http://example.com/trim  ", "/trim"),
    ("http://example.com/a\tb\nc", "/abc"),
    ("mailto:someone@example.com", "someone@example.com"),
    ("foo://host/a/../b?x y", "/b?x%20y"),
    ("foo:/a/./b", "/a/b"),
    ("data:text/plain,hi there", "text/plain,hi there"),
    ("file:///etc/passwd", "/etc/passwd"),
    ("/relative/path", None),
    ("index.html", None),
    ("1http://x/", None),
]

ILLEGAL = ["accept", "referer", "x-requested-with", "via", "from", "forwarded", "dnt", "x-forwarded", "proxy-"]
TCHAR = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")


def parse_head(data):
    """(method, target, minor, headers, head length) or None for a malformed head."""
    i = 0
    while data[i:i + 2] == b"\r\n" or data[i:i + 1] == b"\n":
        i += 2 if data[i:i + 2] == b"\r\n" else 1
    end = data.find(b"\n", i)
    line = data[i:end]
    if line.endswith(b"\r"):
        line = line[:-1]
    m = re.fullmatch(rb"([!#$%&'*+\-.^_`|~0-9A-Za-z]+) ([\x21-\x7e\x80-\xff]+) HTTP/1\.([0-9])", line)
    if not m:
        return None
    pos = end + 1
    headers = []
    while True:
        end = data.find(b"\n", pos)
        line = data[pos:end]
        pos = end + 1
        if line.endswith(b"\r"):
            line = line[:-1]
        if line == b"":
            break
        hm = re.fullmatch(rb"([!#$%&'*+\-.^_`|~0-9A-Za-z]+):[ \t]*((?:[\t\x20-\x7e\x80-\xff])*?)[ \t]*", line)
        if not hm:
            return None
        headers.append((hm.group(1).decode(), hm.group(2)))
        if len(headers) > 64:
            return None
    return m.group(1).decode(), m.group(2).decode("utf-8", "surrogateescape"), headers, pos


def body_length(headers, body):
    """How many body bytes go along, or None when the head cannot be framed."""
    te = [v for n, v in headers if n.lower() == "transfer-encoding"]
    cl = [v for n, v in headers if n.lower() == "content-length"]
    if te:
        if not te[-1].strip().lower().endswith(b"chunked"):
            return None
        pos = 0
        while True:
            m = re.match(rb"([0-9A-Fa-f]+)[^\r\n]*\r\n", body[pos:])
            if not m:
                return len(body)
            size = int(m.group(1), 16)
            pos += m.end()
            if size == 0:
                while True:
                    e = body.find(b"\r\n", pos)
                    if e < 0:
                        return len(body)
                    empty = e == pos
                    pos = e + 2
                    if empty:
                        return pos
            pos += size + 2
            if pos > len(body):
                return len(body)
    if cl:
        if any(not re.fullmatch(rb"[0-9]+", v) for v in cl) or len({int(v) for v in cl}) > 1:
            return None
        return min(int(cl[0]), len(body))
    return 0


def utf8(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def rewrite(data):
    parsed = parse_head(data)
    if parsed is None:
        return "error Malformed"
    method, target, headers, length = parsed
    if method not in ("GET", "POST"):
        return 'error MethodNotSupported("%s")' % method
    host_values = [v for n, v in headers if n.lower() == "host"]
    if not host_values:
        return "error InvalidHost"
    if not utf8(host_values[0]):
        return "error Malformed"
    host = host_values[0].decode()
    if host.startswith("www."):
        host = host[4:]
    if not host.endswith(".i2p") or not re.fullmatch(r"[A-Za-z0-9.\-]+", host):
        return "error InvalidHost"
    url = url_parse(target)
    if url is not None:
        target = url[2] + ("?" + url[3] if url[3] is not None else "")
    body = data[length:]
    n = body_length(headers, body)
    if n is None:
        return "error Malformed"
    out = b"%s %s HTTP/1.1\r\n" % (method.encode(), target.encode("utf-8", "surrogateescape"))
    for name, value in headers:
        low = name.lower()
        if low == "user-agent":
            out += b"User-Agent: MYOB/6.66 (AN/ON)\r\n"
        elif low.startswith("accept"):
            if low == "accept-encoding":
                out += b"Accept-Encoding: " + value + b"\r\n"
        elif low == "connection":
            out += b"Connection: upgrade\r\n" if utf8(value) and value.decode().lower() == "upgrade" else b"Connection: close\r\n"
        elif low == "referer":
            if utf8(value):
                ref = url_parse(value.decode())
                if ref is not None and ref[1] in (host.lower(), "www." + host.lower()):
                    out += b"Referer: " + value + b"\r\n"
        elif any(low.startswith(p) for p in ILLEGAL):
            pass
        else:
            out += name.encode() + b": " + value + b"\r\n"
    out += b"\r\n" + body[:n]
    return "host %s %s" % (host, out.hex())


def heads():
    base = [
        b"GET / HTTP/1.1\r\nHost: a.i2p\r\n\r\n",
        b"GET /x HTTP/1.0\r\nHost: www.a.i2p\r\nUser-Agent: curl/8\r\nAccept: */*\r\n\r\n",
        b"POST /f HTTP/1.1\r\nHost: a.i2p\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\nabcdef",
        b"POST /f HTTP/1.1\r\nHost: a.i2p\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nT: 1\r\n\r\nGET / HTTP/1.1\r\n",
        b"GET / HTTP/1.1\r\nHost: a.i2p\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a.i2p\r\nConnection: keep-alive\r\nAccept-Encoding: gzip, br\r\nAccept-Language: de\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a.i2p\r\nReferer: http://a.i2p/page\r\nReferer: http://xa.i2p/\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a.i2p\r\nReferer: http://WWW.A.I2P/\r\nReferer: https://a.i2p:99/x\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a.i2p\r\nReferer: /relative\r\nReferer-Policy: x\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a.i2p\r\nX-Forwarded-For: 1\r\nProxy-Authorization: Basic x\r\nDNT: 1\r\nVia: v\r\n"
        b"From: f\r\nForwarded: f\r\nX-Requested-With: x\r\nCookie: c\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a.I2P\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a.i2p:80\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
        b"GET / HTTP/1.1\r\nCookie: x\r\n\r\n",
        b"PUT / HTTP/1.1\r\nHost: a.i2p\r\n\r\n",
        b"get / HTTP/1.1\r\nHost: a.i2p\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: \xc3\xa9.i2p\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: \xff.i2p\r\n\r\n",
        b"GET / HTTP/1.1\r\nhost: A-b.c.i2p\r\nHOST: other\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a.i2p\r\nUser-Agent: one\r\nuser-agent: two\r\n\r\n",
        b"\r\nGET / HTTP/1.1\nHost: a.i2p\n\n",
    ]
    for url, _ in WHATWG_EXAMPLES:
        target = url.encode("utf-8")
        if b" " in target or b"\t" in target or b"\n" in target:
            continue
        base.append(b"GET " + target + b" HTTP/1.1\r\nHost: a.i2p\r\n\r\n")
    return base


def main():
    failures = 0
    for url, expected in WHATWG_EXAMPLES:
        got = url_parse(url)
        got = None if got is None else got[2] + ("?" + got[3] if got[3] is not None else "")
        if got != expected:
            print("model differs from the URL Standard: %r gives %r, not %r" % (url, got, expected))
            failures += 1
    cases = heads()
    out = subprocess.run([sys.argv[1]], input="".join(h.hex() + "\n" for h in cases).encode(),
                         capture_output=True, check=True).stdout.decode().splitlines()
    if len(out) != len(cases):
        print("dump gave %d lines for %d heads" % (len(out), len(cases)))
        return 1
    for head, ours in zip(cases, out):
        model = rewrite(head)
        if ours != model:
            print("head %r:\n  ours  %s\n  model %s" % (head, ours, model))
            failures += 1
    print("%d heads, %d URL examples, %d differences" % (len(cases), len(WHATWG_EXAMPLES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
