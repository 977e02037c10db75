"""The outbound HTTP library (libcurl and the TLS, LDAP, Kerberos, ... libraries it pulls in) is
mapped into the gateway only once it calls out: never at start-up, at config load, or for
requests that call nobody (the static root, Local Fallback mode)."""

import shutil
import tempfile
import unittest

from harness import Gateway, get
from mocks.model_peers import DEEPSEEK_HOST, ConnectProxy, TestCA
from test_naming import (DEEPSEEK_KEY, DIFY_KEY, GEMINI_KEY, MARKER, SAMPLE, KnowledgeBase,
                         deepseek_reply, post_json)

OUTBOUND_LIBRARIES = ("libcurl", "libssl", "libcrypto")


def mapped_outbound_libraries(gw):
    with open("/proc/%d/maps" % gw.proc.pid) as f:
        maps = f.read()
    return sorted({name for name in OUTBOUND_LIBRARIES if "/" + name in maps})


class LazyCurlTest(unittest.TestCase):
    def test_local_fallback_mode_never_maps_it(self):
        with Gateway(config={"dify_key": DIFY_KEY, "proxy": "socks5://127.0.0.1:9"}) as gw:
            self.assertEqual(get("/").status, 200)
            reply = post_json(SAMPLE)
            self.assertEqual(reply.body, MARKER)
            self.assertEqual(mapped_outbound_libraries(gw), [])

    def test_mapped_by_the_first_outbound_call_not_before(self):
        ca_dir = tempfile.mkdtemp(prefix="lazy-curl-ca-")
        self.addCleanup(shutil.rmtree, ca_dir, True)
        ca = TestCA(ca_dir)
        kb = KnowledgeBase()
        self.addCleanup(kb.close)
        proxy = ConnectProxy("env", ca, script={DEEPSEEK_HOST: deepseek_reply("[]")})
        self.addCleanup(proxy.close)
        # Every key and a model proxy configured: AI mode, its settings read and checked.
        config = {"dify_key": DIFY_KEY, "dify_url": kb.url + "/v1", "deepseek_key": DEEPSEEK_KEY,
                  "gemini_key": GEMINI_KEY, "proxy": proxy.url}
        env = {"HTTPS_PROXY": proxy.url, "SSL_CERT_FILE": ca.ca_cert}
        with Gateway(config=config, env=env) as gw:
            self.assertEqual(get("/").status, 200)
            self.assertEqual(mapped_outbound_libraries(gw), [])
            reply = post_json(SAMPLE)
            self.assertEqual(reply.status, 200)
            self.assertTrue(reply.body.startswith(b'{"bazi":'), reply.body)
            self.assertEqual(len(kb.requests), 1)
            self.assertIn("libcurl", mapped_outbound_libraries(gw))


if __name__ == "__main__":
    unittest.main()
