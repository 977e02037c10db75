"""The HTTP server core seen from outside: start-up lines, refusals written before any handler,
keep-alive, pipelining, HTTP/1.0, path cleaning redirects, and the plain files of the root."""

import os
import re
import socket
import subprocess
import time
import unittest

from harness import Gateway, connect, get, raw_exchange, read_reply, request

BANNER = "\u262f\ufe0f  Naming Gateway \u00b7 高并发网关服务运行中: http://localhost:8099\n".encode()
BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               b"Connection: close\r\n\r\n400 Bad Request")
DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway()
        with open(os.path.join(cls.gw.root, "a.txt"), "wb") as f:
            f.write(b"hello world\n")
        with open(os.path.join(cls.gw.root, "config.json"), "wb") as f:
            f.write(b'{"dify_key":"kb-secret"}')
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()

    def test_banner_follows_the_config_line(self):
        out = self.gw.stdout()
        lines = out.splitlines(keepends=True)
        self.assertEqual(len(lines), 2, out)
        self.assertTrue(lines[0].startswith(b"[CONFIG"), out)
        self.assertEqual(lines[1], BANNER)

    def test_refusals_before_any_handler(self):
        host_missing = (b"HTTP/1.1 400 Bad Request: missing required Host header\r\n"
                        b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                        b"400 Bad Request: missing required Host header")
        host_malformed = (b"HTTP/1.1 400 Bad Request: malformed Host header\r\n"
                          b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                          b"400 Bad Request: malformed Host header")
        cases = [
            (b"GARBAGE\r\n\r\n", BAD_REQUEST),
            (b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", BAD_REQUEST),
            (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", BAD_REQUEST),
            (b"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", BAD_REQUEST),
            (b"GET /a.txt HTTP/1.1\r\n\r\n", host_missing),
            # A Host value holds only the characters of an address's host and port.
            (b"GET /a.txt HTTP/1.1\r\nHost: a b\r\n\r\n", host_malformed),
            (b"GET /a.txt HTTP/1.1\r\nHost: a/b\r\n\r\n", host_malformed),
            (b"GET /a.txt HTTP/1.1\r\nHost: user@x\r\n\r\n", host_malformed),
            (b"GET /a.txt HTTP/1.1\r\nHost: x?y#z\r\n\r\n", host_malformed),
            (b"GET /a.txt HTTP/1.1\r\nHost: x\\y\r\n\r\n", host_malformed),
            (b"GET /a.txt HTTP/1.1\r\nHost: a\tb\r\n\r\n", host_malformed),
            (b"GET /a.txt HTTP/1.1\r\nHost: \xe4\xb8\xad.example\r\n\r\n", host_malformed),
            (b"GET /a.txt HTTP/1.0\r\nHost: a b\r\n\r\n", host_malformed),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                self.assertEqual(raw_exchange(raw), expected)
        # What a host and port may hold passes, an empty value too.
        for host in [b"localhost:8099", b"[::1]:8099", b"[fe80::1%25lo]", b"a_b-c~d.e",
                     b"a!$&'()*+,;=b", b""]:
            with self.subTest(host=host):
                r = request(b"GET /a.txt HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
                self.assertEqual(r.status, 200)

    def test_header_limit(self):
        filler = b"X-Fill: " + b"a" * 1000 + b"\r\n"
        big = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n" + filler * 1100 + b"\r\n"
        with connect() as s:
            try:
                s.sendall(big)
            except OSError:
                pass
            out = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    out += chunk
            except OSError:
                pass
        self.assertEqual(out, b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                              b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                              b"431 Request Header Fields Too Large")
        # Just under the limit is an ordinary request.
        ok = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n" + filler * 1000 + b"\r\n"
        self.assertEqual(request(ok).status, 200)

    def test_asterisk_target(self):
        r = request(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((r.status, r.header("Content-Length"), r.body), (200, "0", b""))
        r = request(b"GET * HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((r.status, r.header("Connection"), r.header("Content-Length"), r.body),
                         (400, "close", "0", b""))

    def test_unclean_paths_redirect_with_query(self):
        cases = [
            ("//a.txt", "/a.txt"),
            ("/./a.txt?x=1", "/a.txt?x=1"),
            ("/sub/../a.txt", "/a.txt"),
            ("/x//y/", "/x/y/"),
            ("/%2e%2e/a.txt", "/a.txt"),
            ("/a%20b//c", "/a%20b/c"),
        ]
        for target, location in cases:
            with self.subTest(target=target):
                r = get(target)
                self.assertEqual(r.status, 301)
                self.assertEqual(r.header("Location"), location)
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                self.assertEqual(r.body, ('<a href="%s">Moved Permanently</a>.\n\n'
                                          % location.replace("&", "&amp;")).encode())
        r = get("//a.txt", method="HEAD")
        self.assertEqual((r.status, r.header("Location")), (301, "/a.txt"))

    def test_keep_alive_pipelining_and_date(self):
        with connect() as s:
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /missing HTTP/1.1\r\nHost: x\r\n\r\n")
            first = read_reply(s)
            second = read_reply(s)
            s.sendall(b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            third = read_reply(s, head_only=True)
        self.assertEqual((first.status, first.body), (200, b"hello world\n"))
        self.assertEqual((second.status, second.body), (404, b"404 page not found\n"))
        self.assertEqual((third.status, third.header("Content-Length")), (200, "12"))
        for r in (first, second, third):
            self.assertRegex(r.header("Date"), DATE)

    def test_a_client_that_stops_sending_gets_its_replies_then_the_close(self):
        # The requests and the end of the client's stream often arrive together: after the
        # replies, the gateway must see that end and close, not wait for more.
        get_a = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        post = b"POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n{}"
        cases = [(get_a, [200]), (get_a * 2, [200, 200]), (post % 2, [200]),
                 (post % 9, [400])]  # the body ends early
        for raw, statuses in cases:
            for _ in range(20):
                with self.subTest(raw=raw), connect(timeout=5) as s:
                    s.sendall(raw)
                    s.shutdown(socket.SHUT_WR)
                    self.assertEqual([read_reply(s).status for _ in statuses], statuses)
                    self.assertEqual(s._pending, b"")
                    self.assertEqual(s.recv(1), b"")  # a timeout raises instead

    def test_http10(self):
        out = raw_exchange(b"GET /a.txt HTTP/1.0\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.0 200 OK\r\n"), out)
        self.assertTrue(out.endswith(b"\r\n\r\nhello world\n"), out)
        with connect() as s:
            s.sendall(b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            r = read_reply(s)
            self.assertEqual(r.header("Connection"), "keep-alive")
            s.sendall(b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            self.assertEqual(read_reply(s).status, 200)

    def test_connection_close_is_honoured(self):
        out = raw_exchange(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertIn(b"\r\nConnection: close\r\n", out)
        self.assertTrue(out.endswith(b"hello world\n"))

    def test_unknown_expectation(self):
        r = request(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n")
        self.assertEqual((r.status, r.header("Connection"), r.body), (417, "close", b""))

    def test_config_json_is_a_missing_file(self):
        missing = get("/nothing.json")
        for path in ("/config.json", "/%63onfig.json"):
            with self.subTest(path=path):
                r = get(path)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, missing.body)
                self.assertEqual(sorted(k for k in r.header_names()),
                                 sorted(k for k in missing.header_names()))
                self.assertNotIn(b"kb-secret", r.raw)

    def test_idle_and_broken_clients_do_not_disturb_others(self):
        idle = [connect() for _ in range(50)]
        half = connect()
        half.sendall(b"GET /a.txt HTTP/1.1\r\nHo")
        try:
            self.assertEqual(get("/a.txt").status, 200)
        finally:
            for s in idle + [half]:
                s.close()
        self.assertEqual(get("/a.txt").status, 200)


class SecondInstanceTest(unittest.TestCase):
    def test_port_taken(self):
        with Gateway() as first:
            second = Gateway(wait_for_port=False)
            try:
                proc = subprocess.run([second.binary], cwd=second.root, env=second.env,
                                      capture_output=True, timeout=10)
                self.assertEqual(proc.returncode, 0)
                lines = proc.stdout.splitlines(keepends=True)
                self.assertEqual(lines[-2], BANNER)
                self.assertEqual(lines[-1], b"Error starting server: listen tcp :8099: bind: "
                                            b"address already in use\n")
            finally:
                second.cleanup()
            self.assertEqual(get("/").status in (200, 404), True)


if __name__ == "__main__":
    unittest.main()
