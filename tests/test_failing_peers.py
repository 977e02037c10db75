"""The naming pipeline when its peers fail: the knowledge base, DeepSeek and Gemini refuse
connections, reset mid-reply, hang, send more than the outbound client takes, present a
certificate that must not be trusted, send JSON that is broken or of the wrong shape, or end their
body by closing the connection. Each failure has one defined outcome: no candidates for the
prompt, the next model, or the fallback marker, with the log line that says why and no key in
any output (the harness checks that for every reply and at every gateway's stop).

Peers: the knowledge base is a loopback mock (tests/mocks/knowledge_base.py); the model hosts sit
behind the test CONNECT proxy (tests/mocks/model_peers.py), trusted through SSL_CERT_FILE.
"""

import base64
import json
import os
import shutil
import socket
import tempfile
import time
import unittest

from harness import UNDER_SANITIZER, Gateway, connect, read_reply
from mocks.knowledge_base import KnowledgeBaseMock
from mocks.model_peers import DEEPSEEK_HOST, GEMINI_HOST, ConnectProxy, Reply, TestCA
from test_naming import names_reply

MARKER = b'{"status":"local_fallback"}'
DIFY_KEY = "dataset-kb-FAILING-8101"
DEEPSEEK_KEY = "sk-ds-FAILING-8102"
GEMINI_KEY = "AIza-gm-FAILING-8103"

REQUEST = {"lastName": "杨", "gender": "男",
           "bazi": {"genderTxt": "乾造", "baziStr": "甲辰 丁卯 庚午 庚辰",
                    "wuxingStr": "金2 木2 水0 火2 土2", "xishen": "水木"}}
CANDIDATES_LABEL = "【古籍召回候选字及出处】:\n"

# The outbound client refuses reply bodies above 16 MiB.
REPLY_CAP = 16 * 1024 * 1024
OVER_CAP = REPLY_CAP + 1024 * 1024

DEEPSEEK_ERROR = 'Post "https://api.deepseek.com/chat/completions": '
GEMINI_ERROR = ('Post "https://generativelanguage.googleapis.com/v1beta/models/'
                'gemini-2.5-flash:generateContent?key=')
DIFY_WARNING = "[DIFY WARNING] RAG retrieval connection failed: "
FALLBACK = "[LLM FALLBACK] DeepSeek API failed or timed out: "
FALLBACK_END = ". Activating Google Gemini failover...\n"
BOTH_FAILED = "[LLM ERROR] Both DeepSeek and Gemini channels failed: "


def records(*contents):
    return json.dumps({"records": [{"segment": {"content": c}} for c in contents]})


def deepseek(content):
    return Reply(200, json.dumps({"choices": [{"message": {"content": content}}]}))


def gemini(text):
    return Reply(200, json.dumps({"candidates": [{"content": {"parts": [{"text": text}]}}]}))


