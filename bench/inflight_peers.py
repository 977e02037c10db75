#!/usr/bin/env python3
"""Mock peers of the requests-in-flight benchmark, on loopback.

  inflight_peers.py kb PORT DELAY
      the knowledge base: plain HTTP/1.1 with keep-alive, answering every POST with two records
      DELAY seconds after it arrived.
  inflight_peers.py model BACKEND_PORT TUNNEL_PORT TLS_PORT [DELAY]
      the model side: an HTTP/1.1 backend answering a chat completion at once, or DELAY seconds
      after it arrived (nghttpx, which terminates TLS and offers h2 by ALPN, forwards to it),
      and a CONNECT proxy that opens every tunnel, whatever its target, to nghttpx on TLS_PORT.

Both print "ready" once listening, then, a second after each burst of requests has stopped
coming, "arrivals=N spread_ms p50=.. p90=.. p99=.. max=..": how long after the burst's first
request the others arrived (the time the gateway took to hand them all out). Written on asyncio
protocols: tens of thousands of connections on one thread, without a task per connection.
"""

import asyncio
import json
import resource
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


ARRIVALS = []  # of the requests of the current burst


async def report_bursts():
    while True:
        await asyncio.sleep(0.25)
        if ARRIVALS and time.monotonic() - ARRIVALS[-1] > 1.0:
            first = ARRIVALS[0]
            spread = sorted((t - first) * 1000 for t in ARRIVALS)

            def pct(p):
                return spread[min(len(spread) - 1, int(p / 100 * len(spread)))]

            print("arrivals=%d spread_ms p50=%.0f p90=%.0f p99=%.0f max=%.0f" % (
                len(spread), pct(50), pct(90), pct(99), spread[-1]), flush=True)
            ARRIVALS.clear()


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
            ARRIVALS.append(time.monotonic())
            if self.delay:
                asyncio.get_running_loop().call_later(self.delay, self.send)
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


async def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    loop = asyncio.get_running_loop()
    servers = []
    if sys.argv[1] == "kb":
        port, delay = int(sys.argv[2]), float(sys.argv[3])
        servers.append(await loop.create_server(lambda: HttpServer(RECORDS, delay), "127.0.0.1",
                                                port, backlog=4096))
    else:
        backend, tunnel, tls = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
        delay = float(sys.argv[5]) if len(sys.argv) > 5 else 0
        servers.append(await loop.create_server(lambda: HttpServer(CHAT, delay), "127.0.0.1",
                                                backend, backlog=4096))
        servers.append(await loop.create_server(lambda: Tunnel(tls), "127.0.0.1", tunnel,
                                                backlog=4096))
    print("ready", flush=True)
    await report_bursts()


if __name__ == "__main__":
    asyncio.run(main())
