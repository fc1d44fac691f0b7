#!/usr/bin/env python3
"""Throwaway certificates for the TLS tests and the benchmark, made with the
openssl command: a CA, and server certificates it signs for 127.0.0.1 and
localhost (P-256 keys, as a current ACME client makes by default).

    tls_fixture.py DIR [NAME...]   # DIR/ca.pem, and DIR/NAME.pem + DIR/NAME.key for each NAME (default: server)
"""

import base64
import hashlib
import os
import subprocess
import sys

SERVER_NAMES = "subjectAltName=IP:127.0.0.1,DNS:localhost"


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, check=True, capture_output=True).stdout


class Certificates:
    """A CA in `directory`; server(name) makes a certificate and key it signs."""

    def __init__(self, directory):
        self.directory = directory
        self.ca = os.path.join(directory, "ca.pem")
        self.ca_key = os.path.join(directory, "ca.key")
        self.serial = 0
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.ca_key, "-out", self.ca, "-days", "2", "-subj", "/CN=Corvane test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")

    def server(self, name, serial=None):
        """(certificate path, key path) for a new server key; the serial given, or the next."""
        self.serial = serial if serial is not None else self.serial + 1
        certificate = os.path.join(self.directory, name + ".pem")
        key = os.path.join(self.directory, name + ".key")
        request = os.path.join(self.directory, name + ".csr")
        extensions = os.path.join(self.directory, name + ".ext")
        with open(extensions, "w") as out:
            out.write(SERVER_NAMES + "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", request, "-subj", "/CN=" + name)
        openssl("x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", self.ca_key,
                "-set_serial", str(self.serial), "-days", "2", "-extfile", extensions, "-out", certificate)
        return certificate, key


def spki_sha256(certificate):
    """The base64 SHA-256 of a certificate's public key, as Chromium's
    --ignore-certificate-errors-spki-list takes it: trust in that key alone."""
    public_key = openssl("x509", "-in", certificate, "-noout", "-pubkey")
    der = openssl("pkey", "-pubin", "-outform", "DER", stdin=public_key)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    made = Certificates(sys.argv[1])
    for server_name in sys.argv[2:] or ["server"]:
        made.server(server_name)
