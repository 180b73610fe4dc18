#!/usr/bin/env python3
"""The streaming model of packet_model.py plays the remote of one StreamManager (manager_peer):
its SYNs, signed by Ed25519, ECDSA-P256 and DSA-SHA1 destinations and offline-signed, are taken
when they name the manager's destination and refused when they name another one or are badly
signed; the answers the manager sends are read and verified by the model; the manager's own SYN
is checked (replay words of the model's destination, FROM, signature) and the model's answer opens
the stream, while an answer signed by another destination does not.

usage: manager_model.py <manager_peer>"""
import hashlib
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import packet_model as m  # noqa: E402


def main():
    peer = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(line):
        peer.stdin.write(line + "\n")
        peer.stdin.flush()
        out = []
        while True:
            got = peer.stdout.readline().strip()
            if got == "end" or got.startswith("dest "):
                if got.startswith("dest "):
                    out.append(got)
                return out
            out.append(got)

    ours = bytes.fromhex(ask("local")[0].split(" ")[1])
    words = m.replay_words(ours)
    stream_id = 100

    def offer(data):
        reply = ask("packet " + data.hex())
        return reply[0], [bytes.fromhex(r.split(" ")[1]) for r in reply[1:] if r.startswith("sent ")]

    # SYNs of each signing kind, one offline-signed: taken, and answered by a signed SYN.
    cases = [("ed25519", None), ("p256", None), ("dsa", None), ("dsa", "ed25519"), ("ed25519", "p256")]
    for kind, transient in cases:
        stream_id += 1
        signer = m.Signer(kind)
        offline = m.Signer(transient) if transient else None
        syn = m.build(0, stream_id, 0, 0, words, m.SYN, b"hello", signer=signer, offline=offline,
                      from_=signer.destination())
        status, sent = offer(syn)
        what = kind + (" offline " + transient if transient else "")
        m.check(status == "ok", what + ": SYN taken (" + status + ")")
        m.check(len(sent) == 1, what + ": one answer")
        if len(sent) != 1:
            continue
        answer = m.parse(sent[0])
        m.check(answer["flags"] & m.SYN and answer["flags"] & m.SIG and answer["flags"] & m.FROM, what + ": answer flags")
        m.check(answer["send_stream_id"] == stream_id and answer["recv_stream_id"] != 0, what + ": answer ids")
        m.check(answer["from_"] == ours, what + ": answer from us")
        m.check(m.verify(sent[0], answer), what + ": answer signature verifies over the zeroed copy")

        # The same kind naming another destination, or with a changed byte: refused, unanswered.
        stream_id += 1
        other = m.build(0, stream_id, 0, 0, m.replay_words(b"someone else"), m.SYN, b"", signer=signer,
                        from_=signer.destination())
        status, sent = offer(other)
        m.check(status.startswith("err") and "ReplayProtection" in status and not sent, what + ": other hash refused")
        stream_id += 1
        bad = bytearray(m.build(0, stream_id, 0, 0, words, m.SYN, b"x", signer=signer, offline=offline,
                                from_=signer.destination()))
        bad[-1] ^= 1
        status, sent = offer(bytes(bad))
        m.check(status.startswith("err") and "InvalidSignature" in status and not sent, what + ": bad signature refused")

    # Seven words of our hash.
    signer = m.Signer("ed25519")
    status, sent = offer(m.build(0, 900, 0, 0, words[:7], m.SYN, b"", signer=signer, from_=signer.destination()))
    m.check(status.startswith("err") and "ReplayProtection" in status and not sent, "seven words refused")

    # Our SYN to the model's destination, and the model's answer.
    remote = m.Signer("ed25519")
    remote_dest = remote.destination()
    syn_bytes = bytes.fromhex(ask("connect " + remote_dest.hex())[0].split(" ")[1])
    syn = m.parse(syn_bytes)
    m.check(syn["flags"] == m.SYN | m.FROM | m.SIG, "our SYN: flags")
    m.check(syn["send_stream_id"] == 0 and syn["recv_stream_id"] != 0, "our SYN: ids")
    m.check(syn["nacks"] == m.replay_words(remote_dest), "our SYN: replay words are the remote's hash")
    m.check(syn["from_"] == ours and m.verify(syn_bytes, syn), "our SYN: from us, signature verifies")
    ours_id = syn["recv_stream_id"]
    intruder = m.Signer("ed25519")
    forged = m.build(ours_id, 4000, 0, 0, [], m.SYN, b"", signer=intruder, from_=intruder.destination())
    status, sent = offer(forged)
    m.check(status.startswith("err") and not sent, "an answer from another destination is refused")
    answer = m.build(ours_id, 4001, 0, 0, [], m.SYN, b"", signer=remote, from_=remote_dest)
    status, sent = offer(answer)
    m.check(status == "ok", "the remote's answer is taken")
    events = [int(e.split(" ")[1]) for e in ask("events") if e.startswith("event ")]
    m.check(events.count(0) == 1, "one stream opened by the answer: %s" % events)

    peer.stdin.close()
    peer.wait()
    if m.failures:
        sys.exit("%d checks failed" % len(m.failures))
    print("stream manager against the model: all checks passed")


if __name__ == "__main__":
    main()
