"""Black-box tests of the model channel: DeepSeek first, Gemini second, then the fallback marker.

The channel runs in tests/tools/channel_probe (path in CHANNEL_PROBE), a small program that loads
config.json as the service does and runs the channel once with prompts from files. The model
services are mocks behind CONNECT proxies that terminate TLS with a certificate from a test CA
made at test time; the probe reaches them through HTTPS_PROXY (the default transport) or the
config `proxy` (Gemini only), trusting the test CA through SSL_CERT_FILE.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from mocks.model_peers import DEEPSEEK_HOST, GEMINI_HOST, ConnectProxy, Reply, TestCA

PROBE = os.environ.get("CHANNEL_PROBE", "")
MARKER = b'{"status":"local_fallback"}'

DEEPSEEK_KEY = "sk-deepseek-SECRET-0001"
DIFY_KEY = "dataset-dify-SECRET-0002"
GEMINI_KEY = "AIzaGEMINI-SECRET/0003+x"
KEYS = [DEEPSEEK_KEY, DIFY_KEY, GEMINI_KEY]

# Prompts with every kind of character the writer treats specially, and what they become.
SYSTEM = 'Sys "q" \\ <b>&\n\t/\x01 中文\u2028!'
SYSTEM_JSON = 'Sys \\"q\\" \\\\ \\u003cb\\u003e\\u0026\\n\\t/\\u0001 中文\\u2028!'
USER = '用户 {"lastName":"李"}\r end'
USER_JSON = '用户 {\\"lastName\\":\\"李\\"}\\r end'

DEEPSEEK_BODY = ('{"messages":[{"content":"' + SYSTEM_JSON + '","role":"system"},'
                 '{"content":"' + USER_JSON + '","role":"user"}],"model":"deepseek-chat",'
                 '"response_format":{"type":"json_object"},"temperature":0.7}').encode()
GEMINI_BODY = ('{"contents":[{"parts":[{"text":"' + SYSTEM_JSON + '\\n\\n用户输入内容:\\n' +
               USER_JSON + '"}]}],"generationConfig":{"responseMimeType":"application/json",'
               '"temperature":0.7}}').encode()
GEMINI_PATH = "/v1beta/models/gemini-2.5-flash:generateContent?key="


def deepseek_reply(content):
    return Reply(200, json.dumps({"choices": [{"message": {"content": content}}]}))


def gemini_reply(text):
    return Reply(200, json.dumps({"candidates": [{"content": {"parts": [{"text": text}]}}]}))


class Run:
    def __init__(self, result, stdout, stderr):
        self.result = result
        self.stdout = stdout
        self.stderr = stderr
        self.lines = [l for l in stdout.split("\n") if l.startswith("[LLM")]


def setUpModule():
    global CA, OTHER_CA, CA_DIR
    if not PROBE:
        raise unittest.SkipTest("CHANNEL_PROBE is not set")
    CA_DIR = tempfile.mkdtemp(prefix="llm-ca-")
    for name in ("trusted", "other"):
        os.mkdir(os.path.join(CA_DIR, name))
    CA = TestCA(os.path.join(CA_DIR, "trusted"))
    OTHER_CA = TestCA(os.path.join(CA_DIR, "other"))


def tearDownModule():
    shutil.rmtree(CA_DIR, ignore_errors=True)


class ChannelTest(unittest.TestCase):
    def setUp(self):
        # env: the proxy of the default transport; alt: a second one, for the config `proxy`.
        self.env = ConnectProxy("env", CA)
        self.alt = ConnectProxy("alt", CA)
        self.addCleanup(self.env.close)
        self.addCleanup(self.alt.close)

    def config(self, **overrides):
        cfg = {"dify_key": DIFY_KEY, "dify_url": "http://127.0.0.1:9/v1",
               "deepseek_key": DEEPSEEK_KEY, "gemini_key": GEMINI_KEY, "proxy": ""}
        cfg.update(overrides)
        return cfg

    def script(self, deepseek, gemini):
        for proxy in (self.env, self.alt):
            proxy.script = {DEEPSEEK_HOST: deepseek, GEMINI_HOST: gemini}

    def run_probe(self, config, ca_file=None, timeout=60):
        tmp = tempfile.mkdtemp(prefix="llm-probe-")
        self.addCleanup(shutil.rmtree, tmp, True)
        bindir = os.path.join(tmp, "bin")
        os.mkdir(bindir)
        probe = shutil.copy(PROBE, os.path.join(bindir, "channel_probe"))
        with open(os.path.join(bindir, "config.json"), "w") as f:
            json.dump(config, f)
        paths = []
        for name, text in (("system.txt", SYSTEM), ("user.txt", USER)):
            paths.append(os.path.join(tmp, name))
            with open(paths[-1], "w", encoding="utf-8") as f:
                f.write(text)
        result_path = os.path.join(tmp, "result")
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy",
                                    "ssl_cert_file", "ssl_cert_dir")}
        env["HTTPS_PROXY"] = self.env.url
        env["SSL_CERT_FILE"] = ca_file or CA.ca_cert
        proc = subprocess.run([probe, *paths, result_path], cwd=tmp, env=env,
                              capture_output=True, timeout=timeout)
        stdout = proc.stdout.decode("utf-8", "replace")
        stderr = proc.stderr.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, stdout + stderr)
        for key in KEYS:
            for form in (key, urllib.parse.quote(key, safe="")):
                self.assertNotIn(form, stdout + stderr, "a key reached the output")
        with open(result_path, "rb") as f:
            return Run(f.read(), stdout, stderr)

    def fallback_line(self, error):
        return ("[LLM FALLBACK] DeepSeek API failed or timed out: %s. "
                "Activating Google Gemini failover..." % error)

    def error_line(self, error):
        return "[LLM ERROR] Both DeepSeek and Gemini channels failed: %s" % error

    def test_deepseek_answer_returned_from_exact_request(self):
        self.script(deepseek_reply('[{"name":"李白"}]'), gemini_reply("unused"))
        run = self.run_probe(self.config())
        self.assertEqual(run.result, '[{"name":"李白"}]'.encode())
        self.assertEqual(run.lines, [])
        self.assertEqual(self.env.connects, [DEEPSEEK_HOST + ":443"])
        self.assertEqual(self.alt.connects, [])
        [req] = self.env.requests
        self.assertEqual((req.method, req.target), ("POST", "/chat/completions"))
        self.assertEqual(req.header("Host"), DEEPSEEK_HOST)
        self.assertEqual(req.header("Content-Type"), "application/json")
        self.assertEqual(req.header("Authorization"), "Bearer " + DEEPSEEK_KEY)
        self.assertEqual(req.body, DEEPSEEK_BODY)

    def test_gemini_answers_when_deepseek_gives_nothing_usable(self):
        cases = [
            (Reply(429, '{"error":{"message":"Rate limit reached"}}'),
             'HTTP status 429: {"error":{"message":"Rate limit reached"}}'),
            (deepseek_reply(None), "<nil>"),
            (deepseek_reply(""), "<nil>"),
            (Reply(200, '{"choices":[]}'), "invalid DeepSeek response structure"),
            (Reply(200, "not json"), "invalid DeepSeek response structure"),
        ]
        for deepseek, error in cases:
            with self.subTest(error=error):
                self.env.requests.clear()
                self.script(deepseek, gemini_reply('[{"name":"杜甫"}]'))
                run = self.run_probe(self.config())
                self.assertEqual(run.result, '[{"name":"杜甫"}]'.encode())
                self.assertEqual(run.lines, [self.fallback_line(error)])
                hosts = [r.header("Host") for r in self.env.requests]
                self.assertEqual(hosts, [DEEPSEEK_HOST, GEMINI_HOST])
        gemini = self.env.requests[-1]
        self.assertEqual((gemini.method, gemini.target), ("POST", GEMINI_PATH + GEMINI_KEY))
        self.assertEqual(gemini.header("Content-Type"), "application/json")
        self.assertIsNone(gemini.header("Authorization"))
        self.assertEqual(gemini.body, GEMINI_BODY)
        self.assertEqual(self.alt.connects, [])

    def test_both_failing_gives_the_fallback_marker(self):
        cases = [
            (Reply(200, '{"candidates":[{"finishReason":"SAFETY"}]}'),
             "empty Gemini parts response"),
            (Reply(200, '{"candidates":[]}'), "invalid Gemini response structure"),
            (Reply(200, '{"candidates":[{"content":{"parts":[{"inlineData":{}}]}}]}'), "<nil>"),
            (Reply(503, "overloaded"), "HTTP status 503: overloaded"),
        ]
        for gemini, error in cases:
            with self.subTest(error=error):
                self.script(Reply(500, "boom"), gemini)
                run = self.run_probe(self.config())
                self.assertEqual(run.result, MARKER)
                self.assertEqual(run.lines, [self.fallback_line("HTTP status 500: boom"),
                                             self.error_line(error)])

    def test_configured_proxy_carries_gemini_only(self):
        for setting in (self.alt.url, "socks5://127.0.0.1:%d" % self.alt.port):
            with self.subTest(proxy=setting):
                self.env.connects.clear()
                self.alt.connects.clear()
                self.script(Reply(500, "down"), gemini_reply("[]"))
                run = self.run_probe(self.config(proxy=setting))
                self.assertEqual(run.result, b"[]")
                self.assertEqual(self.env.connects, [DEEPSEEK_HOST + ":443"])
                self.assertEqual(self.alt.connects, [GEMINI_HOST + ":443"])

    def test_unparsable_proxy_is_ignored_silently(self):
        self.script(Reply(500, "down"), gemini_reply("[1]"))
        run = self.run_probe(self.config(proxy="127.0.0.1:%d" % self.alt.port))
        self.assertEqual(run.result, b"[1]")
        self.assertEqual(run.lines, [self.fallback_line("HTTP status 500: down")])
        self.assertEqual(self.env.connects, [DEEPSEEK_HOST + ":443", GEMINI_HOST + ":443"])
        self.assertEqual(self.alt.connects, [])
        other = [l for l in run.stdout.split("\n") if l and not l.startswith("[")]
        self.assertEqual(other, [])

    def test_empty_gemini_key_is_still_sent(self):
        self.script(Reply(500, "down"), Reply(400, '{"error":"API key not valid"}'))
        run = self.run_probe(self.config(gemini_key=""))
        self.assertEqual(run.result, MARKER)
        self.assertEqual(self.env.requests[-1].target, GEMINI_PATH)
        self.assertEqual(run.lines[-1],
                         self.error_line('HTTP status 400: {"error":"API key not valid"}'))

    def test_keys_are_masked_in_transport_and_status_errors(self):
        # The configured proxy refuses the tunnel: the error quotes the address with the key.
        self.alt.refuse = True
        self.script(Reply(401, '{"error":"bad key %s"}' % DEEPSEEK_KEY), gemini_reply("x"))
        run = self.run_probe(self.config(proxy=self.alt.url))
        self.assertEqual(run.result, MARKER)
        self.assertEqual(run.lines[0], self.fallback_line('HTTP status 401: {"error":"bad key ***"}'))
        self.assertTrue(run.lines[1].startswith(self.error_line(
            'Post "https://%s%s***": ' % (GEMINI_HOST, GEMINI_PATH))), run.lines[1])
        self.assertIn("CONNECT", run.lines[1])
        self.assertEqual(self.alt.connects, [GEMINI_HOST + ":443"])

    def test_environment_proxy_refusing_the_tunnel_fails_both_models(self):
        # The tunnels through the environment's proxy are opened by the gateway itself; a refusal
        # reads as libcurl words its own.
        self.env.refuse = True
        self.script(deepseek_reply("never"), gemini_reply("never"))
        run = self.run_probe(self.config())
        self.assertEqual(run.result, MARKER)
        self.assertEqual(run.lines, [
            self.fallback_line('Post "https://%s/chat/completions": '
                               "CONNECT tunnel failed, response 403" % DEEPSEEK_HOST),
            self.error_line('Post "https://%s%s***": CONNECT tunnel failed, response 403'
                            % (GEMINI_HOST, GEMINI_PATH))])
        self.assertEqual(self.env.connects[-2:], [DEEPSEEK_HOST + ":443", GEMINI_HOST + ":443"])

    def test_untrusted_certificate_fails_both_models(self):
        self.script(deepseek_reply("never"), gemini_reply("never"))
        run = self.run_probe(self.config(), ca_file=OTHER_CA.ca_cert)
        self.assertEqual(run.result, MARKER)
        self.assertEqual(len(run.lines), 2)
        self.assertTrue(run.lines[0].startswith(
            '[LLM FALLBACK] DeepSeek API failed or timed out: Post "https://%s/chat/completions": '
            % DEEPSEEK_HOST), run.lines[0])
        self.assertRegex(run.lines[0], "(?i)certificate")
        self.assertEqual(self.env.requests, [])

    def test_slow_deepseek_falls_over_after_its_budget(self):
        # Slow test (~16 s): DeepSeek answers after 16 s, past its 15 s budget.
        self.script(Reply(200, '{"choices":[{"message":{"content":"late"}}]}', delay=16),
                    gemini_reply("[2]"))
        run = self.run_probe(self.config(), timeout=90)
        self.assertEqual(run.result, b"[2]")
        self.assertEqual(len(run.lines), 1)
        self.assertRegex(run.lines[0], re.escape(
            '[LLM FALLBACK] DeepSeek API failed or timed out: Post "https://%s/chat/completions": '
            'Operation timed out after ' % DEEPSEEK_HOST) + r"150\d\d milliseconds with 0 bytes "
            r"received\. Activating Google Gemini failover\.\.\.$")


if __name__ == "__main__":
    unittest.main()
