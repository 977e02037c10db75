"""A burst of naming requests with a model that takes seconds to answer, as real ones do: the
calls to the model must not wait for each other's answers, so each keeps its whole budget and
every request gets the model's names.

The model host speaks HTTP/2 behind the test proxy (mocks/http2_model.py); the knowledge base
answers at once."""

import json
import shutil
import tempfile
import threading
import unittest

from harness import Gateway
from mocks.http2_model import Http2ModelHost
from mocks.model_peers import TestCA
from test_naming import DEEPSEEK_KEY, DIFY_KEY, SAMPLE, KnowledgeBase, post_json

NAMES = json.dumps([{"name": "鹿鸣"}], ensure_ascii=False, separators=(",", ":"))
CHAT_REPLY = json.dumps({"choices": [{"message": {"content": NAMES}}]},
                        ensure_ascii=False).encode()
MODEL_DELAY = 5.0
COUNT = 200


class ModelBurstTest(unittest.TestCase):
    def test_every_request_of_a_burst_gets_the_slow_models_names(self):
        ca_dir = tempfile.mkdtemp(prefix="burst-ca-")
        self.addCleanup(shutil.rmtree, ca_dir, True)
        ca = TestCA(ca_dir)
        host = Http2ModelHost(ca, CHAT_REPLY, delay=MODEL_DELAY)
        self.addCleanup(host.close)
        kb = KnowledgeBase()
        self.addCleanup(kb.close)
        config = {"dify_key": DIFY_KEY, "dify_url": kb.url + "/v1", "deepseek_key": DEEPSEEK_KEY}
        env = {"HTTPS_PROXY": host.proxy.url, "SSL_CERT_FILE": ca.ca_cert}
        replies = [None] * COUNT
        start = threading.Barrier(COUNT)

        def call(i):
            start.wait()
            try:
                replies[i] = post_json(SAMPLE).body
            except OSError as e:
                replies[i] = repr(e).encode()

        with Gateway(config=config, env=env) as gw:
            threads = [threading.Thread(target=call, args=(i,)) for i in range(COUNT)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            log = gw.stdout().decode()
        names = ('"names":' + NAMES + "}").encode()
        failed = [r[:200] for r in replies if not (r.startswith(b'{"bazi":') and r.endswith(names))]
        self.assertEqual(failed, [], "%d of %d without the model's names" % (len(failed), COUNT))
        self.assertNotIn("[LLM FALLBACK]", log)
        # Every call reached the model before it had answered any: none waited for another's
        # answer to be let out.
        self.assertEqual(host.backend.held_before_first_answer, COUNT)


if __name__ == "__main__":
    unittest.main()
