"""The naming endpoint /api/name seen from the page: cross-origin headers, method and body checks,
the request size limit, Local Fallback mode, and in AI mode the whole pipeline against mock peers
(a plain-HTTP knowledge base on loopback, and the model hosts behind the test proxy)."""

import json
import socket
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import Gateway, connect, raw_exchange, read_reply, request

MARKER = b'{"status":"local_fallback"}'
JSON_TYPE = "application/json; charset=utf-8"
CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "POST, GET, OPTIONS",
    "Access-Control-Allow-Headers": "Content-Type, Authorization",
}
LIMIT = 1024 * 1024

SAMPLE = {
    "lastName": "杨", "gender": "男", "birthDate": "2024-03-05 08:30",
    "wuxing": ["木", "火", "土", "金", "水"],
    "bazi": {"genderTxt": "乾造", "baziStr": "甲辰 丁卯 庚午 庚辰",
             "wuxingStr": "金2 木2 水0 火2 土2", "xishen": "水木"},
}


def post(body, method="POST", headers=None, timeout=60):
    if isinstance(body, str):
        body = body.encode()
    head = ["%s /api/name HTTP/1.1" % method, "Host: localhost",
            "Content-Length: %d" % len(body)]
    for k, v in (headers or {}).items():
        head.append("%s: %s" % (k, v))
    raw = ("\r\n".join(head) + "\r\n\r\n").encode() + body
    return request(raw, head_only=(method == "HEAD"), timeout=timeout)


def post_json(obj, timeout=60):
    return post(json.dumps(obj, ensure_ascii=False), headers={"Content-Type": "application/json"},
                timeout=timeout)


class CorsAssertions:
    def assertCors(self, reply):
        for name, value in CORS.items():
            self.assertEqual(reply.header(name), value, name)

    def assertPlainError(self, reply, status, message):
        self.assertEqual(reply.status, status, reply.raw)
        self.assertEqual(reply.body, message.encode() + b"\n")
        self.assertEqual(reply.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(reply.header("X-Content-Type-Options"), "nosniff")
        self.assertCors(reply)


class LocalFallbackTest(CorsAssertions, unittest.TestCase):
    """Only the knowledge-base key is configured: Local Fallback mode, no peer is ever called."""

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(config={"dify_key": "kb-secret", "dify_url": "http://127.0.0.1:9"})
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()

    def test_valid_requests_get_the_fallback_marker(self):
        bodies = [
            json.dumps(SAMPLE, ensure_ascii=False),
            "{}",
            "null",
            ' {"timeZone": "Asia/Shanghai", "LASTNAME": "李"} \r\n',
            '{"lastName": null, "wuxing": null, "bazi": {"xishen": null}}',
        ]
        for body in bodies:
            with self.subTest(body=body):
                reply = post(body)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.body, MARKER)
                self.assertEqual(reply.header("Content-Type"), JSON_TYPE)
                self.assertEqual(reply.header("Content-Length"), "27")
                self.assertCors(reply)
        self.assertNotIn(b"DIFY", self.gw.stdout())

    def test_the_content_type_of_the_request_is_not_looked_at(self):
        reply = post("{}", headers={"Content-Type": "text/plain"})
        self.assertEqual(reply.body, MARKER)

    def test_preflight_is_answered_before_the_body(self):
        for body in (b"", b"not json at all"):
            with self.subTest(body=body):
                reply = post(body, method="OPTIONS",
                             headers={"Origin": "http://page.example",
                                      "Access-Control-Request-Method": "POST"})
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.body, b"")
                self.assertEqual(reply.header("Content-Length"), "0")
                self.assertIsNone(reply.header("Content-Type"))
                self.assertCors(reply)

    def test_methods_other_than_post(self):
        for method in ("GET", "PUT", "DELETE", "PATCH", "post", "Post", "options"):
            with self.subTest(method=method):
                self.assertPlainError(post("{}", method=method), 405, "Method Not Allowed")
        head = post(b"", method="HEAD")
        self.assertEqual(head.status, 405)
        self.assertCors(head)

    def test_invalid_bodies(self):
        bodies = [b"", b"\xef\xbb\xbf{}", b'{"wuxing": "\xe6\x9c\xa8"}', b'{"wuxing": ["a", 1]}',
                  b'{"lastName": 7}', b'{"bazi": "x"}', b'{"bazi": {"xishen": []}}', b"{} {}",
                  b"[]", b'{"lastName": "a"']
        for body in bodies:
            with self.subTest(body=body):
                self.assertPlainError(post(body), 400, "Invalid JSON")

    def test_a_body_that_cannot_be_read_is_a_bad_request(self):
        # A chunked body whose chunk size is not hexadecimal.
        raw = (b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"zz\r\n{}\r\n0\r\n\r\n")
        self.assertPlainError(request(raw), 400, "Bad Request")
        # The client stops sending before the announced length.
        with connect() as s:
            s.sendall(b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{}")
            s.shutdown(socket.SHUT_WR)
            self.assertPlainError(read_reply(s), 400, "Bad Request")

    def assertRefusedAndClosed(self, head, body):
        with connect() as s:
            s.sendall(head)
            try:
                s.sendall(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused before all of it was sent
            reply = read_reply(s)
            self.assertPlainError(reply, 413, "Request Entity Too Large")
            s.settimeout(5)
            rest = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
            except ConnectionResetError:
                pass
            self.assertEqual(rest, b"")  # closed, with nothing after the reply

    def test_a_body_over_one_mebibyte_is_refused_and_the_connection_closed(self):
        # Announced by its length: refused before any of it is read.
        self.assertRefusedAndClosed(
            b"POST /api/name HTTP/1.1\r\nHost: localhost\r\n"
            b"Content-Length: %d\r\n\r\n" % (LIMIT + 1), b"{" + b" " * 1000)
        # Chunked: refused once the chunks pass the limit.
        chunk = b" " * 65536
        body = b"1\r\n{\r\n" + (b"%x\r\n" % len(chunk) + chunk + b"\r\n") * 17
        self.assertRefusedAndClosed(
            b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
            body)

    def test_a_body_of_exactly_one_mebibyte_is_read(self):
        body = b'{"lastName": "' + b"a" * 100 + b'"}'
        body += b" " * (LIMIT - len(body))
        self.assertEqual(len(body), LIMIT)
        reply = post(body)
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, MARKER)

    def test_keep_alive_after_replies(self):
        with connect() as s:
            for body, expected in ((b"{}", 200), (b"[", 400), (b"null", 200)):
                s.sendall(b"POST /api/name HTTP/1.1\r\nHost: localhost\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(body) + body)
                self.assertEqual(read_reply(s).status, expected)
