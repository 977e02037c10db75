#!/usr/bin/env python3
"""Mock peers of the requests-in-flight benchmark, on loopback.

  inflight_peers.py kb PORT DELAY
      the knowledge base: plain HTTP/1.1 with keep-alive, answering every POST with two records
      DELAY seconds after it arrived.
  inflight_peers.py model BACKEND_PORT TUNNEL_PORT TLS_PORT [DELAY]
      the model side: an HTTP/1.1 backend answering a chat completion at once, or DELAY seconds
      after it arrived (nghttpx, which terminates TLS and offers h2 by ALPN, forwards to it),
      and a CONNECT proxy that opens every tunnel, whatever its target, to nghttpx on TLS_PORT.

Each runs as WORKERS processes (the machine's cores by default), so that the mock is not what
bounds a burst: the parent binds one listening socket per worker on the same port
(SO_REUSEPORT, so the kernel spreads the connections over the workers' own accept queues),
forks the workers, and then only collects the request arrival times they send it over pipes.
It prints "ready" once listening, then, a second after each burst of requests has stopped
coming, "arrivals=N spread_ms p50=.. p90=.. p99=.. max=.. per_worker=A/B/..": how long after the
burst's first request the others arrived, at all the workers together (the time the gateway took
to hand them all out; CLOCK_MONOTONIC is the same clock in every process), and how many reached
each worker. The workers are written on asyncio protocols: tens of thousands of connections per
process without a task per connection.
"""

import asyncio
import ctypes
import json
import os
import resource
import signal
import socket
import struct
import sys
import time

RECORDS = json.dumps({"query": {"content": "q"}, "records": [
    {"segment": {"content": "《诗经·小雅·鹿鸣》呦呦鹿鸣，食野之苹。", "position": 0}, "score": 0.9},
    {"segment": {"content": "《楚辞·九歌》吉日兮辰良，穆将愉兮上皇。", "position": 1}, "score": 0.8},
]}, ensure_ascii=False).encode()
NAMES = json.dumps([{"name": "鹿鸣", "pinyin": "Lù Míng", "wuxing": "火水", "strokes": "11 + 14",
                     "lucky": "大吉", "source": "《诗经·小雅·鹿鸣》", "quote": "呦呦鹿鸣，食野之苹。",
                     "meaning": "bench"}], ensure_ascii=False)
CHAT = json.dumps({"choices": [{"message": {"content": NAMES}}]}, ensure_ascii=False).encode()


PENDING = []  # a worker's arrival times not yet sent to the parent
FRAME = struct.Struct("d")  # one arrival time on the pipe to the parent


async def send_arrivals(pipe_fd):
    """A worker's side: hands its arrival times to the parent ten times a second."""
    loop = asyncio.get_running_loop()
    pipe, _ = await loop.connect_write_pipe(asyncio.Protocol, os.fdopen(pipe_fd, "wb", buffering=0))
    while True:
        await asyncio.sleep(0.1)
        if PENDING:
            pipe.write(b"".join(FRAME.pack(t) for t in PENDING))
            PENDING.clear()


def report(arrivals, per_worker):
    first = min(arrivals)
    spread = sorted((t - first) * 1000 for t in arrivals)

    def pct(p):
        return spread[min(len(spread) - 1, int(p / 100 * len(spread)))]

    print("arrivals=%d spread_ms p50=%.0f p90=%.0f p99=%.0f max=%.0f per_worker=%s" % (
        len(spread), pct(50), pct(90), pct(99), spread[-1], "/".join(map(str, per_worker))),
        flush=True)


async def collect_arrivals(pipe_fds, children):
    """The parent's side: merges the workers' arrival times and reports each burst."""
    loop = asyncio.get_running_loop()
    arrivals, partial = [], {fd: b"" for fd in pipe_fds}
    per_worker = {fd: 0 for fd in pipe_fds}  # how the kernel spread the burst over the workers

    def readable(fd):
        data = os.read(fd, 1 << 16)
        if not data:
            loop.remove_reader(fd)
            print("a worker exited", flush=True)
            return
        data = partial[fd] + data
        whole = len(data) - len(data) % FRAME.size
        arrivals.extend(t for (t,) in FRAME.iter_unpack(data[:whole]))
        per_worker[fd] += whole // FRAME.size
        partial[fd] = data[whole:]

    for fd in pipe_fds:
        loop.add_reader(fd, readable, fd)
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop_workers, children)
    while True:
        await asyncio.sleep(0.25)
        # A worker sends what it saw up to 0.1 s late: a burst is over once nothing arrived for 1 s.
        if arrivals and time.monotonic() - max(arrivals) > 1.0:
            report(arrivals, [per_worker[fd] for fd in pipe_fds])
            arrivals.clear()
            per_worker.update(dict.fromkeys(pipe_fds, 0))


