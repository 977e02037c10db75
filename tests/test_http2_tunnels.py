"""Calls through the environment's HTTP proxy to a model host that speaks HTTP/2: the gateway
negotiates HTTP/2 inside the proxy's tunnels and many requests share a tunnel.

The model host is nghttpx (TLS with the test CA's certificate, h2 offered by ALPN) in front of a
small HTTP/1.1 backend; nghttpx tells the backend, in a Via header, which HTTP version the
gateway spoke to it. The proxy pipes every tunnel, whatever its target, to nghttpx."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Gateway
from mocks.model_peers import LoopbackListener, TestCA, _read_head
from test_naming import DEEPSEEK_KEY, DIFY_KEY, SAMPLE, KnowledgeBase, post_json

CHAT_REPLY = json.dumps({"choices": [{"message": {"content": "[]"}}]}).encode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Backend(http.server.ThreadingHTTPServer):
    """Answers every POST with a chat completion; keeps each request's Via header."""

    daemon_threads = True

    def __init__(self):
        self.vias = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.vias.append(self.headers.get("Via"))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(CHAT_REPLY)))
                self.end_headers()
                self.wfile.write(CHAT_REPLY)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()


class PipingProxy(LoopbackListener):
    """Opens every CONNECT tunnel to one fixed port and records the targets asked for."""

    def __init__(self, to_port):
        self.to_port = to_port
        self.connects = []
        self._listen()
        self.url = "http://127.0.0.1:%d" % self.port

    def _serve(self, conn):
        head, rest = _read_head(conn, b"")
        if head is None:
            conn.close()
            return
        self.connects.append(head.split(b" ")[1].decode())
        upstream = socket.create_connection(("127.0.0.1", self.to_port))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        back = threading.Thread(target=self._pipe, args=(upstream, conn), daemon=True)
        back.start()
        self._pipe(conn, upstream)
        back.join()
        conn.close()
        upstream.close()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Http2TunnelTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(shutil.which("nghttpx"), "nghttpx (Debian: nghttp2-proxy) is needed")
        ca_dir = tempfile.mkdtemp(prefix="h2-tunnel-ca-")
        self.addCleanup(shutil.rmtree, ca_dir, True)
        ca = TestCA(ca_dir)
        self.backend = Backend()
        self.addCleanup(self.backend.server_close)
        self.addCleanup(self.backend.shutdown)
        tls_port = free_port()
        front = subprocess.Popen(
            ["nghttpx", "--conf=/dev/null", "--frontend=127.0.0.1,%d" % tls_port,
             "--backend=127.0.0.1,%d;;proto=http/1.1" % self.backend.port, "--workers=1",
             "--no-ocsp", "--errorlog-file=/dev/null", "--accesslog-file=/dev/null",
             ca.leaf_key, ca.leaf_cert],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(front.wait)
        self.addCleanup(front.kill)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", tls_port)).close()
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "nghttpx did not start")
                time.sleep(0.05)
        self.proxy = PipingProxy(tls_port)
        self.addCleanup(self.proxy.close)
        self.kb = KnowledgeBase()
        self.addCleanup(self.kb.close)
        self.env = {"HTTPS_PROXY": self.proxy.url, "SSL_CERT_FILE": ca.ca_cert}
        self.config = {"dify_key": DIFY_KEY, "dify_url": self.kb.url + "/v1",
                       "deepseek_key": DEEPSEEK_KEY}

    def test_concurrent_calls_share_tunnels_and_speak_http2(self):
        # Far more calls than the gateway has handles for shared connections, so many must
        # share a tunnel whichever handles they land on.
        count = 100
        replies = [None] * count

        def call(i):
            replies[i] = post_json(SAMPLE)

        with Gateway(config=self.config, env=self.env):
            threads = [threading.Thread(target=call, args=(i,)) for i in range(count)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        for reply in replies:
            self.assertEqual(reply.status, 200)
            self.assertTrue(reply.body.startswith(b'{"bazi":'), reply.body)
        self.assertEqual(self.backend.vias, ["2 nghttpx"] * count)
        # Every tunnel leads to the model host; over HTTP/1.1, requests at the same time would
        # each have needed one.
        self.assertTrue(all(c == "api.deepseek.com:443" for c in self.proxy.connects),
                        self.proxy.connects)
        self.assertLess(len(self.proxy.connects), count // 2, self.proxy.connects)


if __name__ == "__main__":
    unittest.main()
