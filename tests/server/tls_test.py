#!/usr/bin/env python3
"""The service's TLS ports against real clients: curl with --cacert for what
a script sees, Python's ssl module for what curl will not ask (old protocol
versions, ALPN lists, the certificate served), raw sockets for clients that
misbehave; certificates made by the test with the openssl command."""

import argparse
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tls_fixture  # noqa: E402

ARGS = None
HEADER_TIMEOUT_MS = 1500
PER_CLIENT = 3
# The cap's test connects from an address of its own, so that the other
# tests' connections (from 127.0.0.1) never count against it.
CAPPED_CLIENT = "127.0.0.5"
WAIT = 10  # seconds: generous, the tests check behaviour, not speed


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="corvane-tls-test-")
        cls.certificates = tls_fixture.Certificates(cls.work)
        cls.first = cls.certificates.server("first")
        cls.second = cls.certificates.server("second")
        # The server reads its pair from these paths, which the tests rewrite.
        cls.cert_path = os.path.join(cls.work, "served.pem")
        cls.key_path = os.path.join(cls.work, "served.key")
        cls.install(cls.first)
        cls.log_path = os.path.join(cls.work, "server.log")
        cls.log = open(cls.log_path, "w")
        cls.server = subprocess.Popen(
            [ARGS.server, "--address", "127.0.0.1", "--ports", "0", "--tls-ports", "0", "--threads", "2",
             "--data", ARGS.data, "--keys-db", os.path.join(cls.work, "keys.sqlite"),
             "--tls-cert", cls.cert_path, "--tls-key", cls.key_path,
             "--header-timeout-ms", str(HEADER_TIMEOUT_MS), "--max-connections-per-client", str(PER_CLIENT)],
            stdout=subprocess.PIPE, stderr=cls.log, text=True)
        for line in cls.server.stdout:
            found = re.search(r"listening on (https?)://127\.0\.0\.1:(\d+)", line)
            if found:
                setattr(cls, "tls_port" if found.group(1) == "https" else "plain_port", int(found.group(2)))
            if "ready" in line:
                break
        cls.base = "https://127.0.0.1:%d" % cls.tls_port

    @classmethod
    def tearDownClass(cls):
        cls.server.send_signal(signal.SIGTERM)
        cls.server.wait(timeout=30)
        cls.server.stdout.close()
        cls.log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def install(cls, pair):
        shutil.copyfile(pair[0], cls.cert_path)
        shutil.copyfile(pair[1], cls.key_path)

    def curl(self, *args):
        """(status, headers, body bytes) of one curl request."""
        done = subprocess.run(["curl", "-sS", "--max-time", str(WAIT), "--cacert", self.certificates.ca, "-D", "-",
                               *args], capture_output=True, check=True)
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        status = int(head.split()[1])
        return status, head.decode("latin-1"), body

    def client_context(self):
        context = ssl.create_default_context(cafile=self.certificates.ca)
        context.set_alpn_protocols(["h2", "http/1.1"])
        return context

    def connect(self, context=None, source="127.0.0.1"):
        raw = socket.create_connection(("127.0.0.1", self.tls_port), timeout=WAIT, source_address=(source, 0))
        return (context or self.client_context()).wrap_socket(raw, server_hostname="localhost")

    def served_serial(self):
        with self.connect() as connection:
            return int(connection.getpeercert()["serialNumber"], 16)

    def wait_for_log(self, text, count):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                if log.read().count(text) >= count:
                    return
            time.sleep(0.05)
        self.fail("the server never logged %r %d times" % (text, count))

    def test_pages_and_keys_over_tls_and_plain(self):
        status, head, body = self.curl(self.base + "/key")
        self.assertEqual(status, 200)
        self.assertIn("Strict-Transport-Security: max-age=", head)
        self.assertIn("访问密钥", body.decode())
        status, head, key = self.curl("-X", "POST", "-H", "Accept: text/plain", self.base + "/key")
        self.assertEqual(status, 200)
        self.assertIn("Strict-Transport-Security: max-age=", head)
        key = key.decode().strip()
        self.assertRegex(key, r"^cvk_")
        # A lookup over TLS, and over the plain port the desktop tool uses;
        # no Strict-Transport-Security on either.
        for base in (self.base, "http://127.0.0.1:%d" % self.plain_port):
            status, head, body = self.curl("%s/getip?ip=8.8.8.8&key=%s" % (base, key))
            self.assertEqual(status, 200, base)
            self.assertNotIn("Strict-Transport-Security", head)
            self.assertIn("美国".encode("gbk"), body)
        _, head, _ = self.curl("http://127.0.0.1:%d/key" % self.plain_port)
        self.assertNotIn("Strict-Transport-Security", head)

    def test_protocol_versions_and_alpn(self):
        for maximum, expected in ((ssl.TLSVersion.TLSv1_2, "TLSv1.2"), (ssl.TLSVersion.MAXIMUM_SUPPORTED, "TLSv1.3")):
            context = self.client_context()
            context.maximum_version = maximum
            with self.subTest(expected), self.connect(context) as connection:
                self.assertEqual(connection.version(), expected)
                self.assertEqual(connection.selected_alpn_protocol(), "http/1.1")
                if expected == "TLSv1.2":
                    self.assertRegex(connection.cipher()[0], r"^ECDHE-ECDSA-(AES\d+-GCM|CHACHA20)")
                connection.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                self.assertTrue(receive_all(connection).startswith(b"HTTP/1.1 200 "))

    def test_refused_handshakes(self):
        def old_protocol(version):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_ciphers("DEFAULT:@SECLEVEL=0")  # lets this client offer what the server must refuse
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                context.minimum_version = context.maximum_version = getattr(ssl.TLSVersion, version)
            return context

        def alpn_only(protocol):
            context = self.client_context()
            context.set_alpn_protocols([protocol])
            return context

        def no_forward_secrecy():
            context = self.client_context()
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            context.set_ciphers("AES128-GCM-SHA256:AES256-SHA")
            return context

        cases = [
            ("TLS 1.1", old_protocol("TLSv1_1"), "protocol version"),
            ("TLS 1.0", old_protocol("TLSv1"), "protocol version"),
            ("ALPN h2 only", alpn_only("h2"), "no application protocol"),
            ("RSA key exchange", no_forward_secrecy(), "handshake failure"),
        ]
        for name, context, alert in cases:
            with self.subTest(name):
                with self.assertRaises(ssl.SSLError) as refused:
                    self.connect(context).close()
                # The server's alert, not this client declining.
                self.assertIn("alert " + alert, str(refused.exception))
        self.assertEqual(self.curl(self.base + "/healthz")[0], 200)

    def test_plain_http_on_the_tls_port(self):
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=WAIT) as connection:
            connection.sendall(b"GET /key HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            reply = receive_all(connection)
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 400 "), reply[:200])
        self.assertIn(b"Connection: close", head)
        self.assertIn("https://", body.decode("gbk"))

    def test_handshake_deadline(self):
        # Nothing at all, and half a client hello: both closed once the head's
        # time has passed, not before.
        for name, sent in (("silent", b""), ("half a hello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")):
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.tls_port), timeout=WAIT) as raw:
                started = time.monotonic()
                raw.sendall(sent)
                self.assertEqual(receive_all(raw), b"")
                elapsed = time.monotonic() - started
                self.assertGreaterEqual(elapsed, HEADER_TIMEOUT_MS / 1000 * 0.9)
                self.assertLess(elapsed, WAIT)

    def test_connection_cap_counts_tls_connections(self):
        held = [self.connect(source=CAPPED_CLIENT) for _ in range(PER_CLIENT)]
        try:
            # Over the cap: a TLS connection is closed before any handshake, a
            # plain one gets its 503.
            with self.assertRaises((ssl.SSLError, ConnectionError)):
                self.connect(source=CAPPED_CLIENT).close()
            with socket.create_connection(("127.0.0.1", self.plain_port), timeout=WAIT,
                                          source_address=(CAPPED_CLIENT, 0)) as plain:
                plain.sendall(b"GET /healthz HTTP/1.0\r\n\r\n")
                self.assertTrue(receive_all(plain).startswith(b"HTTP/1.1 503 "))
        finally:
            for connection in held:
                connection.close()
        # The slots come back as the connections close.
        deadline = time.monotonic() + WAIT
        while True:
            try:
                with self.connect(source=CAPPED_CLIENT) as connection:
                    connection.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                    self.assertTrue(receive_all(connection).startswith(b"HTTP/1.1 200 "))
                    return
            except (ssl.SSLError, ConnectionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def test_reload_keeps_the_old_pair_when_the_new_one_is_bad(self):
        self.install(self.first)
        self.assertEqual(self.served_serial(), 1)
        # A connection kept alive across the reloads keeps its session.
        kept = self.connect()
        bad_pairs = [
            ("key of another certificate", lambda: shutil.copyfile(self.second[1], self.key_path)),
            ("not a certificate", lambda: write(self.cert_path, "-----BEGIN CERTIFICATE-----\nAAAA\n")),
            ("missing key", lambda: os.remove(self.key_path)),
        ]
        try:
            for count, (name, spoil) in enumerate(bad_pairs, start=1):
                with self.subTest(name):
                    self.install(self.first)
                    spoil()
                    self.server.send_signal(signal.SIGHUP)
                    self.wait_for_log("TLS certificate not reloaded", count)
                    self.assertEqual(self.served_serial(), 1)
            self.install(self.second)
            self.server.send_signal(signal.SIGHUP)
            self.wait_for_log("TLS reloaded: certificate", 1)
            self.assertEqual(self.served_serial(), 2)
            kept.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            self.assertTrue(receive_all(kept).startswith(b"HTTP/1.1 200 "))
        finally:
            kept.close()
            self.install(self.first)


def write(path, text):
    with open(path, "w") as out:
        out.write(text)


def receive_all(connection):
    """What arrives until the peer closes (a reset counts as a close)."""
    received = b""
    while True:
        try:
            chunk = connection.recv(65536)
        except (ConnectionResetError, ssl.SSLEOFError):
            return received
        if not chunk:
            return received
        received += chunk


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--data", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
