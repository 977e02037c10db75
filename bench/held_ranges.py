#!/usr/bin/env python3
"""Clients that ask for a multipart reply of many ranges and never read it. Opens N such clients,
waits until each reply has begun, then reads the server's memory from /proc and times small
requests beside them. Usage: held_ranges.py PORT PID PATH RANGES N SMALL_PATH
Prints: "rss_kib peak_kib small_p50_ms small_max_ms" (the peak counted from the start)."""

import socket
import sys
import time


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit("no %s for %d" % (field, pid))


def small_request(port, path):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                   % path).encode())
        while s.recv(65536):
            pass
    return (time.monotonic() - start) * 1000


def main():
    port, pid, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    ranges, clients, small = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
    header = "bytes=" + ",".join(["0-0"] * ranges)
    request = ("GET %s HTTP/1.1\r\nHost: localhost\r\nRange: %s\r\n\r\n"
               % (path, header)).encode()
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")  # the peak starts from here
    held = []
    for _ in range(clients):
        s = socket.socket()
        # A small window and small segments: the server's socket fills after a few parts.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        s.settimeout(120)
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        held.append(s)
    for s in held:
        s.recv(1, socket.MSG_PEEK)  # the reply has begun
    times = sorted(small_request(port, small) for _ in range(20))
    print("%d %d %.1f %.1f" % (status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM"),
                               times[len(times) // 2], times[-1]))
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
