"""A model host that speaks HTTP/2, behind an HTTP proxy, as the real ones are reached.

nghttpx terminates TLS with the test CA's leaf certificate, offers h2 by ALPN and forwards each
request to a small HTTP/1.1 backend, which answers every POST with one fixed chat completion,
`delay` seconds after it arrived; nghttpx tells the backend, in a Via header, which HTTP version
the gateway spoke to it. A PipingProxy opens every CONNECT tunnel, whatever its target, to
nghttpx."""

import http.server
import shutil
import socket
import subprocess
import threading
import time

from mocks.model_peers import LoopbackListener, _read_head


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Backend(http.server.ThreadingHTTPServer):
    """Answers every POST with `reply` after `delay` seconds; keeps each request's Via header,
    and the most requests it held at once before answering any (`held_before_first_answer`)."""

    daemon_threads = True
    request_queue_size = 1024  # nghttpx opens a connection per request in flight

    def __init__(self, reply, delay=0.0):
        self.vias = []
        self.held_before_first_answer = 0
        lock = threading.Lock()
        answered = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with lock:
                    outer.vias.append(self.headers.get("Via"))
                    if not answered.is_set():
                        outer.held_before_first_answer += 1
                time.sleep(delay)
                answered.set()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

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


class Http2ModelHost:
    """The backend, nghttpx in front of it, and the proxy; `proxy.url` is the HTTPS_PROXY to give
    the gateway. Register close() as a cleanup."""

    def __init__(self, ca, reply, delay=0.0):
        if shutil.which("nghttpx") is None:
            raise RuntimeError("nghttpx (Debian: nghttp2-proxy) is needed")
        self.backend = Backend(reply, delay)
        tls_port = free_port()
        self._front = subprocess.Popen(
            ["nghttpx", "--conf=/dev/null", "--frontend=127.0.0.1,%d" % tls_port,
             "--backend=127.0.0.1,%d;;proto=http/1.1" % self.backend.port, "--workers=1",
             "--no-ocsp", "--errorlog-file=/dev/null", "--accesslog-file=/dev/null",
             ca.leaf_key, ca.leaf_cert],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", tls_port)).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("nghttpx did not start")
                time.sleep(0.05)
        self.proxy = PipingProxy(tls_port)

    def close(self):
        if getattr(self, "proxy", None):
            self.proxy.close()
        self._front.kill()
        self._front.wait()
        self.backend.shutdown()
        self.backend.server_close()
