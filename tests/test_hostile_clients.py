"""Clients that misbehave on purpose: thousands of idle connections, requests dripped byte by
byte, bodies that stop half-way, clients that leave while their naming request waits on the
model, garbage pipelined after a valid request, oversized headers, absurd lengths, broken chunked
bodies, paths that try to climb out of the static root in every encoding, and ranges that ask
for replies many times the size of the file to clients that never read them.

Throughout, an observer on its own connections keeps fetching a file and must get it right every
time; after each test the gateway's resident memory must come back near where it started, and
the gateway must still be running. All traffic stays on loopback and every loop is bounded.
"""

import json
import os
import resource
import selectors
import shutil
import socket
import tempfile
import threading
import time
import unittest

from harness import (UNDER_SANITIZER, Gateway, check_reply_for_secrets, connect, raw_exchange,
                     read_reply, request)
from mocks.knowledge_base import KnowledgeBaseMock
from mocks.model_peers import DEEPSEEK_HOST, GEMINI_HOST, ConnectProxy, Reply, TestCA

# The shipped page.
WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web")
HELLO = b"hello from the root\n"
SECRET = b"TOP-SECRET-OUTSIDE-THE-ROOT"
MARKER = b'{"status":"local_fallback"}'
BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               b"Connection: close\r\n\r\n400 Bad Request")
HEADER_TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                    b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                    b"431 Request Header Fields Too Large")
UNSUPPORTED_TE = (b"HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  b"Connection: close\r\n\r\nUnsupported transfer encoding")
HEADER_LIMIT = 1024 * 1024 + 4096
# What clients' request heads and bodies may make the gateway hold in all (docs/reliability.md).
MEMORY_BUDGET_KIB = 384 * 1024
# Memory the gateway may keep after a hostile phase, over what it used before it.
MEMORY_SLACK_KIB = 20 * 1024

# A 1 MiB file and an 800 KB Range header asking for 200,000 one-byte parts of it: a 28.6 MB
# multipart reply.
RANGED_FILE_SIZE = 1 << 20
MANY_RANGES = b"bytes=" + b",".join([b"0-0"] * 200000)

NAMING = {"lastName": "杨", "gender": "男", "bazi": {"xishen": "水木"}}
NAMING_BODY = json.dumps(NAMING, ensure_ascii=False).encode()


def naming_request(body=NAMING_BODY):
    return (b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n"
            % len(body) + body)


def get_request(path=b"/hello.txt", extra=b""):
    return b"GET " + path + b" HTTP/1.1\r\nHost: localhost\r\n" + extra + b"\r\n"


def deepseek(content, delay=0.0):
    return Reply(200, json.dumps({"choices": [{"message": {"content": content}}]}), delay=delay)


class Observer:
    """Fetches /hello.txt over and over on fresh connections and keeps every wrong answer."""

    def __init__(self):
        self.failures = []
        self.count = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            try:
                # Liveness bound only: an answer within 10 seconds.
                reply = request(get_request(), timeout=10)
                if reply.status != 200 or reply.body != HELLO:
                    self.failures.append(reply.raw[:200])
            except OSError as e:
                self.failures.append(repr(e))
            self.count += 1

    def stop(self):
        self._stop.set()
        self._thread.join()


def read_all(sock, timeout=10):
    """Everything until the peer closes (a reset counts as the end too)."""
    sock.settimeout(timeout)
    out = getattr(sock, "_pending", b"")
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            out += chunk
    except ConnectionResetError:
        pass
    return out


def read_exactly(sock, length):
    """`length` bytes from sock after what read_reply kept (a large body, read in place)."""
    out = bytearray(length)
    pending = sock._pending
    out[:len(pending)] = pending
    view, got = memoryview(out), len(pending)
    while got < length:
        n = sock.recv_into(view[got:])
        if n == 0:
            raise ConnectionError("closed mid-body")
        got += n
    return bytes(out)


def stream_until_refused(sock, start, filler, limit):
    """Sends start, then filler again and again, until the gateway stops taking bytes or limit
    bytes are sent. Returns how many were sent."""
    sent = 0
    try:
        sock.sendall(start)
        sent = len(start)
        while sent < limit:
            sock.sendall(filler)
            sent += len(filler)
    except OSError:  # refused: the gateway closed, or stopped reading for the socket's timeout
        pass
    return sent


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            raise unittest.SkipTest("needs %d descriptors, the hard limit is %d" % (needed, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def setUpModule():
    global CA, CA_DIR
    CA_DIR = tempfile.mkdtemp(prefix="hostile-ca-")
    CA = TestCA(CA_DIR)


def tearDownModule():
    shutil.rmtree(CA_DIR, ignore_errors=True)


class HostileClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kb = KnowledgeBaseMock(Reply(200, '{"records":[{"segment":{"content":"A"}}]}'))
        cls.proxy = ConnectProxy("env", CA)
        cls.gw = Gateway(config={"dify_key": "kb-HOSTILE-9101", "dify_url": cls.kb.url,
                                 "deepseek_key": "sk-HOSTILE-9102",
                                 "gemini_key": "AIza-HOSTILE-9103"},
                         env={"HTTPS_PROXY": cls.proxy.url, "SSL_CERT_FILE": CA.ca_cert})
        with open(os.path.join(cls.gw.root, "hello.txt"), "wb") as f:
            f.write(HELLO)
        os.mkdir(os.path.join(cls.gw.root, "sub"))
        with open(os.path.join(cls.gw.root, "sub", "page.txt"), "wb") as f:
            f.write(b"inside\n")
        # Beside the root, where no request may reach: a secret file (the gateway's own
        # config.json lies beside its binary, outside the root, too).
        with open(os.path.join(cls.gw.dir, "secret.txt"), "wb") as f:
            f.write(SECRET)
        with open(os.path.join(cls.gw.root, "ranged.bin"), "wb") as f:
            f.write(b"R" + os.urandom(RANGED_FILE_SIZE - 1))
        with open(os.path.join(cls.gw.root, "big.bin"), "wb") as f:
            f.truncate(64 << 20)
        os.mkdir(os.path.join(cls.gw.root, "vendor"))
        shutil.copy(os.path.join(WEB, "vendor", "lunar.js"), os.path.join(cls.gw.root, "vendor"))
        cls.gw.start()
        for _ in range(20):  # warm up every worker before the baseline is taken
            request(get_request())
            request(naming_request(), timeout=30)
        cls.baseline = cls.gw.rss_kib()
        cls.observer = Observer()

    @classmethod
    def tearDownClass(cls):
        cls.observer.stop()
        cls.gw.cleanup()
        cls.kb.close()
        cls.proxy.close()

    def setUp(self):
        self.proxy.script = {DEEPSEEK_HOST: deepseek("[]"), GEMINI_HOST: Reply(500, "unused")}
        self.failures_before = len(self.observer.failures)

    def tearDown(self):
        self.assertIsNone(self.gw.proc.poll(), self.gw.stderr())
        self.assertEqual(self.observer.failures[self.failures_before:], [])
        self.assertServing()
        if UNDER_SANITIZER:
            return
        # The hostile phase is over: memory comes back near the baseline once the gateway has
        # seen every connection go (bounded wait, not a timing assertion).
        rss = self.gw.rss_kib()
        for _ in range(100):
            if rss < self.baseline + MEMORY_SLACK_KIB:
                break
            time.sleep(0.1)
            rss = self.gw.rss_kib()
        self.assertLess(rss, self.baseline + MEMORY_SLACK_KIB, (self.baseline, rss))

    def assertServing(self):
        reply = request(get_request(), timeout=10)
        self.assertEqual((reply.status, reply.body), (200, HELLO))
        reply = request(naming_request(), timeout=30)
        self.assertEqual(reply.status, 200)
        self.assertTrue(reply.body.startswith(b'{"bazi":'), reply.body)

    # --- connections that do nothing, or very little -------------------------------------------

    def test_thousands_of_idle_and_half_sent_connections(self):
        held = []
        try:
            for i in range(3000):
                s = connect()
                if i % 2:
                    # A request head that never ends.
                    s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nX-Wait: ")
                held.append(s)
            self.assertServing()
            # The held connections are still open and still served once they go on.
            for s in held[1:20:2]:
                s.sendall(b"1\r\n\r\n")
                self.assertEqual(read_reply(s).body, HELLO)
        finally:
            for s in held:
                s.close()

    def test_a_request_dripped_byte_by_byte(self):
        for raw, check in ((get_request(), lambda r: r.body == HELLO),
                           (naming_request(), lambda r: r.body.startswith(b'{"bazi":'))):
            with connect(30) as s:
                for i in range(len(raw)):
                    s.sendall(raw[i:i + 1])
                    time.sleep(0.002)
                reply = read_reply(s, timeout=30)
                self.assertEqual(reply.status, 200)
                self.assertTrue(check(reply), reply.raw)

    def test_bodies_that_stop_half_way(self):
        heads = [
            b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nContent-Length: 500\r\n\r\n{\"la",
            b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 500\r\n\r\nabc",
            b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"10\r\n{\"lastName\"",
        ]
        stalled = []
        try:
            for head in heads * 50:
                s = connect()
                s.sendall(head)
                stalled.append(s)
            self.assertServing()
        finally:
            for s in stalled:
                s.close()
        # A client that says it is done sending before the body is complete.
        for head in heads[::2]:
            with connect() as s:
                s.sendall(head)
                s.shutdown(socket.SHUT_WR)
                reply = read_reply(s)
                self.assertEqual((reply.status, reply.body), (400, b"Bad Request\n"))

    def test_clients_that_leave_while_the_model_answers(self):
        self.proxy.script[DEEPSEEK_HOST] = deepseek("[]", delay=1.5)
        log_start = len(self.gw.stdout())
        # A family name of this test's own: calls left running by earlier tests do not count.
        body = json.dumps(dict(NAMING, lastName="离"), ensure_ascii=False).encode()
        for _ in range(10):
            with connect() as s:
                s.sendall(naming_request(body))

        def answered():
            return [r for r in self.proxy.answered
                    if r.header("Host") == DEEPSEEK_HOST and "离".encode() in r.body]
        # Every model call still runs to its end: the mock sent each whole answer.
        for _ in range(300):
            if len(answered()) >= 10:
                break
            time.sleep(0.1)
        self.assertEqual(len(answered()), 10)
        time.sleep(0.5)
        # Nothing failed on the gateway's side: the lost clients cost only the final writes.
        self.assertEqual(self.gw.stdout()[log_start:], b"")

    def test_clients_that_close_on_an_unread_reply(self):
        # The client half-closes, takes 100 bytes of a reply much larger than its window and
        # closes with the rest unread (a reset): the gateway's next send to it fails with EPIPE.
        # The shipped page's own script, a 64 MiB file and a multipart reply, each a few times.
        targets = [(b"/vendor/lunar.js", b""), (b"/big.bin", b""),
                   (b"/ranged.bin", b"Range: bytes=0-99,200-299,4000-900000\r\n")]
        for target, extra in targets:
            with self.subTest(target=target):
                for _ in range(3):
                    s = socket.socket()
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.settimeout(10)
                    s.connect(("127.0.0.1", 8099))
                    s.sendall(get_request(target, extra))
                    s.shutdown(socket.SHUT_WR)
                    self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 20"))
                    s.close()
                time.sleep(0.2)
                self.assertIsNone(self.gw.proc.poll(), "exit status %s" % self.gw.proc.poll())
                self.assertServing()

    # --- malformed and oversized requests ------------------------------------------------------

    def test_garbage_pipelined_after_a_valid_request(self):
        for garbage in (b"GARBAGE\r\n\r\n", b"\x00\xff\x16\x03\x01 binary\r\n\r\n",
                        b"GET /hello.txt HTTP/9.9\r\nHost: x\r\n\r\n",
                        b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"):
            with self.subTest(garbage=garbage):
                out = raw_exchange(get_request() + garbage, timeout=10)
                first, _, rest = out.partition(b"\r\n\r\n")
                self.assertTrue(first.startswith(b"HTTP/1.1 200 OK"), out)
                self.assertTrue(rest.startswith(HELLO), out)
                self.assertEqual(rest[len(HELLO):], BAD_REQUEST)

    def test_oversized_headers(self):
        cases = [
            ("one huge header", get_request(extra=b"X-Big: " + b"a" * HEADER_LIMIT + b"\r\n")),
            ("many headers", get_request(extra=b"".join(
                b"X-H%d: %s\r\n" % (i, b"b" * 1000) for i in range(1100)))),
            ("huge request line", b"GET /" + b"c" * HEADER_LIMIT + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
        ]
        for name, raw in cases:
            with self.subTest(name):
                with connect() as s:
                    try:
                        s.sendall(raw)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # refused before all of it was sent
                    self.assertEqual(read_all(s), HEADER_TOO_LARGE)
        # Just under the limit is still a request, and so is a long target.
        reply = request(get_request(extra=b"".join(
            b"X-Big%d: %s\r\n" % (i, b"d" * 60000) for i in range(17))))
        self.assertEqual(reply.body, HELLO)
        # A single field may take most of the head's limit, as name or as value.
        for extra in (b"X-Big: " + b"a" * 1000000 + b"\r\n", b"X-" + b"n" * 1000000 + b": 1\r\n"):
            self.assertEqual(request(get_request(extra=extra)).body, HELLO)
        # (A name longer than the file system takes is a failure other than a missing file.)
        reply = request(b"GET /" + b"e" * 200000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((reply.status, reply.body), (500, b"500 Internal Server Error\n"))

    def test_absurd_content_lengths(self):
        for value in (b"99999999999999999999", b"18446744073709551616", b"-1", b"-0", b"+5",
                      b"0x10", b"5 5", b"1, 2", b""):
            for head in (b"POST /api/name HTTP/1.1", b"GET /hello.txt HTTP/1.1"):
                with self.subTest(value=value, head=head):
                    raw = head + b"\r\nHost: x\r\nContent-Length: " + value + b"\r\n\r\n{}"
                    self.assertEqual(raw_exchange(raw, timeout=10), BAD_REQUEST)
        # A length that parses but is far beyond any limit: refused by the endpoint, and the
        # connection is closed instead of waiting for the body.
        huge = b"9223372036854775807"
        with connect() as s:
            s.sendall(b"POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Length: " + huge +
                      b"\r\n\r\n{}")
            reply = read_reply(s)
            self.assertEqual((reply.status, reply.body), (413, b"Request Entity Too Large\n"))
            self.assertEqual(read_all(s), b"")
        with connect() as s:
            s.sendall(get_request(extra=b"Content-Length: " + huge + b"\r\n") + b"{}")
            reply = read_reply(s)
            self.assertEqual((reply.status, reply.body), (200, HELLO))
            self.assertEqual(reply.header("Connection"), "close")
            self.assertEqual(read_all(s), b"")

    def test_chunked_bodies_with_bad_sizes(self):
        head = b"POST /api/name HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        bad = [
            b"zz\r\n{}\r\n0\r\n\r\n",                        # not hexadecimal
            b"-2\r\n{}\r\n0\r\n\r\n",                        # negative
            b"fffffffffffffffffffff\r\n{}\r\n0\r\n\r\n",     # overflows 64 bits
            b"2\r\n{}}}}\r\n0\r\n\r\n",                      # more data than announced
            b"4\r\n{}\r\n0\r\n\r\n",                          # less data than announced
            b"2{}\r\n0\r\n\r\n",                             # no line end after the size
            b"\r\n{}\r\n0\r\n\r\n",                          # no size at all
            # Lines ended by a bare LF, and nothing after them: refused at once, not waited on.
            b"2\n{}\n0\n\n",
            b"2\r\n{}\r\n0\r\n\n",                           # the blank line
            b"2\r\n{}\r\n0\r\nX-Trailer: t\n\r\n",           # a trailer line
            b"2\r\n{}\n",                                    # after the data
        ]
        for body in bad:
            with self.subTest(body=body):
                with connect() as s:
                    s.sendall(head + body)
                    reply = read_reply(s)
                    self.assertEqual((reply.status, reply.body), (400, b"Bad Request\n"))
                    self.assertEqual(reply.header("Connection"), "close")
                    self.assertEqual(read_all(s), b"")
        # A size that parses but passes the body limit.
        with connect() as s:
            s.sendall(head + b"7fffffffffffffff\r\n{}")
            reply = read_reply(s)
            self.assertEqual((reply.status, reply.body), (413, b"Request Entity Too Large\n"))
        # The same bodies sent to the static root: the file is served, then the connection
        # closes, since the rest of the stream cannot be trusted.
        for body in bad[:3]:
            with self.subTest(static=body):
                with connect() as s:
                    s.sendall(head.replace(b"POST /api/name", b"GET /hello.txt") + body)
                    reply = read_reply(s)
                    self.assertEqual((reply.status, reply.body), (200, HELLO))
                    self.assertEqual(read_all(s), b"")

    # --- replies many times larger than the file ----------------------------------------------

    def test_many_ranges_to_clients_that_never_read(self):
        raw = get_request(b"/ranged.bin", b"Range: " + MANY_RANGES + b"\r\n")
        # One such reply read whole: every part, and a Content-Length that counts them all.
        with connect(60) as s:
            s.sendall(raw)
            reply = read_reply(s, head_only=True, timeout=60)
            body = read_exactly(s, int(reply.header("Content-Length")))
        check_reply_for_secrets(body)
        self.assertEqual(reply.status, 206)
        ctype = reply.header("Content-Type")
        self.assertTrue(ctype.startswith("multipart/byteranges; boundary="), ctype)
        boundary = ctype.split("=", 1)[1].encode()
        part = (b"--" + boundary + b"\r\nContent-Range: bytes 0-0/%d\r\nContent-Type: "
                b"application/octet-stream\r\n\r\nR" % RANGED_FILE_SIZE)
        want = b"\r\n".join([part] * 200000) + b"\r\n--" + boundary + b"--\r\n"
        self.assertEqual(len(body), len(want))
        self.assertTrue(body == want, "the multipart body differs")

        # 100 clients ask the same and read nothing: each reply waits in its socket, and what the
        # gateway holds for it must not grow with the reply.
        with open("/proc/%d/clear_refs" % self.gw.proc.pid, "w") as f:
            f.write("5")  # the peak (VmHWM) starts again from here
        held = []
        try:
            for _ in range(100):
                s = socket.socket()
                # A small window and small segments: the gateway's socket then takes about a
                # thousand parts before it is full (the kernel sizes its buffer by segments).
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
                s.settimeout(60)
                s.connect(("127.0.0.1", 8099))
                s.sendall(raw)
                held.append(s)
            for s in held:
                s.recv(1, socket.MSG_PEEK)  # the reply has begun: its request was served
            peak = self.gw.rss_kib("VmHWM")
            resident = self.gw.rss_kib()
            self.assertServing()
        finally:
            for s in held:
                s.close()
        if not UNDER_SANITIZER:
            self.assertLess(peak, 300 * 1024, "peak %d KiB, resident %d KiB" % (peak, resident))

    def test_framing_leaves_nothing_in_doubt(self):
        # A request hidden in a body is never answered: the refusal is all that comes back.
        hidden = get_request()
        post = b"POST /api/name HTTP/1.1\r\nHost: localhost\r\n"
        as_chunks = b"%x\r\n" % len(hidden) + hidden + b"\r\n0\r\n\r\n"
        refused = [
            (b"Transfer-Encoding: xchunked", hidden, UNSUPPORTED_TE),
            (b"Transfer-Encoding: identity", hidden, UNSUPPORTED_TE),
            (b"Transfer-Encoding: gzip", hidden, UNSUPPORTED_TE),
            (b"Transfer-Encoding: ", hidden, UNSUPPORTED_TE),
            (b"Transfer-Encoding: chunkedx", hidden, UNSUPPORTED_TE),
            (b"Transfer-Encoding: chunked, identity", as_chunks, UNSUPPORTED_TE),
            (b"Transfer-Encoding: identity, chunked", as_chunks, UNSUPPORTED_TE),
            (b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", as_chunks, UNSUPPORTED_TE),
            (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", as_chunks,
             UNSUPPORTED_TE),
            (b"Content-Length: 2, 2", b"{}" + hidden, BAD_REQUEST),
            (b"Content-Length: %d\r\nTransfer-Encoding: chunked" % len(as_chunks), as_chunks,
             BAD_REQUEST),
        ]
        for fields, body, want in refused:
            with self.subTest(fields=fields):
                self.assertEqual(raw_exchange(post + fields + b"\r\n\r\n" + body, timeout=10), want)

        # Chunked bodies: within the limits the request is answered and the next one on the
        # connection too; past them the body read fails (the endpoint's 400) and the connection
        # closes with the rest of the stream unread.
        chunked = post + b"Transfer-Encoding: chunked\r\n\r\n"
        size = len(NAMING_BODY)
        data = NAMING_BODY + b"\r\n"
        cases = [
            ("a 4,000-byte extension", b"%x;" % size + b"e" * 4000 + b"\r\n" + data + b"0\r\n\r\n",
             200),
            ("a 5,000-byte extension", b"%x;" % size + b"e" * 5000 + b"\r\n" + data + b"0\r\n\r\n",
             400),
            ("16 hex digits", b"%016x\r\n" % size + data + b"0\r\n\r\n", 200),
            ("20 hex digits", b"%020x\r\n" % size + data + b"0\r\n\r\n", 400),
            ("a 4,000-byte trailer", b"%x\r\n" % size + data + b"0\r\nX-Trailer: " +
             b"t" * 4000 + b"\r\n\r\n", 200),
            ("a 4,090-byte trailer", b"%x\r\n" % size + data + b"0\r\nX-Trailer: " +
             b"t" * 4090 + b"\r\n\r\n", 400),
        ]
        for name, body, status in cases:
            with self.subTest(name):
                with connect(30) as s:
                    s.sendall(chunked + body + hidden)
                    reply = read_reply(s, timeout=30)
                    self.assertEqual(reply.status, status, reply.raw[:300])
                    if status == 200:
                        self.assertTrue(reply.body.startswith(b'{"bazi":'), reply.body)
                        self.assertEqual(read_reply(s).body, HELLO)
                    else:
                        self.assertEqual(reply.body, b"Bad Request\n")
                        self.assertEqual(reply.header("Connection"), "close")
                        self.assertEqual(read_all(s), b"")

        # Extensions and trailers without end: refused after a few KiB, never buffered.
        for name, start in (("an extension without end", chunked + b"2;"),
                            ("trailers without end", chunked + b"2\r\n{}\r\n0\r\nX-Trailer: ")):
            with self.subTest(name):
                with connect(10) as s:
                    sent = stream_until_refused(s, start, b"e" * 65536, 256 << 20)
                    reply = read_reply(s)
                    self.assertEqual((reply.status, reply.body), (400, b"Bad Request\n"))
                    self.assertLess(sent, 256 << 20)

    # --- the root's boundary -------------------------------------------------------------------

    def test_no_path_leads_out_of_the_root(self):
        names = [b"secret.txt", b"bin/config.json", b"bin/naming-gateway"]
        climbs = [b"..", b"%2e%2e", b"%2E%2E", b".%2e", b"%2e.", b"%252e%252e", b"%c0%ae%c0%ae",
                  b"%e0%80%ae%e0%80%ae", b"..%00", b"..%c0%af", b"..\\", b"..%5c", b"..%5C",
                  b"%2e%2e%5c"]
        separators = [b"/", b"%2f", b"%2F", b"\\", b"%5c", b"//", b"/./"]
        targets = []
        for climb in climbs:
            for sep in separators:
                for name in names:
                    targets.append(b"/" + climb + sep + name)
                    targets.append(b"/sub/" + climb + sep + climb + sep + name)
        targets += [b"/secret.txt%00", b"/%00/../secret.txt", b"/..%00/secret.txt",
                    b"/sub/../../secret.txt", b"http://localhost/../secret.txt",
                    b"http://localhost/%2e%2e/secret.txt", b"../secret.txt",
                    b"/.." + b"/.." * 40 + b"/secret.txt", b"/%2e%2e" * 40 + b"/etc/passwd"]
        for target in targets:
            reply = self.follow(target)
            self.assertNotIn(SECRET, reply, target)
            self.assertNotIn(b"root:x:0:0", reply, target)
            self.assertNotIn(b"ELF", reply[:2000], target)
            self.assertNotIn(b'"dify_key"', reply, target)
        # The root's own listing names what is inside, nothing beside it.
        listing = self.follow(b"/%2e%2e/")
        self.assertIn(b"hello.txt", listing)
        self.assertNotIn(b"secret.txt", listing)

    def follow(self, target, hops=3):
        """The reply to GET target, following the gateway's redirects a few times."""
        raw = b"GET " + target + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        out = raw_exchange(raw, timeout=10)
        self.assertTrue(out.startswith(b"HTTP/1.1 "), (target, out))
        status = int(out.split(b" ")[1])
        self.assertIn(status, (200, 301, 400, 404), (target, out[:300]))
        if status == 301 and hops:
            location = [line.split(b": ", 1)[1] for line in out.split(b"\r\n")
                        if line.lower().startswith(b"location: ")][0]
            if not location.startswith(b"/"):
                base = target.split(b"?")[0]
                location = base[:base.rfind(b"/") + 1] + location
            return out + self.follow(location, hops - 1)
        return out


class MemoryBudgetTest(unittest.TestCase):
    """5,000 clients each send 1,000,000 bytes of a 1 MiB naming body, and stop. The gateway reads
    bytes as long as its memory budget has room for them; a request that waits for room past the
    budget's wait limit is answered 503 and closed, so that the room goes to others. A gateway of
    its own: after thousands of connections the allocator keeps freed memory for reuse, which the
    other tests' memory check would take for a leak."""

    CLIENTS = 5000
    BODY_SENT = 1000000
    LENGTH = 1 << 20

    @unittest.skipIf(UNDER_SANITIZER, "the resident size is the sanitizer's")
    def test_slow_bodies_stay_inside_the_memory_budget(self):
        raise_descriptor_limit(self.CLIENTS + 1000)
        gw = Gateway()
        with open(os.path.join(gw.root, "hello.txt"), "wb") as f:
            f.write(HELLO)
        head = (b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n"
                % self.LENGTH)
        held = []
        selector = selectors.DefaultSelector()
        with gw:
            try:
                for _ in range(self.CLIENTS):
                    s = socket.socket()
                    # A small send buffer keeps what waits in the kernel for paused reads small.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32 * 1024)
                    s.settimeout(10)
                    s.connect(("127.0.0.1", 8099))
                    s.sendall(head)
                    s.setblocking(False)
                    held.append(s)
                time.sleep(1)  # every head read
                heads_only = gw.rss_kib()

                left = {s: self.BODY_SENT for s in held}
                refused = set()
                for s in held:
                    selector.register(s, selectors.EVENT_WRITE)
                filler = b"x" * 65536
                peak = heads_only
                started = last_progress = last_sample = time.monotonic()
                # Until no client can send more for longer than the budget's wait limit (10 s),
                # 45 s at most: the clients that found no room are refused by then.
                while (left and time.monotonic() - last_progress < 12
                       and time.monotonic() - started < 45):
                    for key, _ in selector.select(timeout=0.5):
                        s = key.fileobj
                        try:
                            n = s.send(filler[:left[s]])
                        except BlockingIOError:
                            continue
                        except OSError:  # refused for room, and closed
                            refused.add(s)
                            n = left[s]
                        last_progress = time.monotonic()
                        left[s] -= n
                        if not left[s]:
                            selector.unregister(s)
                            del left[s]
                    if time.monotonic() - last_sample > 0.2:
                        peak = max(peak, gw.rss_kib())
                        last_sample = time.monotonic()
                # Another client meanwhile is served, or refused for room within the wait limit.
                reply = request(get_request(), timeout=30)
                self.assertIn((reply.status, reply.body),
                              ((200, HELLO), (503, b"503 Service Unavailable")))
                peak = max(peak, gw.rss_kib())
                whole = self.CLIENTS - len(left) - len(refused)
                self.assertLess(peak - heads_only, MEMORY_BUDGET_KIB + MEMORY_SLACK_KIB,
                                (heads_only, peak, whole))
                # Bodies were read whole, and clients that waited for room too long were refused,
                # which let others go on.
                self.assertGreater(whole, 0, len(refused))
                self.assertGreater(len(refused), 0, whole)
            finally:
                selector.close()
                for s in held:
                    s.close()
            # Once the clients are gone, every paused read gets its turn, finds its client gone and
            # gives its memory back: the gateway lets go of every connection.
            for _ in range(600):
                if len(os.listdir("/proc/%d/fd" % gw.proc.pid)) < 100:
                    break
                time.sleep(0.1)
            self.assertLess(len(os.listdir("/proc/%d/fd" % gw.proc.pid)), 100)
            self.assertEqual(request(naming_request()).body, MARKER)
            self.assertIsNone(gw.proc.poll())


class DescriptorExhaustionTest(unittest.TestCase):
    """More clients than the gateway has descriptors: it waits for some to go, and serves on."""

    # The sanitizers' own checks need descriptors (UBSan probes memory through a pipe) and report
    # falsely once the process has none left.
    @unittest.skipIf(UNDER_SANITIZER, "sanitizer runtimes cannot work without free descriptors")
    def test_running_out_of_descriptors(self):
        gw = Gateway(max_open_files=128)
        with open(os.path.join(gw.root, "hello.txt"), "wb") as f:
            f.write(HELLO)
        with gw:
            held = []
            try:
                for _ in range(300):
                    held.append(socket.create_connection(("127.0.0.1", 8099), timeout=10))
                # This one waits in the listen queue until descriptors are free again.
                waiting = connect(30)
                waiting.sendall(get_request())
                time.sleep(0.5)
                self.assertIsNone(gw.proc.poll(), gw.stdout())
            finally:
                for s in held:
                    s.close()
            with waiting:
                self.assertEqual(read_reply(waiting, timeout=30).body, HELLO)
            self.assertEqual(request(get_request()).body, HELLO)
            self.assertIsNone(gw.proc.poll())
            self.assertNotIn(b"Error starting server", gw.stdout())


if __name__ == "__main__":
    unittest.main()
