"""The naming page (web/) in Debian's chromium, served by the built gateway: once in Local Fallback
mode, where the page names the child itself, and once in AI mode against the mock knowledge base
and the mock model hosts behind the test CONNECT proxy. The browser side is
browser/page_test.mjs (node with playwright-core); this file starts the gateways and the peers."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import Gateway, PORT
from mocks.knowledge_base import KnowledgeBaseMock
from mocks.model_peers import DEEPSEEK_HOST, GEMINI_HOST, ConnectProxy, Reply, TestCA

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "..", "web")
BROWSER = os.path.join(HERE, "browser")
ORIGIN = "http://127.0.0.1:%d" % PORT

with open(os.path.join(BROWSER, "model_answers.json"), encoding="utf-8") as f:
    ANSWERS = {a["lastName"]: a for a in json.load(f)["answers"]}


def page_gateway(**kwargs):
    """A gateway whose static root is a copy of web/."""
    gw = Gateway(**kwargs)
    shutil.copytree(WEB, gw.root, dirs_exist_ok=True)
    return gw


def deepseek(request):
    """The model's answer for the family name in the prompt (model_answers.json)."""
    prompt = json.loads(request.body)["messages"][1]["content"]
    answer = ANSWERS[re.search(r"【姓氏】: (\S+)", prompt).group(1)]
    if answer.get("fail"):
        return Reply(500, "down")
    return Reply(200, json.dumps({"choices": [{"message": {"content": answer["text"]}}]},
                                 ensure_ascii=False))


class PageTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="page-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def browse(self, mode):
        proc = subprocess.run(["node", "page_test.mjs", mode, ORIGIN, self.folder], cwd=BROWSER,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        sys.stdout.write(proc.stdout.decode("utf-8", "replace"))
        self.assertEqual(proc.returncode, 0, "the browser test failed (output above)")

    def test_local_fallback_mode(self):
        with page_gateway():
            self.browse("local")

    def test_ai_mode(self):
        ca_dir = tempfile.mkdtemp(prefix="page-ca-")
        self.addCleanup(shutil.rmtree, ca_dir, True)
        ca = TestCA(ca_dir)
        kb = KnowledgeBaseMock()
        self.addCleanup(kb.close)
        proxy = ConnectProxy("env", ca, script={DEEPSEEK_HOST: deepseek,
                                                GEMINI_HOST: Reply(500, "down")})
        self.addCleanup(proxy.close)
        config = {"dify_key": "dataset-page-SECRET-1", "dify_url": kb.url + "/v1",
                  "deepseek_key": "sk-page-SECRET-2", "gemini_key": "AIza-page-SECRET-3"}
        env = {"HTTPS_PROXY": proxy.url, "SSL_CERT_FILE": ca.ca_cert}
        with page_gateway(config=config, env=env):
            self.browse("ai")
        # Every answer was asked of the model, through the gateway.
        asked = {re.search(r"【姓氏】: (\S+)", json.loads(r.body)["messages"][1]["content"]).group(1)
                 for r in proxy.requests if r.header("Host") == DEEPSEEK_HOST}
        self.assertEqual(asked, set(ANSWERS))


if __name__ == "__main__":
    unittest.main()