def post_naming(timeout=90):
    body = json.dumps(REQUEST, ensure_ascii=False).encode()
    with connect(timeout) as s:
        s.sendall(b"POST /api/name HTTP/1.1\r\nHost: localhost\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return read_reply(s, timeout=timeout)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def setUpModule():
    global CA, OTHER_CA, WRONG_NAME_CA, CA_DIR, TRUST
    CA_DIR = tempfile.mkdtemp(prefix="failing-peers-ca-")
    for name in ("trusted", "other", "wrongname"):
        os.mkdir(os.path.join(CA_DIR, name))
    CA = TestCA(os.path.join(CA_DIR, "trusted"))
    # Signed by a CA the gateway does not know.
    OTHER_CA = TestCA(os.path.join(CA_DIR, "other"))
    # Signed by a trusted CA, but for another host name.
    WRONG_NAME_CA = TestCA(os.path.join(CA_DIR, "wrongname"), hosts=("wrong.example",))
    TRUST = os.path.join(CA_DIR, "trust.pem")
    with open(TRUST, "wb") as out:
        for ca in (CA, WRONG_NAME_CA):
            with open(ca.ca_cert, "rb") as f:
                out.write(f.read())


def tearDownModule():
    shutil.rmtree(CA_DIR, ignore_errors=True)


def ai_gateway(dify_url, https_proxy, proxy=""):
    config = {"dify_key": DIFY_KEY, "dify_url": dify_url, "deepseek_key": DEEPSEEK_KEY,
              "gemini_key": GEMINI_KEY, "proxy": proxy}
    return Gateway(config=config, env={"HTTPS_PROXY": https_proxy, "SSL_CERT_FILE": TRUST})


class PeerCase(unittest.TestCase):
    """One gateway in AI mode against a knowledge base and one proxy for both model hosts; each
    test scripts the peers and reads the reply and the lines logged for it."""

    @classmethod
    def setUpClass(cls):
        cls.kb = KnowledgeBaseMock()
        cls.proxy = ConnectProxy("env", CA)
        cls.gw = ai_gateway(cls.kb.url, cls.proxy.url).start()

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()
        cls.kb.close()
        cls.proxy.close()

    def setUp(self):
        self.script(records("A"), deepseek("[]"), Reply(500, "gemini must not be asked"))

    def tearDown(self):
        self.assertIsNone(self.gw.proc.poll(), self.gw.stderr())

    def script(self, kb, deepseek_reply, gemini_reply):
        self.kb.reply = kb if isinstance(kb, Reply) else Reply(200, kb)
        self.proxy.script = {DEEPSEEK_HOST: deepseek_reply, GEMINI_HOST: gemini_reply}

    def run_request(self, timeout=90):
        """(reply, log lines of this request, the user prompt DeepSeek got or None)."""
        self.kb.requests.clear()
        self.proxy.requests.clear()
        start = len(self.gw.stdout())
        reply = post_naming(timeout)
        self.assertEqual(reply.status, 200, reply.raw)
        log = self.gw.stdout()[start:].decode()
        asked = [r for r in self.proxy.requests if r.header("Host") == DEEPSEEK_HOST]
        prompt = json.loads(asked[0].body)["messages"][1]["content"] if asked else None
        return reply, log, prompt

    def assertOneLine(self, log, prefix, contains, suffix="\n"):
        self.assertEqual(log.count("\n"), 1, log)
        self.assertTrue(log.startswith(prefix), log)
        self.assertTrue(log.endswith(suffix), log)
        self.assertIn(contains, log)


class KnowledgeBaseFailureTest(PeerCase):
    """A failing knowledge base costs the prompt its candidates, never the reply."""

    def test_transport_failures_give_no_candidates_and_one_warning(self):
        cases = [
            ("reset mid-reply", Reply(200, records("A" * 4000), shape="reset"), ""),
            ("reply over the cap", Reply(200, records("A"), size=OVER_CAP),
             "reply body too large"),
            ("endless close-delimited reply", Reply(200, records("A"), shape="close",
                                                    size=8 * REPLY_CAP), "reply body too large"),
        ]
        for name, kb, reason in cases:
            with self.subTest(name):
                self.script(kb, deepseek("[]"), Reply(500, "unused"))
                reply, log, prompt = self.run_request()
                self.assertEqual(reply.body, names_reply("[]"))
                self.assertNotIn(CANDIDATES_LABEL, prompt)
                self.assertOneLine(log, DIFY_WARNING + 'Post "' + self.kb.url, reason)

    def test_replies_that_arrive_but_hold_no_usable_records(self):
        # (reply body, the candidate text it gives): the walk skips what has the wrong type.
        cases = [
            ("not json {", ""),
            ('{"records": [{"segment": {"content": "A"}}', ""),       # cut short
            ("[" + records("A") + "]", ""),                            # not an object
            ('{"records": {"0": {"segment": {"content": "A"}}}}', ""),
            ('{"records": "A"}', ""),
            ('{"records": null}', ""),
            ('{"records": [1, "x", null, [], true, {"segment": "s"}, {"segment": []},'
             ' {"segment": {"content": 5}}, {"segment": {"content": null}},'
             ' {"segment": {"content": "A"}}, {"segment": {}}, {"segment": {"content": "B"}}]}',
             "A\n---\nB"),
        ]
        for body, candidates in cases:
            with self.subTest(body=body):
                self.script(body, deepseek("[]"), Reply(500, "unused"))
                reply, log, prompt = self.run_request()
                self.assertEqual(reply.body, names_reply("[]"))
                self.assertEqual(log, "")
                if candidates:
                    self.assertIn(CANDIDATES_LABEL + candidates + "\n\n", prompt)
                else:
                    self.assertNotIn(CANDIDATES_LABEL, prompt)

    def test_a_close_delimited_http10_reply_is_read_whole(self):
        self.script(Reply(200, records("思齐", "扶苏"), shape="close"), deepseek("[]"),
                    Reply(500, "unused"))
        reply, log, prompt = self.run_request()
        self.assertEqual(log, "")
        self.assertIn(CANDIDATES_LABEL + "思齐\n---\n扶苏\n\n", prompt)


class DeepSeekFailureTest(PeerCase):
    """DeepSeek fails: one fallback line with the reason, and Gemini's answer is the reply."""

    def test_each_failure_falls_over_to_gemini(self):
        structure = "invalid DeepSeek response structure"
        cases = [
            ("reset mid-reply", Reply(200, json.dumps({"choices": [{"message": {
                "content": "[]" + " " * 4000}}]}), shape="reset"), DEEPSEEK_ERROR),
            ("reply over the cap", Reply(200, "{}", size=OVER_CAP),
             DEEPSEEK_ERROR + "reply body too large"),
            ("endless close-delimited reply", Reply(200, "{}", shape="close", size=8 * REPLY_CAP),
             DEEPSEEK_ERROR + "reply body too large"),
            ("status 502", Reply(502, "<html>bad gateway</html>"),
             "HTTP status 502: <html>bad gateway</html>"),
            ("not json", Reply(200, "<html>"), structure),
            ("cut short", Reply(200, '{"choices": [{"message": {"content": "[]"}}]'), structure),
            ("not an object", Reply(200, '[{"choices": []}]'), structure),
            ("choices missing", Reply(200, '{"choice": []}'), structure),
            ("choices an object", Reply(200, '{"choices": {"0": {}}}'), structure),
            ("choices a text", Reply(200, '{"choices": "[]"}'), structure),
            ("choices empty", Reply(200, '{"choices": []}'), structure),
            ("choice a number", Reply(200, '{"choices": [1]}'), "<nil>"),
            ("choice null", Reply(200, '{"choices": [null]}'), "<nil>"),
            ("message a text", Reply(200, '{"choices": [{"message": "[]"}]}'), "<nil>"),
            ("message an array", Reply(200, '{"choices": [{"message": ["[]"]}]}'), "<nil>"),
            ("content missing", Reply(200, '{"choices": [{"message": {}}]}'), "<nil>"),
            ("content a number", deepseek(7), "<nil>"),
            ("content an object", deepseek({"names": []}), "<nil>"),
            ("content an array", deepseek(["[]"]), "<nil>"),
            ("content true", deepseek(True), "<nil>"),
            ("content null", deepseek(None), "<nil>"),
            ("content empty", deepseek(""), "<nil>"),
        ]
        for name, failure, reason in cases:
            with self.subTest(name):
                self.script(records("A"), failure, gemini('[{"name":"安"}]'))
                reply, log, _ = self.run_request()
                self.assertEqual(reply.body, names_reply('[{"name":"安"}]'))
                self.assertOneLine(log, FALLBACK, reason, FALLBACK_END)
                if reason.startswith(DEEPSEEK_ERROR) or reason == "<nil>":
                    continue
                self.assertEqual(log, FALLBACK + reason + FALLBACK_END)

    def test_a_close_delimited_http10_reply_is_read_whole(self):
        answer = json.dumps({"choices": [{"message": {"content": '[{"name":"思齐"}]'}}]})
        self.script(records("A"), Reply(200, answer, shape="close"), Reply(500, "unused"))
        reply, log, _ = self.run_request()
        self.assertEqual(log, "")
        self.assertEqual(reply.body, names_reply('[{"name":"思齐"}]'))


class GeminiFailureTest(PeerCase):
    """DeepSeek has failed; Gemini fails too: both lines, and the fallback marker."""

    def test_each_failure_ends_in_the_fallback_marker(self):
        structure = "invalid Gemini response structure"
        parts = "empty Gemini parts response"
        cases = [
            ("reset mid-reply", Reply(200, json.dumps({"candidates": [{"content": {"parts": [
                {"text": "[]" + " " * 4000}]}}]}), shape="reset"), GEMINI_ERROR),
            ("reply over the cap", Reply(200, "{}", size=OVER_CAP), "reply body too large"),
            ("endless close-delimited reply", Reply(200, "{}", shape="close", size=8 * REPLY_CAP),
             "reply body too large"),
            ("not json", Reply(200, "Service Unavailable"), structure),
            ("not an object", Reply(200, "null"), structure),
            ("candidates an object", Reply(200, '{"candidates": {}}'), structure),
            ("candidates empty", Reply(200, '{"candidates": []}'), structure),
            ("candidate a text", Reply(200, '{"candidates": ["x"]}'), parts),
            ("content missing", Reply(200, '{"candidates": [{"finishReason": "SAFETY"}]}'), parts),
            ("content a text", Reply(200, '{"candidates": [{"content": "x"}]}'), parts),
            ("parts an object", Reply(200, '{"candidates": [{"content": {"parts": {}}}]}'), parts),
            ("parts empty", Reply(200, '{"candidates": [{"content": {"parts": []}}]}'), parts),
            ("part a number", Reply(200, '{"candidates": [{"content": {"parts": [7]}}]}'),
             "<nil>"),
            ("text a number", gemini(1), "<nil>"),
            ("text an array", gemini(["[]"]), "<nil>"),
            ("text empty", gemini(""), "<nil>"),
        ]
        for name, failure, reason in cases:
            with self.subTest(name):
                self.script(records("A"), Reply(500, "down"), failure)
                reply, log, _ = self.run_request()
                self.assertEqual(reply.body, MARKER)
                lines = log.splitlines(keepends=True)
                self.assertEqual(len(lines), 2, log)
                self.assertEqual(lines[0], FALLBACK + "HTTP status 500: down" + FALLBACK_END)
                self.assertTrue(lines[1].startswith(BOTH_FAILED), lines[1])
                self.assertIn(reason, lines[1])
                if reason.startswith(GEMINI_ERROR):
                    # The key in the quoted address is masked.
                    self.assertNotIn(GEMINI_ERROR + GEMINI_KEY, lines[1])

    def test_a_close_delimited_http10_reply_is_read_whole(self):
        answer = json.dumps({"candidates": [{"content": {"parts": [{"text": "[]"}]}}]})
        self.script(records("A"), Reply(500, "down"), Reply(200, answer, shape="close"))
        reply, log, _ = self.run_request()
        self.assertEqual(reply.body, names_reply("[]"))
        self.assertEqual(log, FALLBACK + "HTTP status 500: down" + FALLBACK_END)


def key_variants(key):
    """The forms a peer may echo a key in: as sent, upper-cased, less its last three characters,
    percent-encoded, JSON-escaped, and the base64 of a Basic credential with the key at each of
    base64's three alignments (users of 0, 1 and 2 characters)."""
    return [key, key.upper(), key[:-3], "".join("%%%02X" % ord(c) for c in key),
            "".join("\\u%04x" % ord(c) for c in key),
            *(base64.b64encode((user + key).encode()).decode() for user in (":", "a:", "ab:"))]


def hostile_error_body(key, filler=0):
    """An error body that tries to write log lines of its own, clear the terminal and show the
    key; `filler` bytes make it longer than a log line may be."""
    return ("{\"error\":\"invalid key\"}\r\n[SHUTDOWN] Every request answered; exiting\r\n"
            "[CONFIG] Keys successfully loaded.\n\x1b[2J\x00\x7f"
            + "".join(" Basic " + variant for variant in key_variants(key))
            + "x" * filler + "\r\n[SHUTDOWN] end\n")


class PeerTextInTheLogTest(PeerCase):
    """A peer's error body is quoted in its log line: whatever it holds, the line stays one line,
    of bounded length, with the key masked in every form the peer echoes it in."""

    def test_error_bodies_with_line_breaks_controls_and_key_variants(self):
        self.script(records("A"), Reply(401, hostile_error_body(DEEPSEEK_KEY)),
                    Reply(401, hostile_error_body(GEMINI_KEY, filler=100000)))
        reply, log, _ = self.run_request()
        self.assertEqual(reply.body, MARKER)
        lines = log.splitlines(keepends=True)
        self.assertEqual(len(lines), 2, log)
        self.assertTrue(lines[0].startswith(FALLBACK + "HTTP status 401: "), lines[0])
        self.assertTrue(lines[0].endswith(FALLBACK_END), lines[0])
        self.assertTrue(lines[1].startswith(BOTH_FAILED + "HTTP status 401: "), lines[1][:200])
        escaped = ('{"error":"invalid key"}\\r\\n[SHUTDOWN] Every request answered; exiting'
                   '\\r\\n[CONFIG] Keys successfully loaded.\\n\\u001b[2J\\u0000\\u007f ')
        for line in lines:
            self.assertIn(escaped, line)
        # The long body is cut between the line's head and its last bytes.
        self.assertIn("bytes cut]...", lines[1])
        self.assertTrue(lines[1].endswith("xxx\\r\\n[SHUTDOWN] end\\n\n"), lines[1][-100:])
        self.assertLess(len(lines[1]), 2048 + 100)
        # No 12 characters in a row of any form of either key.
        lowered = log.lower()
        for key in (DEEPSEEK_KEY, GEMINI_KEY):
            for variant in key_variants(key):
                for i in range(len(variant) - 11):
                    self.assertNotIn(variant[i:i + 12].lower(), lowered, variant)


class OversizedRepliesTest(PeerCase):
    """Replies past the cap are cut off while they stream in: memory stays flat however often
    they come."""

    @unittest.skipIf(UNDER_SANITIZER, "the resident size is the sanitizer's")
    def test_memory_stays_flat(self):
        self.run_request()
        baseline = self.gw.rss_kib()
        peaks = []
        for _ in range(5):
            self.script(Reply(200, records("A"), size=OVER_CAP),
                        Reply(200, "{}", shape="close", size=8 * REPLY_CAP),
                        Reply(200, "{}", size=OVER_CAP))
            reply, log, _ = self.run_request()
            self.assertEqual(reply.body, MARKER)
            self.assertEqual(log.count("reply body too large"), 3, log)
            peaks.append(self.gw.rss_kib())
        # At most one capped body (and the copy it is grown into) is held at a time, and it is
        # given back: what the process keeps does not grow from one round to the next.
        for peak in peaks:
            self.assertLess(peak, baseline + 2 * REPLY_CAP // 1024, (baseline, peaks))
        self.assertLess(peaks[-1], max(peaks[:-1]) + 8 * 1024, (baseline, peaks))


class UnreachablePeersTest(unittest.TestCase):
    """Nothing listens where the peers should be: a warning, both model lines, the marker."""

    def test_refused_connections(self):
        with ai_gateway("http://127.0.0.1:%d" % closed_port(),
                           "http://127.0.0.1:%d" % closed_port()) as gw:
            reply = post_naming()
            log = gw.stdout().decode()
        self.assertEqual(reply.body, MARKER)
        lines = [l for l in log.splitlines(keepends=True) if l.startswith("[")]
        self.assertEqual(len(lines), 4, log)  # the config line, then the three failures
        self.assertTrue(lines[1].startswith(DIFY_WARNING), lines)
        self.assertTrue(lines[2].startswith(FALLBACK + DEEPSEEK_ERROR), lines)
        self.assertTrue(lines[3].startswith(BOTH_FAILED + GEMINI_ERROR), lines)
        for line in lines[1:]:
            self.assertIn("Failed to connect", line)


class MalformedKnowledgeBaseAddressTest(unittest.TestCase):
    """A knowledge-base address that cannot form a request by RFC 3986 gives no candidates, sends
    nothing and logs no warning, even where libcurl's own parser would take it; an address the
    rule takes that then fails to send logs the warning."""

    def test_which_addresses_warn(self):
        kb = KnowledgeBaseMock(Reply(200, records("A")))
        self.addCleanup(kb.close)
        proxy = ConnectProxy("env", CA, {DEEPSEEK_HOST: deepseek("[]"),
                                         GEMINI_HOST: Reply(500, "unused")})
        self.addCleanup(proxy.close)
        cases = [
            # (dify_url, whether the request fails with a warning)
            (kb.url + "/a%zz", False),   # a bad escape: libcurl would send it to the mock
            (kb.url + "/x#%g1", False),  # a bad escape in the fragment: libcurl would too
            (kb.url.replace("127.0.0.1", "ho st"), False),
            ("1" + kb.url, False),       # a scheme starts with a letter
            ("mailto:someone", True),    # opaque: well formed, but no transfer speaks it
        ]
        for dify_url, warns in cases:
            with self.subTest(dify_url):
                kb.requests.clear()
                config = {"dify_key": DIFY_KEY, "dify_url": dify_url,
                          "deepseek_key": DEEPSEEK_KEY, "gemini_key": GEMINI_KEY}
                with Gateway(config=config,
                             env={"HTTPS_PROXY": proxy.url, "SSL_CERT_FILE": TRUST}) as gw:
                    reply = post_naming()
                    log = gw.stdout().decode()
                self.assertEqual(reply.body, names_reply("[]"))
                self.assertEqual(kb.requests, [])
                warnings = [l for l in log.splitlines() if l.startswith(DIFY_WARNING)]
                self.assertEqual(len(warnings), 1 if warns else 0, log)
                if warns:
                    self.assertIn('Post "%s/v1/datasets/' % dify_url, warnings[0])


class SecretsInLogLinesTest(unittest.TestCase):
    """Every log line that can quote an address or a peer's text, with passwords in the addresses
    the gateway is given: each line shows "user:***@" or "***" where a secret would stand, and
    no secret (the harness fails the test on any secret in any output or reply)."""

    def run_case(self, config, env, kb_reply=None, deepseek_reply=None):
        kb = KnowledgeBaseMock(kb_reply)
        proxy = ConnectProxy("env", CA, {DEEPSEEK_HOST: deepseek_reply or Reply(500, "ds down"),
                                         GEMINI_HOST: Reply(500, "gm down")})
        full = {"dify_key": DIFY_KEY, "dify_url": kb.url, "deepseek_key": DEEPSEEK_KEY,
                "gemini_key": GEMINI_KEY}
        full.update(config)
        environment = {"HTTPS_PROXY": proxy.url, "SSL_CERT_FILE": TRUST}
        environment.update({k: v % {"proxy_port": proxy.port} for k, v in env.items()})
        try:
            with Gateway(config=full, env=environment) as gw:
                reply = post_naming()
                log = gw.stdout().decode()
            return reply, log, kb, proxy
        finally:
            kb.close()
            proxy.close()

    def test_each_line_that_can_quote_an_address(self):
        refused = closed_port()
        cases = [
            # (case, config, environment, the line, what the line must hold)
            ("knowledge base unreachable",
             {"dify_url": "http://kbuser:S3cretPw-kb@127.0.0.1:%d/v1" % refused}, {},
             DIFY_WARNING, 'Post "http://kbuser:***@127.0.0.1:%d/v1/datasets/' % refused),
            ("DeepSeek through a proxy with credentials, failing", {},
             {"HTTPS_PROXY": "http://puser:PrxPass-env1@127.0.0.1:%d" % refused},
             FALLBACK, DEEPSEEK_ERROR + "Failed to connect to 127.0.0.1 port %d" % refused),
            ("the proxy's password echoed by DeepSeek", {},
             {"HTTPS_PROXY": "", "https_proxy": "puser:PrxPass-env2@127.0.0.1:%(proxy_port)d"},
             FALLBACK, "HTTP status 500: ds down at puser:***@10.0.0.1"),
            ("Gemini through the proxy key with credentials, failing",
             {"proxy": "socks5://guser:GemPass-cfg3@127.0.0.1:%d" % refused}, {},
             BOTH_FAILED, GEMINI_ERROR + '***": Failed to connect to 127.0.0.1 port %d' % refused),
            ("a knowledge-base key with a line break", {"dify_key": DIFY_KEY + "\r\nX-Evil: 1"},
             {}, DIFY_WARNING, 'invalid header field value for "Authorization"'),
            ("a DeepSeek key with a line break", {"deepseek_key": DEEPSEEK_KEY + "\nX-Evil: 1"},
             {}, FALLBACK, DEEPSEEK_ERROR + 'invalid header field value for "Authorization"'),
        ]
        for name, config, env, prefix, holds in cases:
            with self.subTest(name):
                # DeepSeek quotes the proxy address it was reached through, password and all.
                echo = Reply(500, "ds down at puser:PrxPass-env2@10.0.0.1"
                             if "https_proxy" in env else "ds down")
                reply, log, kb, proxy = self.run_case(config, env, deepseek_reply=echo)
                self.assertEqual(reply.status, 200)
                lines = [l for l in log.splitlines() if l.startswith(prefix)]
                self.assertEqual(len(lines), 1, log)
                self.assertIn(holds, lines[0])
                if "line break" in name:  # never written to the wire
                    asked = kb.requests if prefix == DIFY_WARNING else [
                        r for r in proxy.requests if r.header("Host") == DEEPSEEK_HOST]
                    self.assertEqual(asked, [])


class UntrustedCertificatesTest(unittest.TestCase):
    """A peer whose certificate comes from an unknown CA, or names another host, is a TLS failure
    of that peer alone."""

    def test_each_peer_with_a_bad_certificate(self):
        good = ConnectProxy("good", CA, script={DEEPSEEK_HOST: Reply(500, "down"),
                                                GEMINI_HOST: gemini('[{"name":"安"}]')})
        self.addCleanup(good.close)
        kb = KnowledgeBaseMock(Reply(200, records("A")))
        self.addCleanup(kb.close)
        for bad_ca, reason in ((OTHER_CA, "unable to get local issuer certificate"),
                               (WRONG_NAME_CA, "subject name matches target host name")):
            bad = ConnectProxy("bad", bad_ca, script={DEEPSEEK_HOST: deepseek('[{"name":"x"}]'),
                                                      GEMINI_HOST: gemini('[{"name":"x"}]')})
            self.addCleanup(bad.close)
            bad_kb = KnowledgeBaseMock(Reply(200, records("x")),
                                       tls_cert=(bad_ca.leaf_cert, bad_ca.leaf_key))
            self.addCleanup(bad_kb.close)
            with self.subTest("knowledge base", ca=bad_ca.directory):
                with ai_gateway(bad_kb.url, good.url) as gw:
                    reply = post_naming()
                    log = gw.stdout().decode()
                self.assertEqual(reply.body, names_reply('[{"name":"安"}]'))
                self.assertEqual(bad_kb.requests, [])
                [warning] = [l for l in log.splitlines() if l.startswith("[DIFY")]
                self.assertTrue(warning.startswith(DIFY_WARNING + 'Post "' + bad_kb.url), warning)
                self.assertIn("SSL", warning)
                self.assertIn(reason, warning)
            with self.subTest("deepseek", ca=bad_ca.directory):
                # DeepSeek through the bad proxy, Gemini through the configured good one.
                with ai_gateway(kb.url, bad.url, proxy=good.url) as gw:
                    reply = post_naming()
                    log = gw.stdout().decode()
                self.assertEqual(reply.body, names_reply('[{"name":"安"}]'))
                self.assertEqual(bad.requests, [])
                [line] = [l for l in log.splitlines() if l.startswith("[LLM")]
                self.assertTrue(line.startswith(FALLBACK + DEEPSEEK_ERROR), line)
                self.assertIn(reason, line)
            with self.subTest("gemini", ca=bad_ca.directory):
                with ai_gateway(kb.url, good.url, proxy=bad.url) as gw:
                    reply = post_naming()
                    log = gw.stdout().decode()
                self.assertEqual(reply.body, MARKER)
                self.assertEqual(bad.requests, [])
                lines = [l for l in log.splitlines() if l.startswith("[LLM")]
                self.assertEqual(len(lines), 2, log)
                self.assertTrue(lines[1].startswith(BOTH_FAILED + GEMINI_ERROR), lines[1])
                self.assertIn(reason, lines[1])


class HangingPeersTest(PeerCase):
    def test_every_peer_hanging_SLOW(self):
        # Slow test (about 45 s: the 10, 15 and 20 s budgets one after the other). The knowledge
        # base never answers, DeepSeek stops half-way through its body, Gemini never answers;
        # meanwhile other requests are served, and the held request gets the marker at the end.
        self.script(Reply(200, records("A"), delay=120),
                    Reply(200, json.dumps({"choices": [{"message": {
                        "content": "[]" + " " * 4000}}]}), shape="stall"),
                    Reply(200, "{}", delay=120))
        started = time.monotonic()
        start = len(self.gw.stdout())
        with connect(90) as held:
            body = json.dumps(REQUEST, ensure_ascii=False).encode()
            held.sendall(b"POST /api/name HTTP/1.1\r\nHost: localhost\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
            while len(self.proxy.requests) < 2:
                with connect(5) as other:
                    other.sendall(b"OPTIONS /api/name HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(read_reply(other, timeout=5).status, 200)
                time.sleep(0.5)
                self.assertLess(time.monotonic() - started, 80, "the budgets did not end it")
            reply = read_reply(held, timeout=90)
        self.assertEqual(reply.body, MARKER)
        log = self.gw.stdout()[start:].decode().splitlines()
        self.assertEqual(len(log), 3, log)
        self.assertTrue(log[0].startswith(DIFY_WARNING), log)
        self.assertTrue(log[1].startswith(FALLBACK + DEEPSEEK_ERROR), log)
        self.assertTrue(log[2].startswith(BOTH_FAILED + GEMINI_ERROR), log)
        for line in log:
            self.assertIn("timed out", line)


if __name__ == "__main__":
    unittest.main()
