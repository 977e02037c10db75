"""A mock knowledge-base service on loopback, plain HTTP or (with a leaf certificate) HTTPS, that
answers every request with `reply` (a model_peers.Reply, or a function of the Request returning
one), in any of the Reply shapes: so the knowledge base can fail the ways the model hosts can."""

import ssl
import threading

from mocks.model_peers import LoopbackListener, Reply, Request, _read_request, _Reset


class KnowledgeBaseMock(LoopbackListener):
    def __init__(self, reply=None, tls_cert=None, host="127.0.0.1"):
        self.reply = reply or Reply(200, '{"records":[]}')
        self.requests = []   # Request objects, in order
        self.answered = []   # Request objects whose whole reply was sent
        self._lock = threading.Lock()
        self._tls = None
        if tls_cert is not None:
            cert, key = tls_cert
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(cert, key)
        self._listen(host)
        scheme = "https" if self._tls else "http"
        self.url = "%s://%s:%d" % (scheme, host, self.port)

    def _serve(self, conn):
        try:
            with conn:
                if self._tls is None:
                    self._serve_stream(conn)
                else:
                    with self._tls.wrap_socket(conn, server_side=True) as tls:
                        self._serve_stream(tls)
        except (OSError, ssl.SSLError, ValueError, _Reset):
            pass

    def _serve_stream(self, stream):
        buffer = b""
        while True:
            head, body, buffer = _read_request(stream, buffer)
            if head is None:
                return
            request = Request(None, None, head, body)
            with self._lock:
                self.requests.append(request)
            reply = self.reply(request) if callable(self.reply) else self.reply
            if not reply.write(stream, self._stop):
                return
            with self._lock:
                self.answered.append(request)
            if reply.shape == "close":
                if isinstance(stream, ssl.SSLSocket):
                    try:
                        stream.unwrap()
                    except (OSError, ssl.SSLError):
                        pass
                return
