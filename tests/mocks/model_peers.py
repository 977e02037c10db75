"""Mock HTTPS model services behind a CONNECT proxy, for black-box tests of the model channel.

A test CA and one leaf certificate for the two model hosts are made at test time with the
`openssl` command. A ConnectProxy accepts CONNECT tunnels, terminates TLS inside them with that
leaf, and answers the decrypted HTTP/1.1 requests from a per-host script, recording what it
received and which proxy carried it.
"""

import ipaddress
import os
import socket
import ssl
import struct
import subprocess
import threading

DEEPSEEK_HOST = "api.deepseek.com"
GEMINI_HOST = "generativelanguage.googleapis.com"


def _san(host):
    """A subjectAltName entry: an IP address as itself, anything else as a DNS name."""
    try:
        ipaddress.ip_address(host)
        return "IP:" + host
    except ValueError:
        return "DNS:" + host


class TestCA:
    """A throw-away CA in `directory`, and a leaf for the model hosts (or `hosts`: names or IP
    addresses) signed by it."""

    def __init__(self, directory, hosts=(DEEPSEEK_HOST, GEMINI_HOST)):
        self.directory = directory
        self.ca_cert = os.path.join(directory, "ca.pem")
        self.leaf_cert = os.path.join(directory, "leaf.pem")
        self.leaf_key = os.path.join(directory, "leaf.key")
        ca_key = os.path.join(directory, "ca.key")
        csr = os.path.join(directory, "leaf.csr")
        ext = os.path.join(directory, "leaf.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=" + ",".join(_san(h) for h in hosts) + "\n")
            f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self._openssl(["req", "-x509", *ec, "-keyout", ca_key, "-out", self.ca_cert, "-days", "2",
                       "-subj", "/CN=Gateway Test CA",
                       "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        self._openssl(["req", *ec, "-keyout", self.leaf_key, "-out", csr,
                       "-subj", "/CN=" + hosts[0]])
        self._openssl(["x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", ca_key,
                       "-CAcreateserial", "-out", self.leaf_cert, "-days", "2", "-extfile", ext])

    @staticmethod
    def _openssl(args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


class Reply:
    """What a mock service answers, after `delay` seconds, in one of these shapes:

    "length"  HTTP/1.1 with Content-Length (the default)
    "close"   HTTP/1.0 without Content-Length: the body ends when the connection closes
    "reset"   Content-Length announced, half the body sent, then the connection reset
    "stall"   Content-Length announced, half the body sent, then nothing until the mock closes
    With `size`, the body is that many filler bytes after `body`, streamed: a reply too big to
    build in memory ("length" announces the whole size; "close" streams it and closes).
    """

    SHAPES = ("length", "close", "reset", "stall")

    def __init__(self, status=200, body=b"", delay=0.0, shape="length", size=None):
        if shape not in self.SHAPES:
            raise ValueError("unknown reply shape %r" % shape)
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.delay = delay
        self.shape = shape
        self.size = size

    def write(self, stream, stop):
        """Sends the reply on stream (a socket); returns True when all of it was sent. `stop` is
        the mock's closing event, which ends a delay or a stall early."""
        if self.delay and stop.wait(self.delay):
            return False
        total = len(self.body) if self.size is None else max(self.size, len(self.body))
        if self.shape == "close":
            head = b"HTTP/1.0 %d Mock\r\nContent-Type: application/json\r\n\r\n" % self.status
        else:
            head = (b"HTTP/1.1 %d Mock\r\nContent-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n" % (self.status, total))
        if self.shape in ("reset", "stall"):
            stream.sendall(head + self.body[:len(self.body) // 2])
            if self.shape == "stall":
                stop.wait()
                return False
            # SO_LINGER with a zero time: close() sends a reset instead of a clean end.
            stream.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raise _Reset()
        stream.sendall(head + self.body)
        left = total - len(self.body)
        filler = b" " * 65536
        while left > 0 and not stop.is_set():
            n = min(left, len(filler))
            stream.sendall(filler[:n])
            left -= n
        return left == 0


class _Reset(Exception):
    """Raised by Reply.write to have its connection closed with a reset."""


class Request:
    """One request as a mock service received it."""

    def __init__(self, proxy, tunnel, head, body):
        self.proxy = proxy      # name of the proxy that carried it
        self.tunnel = tunnel    # the CONNECT target, "host:port"
        lines = head.decode("latin-1").split("\r\n")
        self.method, self.target, self.version = lines[0].split(" ", 2)
        self.headers = []
        for line in lines[1:]:
            name, value = line.split(":", 1)
            self.headers.append((name, value.strip()))
        self.body = body

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[-1] if values else None


def _read_head(stream, buffer):
    while b"\r\n\r\n" not in buffer:
        chunk = stream.recv(65536)
        if not chunk:
            return None, buffer
        buffer += chunk
    head, rest = buffer.split(b"\r\n\r\n", 1)
    return head, rest


def _read_request(stream, buffer):
    """One request with its Content-Length body: (head, body, rest), or (None, None, buffer) when
    the stream ends first."""
    head, buffer = _read_head(stream, buffer)
    if head is None:
        return None, None, buffer
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(buffer) < length:
        chunk = stream.recv(65536)
        if not chunk:
            return None, None, buffer
        buffer += chunk
    return head, buffer[:length], buffer[length:]


class LoopbackListener:
    """A listener on a free port of `host` (loopback unless a test that owns its network gives
    another address) that serves each connection on a thread of its own through the subclass's
    _serve(conn)."""

    def _listen(self, host="127.0.0.1"):
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._stop.set()
        self._listener.close()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()


class ConnectProxy(LoopbackListener):
    """An HTTP proxy that only tunnels, with the model services at the far end of each tunnel.

    `script` maps a host to a Reply, or to a function of the Request returning one. A host not in
    the script gets 404. With `refuse` set, every CONNECT is answered 403.
    """

    def __init__(self, name, ca, script=None, refuse=False, host="127.0.0.1"):
        self.name = name
        self.script = script or {}
        self.refuse = refuse
        self.connects = []   # CONNECT targets, in order
        self.requests = []   # Request objects, in order
        self.answered = []   # Request objects whose whole reply was sent, in order
        self.plain = []      # heads of anything that was not a CONNECT
        self._lock = threading.Lock()
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(ca.leaf_cert, ca.leaf_key)
        self._listen(host)
        self.url = "http://%s:%d" % (host, self.port)

    def _serve(self, conn):
        try:
            with conn:
                head, rest = _read_head(conn, b"")
                if head is None:
                    return
                first = head.split(b"\r\n", 1)[0].decode("latin-1")
                method, target, _ = first.split(" ", 2)
                if method != "CONNECT":
                    with self._lock:
                        self.plain.append(head)
                    conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                    return
                with self._lock:
                    self.connects.append(target)
                if self.refuse:
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                    return
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                with self._tls.wrap_socket(conn, server_side=True) as tls:
                    self._serve_tunnel(tls, target, rest)
        except (OSError, ssl.SSLError, ValueError, _Reset):
            pass

    def _serve_tunnel(self, tls, tunnel, buffer):
        while True:
            head, body, buffer = _read_request(tls, buffer)
            if head is None:
                return
            request = Request(self.name, tunnel, head, body)
            with self._lock:
                self.requests.append(request)
            host = (request.header("Host") or "").split(":")[0]
            reply = self.script.get(host, Reply(404, b"no such host"))
            if callable(reply):
                reply = reply(request)
            if not reply.write(tls, self._stop):
                return
            with self._lock:
                self.answered.append(request)
            if reply.shape == "close":
                # The body ends with the connection: a TLS close alert, then the end.
                try:
                    tls.unwrap()
                except (OSError, ssl.SSLError):
                    pass
                return
