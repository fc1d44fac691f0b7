#!/usr/bin/env python3
"""The odd clients of bench/soak.sh, and the unknown keys it needs.

  soak_clients.py unknown-keys N       N well-formed keys no server issued, one per line
  soak_clients.py run PORT SECONDS     the odd clients against 127.0.0.1:PORT

`run` keeps a few clients of each kind busy for SECONDS: a HEAD lookup and a
GET after it on one kept-alive connection (the GET's reply must come next,
not a body the HEAD should not have had; the key from SOAK_KEYS), heads too large,
request lines too long, bodies too large, garbage, heads sent too slowly (the
server must answer each with its status, which must arrive: a reset is an
error), and clients that leave half a request or connect and go. It prints
lines in the form of soak_mix.lua's: "status KIND CODE COUNT" and
"errors KIND unexpected=N reset=N".
"""
import collections
import os
import secrets
import socket
import sys
import threading
import time
import zlib

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def well_formed_key():
    """A key as the server makes one: cvk_, 22 random characters, a base62 CRC-32."""
    signed = "cvk_" + "".join(secrets.choice(ALPHABET) for _ in range(22))
    value = zlib.crc32(signed.encode())
    digits = ""
    for _ in range(6):
        digits = ALPHABET[value % 62] + digits
        value //= 62
    return signed + digits


# kind: (request bytes, how long to spread them over in seconds, expected status)
CASES = {
    "head_then_get": (b"", 0, 200),
    "big_head": (b"GET /getip?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\nCookie: " + b"c" * 17000 + b"\r\n\r\n", 0, 431),
    "long_line": (b"GET /getip?ip=" + b"1" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 0, 414),
    "big_body": (b"POST /key HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"k=v&" * 256, 0, 413),
    "garbage": (b"HELLO THERE\r\n\r\n", 0, 400),
    # a head that never ends in time: the server's header timeout answers
    "slow_head": (b"GET /getip?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: 1\r\n" * 1000, 60, 408),
    "half_request": (b"GET /getip?ip=8.8", 0, None),
    "connect_only": (b"", 0, None),
}
# clients kept busy per kind
CLIENTS = {"slow_head": 4}


def read_status(sock):
    """The status code of the reply, None when the connection ends without one."""
    data = b""
    while b"\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def head_then_get(sock, key):
    """The status of the GET after a HEAD on one connection; None when its reply is not next."""
    sock.sendall(f"HEAD /getip?ip=8.8.8.8&key={key} HTTP/1.1\r\nHost: x\r\n\r\n"
                 "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 ") or not rest.startswith(b"HTTP/1.1 "):
        return None
    return int(rest.split(b" ", 2)[1])


def one_client(port, kind, deadline, stats, lock):
    payload, spread, expected = CASES[kind]
    key = os.environ.get("SOAK_KEYS", "").split(",")[0]
    while time.monotonic() < deadline:
        status, reset = None, False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                if kind == "head_then_get":
                    status = head_then_get(sock, key)
                elif spread:
                    # a line at a time, slowly, until the server has had enough
                    lines = payload.split(b"\n")
                    pause = spread / len(lines)
                    sock.settimeout(pause)
                    for line in lines:
                        try:
                            sock.sendall(line + b"\n")
                        except OSError:
                            break
                        try:
                            status = read_status(sock)
                            break
                        except socket.timeout:
                            continue
                    sock.settimeout(30)
                    if status is None:
                        status = read_status(sock)
                elif expected is None:
                    sock.sendall(payload)
                else:
                    try:
                        sock.sendall(payload)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the server may answer before reading it all
                    status = read_status(sock)
        except ConnectionResetError:
            reset = True
        except OSError:
            reset = True
        with lock:
            if expected is None:
                stats[(kind, "done")] += 1
            elif reset:
                stats[(kind, "reset")] += 1
            else:
                stats[(kind, status)] += 1
                if status != expected:
                    stats[(kind, "unexpected")] += 1


def run(port, seconds):
    deadline = time.monotonic() + seconds
    stats = collections.Counter()
    lock = threading.Lock()
    threads = [threading.Thread(target=one_client, args=(port, kind, deadline, stats, lock))
               for kind in CASES for _ in range(CLIENTS.get(kind, 1))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for kind in CASES:
        for (k, status), n in sorted(stats.items(), key=lambda item: str(item[0])):
            if k == kind and isinstance(status, int):
                print(f"status {kind} {status} {n}")
        if CASES[kind][2] is None:
            print(f"status {kind} closed {stats[(kind, 'done')]}")
        print(f"errors {kind} unexpected={stats[(kind, 'unexpected')]} reset={stats[(kind, 'reset')]}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "unknown-keys":
        for _ in range(int(sys.argv[2])):
            print(well_formed_key())
    elif len(sys.argv) == 4 and sys.argv[1] == "run":
        run(int(sys.argv[2]), float(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
