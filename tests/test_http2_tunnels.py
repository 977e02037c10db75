"""Calls through the environment's HTTP proxy to a model host that speaks HTTP/2: the gateway
negotiates HTTP/2 inside the proxy's tunnels and many requests share a tunnel.

The model host is nghttpx (TLS with the test CA's certificate, h2 offered by ALPN) in front of a
small HTTP/1.1 backend; nghttpx tells the backend, in a Via header, which HTTP version the
gateway spoke to it. The proxy pipes every tunnel, whatever its target, to nghttpx."""

import ctypes
import json
import os
import shutil
import tempfile
import threading
import unittest

from harness import PORT, Gateway
from mocks.http2_model import Http2ModelHost
from mocks.model_peers import TestCA
from test_naming import DEEPSEEK_KEY, DIFY_KEY, SAMPLE, KnowledgeBase, closed_port, post_json

CHAT_REPLY = json.dumps({"choices": [{"message": {"content": "[]"}}]}).encode()


def libcurl_version():
    """The version number of the libcurl the gateway loads (0x075801 for 7.88.1)."""
    library = ctypes.CDLL("libcurl.so.4")
    library.curl_version.restype = ctypes.c_char_p
    text = library.curl_version().decode()  # "libcurl/7.88.1 OpenSSL/..."
    major, minor, patch = (int(n) for n in text.split()[0].split("/")[1].split(".")[:3])
    return major << 16 | minor << 8 | patch


def listening_ports(pid):
    """The TCP ports the process listens on."""
    sockets = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            sockets.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in list(f)[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in sockets:  # 0A: LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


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

    def test_a_loopback_port_is_listened_on_only_for_tunnels_of_our_own(self):
        # Only libcurl 7.87 and 7.88 need the gateway's own tunnels, and only through an
        # http:// proxy; other calls open no port of the gateway's besides its own.
        own_tunnels = 0x075700 <= libcurl_version() < 0x080000
        cases = [
            (self.proxy.url, own_tunnels),
            ("socks5://127.0.0.1:%d" % closed_port(), False),  # libcurl's own proxy
        ]
        for proxy, listens in cases:
            with self.subTest(proxy=proxy):
                env = dict(self.env, HTTPS_PROXY=proxy)
                with Gateway(config=self.config, env=env) as gateway:
                    self.assertEqual(post_json(SAMPLE).status, 200)
                    ports = listening_ports(gateway.proc.pid)
                self.assertIn(PORT, ports)
                self.assertEqual(len(ports), 2 if listens else 1, ports)


if __name__ == "__main__":
    unittest.main()
