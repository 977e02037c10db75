"""Stopping on SIGTERM or SIGINT: the listener closes at once, idle connections close, running
requests are answered in full (a naming request keeps its peers' whole time), then the process
exits with status 0. A second signal ends it at once."""

import json
import re
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from harness import PORT, Gateway, connect, read_reply, request, wait_until
from mocks.knowledge_base import KnowledgeBaseMock
from mocks.model_peers import DEEPSEEK_HOST, GEMINI_HOST, ConnectProxy, Reply, TestCA
from test_naming import (DEEPSEEK_KEY, DIFY_KEY, GEMINI_KEY, SAMPLE, deepseek_reply, names_reply,
                         records)

NAMES = '[{"name":"安"}]'
NAMED = names_reply(NAMES)
BODY = json.dumps(SAMPLE, ensure_ascii=False).encode()
NAMING_REQUEST = (b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n"
                  % len(BODY) + BODY)


def setUpModule():
    global CA, CA_DIR
    CA_DIR = tempfile.mkdtemp(prefix="stop-ca-")
    CA = TestCA(CA_DIR)


def tearDownModule():
    shutil.rmtree(CA_DIR, ignore_errors=True)


def closed_by_gateway(sock, timeout=5):
    """True when the gateway closed the connection (end of stream, or a reset) without sending
    anything more."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class GracefulStopTest(unittest.TestCase):
    def ai_gateway(self, knowledge_base_delay):
        """A gateway in AI mode whose knowledge base answers after the delay."""
        kb = KnowledgeBaseMock(Reply(200, records("A"), delay=knowledge_base_delay))
        self.addCleanup(kb.close)
        proxy = ConnectProxy("env", CA, {DEEPSEEK_HOST: deepseek_reply(NAMES),
                                         GEMINI_HOST: Reply(500, "gemini must not be asked")})
        self.addCleanup(proxy.close)
        config = {"dify_key": DIFY_KEY, "dify_url": kb.url, "deepseek_key": DEEPSEEK_KEY,
                  "gemini_key": GEMINI_KEY}
        gw = Gateway(config=config, env={"HTTPS_PROXY": proxy.url, "SSL_CERT_FILE": CA.ca_cert})
        self.addCleanup(gw.cleanup)
        return kb, gw.start()

    def held_naming_request(self, kb):
        """A naming request sent and waiting on the knowledge base."""
        held = connect(timeout=60)
        self.addCleanup(held.close)
        held.sendall(NAMING_REQUEST)
        self.assertTrue(wait_until(lambda: kb.requests), "the knowledge base was never asked")
        return held

    def wait_for_line(self, gw, line):
        self.assertTrue(wait_until(lambda: line in gw.stdout()), gw.stdout())

    def test_a_running_request_is_answered_while_new_connections_are_refused(self):
        kb, gw = self.ai_gateway(knowledge_base_delay=2)
        held = self.held_naming_request(kb)
        idle = connect()
        self.addCleanup(idle.close)
        idle.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(read_reply(idle).status, 200)
        silent = connect()
        self.addCleanup(silent.close)
        time.sleep(0.3)  # both are accepted and wait for a request

        gw.proc.send_signal(signal.SIGTERM)
        self.wait_for_line(
            gw, b"[SHUTDOWN] SIGTERM received: listener closed, 1 requests still running\n")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", PORT), timeout=2).close()
        self.assertTrue(closed_by_gateway(idle), "an idle keep-alive connection stayed open")
        self.assertTrue(closed_by_gateway(silent), "a connection without a request stayed open")

        reply = read_reply(held, timeout=30)
        self.assertEqual(reply.status, 200, reply.raw)
        self.assertEqual(reply.body, NAMED)
        self.assertEqual(reply.header("Connection"), "close")
        self.assertTrue(closed_by_gateway(held))
        self.assertEqual(gw.proc.wait(timeout=10), 0)
        self.assertTrue(gw.stdout().endswith(b"[SHUTDOWN] Every request answered; exiting\n"),
                        gw.stdout())

    def test_a_stop_among_clients_sending_back_to_back_cuts_no_request_short(self):
        """Keep-alive clients send request after request, each in two writes (the head and the
        start of the body, then the rest). Whenever the stop lands, a request whose first bytes
        reached the gateway is answered whole; a connection may only close between requests."""
        body = b'{"lastName":"Li"}'
        head = b"POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body)
        marker = b'{"status":"local_fallback"}'
        for round_ in range(3):
            with self.subTest(round=round_), Gateway() as gw:
                cut, answered, lock = [], [0], threading.Lock()

                def client():
                    try:
                        sock = connect(timeout=30)
                    except OSError:
                        return  # refused: the listener has closed
                    with sock:
                        while True:
                            try:
                                sock.sendall(head + body[:4])
                                time.sleep(0.002)
                                sock.sendall(body[4:])
                            except OSError:
                                return
                            reply = b""
                            try:
                                while not reply.endswith(marker):
                                    data = sock.recv(4096)
                                    if not data:
                                        break
                                    reply += data
                            except OSError as error:
                                reply += b"<%s>" % str(error).encode()
                            if not (reply.startswith(b"HTTP/1.1 200") and reply.endswith(marker)):
                                if reply:  # nothing at all: closed between requests
                                    with lock:
                                        cut.append(reply[:80])
                                return
                            with lock:
                                answered[0] += 1
                            if b"Connection: close" in reply:
                                return

                clients = [threading.Thread(target=client) for _ in range(150)]
                for thread in clients:
                    thread.start()
                self.assertTrue(wait_until(lambda: answered[0] >= 300), answered[0])
                gw.proc.send_signal(signal.SIGTERM)
                for thread in clients:
                    thread.join(60)
                self.assertEqual(gw.proc.wait(timeout=30), 0)
                self.assertEqual(cut, [])

    def test_an_idle_gateway_exits_at_once_with_status_0(self):
        for signum, name in ((signal.SIGTERM, b"SIGTERM"), (signal.SIGINT, b"SIGINT")):
            with self.subTest(signal=name), Gateway() as gw:
                self.assertEqual(request(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200)
                gw.proc.send_signal(signum)
                self.assertEqual(gw.proc.wait(timeout=5), 0)
                # The count may still take in the connection of the request just answered.
                self.assertRegex(gw.stdout(), re.compile(
                    b"\n\\[SHUTDOWN\\] " + name + b" received: listener closed, [01] requests still "
                    b"running\n\\[SHUTDOWN\\] Every request answered; exiting\n$"))

    def test_a_second_signal_ends_a_draining_gateway(self):
        kb, gw = self.ai_gateway(knowledge_base_delay=30)
        held = self.held_naming_request(kb)
        gw.proc.send_signal(signal.SIGTERM)
        self.wait_for_line(gw, b"requests still running\n")
        time.sleep(0.2)
        self.assertIsNone(gw.proc.poll(), "the first signal did not wait for the request")
        gw.proc.send_signal(signal.SIGINT)
        self.assertEqual(gw.proc.wait(timeout=5), -signal.SIGINT)
        self.assertTrue(closed_by_gateway(held))
        self.assertTrue(gw.stdout().endswith(b"[SHUTDOWN] SIGINT received again: exiting at once\n"),
                        gw.stdout())


if __name__ == "__main__":
    unittest.main()
