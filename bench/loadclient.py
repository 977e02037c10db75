#!/usr/bin/env python3
"""Starts N naming requests together against the gateway and records each one's latency.

Usage: loadclient.py N BODY_FILE EXPECT_PREFIX
N is split over WORKERS processes (the machine's cores by default, so that the client is not
what bounds a burst). Each worker opens its share of the connections and says it is ready; once
all are, the parent releases them at one moment (it closes the pipe they wait on) and each sends
its requests in one go. Each latency runs from its own request's send to the end of its reply.
Prints, merged over the workers, one line of key=value pairs: the requests answered ok,
failures, how long after the release the last request was sent, the latency percentiles (ms)
p50 p90 p99 max; then the number of workers and the CPU seconds of the busiest one.
"""

import asyncio
import os
import pickle
import resource
import select
import signal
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


async def closed(fd):
    """Waits until the other end of the pipe fd is closed."""
    loop = asyncio.get_running_loop()
    eof = loop.create_future()

    def readable():
        if not os.read(fd, 1) and not eof.done():
            eof.set_result(None)

    loop.add_reader(fd, readable)
    await eof
    loop.remove_reader(fd)


async def run_share(count, request, expect, ready_fd, go_fd):
    """One worker: its share of the connections, its requests sent once released."""
    loop = asyncio.get_running_loop()
    clients = []
    for start in range(0, count, 500):  # connect in batches: the listen backlog is finite
        batch = [loop.create_connection(lambda: Client(loop.create_future()), "127.0.0.1", PORT)
                 for _ in range(start, min(count, start + 500))]
        clients += [protocol for _, protocol in await asyncio.gather(*batch)]
    os.write(ready_fd, b"r")
    await closed(go_fd)
    for c in clients:
        c.sent = time.monotonic()
        c.transport.write(request)
    sent_all = time.monotonic()
    results = await asyncio.wait_for(asyncio.gather(*(c.done for c in clients)), timeout=600)
    for c in clients:
        c.transport.close()
    answered = [head.startswith(b"HTTP/1.1 200") and body.startswith(expect)
                for _, head, body in results]
    failure = next((r[1:] for r, ok in zip(results, answered) if not ok), None)
    return {"latencies": [r[0] * 1000 for r in results], "ok": sum(answered), "failure": failure,
            "sent_all": sent_all}


def start_worker(count, request, expect, ready_fd, go_read, go_write):
    """Forks a worker; returns its pid and the pipe its results come back on."""
    result_read, result_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(result_read)
            os.close(go_write)  # else the release (the parent closing it) would never be seen
            share = asyncio.run(run_share(count, request, expect, ready_fd, go_read))
            with os.fdopen(result_write, "wb") as out:
                pickle.dump(share, out)
        finally:
            os._exit(0)  # never back into the parent's code; a worker that failed sent nothing
    os.close(result_write)
    return pid, result_read


def main():
    n, body_file, expect = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    body = open(body_file, "rb").read()
    request = (b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body)) + body
    workers = max(1, min(n, int(os.environ.get("WORKERS") or os.cpu_count())))
    ready_read, ready_write = os.pipe()
    go_read, go_write = os.pipe()
    started = [start_worker(n // workers + (i < n % workers), request, expect, ready_write,
                            go_read, go_write) for i in range(workers)]
    os.close(ready_write)

    def fail(why):
        for pid, _ in started:
            os.kill(pid, signal.SIGTERM)
        sys.exit("load client: " + why)

    ready = 0
    while ready < workers:
        readable, _, _ = select.select([ready_read] + [fd for _, fd in started], [], [])
        if readable != [ready_read]:  # a worker's results before the release: it failed
            fail("a worker stopped before connecting")
        ready += len(os.read(ready_read, workers))
    released = time.monotonic()
    os.close(go_write)  # every worker sees it at once

    shares = []
    for pid, result_read in started:
        with os.fdopen(result_read, "rb") as results:
            data = results.read()
        # Reaped, its CPU time (closing its connections included) counts as this process's
        # children's, which the caller's `time` reports.
        _, _, usage = os.wait4(pid, 0)
        if not data:
            fail("a worker failed")
        shares.append(pickle.loads(data))
        shares[-1]["cpu"] = usage.ru_utime + usage.ru_stime
    latencies = sorted(t for s in shares for t in s["latencies"])
    ok = sum(s["ok"] for s in shares)

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))]

    print("n=%d ok=%d failed=%d send_ms=%.0f p50=%.0f p90=%.0f p99=%.0f max=%.0f workers=%d "
          "worker_cpu_max_s=%.2f" % (
              n, ok, n - ok, (max(s["sent_all"] for s in shares) - released) * 1000, pct(50),
              pct(90), pct(99), latencies[-1], workers, max(s["cpu"] for s in shares)))
    failure = next((s["failure"] for s in shares if s["failure"]), None)
    if failure:
        print("first failure: %r %r" % (failure[0][:200], failure[1][:200]), file=sys.stderr)


if __name__ == "__main__":
    main()
