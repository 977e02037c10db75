#!/usr/bin/env python3
"""Starts a server, polls its port until GET / answers 200, and prints the milliseconds from just
before the process was created to that reply, then (after a second of idleness following one
more request) its resident memory in KiB, its own plus that of its child processes.
Usage: startup.py PORT DIR COMMAND..."""

import os
import socket
import subprocess
import sys
import time


def rss_kib(pid):
    total = 0
    pids = [pid]
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    for p in pids:
        with open("/proc/%d/status" % p) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def get_root(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.startswith(b"HTTP/1.1 200")


def main():
    port, directory, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    # The port must be free (another instance would answer in our server's place).
    for _ in range(600):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            time.sleep(0.1)
        except OSError:
            break
    else:
        raise SystemExit("port %d stays busy" % port)
    start = time.monotonic()
    proc = subprocess.Popen(command, cwd=directory, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = start + 5
        while True:
            try:
                if get_root(port):
                    break
            except OSError:
                # Refused: not listening yet. A short nap leaves the CPU to the starting server
                # on a small machine, at the cost of up to 0.2 ms of resolution.
                time.sleep(0.0002)
            if time.monotonic() > deadline:
                raise SystemExit("no 200 reply within 5 s")
        elapsed = (time.monotonic() - start) * 1000
        if proc.poll() is not None:
            raise SystemExit("the server exited: another one answered on port %d" % port)
        time.sleep(1)
        get_root(port)
        time.sleep(1)
        print("%.2f %d" % (elapsed, rss_kib(proc.pid)))
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
