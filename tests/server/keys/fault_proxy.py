#!/usr/bin/env python3
"""A TCP proxy that misbehaves on command, for tests of the key store under
network faults: it stands between the servers and PostgreSQL, on loopback.

    fault_proxy.py --upstream 127.0.0.1:5432 [--listen 0]

prints "listening PORT control PORT" on one line once both are open. The
control port takes one command per line and answers "ok" (or "error ..."):

    pass                 forward everything (the default)
    delay MS             hold every chunk MS milliseconds, both ways
    blackhole            forward nothing, either way, on any connection (what
                         was sent waits and flows on "pass", as behind a partition)
    reset                reset every open connection; new ones are still accepted
    refuse               reset every open connection and each new one at once
    lose-reply TEXT [N] [silent]
                         the next N (default 1) client chunks holding TEXT reach
                         the server; the server's answer to each is dropped and
                         that connection reset, or with "silent" left open with
                         nothing more from the server: the write happened, the
                         client cannot know (TEXT: COMMIT, or a prepared
                         statement's name)
    stats                "connections N lost-replies N"

From a test: FaultProxy(upstream) below starts it and sends commands.
"""
import argparse
import select
import socket
import struct
import subprocess
import sys
import threading
import time

CHUNK = 65536


def reset(sock):
    """Closes with an RST rather than a FIN, as a dropped connection looks."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


class Proxy:
    def __init__(self, upstream):
        self.upstream = upstream
        self.lock = threading.Lock()
        self.mode = "pass"
        self.delay = 0.0
        self.lose_text = b""
        self.lose_left = 0
        self.lose_silently = False
        self.connections = set()
        self.accepted = 0
        self.lost_replies = 0

    # Commands, from the control connection.
    def command(self, line):
        words = line.split()
        if not words:
            return "error empty command"
        name, args = words[0], words[1:]
        with self.lock:
            if name == "pass":
                self.mode, self.delay, self.lose_left = "pass", 0.0, 0
            elif name == "delay" and len(args) == 1:
                self.mode, self.delay = "pass", int(args[0]) / 1000.0
            elif name == "blackhole":
                self.mode = "blackhole"
            elif name in ("reset", "refuse"):
                self.mode = "refuse" if name == "refuse" else "pass"
                for connection in list(self.connections):
                    connection.reset()
            elif name == "lose-reply" and 1 <= len(args) <= 3 and args[2:] in ([], ["silent"]):
                self.lose_text = args[0].encode()
                self.lose_left = int(args[1]) if len(args) >= 2 else 1
                self.lose_silently = len(args) == 3
            elif name == "stats":
                return f"connections {self.accepted} lost-replies {self.lost_replies}"
            else:
                return f"error unknown command: {line.strip()}"
        return "ok"

    def serve(self, listener):
        while True:
            client, _ = listener.accept()
            with self.lock:
                refuse = self.mode == "refuse"
                self.accepted += 1
            if refuse:
                reset(client)
                continue
            threading.Thread(target=Connection(self, client).run, daemon=True).start()

    def control(self, listener):
        while True:
            sock, _ = listener.accept()
            threading.Thread(target=self.control_session, args=(sock,), daemon=True).start()

    def control_session(self, sock):
        with sock, sock.makefile("rw") as stream:
            for line in stream:
                try:
                    answer = self.command(line)
                except ValueError as error:
                    answer = f"error {error}"
                stream.write(answer + "\n")
                stream.flush()


class Connection:
    """One client connection and its upstream, pumped by one thread."""

    def __init__(self, proxy, client):
        self.proxy = proxy
        self.client = client
        self.server = None
        self.gone = False
        self.losing = None  # "reset" or "silent": what follows the server's next answer

    def reset(self):
        """From another thread: the pump wakes (its reads end) and resets both sides."""
        self.gone = True
        for sock in (self.client, self.server):
            try:
                if sock is not None:
                    sock.shutdown(socket.SHUT_RD)
            except OSError:
                pass

    def run(self):
        with self.proxy.lock:
            self.proxy.connections.add(self)
        try:
            self.server = socket.create_connection(self.proxy.upstream, timeout=10)
            self.server.settimeout(None)
            self.pump()
        except OSError:
            pass
        finally:
            with self.proxy.lock:
                self.proxy.connections.discard(self)
            reset(self.client)
            if self.server is not None:
                reset(self.server)

    def pump(self):
        peers = {self.client: self.server, self.server: self.client}
        while not self.gone:
            # In a black hole nothing is read: what was sent waits in the
            # buffers, as behind a partition, and flows again when it heals.
            watched = [] if self.proxy.mode == "blackhole" else list(peers)
            readable, _, _ = select.select(watched, [], [], 0.1)
            for sock in readable:
                data = sock.recv(CHUNK)
                if not data or self.gone:
                    return
                from_client = sock is self.client
                with self.proxy.lock:
                    delay = self.proxy.delay
                    if from_client and not self.losing and self.proxy.lose_left > 0 and self.proxy.lose_text in data:
                        self.proxy.lose_left -= 1
                        self.losing = "silent" if self.proxy.lose_silently else "reset"
                if not from_client and self.losing:
                    with self.proxy.lock:
                        self.proxy.lost_replies += self.losing != "lost"
                    if self.losing == "reset":
                        return  # run() resets both sides
                    self.losing = "lost"  # and all that follows it
                    continue
                if delay:
                    time.sleep(delay)
                peers[sock].sendall(data)


class FaultProxy:
    """The proxy in a child process, for tests in Python: FaultProxy((host,
    port)).port is where to connect; send("blackhole") and so on."""

    def __init__(self, upstream):
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--upstream", f"{upstream[0]}:{upstream[1]}"],
            stdout=subprocess.PIPE, text=True)
        words = self.process.stdout.readline().split()
        if len(words) != 4:
            self.process.kill()
            raise RuntimeError("the fault proxy did not start")
        self.port, self.control_port = int(words[1]), int(words[3])
        self.control = socket.create_connection(("127.0.0.1", self.control_port))
        self.stream = self.control.makefile("rw")

    def send(self, command):
        self.stream.write(command + "\n")
        self.stream.flush()
        answer = self.stream.readline().strip()
        if answer.startswith("error") or not answer:
            raise RuntimeError(f"fault proxy: {command}: {answer or 'no answer'}")
        return answer

    def close(self):
        self.control.close()
        self.process.kill()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--upstream", required=True, help="HOST:PORT of the server behind")
    parser.add_argument("--listen", type=int, default=0, help="port for clients (0: any free one)")
    parser.add_argument("--control", type=int, default=0, help="port for commands (0: any free one)")
    args = parser.parse_args()
    host, _, port = args.upstream.rpartition(":")
    proxy = Proxy((host, int(port)))
    listeners = []
    for wanted in (args.listen, args.control):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", wanted))
        listener.listen(128)
        listeners.append(listener)
    print(f"listening {listeners[0].getsockname()[1]} control {listeners[1].getsockname()[1]}", flush=True)
    threading.Thread(target=proxy.control, args=(listeners[1],), daemon=True).start()
    proxy.serve(listeners[0])


if __name__ == "__main__":
    main()
