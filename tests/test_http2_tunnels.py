"""Calls through the environment's HTTP proxy to a model host that speaks HTTP/2: the gateway
negotiates HTTP/2 inside the proxy's tunnels and many requests share a tunnel.

The model host is nghttpx (TLS with the test CA's certificate, h2 offered by ALPN) in front of a
small HTTP/1.1 backend; nghttpx tells the backend, in a Via header, which HTTP version the
gateway spoke to it. The proxy pipes every tunnel, whatever its target, to nghttpx."""

import json
import shutil
import tempfile
import threading
import unittest

from harness import Gateway
from mocks.http2_model import Http2ModelHost
from mocks.model_peers import TestCA
from test_naming import DEEPSEEK_KEY, DIFY_KEY, SAMPLE, KnowledgeBase, post_json

CHAT_REPLY = json.dumps({"choices": [{"message": {"content": "[]"}}]}).encode()


class Http2TunnelTest(unittest.TestCase):
    def setUp(self):
        ca_dir = tempfile.mkdtemp(prefix="h2-tunnel-ca-")
        self.addCleanup(shutil.rmtree, ca_dir, True)
        ca = TestCA(ca_dir)
        host = Http2ModelHost(ca, CHAT_REPLY)
        self.addCleanup(host.close)
        self.backend, self.proxy = host.backend, host.proxy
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
