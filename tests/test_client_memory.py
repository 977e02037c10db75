"""What clients make the gateway hold stays inside its memory budget: request heads and bodies as
their bytes arrive (an announced length costs nothing until it is sent), each connection's own
buffer, and what a naming request builds from its body until its reply is written. A request that
waits for room longer than the budget's wait limit gets 503 with Retry-After; memory goes back to
the system after a burst. Memory is read from /proc; each test has a gateway of its own, so that
what an earlier test left in the allocator does not count."""

import json
import os
import resource
import selectors
import shutil
import socket
import tempfile
import time
import unittest

from harness import UNDER_SANITIZER, Gateway, connect, read_reply, request
from mocks.knowledge_base import KnowledgeBaseMock
from mocks.model_peers import DEEPSEEK_HOST, GEMINI_HOST, ConnectProxy, Reply, TestCA

HELLO = b"hello\n"
MIB = 1024
# What clients' requests may make the gateway hold in all (docs/reliability.md), in KiB.
BUDGET_KIB = 384 * MIB
# The process's own size beside it: code, the allocator's and the event loop's bookkeeping,
# coroutine frames and sockets of the connections.
NORMAL_KIB = 64 * MIB
NO_MEMORY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Connection: close\r\nRetry-After: 10\r\n\r\n503 Service Unavailable")


def naming_request(body):
    return (b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def naming_body(last_name):
    return json.dumps({"lastName": last_name, "gender": "男",
                       "bazi": {"xishen": "水木"}}, ensure_ascii=False).encode()


def get_hello(extra=b""):
    return b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n" + extra + b"\r\n"


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            needed = hard
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    return needed


def gateway(**kwargs):
    gw = Gateway(**kwargs)
    with open(os.path.join(gw.root, "hello.txt"), "wb") as f:
        f.write(HELLO)
    return gw


@unittest.skipIf(UNDER_SANITIZER, "the resident size is the sanitizer's")
class ClientMemoryTest(unittest.TestCase):
    def test_an_announced_length_costs_nothing_until_it_is_sent(self):
        # 260 clients announce 1 MiB bodies and send one byte: others are served at once.
        with gateway() as gw:
            held = []
            try:
                for _ in range(260):
                    s = connect()
                    s.sendall(b"POST /api/name HTTP/1.1\r\nHost: localhost\r\n"
                              b"Content-Length: 1048576\r\n\r\n{")
                    held.append(s)
                time.sleep(0.5)
                # Liveness bounds only: before, both waited as long as the 260 stayed.
                body = naming_body("x" * 100000)
                reply = request(naming_request(body), timeout=5)
                self.assertEqual((reply.status, reply.body), (200, b'{"status":"local_fallback"}'))
                reply = request(get_hello(b"Cookie: " + b"c" * 20000 + b"\r\n"), timeout=5)
                self.assertEqual((reply.status, reply.body), (200, HELLO))
            finally:
                for s in held:
                    s.close()

    def test_connections_own_buffers_count_and_memory_goes_back(self):
        # Many connections each send 10.5 KB of a head that never ends. Those the budget has no
        # room for wait for it, and at the wait limit get the 503 and are closed.
        wanted = 19500
        clients = raise_descriptor_limit(wanted + 200) - 200
        if clients < 5000:
            self.skipTest("too few descriptors: %d" % clients)
        with gateway() as gw:
            for _ in range(20):
                request(get_hello())
            start = gw.rss_kib()
            part = (b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nX-Long: " + b"a" * 10450)
            sent_at = {}
            selector = selectors.EpollSelector()
            peak = start
            refused = []
            try:
                for i in range(clients):
                    try:
                        s = socket.create_connection(("127.0.0.1", 8099), timeout=10)
                        s.sendall(part)
                    except OSError:
                        break  # refused once the gateway has no descriptor left
                    sent_at[s] = time.monotonic()
                    selector.register(s, selectors.EVENT_READ)
                    if i % 1000 == 0:
                        peak = max(peak, gw.rss_kib())
                self.assertGreater(len(sent_at), 5000)
                # Watch them for longer than the wait limit: whatever comes back is the 503.
                replies = {}
                until = time.monotonic() + 13
                while time.monotonic() < until:
                    for key, _ in selector.select(timeout=0.5):
                        s = key.fileobj
                        try:
                            chunk = s.recv(65536)
                        except ConnectionResetError:
                            chunk = b""
                        if chunk:
                            replies[s] = replies.get(s, b"") + chunk
                            continue
                        selector.unregister(s)
                        refused.append(replies.pop(s, b""))
                    peak = max(peak, gw.rss_kib())
                self.assertLess(peak - start, BUDGET_KIB + NORMAL_KIB, (start, peak, len(sent_at)))
                self.assertGreater(len(refused), 0)
                self.assertEqual(set(refused), {NO_MEMORY})
            finally:
                selector.close()
                for s in sent_at:
                    s.close()
            # Within 20 s of their going, the memory is back near where it started.
            for _ in range(200):
                rss = gw.rss_kib()
                if rss < start + 32 * MIB:
                    break
                time.sleep(0.1)
            self.assertLess(rss, start + 32 * MIB, (start, peak, rss))
            self.assertEqual(request(get_hello()).body, HELLO)


def setUpModule():
    global CA, CA_DIR
    CA_DIR = tempfile.mkdtemp(prefix="client-memory-ca-")
    CA = TestCA(CA_DIR)


def tearDownModule():
    shutil.rmtree(CA_DIR, ignore_errors=True)


@unittest.skipIf(UNDER_SANITIZER, "the resident size is the sanitizer's")
class NamingCopiesTest(unittest.TestCase):
    def test_what_naming_requests_build_stays_inside_the_budget(self):
        # 300 naming requests with a family name of 1,000,000 bytes, the model answering after
        # 12 s: the body, the query, the prompt and the bodies sent to the peers all count.
        raise_descriptor_limit(2000)
        kb = KnowledgeBaseMock(Reply(200, '{"records":[{"segment":{"content":"A"}}]}'))
        proxy = ConnectProxy("env", CA)
        answer = json.dumps({"choices": [{"message": {"content": "[]"}}]})
        proxy.script = {DEEPSEEK_HOST: Reply(200, answer, delay=12),
                        GEMINI_HOST: Reply(500, "unused")}
        gw = gateway(config={"dify_key": "kb-MEMORY-7301", "dify_url": kb.url,
                             "deepseek_key": "sk-MEMORY-7302", "gemini_key": "AIza-MEMORY-7303"},
                     env={"HTTPS_PROXY": proxy.url, "SSL_CERT_FILE": CA.ca_cert})
        try:
            with gw:
                request(naming_request(naming_body("李")), timeout=30)  # warm up
                before = gw.rss_kib()
                body = naming_request(naming_body("x" * 1000000))
                clients = []
                for _ in range(300):
                    s = connect(60)
                    s.sendall(body)
                    clients.append(s)
                statuses = []
                for s in clients:
                    with s:
                        statuses.append(read_reply(s, timeout=60).status)
                peak = gw.rss_kib("VmHWM")
                # Every one answered: by the model, or refused for room.
                self.assertEqual(len(statuses), 300)
                self.assertEqual(set(statuses) - {200, 503}, set(), statuses)
                self.assertIn(200, statuses)
                self.assertLess(peak - before, BUDGET_KIB + NORMAL_KIB, (before, peak))
        finally:
            gw.cleanup()
            kb.close()
            proxy.close()


if __name__ == "__main__":
    unittest.main()
