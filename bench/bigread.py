#!/usr/bin/env python3
"""Reads one large file over and over on a kept-alive connection, in 1 MiB blocks, for a given
time; prints the throughput in MB/s (10^6 bytes). Usage: bigread.py PORT PATH SECONDS SIZE
(every reply must be 200 with SIZE bytes)."""

import socket
import sys
import time


def main():
    port, path, seconds, size = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    block = bytearray(1 << 20)
    view = memoryview(block)
    request = ("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode()
    total = 0
    start = time.monotonic()
    deadline = start + seconds
    pending = b""
    while time.monotonic() < deadline:
        sock.sendall(request)
        head = pending
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit("connection closed")
            head += chunk
        head, body = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit("unexpected reply: %r" % head[:80])
        length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        if length != size:
            raise SystemExit("a reply of %d bytes, not %d" % (length, size))
        left = length - len(body)
        while left > 0:
            n = sock.recv_into(view, min(left, len(block)))
            if n == 0:
                raise SystemExit("connection closed")
            left -= n
        pending = b""
        total += length
    elapsed = time.monotonic() - start
    print("%.0f" % (total / elapsed / 1e6))


if __name__ == "__main__":
    main()
