#!/usr/bin/env python3
"""Starts N naming requests together against the gateway and records each one's latency.

Usage: loadclient.py N BODY_FILE EXPECT_PREFIX
Opens N connections first, then sends all N requests in one go; each latency runs from its own
request's send to the end of its reply. Prints: answered ok, failures, then latency percentiles
(ms) p50 p90 p99 max, as one line of key=value pairs.
"""

import asyncio
import resource
import sys
import time

PORT = 8099


class Client(asyncio.Protocol):
    def __init__(self, done):
        self.done = done
        self.data = b""
        self.sent = 0.0

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.data += data
        end = self.data.find(b"\r\n\r\n")
        if end < 0:
            return
        length = None
        for line in self.data[:end].split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if length is not None and len(self.data) >= end + 4 + length and not self.done.done():
            self.done.set_result((time.monotonic() - self.sent, self.data[:end],
                                  self.data[end + 4:end + 4 + length]))

    def connection_lost(self, exc):
        if not self.done.done():
            self.done.set_result((time.monotonic() - self.sent, b"", b""))


async def main():
    n, body_file, expect = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    body = open(body_file, "rb").read()
    request = (b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body)) + body
    loop = asyncio.get_running_loop()
    clients = []
    for start in range(0, n, 500):  # connect in batches: the listen backlog is finite
        batch = [loop.create_connection(lambda: Client(loop.create_future()), "127.0.0.1", PORT)
                 for _ in range(start, min(n, start + 500))]
        clients += [protocol for _, protocol in await asyncio.gather(*batch)]
    t0 = time.monotonic()
    for c in clients:
        c.sent = time.monotonic()
        c.transport.write(request)
    sent_all = time.monotonic() - t0
    results = await asyncio.wait_for(asyncio.gather(*(c.done for c in clients)), timeout=600)
    ok = sum(1 for _, head, b in results if head.startswith(b"HTTP/1.1 200") and b.startswith(expect))
    latencies = sorted(r[0] * 1000 for r in results)

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))]

    print("n=%d ok=%d failed=%d send_ms=%.0f p50=%.0f p90=%.0f p99=%.0f max=%.0f" % (
        n, ok, n - ok, sent_all * 1000, pct(50), pct(90), pct(99), latencies[-1]))
    if ok < n:
        bad = next(r for r in results if not (r[1].startswith(b"HTTP/1.1 200") and r[2].startswith(expect)))
        print("first failure: %r %r" % (bad[1][:200], bad[2][:200]), file=sys.stderr)
    for c in clients:
        c.transport.close()


if __name__ == "__main__":
    asyncio.run(main())