def stop_workers(children):
    for pid in children:
        os.kill(pid, signal.SIGTERM)
    for pid in children:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    os._exit(0)


def reply(body):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % len(body)) + body


class HttpServer(asyncio.Protocol):
    """Minimal HTTP/1.1 server: requests with Content-Length bodies, kept alive."""

    def __init__(self, body, delay):
        self.body, self.delay = body, delay
        self.buffer = b""

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            length = 0
            for line in self.buffer[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(self.buffer) < end + 4 + length:
                return
            self.buffer = self.buffer[end + 4 + length:]
            arrived = time.monotonic()
            PENDING.append(arrived)
            if self.delay:
                # Counted from this request's arrival (the loop's clock is time.monotonic()).
                asyncio.get_running_loop().call_at(arrived + self.delay, self.send)
            else:
                self.send()

    def send(self):
        if not self.transport.is_closing():
            self.transport.write(reply(self.body))


class Pipe(asyncio.Protocol):
    def __init__(self, peer=None):
        self.peer = peer

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.peer.write(data)

    def connection_lost(self, exc):
        self.peer.close()


class Tunnel(asyncio.Protocol):
    """Answers one CONNECT with 200 and pipes the rest to the TLS front."""

    def __init__(self, tls_port):
        self.tls_port = tls_port
        self.buffer = b""
        self.upstream = None

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        if self.upstream:
            self.upstream.write(data)
            return
        self.buffer += data
        end = self.buffer.find(b"\r\n\r\n")
        if end < 0:
            return
        rest = self.buffer[end + 4:]
        self.transport.pause_reading()
        asyncio.ensure_future(self.open(rest))

    async def open(self, rest):
        loop = asyncio.get_running_loop()
        transport, _ = await loop.create_connection(lambda: Pipe(self.transport), "127.0.0.1",
                                                    self.tls_port)
        self.upstream = transport
        self.transport.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            transport.write(rest)
        self.transport.resume_reading()

    def connection_lost(self, exc):
        if self.upstream:
            self.upstream.close()


def check_free(port):
    """Fails when anything listens on the port: SO_REUSEPORT would otherwise share it silently
    with a mock left over from another run."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", port))


def listening_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(4096)
    sock.setblocking(False)
    return sock


async def serve(services, sockets, pipe_fd):
    """A worker: serves its own socket of each port until it is stopped."""
    loop = asyncio.get_running_loop()
    for (factory, _), sock in zip(services, sockets):
        await loop.create_server(factory, sock=sock, backlog=4096)  # it listens again
    await send_arrivals(pipe_fd)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if sys.argv[1] == "kb":
        port, delay = int(sys.argv[2]), float(sys.argv[3])
        services = [(lambda: HttpServer(RECORDS, delay), port)]
    else:
        backend, tunnel, tls = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
        delay = float(sys.argv[5]) if len(sys.argv) > 5 else 0
        services = [(lambda: HttpServer(CHAT, delay), backend), (lambda: Tunnel(tls), tunnel)]
    workers = int(os.environ.get("WORKERS") or os.cpu_count())
    for _, port in services:
        check_free(port)
    # Every socket listens before any worker starts: connections queue until it accepts them.
    sockets = [[listening_socket(port) for _, port in services] for _ in range(workers)]
    parent, children, pipe_fds = os.getpid(), [], []
    for own in sockets:
        read_fd, write_fd = os.pipe()
        pid = os.fork()
        if pid == 0:
            ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG: go with the parent
            if os.getppid() != parent:
                os._exit(0)
            signal.signal(signal.SIGINT, signal.SIG_DFL)  # the parent stops the workers
            os.close(read_fd)
            for fd in pipe_fds:
                os.close(fd)
            for sock in (s for theirs in sockets if theirs is not own for s in theirs):
                sock.close()
            try:
                asyncio.run(serve(services, own, write_fd))
            finally:
                os._exit(1)  # never back into the parent's code
        os.close(write_fd)
        children.append(pid)
        pipe_fds.append(read_fd)
    for sock in (s for own in sockets for s in own):
        sock.close()
    print("ready workers=%d" % workers, flush=True)
    asyncio.run(collect_arrivals(pipe_fds, children))


if __name__ == "__main__":
    main()
