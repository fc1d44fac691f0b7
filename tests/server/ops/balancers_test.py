#!/usr/bin/env python3
"""The reference deployments of dist/ with Debian's real HAProxy and nginx,
unprivileged on free loopback ports: HAProxy ends TLS (a certificate made
here) in front of two instances on one PostgreSQL (run under
scripts/with-postgres) and sends PROXY headers; nginx forwards plain HTTP
with X-Forwarded-For to an instance of its own. Through each, clients from
127.0.0.2 and 127.0.0.3 are told apart: own-address lookups, keys and the
hourly issuance limit. And an instance killed under load through HAProxy
loses requests only until its health checks take it out."""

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
import threading
import time
import unittest
import http.client

ARGS = None
CLIENT = "127.0.0.2"
OTHER_CLIENT = "127.0.0.3"
ISSUES_PER_HOUR = 10  # the service's default
# As in dist/haproxy/corvane.cfg: a check every second, out after two failures.
CHECK_INTERVAL = 1.0
CHECK_FALL = 2


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def substitute(text, replacements, name):
    """The dist file with the test's addresses: each original must be there,
    so a changed recipe cannot slip past the test unexercised."""
    for old, new in replacements:
        if old not in text:
            raise AssertionError("%s no longer holds %r" % (name, old))
        text = text.replace(old, new)
    return text


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Deployment(unittest.TestCase):
    """Servers and balancers started for one test class, stopped after it
    (also when the class fails to set up)."""

    @classmethod
    def prepare(cls, name):
        cls.work = tempfile.mkdtemp(prefix=name + "-", dir=ARGS.work)
        cls.processes = []
        cls.addClassCleanup(cls.stop_all)

    @classmethod
    def start_server(cls, *flags, env=None):
        with open(os.path.join(cls.work, "servers.log"), "a") as log:
            server = subprocess.Popen(
                [ARGS.server, "--address", "127.0.0.1", "--ports", "0", "--threads", "2", "--data", ARGS.data,
                 "--daily-quota", "1000000", "--burst", "1000000", "--refill", "1000000", *flags],
                stdout=subprocess.PIPE, stderr=log, text=True, env=env)
        cls.processes.append(server)
        port = None
        for line in server.stdout:
            found = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
            if found:
                port = int(found.group(1))
            if "ready" in line:
                break
        if port is None:
            raise AssertionError("the server did not start: see " + cls.work + "/servers.log")
        # What it prints later is read and dropped, so that it never blocks on a full pipe.
        threading.Thread(target=server.stdout.read, daemon=True).start()
        return server, port

    @classmethod
    def start(cls, command):
        with open(os.path.join(cls.work, "balancer.log"), "a") as log:
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=log)
        cls.processes.append(process)
        return process

    @classmethod
    def stop_all(cls):
        for process in reversed(cls.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in cls.processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if process.stdout:
                process.stdout.close()

    def curl(self, source, url, *options):
        """Status and body of one request made by curl from `source`."""
        result = subprocess.run(["curl", "-sS", "--max-time", "10", "--interface", source,
                                 "-o", "-", "-w", "\n%{http_code}", *options, url],
                                capture_output=True, check=False)
        body, _, status = result.stdout.rpartition(b"\n")
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return int(status), body

    def own_address(self, base, key, source, *options):
        status, body = self.curl(source, base + "/getip?ip=&key=" + key, *options)
        self.assertEqual(status, 200, body.decode("gbk", errors="replace"))
        text = body.decode("gbk")
        found = re.match(r"IP: ([^（<]+)（你的地址）", text)
        self.assertIsNotNone(found, text)
        return found.group(1)

    def issue(self, base, source, *options):
        return self.curl(source, base + "/key", "-X", "POST", "-H", "Accept: text/plain", *options)

    def check_clients_apart(self, base, *options):
        """Each client sees itself, gets its keys and is limited as itself."""
        statuses = [self.issue(base, CLIENT, *options) for _ in range(ISSUES_PER_HOUR + 1)]
        self.assertEqual([status for status, _ in statuses], [200] * ISSUES_PER_HOUR + [429],
                         [body.decode("utf-8", errors="replace") for _, body in statuses[-2:]])
        key = statuses[0][1].decode()
        self.assertEqual(self.own_address(base, key, CLIENT, *options), CLIENT)
        # What a client claims for itself is not believed.
        self.assertEqual(self.own_address(base, key, CLIENT, "-H", "X-Forwarded-For: 203.0.113.5",
                                          "-H", "Forwarded: for=203.0.113.5", *options), CLIENT)
        status, other_key = self.issue(base, OTHER_CLIENT, *options)
        self.assertEqual(status, 200, other_key)
        self.assertEqual(self.own_address(base, other_key.decode(), OTHER_CLIENT, *options), OTHER_CLIENT)
        return key


class HaproxyTest(Deployment):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("PGHOST"):
            raise unittest.SkipTest("no PostgreSQL here: run under scripts/with-postgres")
        cls.prepare("haproxy")
        # A throwaway CA and a certificate for 127.0.0.1 signed by it.
        ca_key, ca, key, csr, cert = (os.path.join(cls.work, name) for name in
                                      ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
        openssl = ["openssl"]
        subprocess.run(openssl + ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Corvane test CA"],
                       check=True, capture_output=True)
        subprocess.run(openssl + ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True)
        extensions = os.path.join(cls.work, "san.ext")
        with open(extensions, "w") as file:
            file.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        subprocess.run(openssl + ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                                  "-out", cert, "-days", "2", "-extfile", extensions],
                       check=True, capture_output=True)
        bundle = os.path.join(cls.work, "corvane.pem")
        with open(bundle, "w") as out:
            for part in (cert, key):
                with open(part) as file:
                    out.write(file.read())
        cls.ca = ca

        # The password from a pgpass file named by PGPASSFILE, as the systemd
        # unit hands it over, and not from the environment.
        pgpass = os.path.join(cls.work, "pgpass")
        with open(os.open(pgpass, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
            file.write("%s:%s:*:%s:%s\n" % (os.environ["PGHOST"], os.environ["PGPORT"], os.environ["PGUSER"],
                                            os.environ["PGPASSWORD"]))
        env = {name: value for name, value in os.environ.items() if name != "PGPASSWORD"}
        env["PGPASSFILE"] = pgpass
        # HAProxy's connections (and checks) come from 127.0.0.1.
        flags = ["--keys-db", "postgresql://", "--proxy-protocol", "127.0.0.1/32", "--flush-interval-ms", "200"]
        cls.first, first_port = cls.start_server(*flags, env=env)
        cls.second, second_port = cls.start_server(*flags, env=env)
        cls.tls_port, cls.plain_port = free_port(), free_port()
        # The unprivileged parts Debian's global and defaults sections would hold.
        config = os.path.join(cls.work, "haproxy.cfg")
        with open(config, "w") as file:
            file.write("global\n    pidfile %s/haproxy.pid\n    maxconn 2000\n"
                       "defaults\n    mode http\n    timeout connect 2s\n    timeout client 15s\n"
                       "    timeout server 15s\n    timeout check 2s\n" % cls.work)
        recipe = os.path.join(cls.work, "corvane.cfg")
        with open(os.path.join(ARGS.dist, "haproxy", "corvane.cfg")) as file:
            text = file.read()
        with open(recipe, "w") as file:
            file.write(substitute(text, [
                (":443 ssl crt /etc/haproxy/certs/corvane.pem", "127.0.0.1:%d ssl crt %s" % (cls.tls_port, bundle)),
                (":2100,:2200,:2300,:2400,:2500", "127.0.0.1:%d" % cls.plain_port),
                ("10.0.0.11:2100", "127.0.0.1:%d" % first_port),
                ("10.0.0.12:2100", "127.0.0.1:%d" % second_port),
            ], "dist/haproxy/corvane.cfg"))
        subprocess.run(["haproxy", "-c", "-q", "-f", config, "-f", recipe], check=True)
        cls.haproxy = cls.start(["haproxy", "-db", "-f", config, "-f", recipe])
        cls.base = "https://127.0.0.1:%d" % cls.tls_port
        cls.tls = ["--cacert", ca]

        def both_up():
            # Round robin: two answers in a row from the two instances, once both pass their checks.
            try:
                return all(cls.fetch_status("/readyz") == 200 for _ in range(4))
            except OSError:
                return False
        wait_for(both_up, 20, "HAProxy to pass requests")
        time.sleep(CHECK_INTERVAL * 2)  # both instances marked up (rise 2)

    @classmethod
    def fetch_status(cls, path):
        connection = cls.connect()
        connection.request("GET", path)
        status = connection.getresponse().status
        connection.close()
        return status

    @classmethod
    def connect(cls, source=CLIENT):
        context = ssl.create_default_context(cafile=cls.ca)
        return http.client.HTTPSConnection("127.0.0.1", cls.tls_port, timeout=10, context=context,
                                           source_address=(source, 0))

    def test_1_clients_are_told_apart_over_tls(self):
        key = self.check_clients_apart(self.base, *self.tls)
        # The tool's plain port reaches the same instances, and sees the client as well.
        self.assertEqual(self.own_address("http://127.0.0.1:%d" % self.plain_port, key, OTHER_CLIENT), OTHER_CLIENT)
        connection = self.connect()
        connection.request("GET", "/key")
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        self.assertIn("max-age=", response.getheader("Strict-Transport-Security", ""))
        connection.close()

    def test_2_an_instance_killed_under_load_is_taken_out(self):
        status, key = self.issue(self.base, OTHER_CLIENT, *self.tls)
        self.assertEqual(status, 200, key)
        target = "/getip?ip=8.8.8.8&key=" + key.decode()
        results = []  # (start time, ok)
        lock = threading.Lock()
        stop = threading.Event()

        def load(source):
            connection = None
            while not stop.is_set():
                started = time.monotonic()
                ok = False
                try:
                    connection = connection or self.connect(source)
                    connection.request("GET", target)
                    response = connection.getresponse()
                    ok = response.status == 200 and b"8.8.8.8" in response.read()
                except (OSError, http.client.HTTPException):
                    pass
                if not ok and connection is not None:
                    connection.close()
                    connection = None
                with lock:
                    results.append((started, ok))
            if connection is not None:
                connection.close()

        threads = [threading.Thread(target=load, args=(source,)) for source in (CLIENT, OTHER_CLIENT) * 2]
        for thread in threads:
            thread.start()
        time.sleep(2)
        killed_at = time.monotonic()
        self.first.kill()
        time.sleep(CHECK_INTERVAL * CHECK_FALL + 3)
        stop.set()
        for thread in threads:
            thread.join()

        failed = [started - killed_at for started, ok in results if not ok]
        before = sum(1 for started, _ in results if started < killed_at)
        after = len(results) - before
        detection = CHECK_INTERVAL * CHECK_FALL
        during = sum(1 for started, _ in results if killed_at <= started < killed_at + detection + 1)
        print("\nbalancers: %d requests before the kill, %d after; %d failed (%s); %d were sent in the "
              "%.0f s the checks take to notice (+1 s)" %
              (before, after, len(failed), ", ".join("%+.2f s" % t for t in failed) or "none", during, detection),
              file=sys.stderr)
        self.assertGreater(before, 20, "too little load to tell")
        self.assertGreater(after, 20, "the other instance did not carry the load")
        # Nothing is lost before the kill, and nothing once the checks have
        # taken the instance out: what may fail is what was under way then.
        self.assertEqual([t for t in failed if t < 0 or t >= detection + 1], [], failed)


class NginxTest(Deployment):
    @classmethod
    def setUpClass(cls):
        cls.prepare("nginx")
        # nginx connects from 127.0.0.1; a store of its own, so that the
        # HAProxy test's keys do not count here.
        _, port = cls.start_server("--keys-db", os.path.join(cls.work, "keys.sqlite"),
                                   "--trusted-proxies", "127.0.0.1")
        cls.port = free_port()
        with open(os.path.join(ARGS.dist, "nginx", "corvane.conf")) as file:
            text = file.read()
        site = substitute(text, [
            ("listen 80;", "listen 127.0.0.1:%d;" % cls.port),
            ("127.0.0.1:8100", "127.0.0.1:%d" % port),
        ], "dist/nginx/corvane.conf")
        site = re.sub(r"\n *listen 2[1-5]00;", "", site)
        work = cls.work
        config = os.path.join(work, "nginx.conf")
        with open(config, "w") as file:
            # What Debian's nginx.conf would hold, in the build folder and unprivileged.
            file.write("daemon off;\nmaster_process on;\nworker_processes 1;\npid %s/nginx.pid;\n"
                       "error_log %s/error.log;\n%s"
                       "events { worker_connections 256; }\n"
                       "http {\n access_log %s/access.log;\n client_body_temp_path %s/body;\n"
                       " proxy_temp_path %s/proxy;\n fastcgi_temp_path %s/fastcgi;\n uwsgi_temp_path %s/uwsgi;\n"
                       " scgi_temp_path %s/scgi;\n%s\n}\n" %
                       (work, work, "user root;\n" if os.geteuid() == 0 else "", work, work, work, work, work,
                        work, site))
        nginx = ["nginx", "-p", work, "-e", os.path.join(work, "error.log"), "-c", config]
        subprocess.run(nginx + ["-t", "-q"], check=True)
        cls.start(nginx)
        cls.base = "http://127.0.0.1:%d" % cls.port

        def answers():
            try:
                return cls.curl_status("/healthz") == 200
            except OSError:
                return False
        wait_for(answers, 20, "nginx to pass requests")

    @classmethod
    def curl_status(cls, path):
        connection = http.client.HTTPConnection("127.0.0.1", cls.port, timeout=5)
        connection.request("GET", path)
        status = connection.getresponse().status
        connection.close()
        return status

    def test_clients_are_told_apart(self):
        self.check_clients_apart(self.base)


class RecipesTest(unittest.TestCase):
    def test_the_operators_guide_shows_the_files_as_they_are(self):
        with open(os.path.join(ARGS.dist, os.pardir, "docs", "operating.md")) as file:
            guide = file.read()
        for path, fence in (("haproxy/corvane.cfg", "haproxy"), ("nginx/corvane.conf", "nginx")):
            with open(os.path.join(ARGS.dist, path)) as file:
                self.assertIn("```%s\n%s```" % (fence, file.read()), guide, "docs/operating.md lacks dist/" + path)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.work = os.path.abspath(ARGS.work)
    shutil.rmtree(ARGS.work, ignore_errors=True)
    os.makedirs(ARGS.work)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
