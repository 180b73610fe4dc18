#!/usr/bin/env python3
"""Writes a signed SU3 reseed bundle with an independent toolchain (python3-cryptography and
zipfile), so that the C++ reader is checked against a writer it shares no code with.

Usage: make_bundle.py OUT_DIR SIGNER_ID
Writes OUT_DIR/bundle.su3, OUT_DIR/signer.crt and OUT_DIR/expected.txt (name and hex SHA-256 of
each member, one per line)."""

import datetime
import hashlib
import io
import os
import struct
import sys
import zipfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID


def main():
    out_dir, signer_id = sys.argv[1], sys.argv[2]
    key = rsa.generate_private_key(public_exponent=65537, key_size=4096)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, signer_id)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
            .sign(key, hashes.SHA256()))

    members = [("routerInfo-%s.dat" % tag, os.urandom(700) + bytes(300)) for tag in ("Zm9v", "YmFy", "YmF6")]
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for member_name, data in members:
            z.writestr(member_name, data)
    content = archive.getvalue()

    version = b"1700000000"
    signer = signer_id.encode()
    signature_length = key.key_size // 8
    header = b"I2Psu3" + bytes([0, 0]) + struct.pack(">HH", 6, signature_length)
    header += bytes([0, len(version), 0, len(signer)]) + struct.pack(">Q", len(content))
    header += bytes([0, 0, 0, 3]) + bytes(12)
    assert len(header) == 40
    signed = header + version + signer + content
    signature = key.sign(signed, padding.PKCS1v15(), hashes.SHA512())

    with open(os.path.join(out_dir, "bundle.su3"), "wb") as f:
        f.write(signed + signature)
    with open(os.path.join(out_dir, "signer.crt"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(out_dir, "expected.txt"), "w") as f:
        for member_name, data in members:
            f.write("%s %s\n" % (member_name, hashlib.sha256(data).hexdigest()))


if __name__ == "__main__":
    main()
