"""The naming endpoint /api/name seen from the page: cross-origin headers, method and body checks,
the request size limit, Local Fallback mode, and in AI mode the whole pipeline against mock peers
(a plain-HTTP knowledge base on loopback, and the model hosts behind the test proxy)."""

import json
import re
import shutil
import socket
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import Gateway, connect, read_reply, request
from mocks.model_peers import DEEPSEEK_HOST, GEMINI_HOST, ConnectProxy, Reply, TestCA

MARKER = b'{"status":"local_fallback"}'
JSON_TYPE = "application/json; charset=utf-8"
CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "POST, GET, OPTIONS",
    "Access-Control-Allow-Headers": "Content-Type, Authorization",
}
LIMIT = 1024 * 1024

SAMPLE = {
    "lastName": "杨", "gender": "男", "birthDate": "2024-03-05 08:30",
    "wuxing": ["木", "火", "土", "金", "水"],
    "bazi": {"genderTxt": "乾造", "baziStr": "甲辰 丁卯 庚午 庚辰",
             "wuxingStr": "金2 木2 水0 火2 土2", "xishen": "水木"},
}


def post(body, method="POST", headers=None, timeout=60):
    if isinstance(body, str):
        body = body.encode()
    head = ["%s /api/name HTTP/1.1" % method, "Host: localhost",
            "Content-Length: %d" % len(body)]
    for k, v in (headers or {}).items():
        head.append("%s: %s" % (k, v))
    raw = ("\r\n".join(head) + "\r\n\r\n").encode() + body
    return request(raw, head_only=(method == "HEAD"), timeout=timeout)


def post_json(obj, timeout=60):
    return post(json.dumps(obj, ensure_ascii=False), headers={"Content-Type": "application/json"},
                timeout=timeout)


class CorsAssertions:
    def assertCors(self, reply):
        for name, value in CORS.items():
            self.assertEqual(reply.header(name), value, name)

    def tearDown(self):
        # The gateway outlives every request (a sanitizer build reports on stderr and exits).
        gw = getattr(self, "gw", None)
        if gw is not None and gw.proc is not None:
            self.assertIsNone(gw.proc.poll(), gw.stderr())

    def assertPlainError(self, reply, status, message):
        self.assertEqual(reply.status, status, reply.raw)
        self.assertEqual(reply.body, message.encode() + b"\n")
        self.assertEqual(reply.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(reply.header("X-Content-Type-Options"), "nosniff")
        self.assertCors(reply)


class LocalFallbackTest(CorsAssertions, unittest.TestCase):
    """Only the knowledge-base key is configured: Local Fallback mode, no peer is ever called."""

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(config={"dify_key": "kb-secret", "dify_url": "http://127.0.0.1:9"})
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()

    def test_valid_requests_get_the_fallback_marker(self):
        bodies = [
            json.dumps(SAMPLE, ensure_ascii=False),
            "{}",
            "null",
            ' {"timeZone": "Asia/Shanghai", "LASTNAME": "李"} \r\n',
            '{"lastName": null, "wuxing": null, "bazi": {"xishen": null}}',
        ]
        for body in bodies:
            with self.subTest(body=body):
                reply = post(body)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.body, MARKER)
                self.assertEqual(reply.header("Content-Type"), JSON_TYPE)
                self.assertEqual(reply.header("Content-Length"), "27")
                self.assertCors(reply)
        self.assertNotIn(b"DIFY", self.gw.stdout())

    def test_the_content_type_of_the_request_is_not_looked_at(self):
        reply = post("{}", headers={"Content-Type": "text/plain"})
        self.assertEqual(reply.body, MARKER)

    def test_preflight_is_answered_before_the_body(self):
        for body in (b"", b"not json at all"):
            with self.subTest(body=body):
                reply = post(body, method="OPTIONS",
                             headers={"Origin": "http://page.example",
                                      "Access-Control-Request-Method": "POST"})
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.body, b"")
                self.assertEqual(reply.header("Content-Length"), "0")
                self.assertIsNone(reply.header("Content-Type"))
                self.assertCors(reply)

    def test_methods_other_than_post(self):
        for method in ("GET", "PUT", "DELETE", "PATCH", "post", "Post", "options"):
            with self.subTest(method=method):
                self.assertPlainError(post("{}", method=method), 405, "Method Not Allowed")
        head = post(b"", method="HEAD")
        self.assertEqual(head.status, 405)
        self.assertCors(head)

    def test_invalid_bodies(self):
        bodies = [b"", b"\xef\xbb\xbf{}", b'{"wuxing": "\xe6\x9c\xa8"}', b'{"wuxing": ["a", 1]}',
                  b'{"lastName": 7}', b'{"bazi": "x"}', b'{"bazi": {"xishen": []}}', b"{} {}",
                  b"[]", b'{"lastName": "a"']
        for body in bodies:
            with self.subTest(body=body):
                self.assertPlainError(post(body), 400, "Invalid JSON")

    def test_a_body_that_cannot_be_read_is_a_bad_request(self):
        # A chunked body whose chunk size is not hexadecimal.
        raw = (b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"zz\r\n{}\r\n0\r\n\r\n")
        self.assertPlainError(request(raw), 400, "Bad Request")
        # The client stops sending before the announced length.
        with connect() as s:
            s.sendall(b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{}")
            s.shutdown(socket.SHUT_WR)
            self.assertPlainError(read_reply(s), 400, "Bad Request")

    def assertRefusedAndClosed(self, head, body):
        with connect() as s:
            s.sendall(head)
            try:
                s.sendall(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused before all of it was sent
            reply = read_reply(s)
            self.assertPlainError(reply, 413, "Request Entity Too Large")
            s.settimeout(5)
            rest = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
            except ConnectionResetError:
                pass
            self.assertEqual(rest, b"")  # closed, with nothing after the reply

    def test_a_body_over_one_mebibyte_is_refused_and_the_connection_closed(self):
        # Announced by its length: refused before any of it is read.
        self.assertRefusedAndClosed(
            b"POST /api/name HTTP/1.1\r\nHost: localhost\r\n"
            b"Content-Length: %d\r\n\r\n" % (LIMIT + 1), b"{" + b" " * 1000)
        # Chunked: refused once the chunks pass the limit.
        chunk = b" " * 65536
        body = b"1\r\n{\r\n" + (b"%x\r\n" % len(chunk) + chunk + b"\r\n") * 17
        self.assertRefusedAndClosed(
            b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
            body)

    def test_a_body_of_exactly_one_mebibyte_is_read(self):
        body = b'{"lastName": "' + b"a" * 100 + b'"}'
        body += b" " * (LIMIT - len(body))
        self.assertEqual(len(body), LIMIT)
        reply = post(body)
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, MARKER)

    def test_keep_alive_after_replies(self):
        with connect() as s:
            for body, expected in ((b"{}", 200), (b"[", 400), (b"null", 200)):
                s.sendall(b"POST /api/name HTTP/1.1\r\nHost: localhost\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(body) + body)
                self.assertEqual(read_reply(s).status, expected)


# ---------------------------------------------------------------------------------------------
# AI mode: the knowledge base is a plain-HTTP mock on loopback; the model hosts sit behind the
# test CONNECT proxy (HTTPS_PROXY), trusted through SSL_CERT_FILE.

DIFY_KEY = "dataset-kb-SECRET-7101"
DEEPSEEK_KEY = "sk-ds-SECRET-7102"
GEMINI_KEY = "AIza-gm-SECRET-7103"
KEYS = (DIFY_KEY, DEEPSEEK_KEY, GEMINI_KEY)
RETRIEVE_PATH = re.compile(r"^/v1/datasets/([A-Za-z0-9-]{32})/retrieve$")
GEMINI_JOIN = "\n\n用户输入内容:\n"

SYSTEM_PROMPT = """你是一位学贯古今的国学大师，精通姓名学、康熙笔画与周易八字数理，尤其擅长从《诗经》《楚辞》的名篇佳句中为新生儿撷取有典可循的雅名。
用户会提供宝宝的姓氏、性别与喜用五行，我们还会附上从古籍知识库中召回的候选字及诗句片段，供你斟酌取舍、择优而用。
请你严格依据【姓名学三才五格81数理吉凶】与【生辰五行生克】的法则，为宝宝精心挑选 3 个音韵响亮、字形雅致、寓意吉祥且确有诗词出处的好名字。
【极其重要】name 字段只填写名字本身，绝对不要带上姓氏！例如姓“杨”，选定的名字是“怀山”，则 name 必须写作“怀山”，而不能写作“杨怀山”。
【取名长度】名字以 1 到 2 个字为宜（连同姓氏共 2 到 3 个字）；只有确需组成四字全名时，名字才可用 3 个字，绝不允许超过 3 个字。
【古籍引用】quote 字段只摘录包含名字关键字的那一句或相邻两句，字数控制在 10 到 20 个字之间，切勿照抄整首诗歌或大段原文。
【引用真实性】名字中的每一个字都必须真实出现在 quote 所引用的原文之中，最好两字出自同一篇；若实在无法兼顾，可分取两处出处，此时 source 字段写作“《诗经·某》/《楚辞·某》”的形式，quote 字段中的两句以 " / " 隔开。所引诗句必须确实包含名字中的字，一字不差，绝不可凭空杜撰或牵强附会。
请严格按照以下结构直接输出纯 JSON 数组，不要使用 markdown 代码块（如 ```json），也不要在前后附加任何解释性文字：
[
  {
    "name": "思齐",
    "pinyin": "Sī Qí",
    "wuxing": "金木",
    "strokes": "9 + 14",
    "lucky": "大吉",
    "source": "《诗经·大雅·思齐》",
    "quote": "思齐大姒，武王之母。",
    "meaning": "名字释意与姓名学五行生克解释"
  }
]"""

USER_HEAD = ("【姓氏】: 杨\n【性别】: 男\n【八字命盘】: 甲辰 丁卯 庚午 庚辰\n"
             "【五行旺衰】: 金2 木2 水0 火2 土2\n【喜用五行】: 水木\n\n")
USER_FIVE_SLOTS = USER_HEAD + "请直接挑选出3个契合喜神、大吉且声律优美的国风雅致名字并以规定的纯JSON结构返回。"


def user_six_slots(candidates):
    return (USER_HEAD + "【古籍召回候选字及出处】:\n" + candidates +
            "\n\n请严格挑选出3个大吉名字并以规定的纯JSON结构返回。")


BAZI_JSON = ('{"genderTxt":"乾造","baziStr":"甲辰 丁卯 庚午 庚辰",'
             '"wuxingStr":"金2 木2 水0 火2 土2","xishen":"水木"}')


def names_reply(names_json):
    """The AI-mode reply to SAMPLE with the model's names (a JSON array's text)."""
    return ('{"bazi":' + BAZI_JSON + ',"names":' + names_json + '}').encode()


def records(*contents):
    return json.dumps({"query": {"content": "q"},
                       "records": [{"segment": {"content": c, "position": i}, "score": 0.5}
                                   for i, c in enumerate(contents)]}, ensure_ascii=False)


def deepseek_reply(content):
    return Reply(200, json.dumps({"choices": [{"message": {"content": content}}]},
                                 ensure_ascii=False))


def gemini_reply(text):
    return Reply(200, json.dumps({"candidates": [{"content": {"parts": [{"text": text}]}}]},
                                 ensure_ascii=False))


class KnowledgeBase:
    """The knowledge base's retrieval API on loopback: records each request and answers with
    `status` and `body` after `delay` seconds."""

    def __init__(self):
        self.requests = []
        self.status, self.body, self.delay = 200, records("A"), 0.0
        kb = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                kb.requests.append((self.path, self.headers, body))
                time.sleep(kb.delay)
                data = kb.body.encode() if isinstance(kb.body, str) else kb.body
                try:
                    self.send_response(kb.status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass  # the gateway gave up waiting

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 1024  # a burst of requests connects at once

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def setUpModule():
    global CA, CA_DIR
    CA_DIR = tempfile.mkdtemp(prefix="naming-ca-")
    CA = TestCA(CA_DIR)


def tearDownModule():
    shutil.rmtree(CA_DIR, ignore_errors=True)


class AiModeTest(CorsAssertions, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kb = KnowledgeBase()
        cls.proxy = ConnectProxy("env", CA)
        cls.gw = cls.start_gateway(cls.kb.url + "/v1")

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()
        cls.kb.close()
        cls.proxy.close()

    @classmethod
    def start_gateway(cls, dify_url):
        config = {"dify_key": DIFY_KEY, "dify_url": dify_url, "deepseek_key": DEEPSEEK_KEY,
                  "gemini_key": GEMINI_KEY}
        env = {"HTTPS_PROXY": cls.proxy.url, "SSL_CERT_FILE": CA.ca_cert}
        return Gateway(config=config, env=env).start()

    def setUp(self):
        self.kb.requests.clear()
        self.kb.status, self.kb.body, self.kb.delay = 200, records("A"), 0.0
        self.proxy.requests.clear()
        self.proxy.script = {DEEPSEEK_HOST: deepseek_reply("[]"),
                             GEMINI_HOST: Reply(500, "gemini must not be asked")}
        self.log_start = len(self.gw.stdout())

    def new_log(self, gw=None):
        gw = gw or self.gw
        out = gw.stdout()
        for key in KEYS:
            self.assertNotIn(key.encode(), out, "a key reached the log")
        return out[self.log_start if gw is self.gw else 0:].decode()

    def model_requests(self, host):
        return [r for r in self.proxy.requests if r.header("Host") == host]

    def deepseek_prompts(self):
        [req] = self.model_requests(DEEPSEEK_HOST)
        messages = json.loads(req.body)["messages"]
        self.assertEqual([m["role"] for m in messages], ["system", "user"])
        return messages[0]["content"], messages[1]["content"]

    def test_round_trip_with_candidates(self):
        self.kb.body = records("思齐大姒，武王之母。", "", "山有扶苏，隰有荷华。")
        answer = ('[{"name":"思齐","pinyin":"Sī Qí","wuxing":"金木","strokes":9.0,'
                  '"lucky":"大吉","source":"《诗经·大雅·思齐》","quote":"思齐大姒，武王之母。",'
                  '"meaning":"<齐> & \\"敬\\""}]')
        self.proxy.script[DEEPSEEK_HOST] = deepseek_reply(answer)
        reply = post_json(SAMPLE)

        # What the knowledge base received.
        [(path, headers, body)] = self.kb.requests
        self.assertRegex(path, RETRIEVE_PATH)
        self.assertEqual(RETRIEVE_PATH.match(path).group(1).count("-"), 1)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["Authorization"], "Bearer " + DIFY_KEY)
        self.assertEqual(body, '{"query":"姓氏 杨, 喜用五行 水木"}'.encode())

        # What DeepSeek received: the passages joined, the empty one kept in its place.
        system, user = self.deepseek_prompts()
        self.assertEqual(system, SYSTEM_PROMPT)
        self.assertEqual((len(system), len(system.encode())), (840, 1974))
        self.assertEqual(user, user_six_slots("思齐大姒，武王之母。\n---\n\n---\n山有扶苏，隰有荷华。"))
        self.assertEqual(self.model_requests(GEMINI_HOST), [])

        # The reply: the request's chart block, then the names re-written.
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("Content-Type"), JSON_TYPE)
        self.assertCors(reply)
        self.assertEqual(reply.body, (
            '{"bazi":' + BAZI_JSON + ',"names":[{"lucky":"大吉",'
            '"meaning":"\\u003c齐\\u003e \\u0026 \\"敬\\"","name":"思齐","pinyin":"Sī Qí",'
            '"quote":"思齐大姒，武王之母。","source":"《诗经·大雅·思齐》","strokes":9,'
            '"wuxing":"金木"}]}').encode())
        self.assertEqual(self.new_log(), "")

    def test_no_candidates_selects_the_five_slot_prompt(self):
        for body in (records(), '{"records":[{"segment":{}}]}'):
            with self.subTest(body=body):
                self.proxy.requests.clear()
                self.kb.body = body
                reply = post_json(SAMPLE)
                self.assertEqual(reply.body, ('{"bazi":' + BAZI_JSON + ',"names":[]}').encode())
                self.assertEqual(self.deepseek_prompts(), (SYSTEM_PROMPT, USER_FIVE_SLOTS))
        # A single empty passage joins to an empty candidate text.
        self.proxy.requests.clear()
        self.kb.body = records("")
        post_json(SAMPLE)
        self.assertEqual(self.deepseek_prompts()[1], USER_FIVE_SLOTS)
        self.assertEqual(self.new_log(), "")

    def test_answers_shaped_or_passed_through(self):
        fenced = '```json\n[{"name":"思齐"}]\n```'
        cases = [
            ('{"names":[{"name":"思齐"}]}', None),                  # an object: unchanged
            (fenced, None),
            ('以下是名字：[{"name":"思齐"}]', None),
            ('[{"name":"安","meaning":"不是 local_fallback"}]', None),  # mentions the marker
            (' [ ]\n', '{"bazi":' + BAZI_JSON + ',"names":[]}'),
            ('null', '{"bazi":' + BAZI_JSON + ',"names":null}'),
            ('[{"name":"安","lucky":"吉","n":1e21}]',
             '{"bazi":' + BAZI_JSON + ',"names":[{"lucky":"吉","n":1e+21,"name":"安"}]}'),
        ]
        for answer, expected in cases:
            with self.subTest(answer=answer):
                self.proxy.script[DEEPSEEK_HOST] = deepseek_reply(answer)
                reply = post_json({"lastName": "杨", "bazi": SAMPLE["bazi"]})
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.header("Content-Type"), JSON_TYPE)
                self.assertCors(reply)
                self.assertEqual(reply.body, (expected or answer).encode())

    def test_knowledge_base_answers_that_give_no_candidates(self):
        cases = [(500, records("A")), (404, "not found"), (200, "<html>garbage</html>"),
                 (200, '{"records":"A"}'), (200, '[{"segment":{"content":"A"}}]')]
        for status, body in cases:
            with self.subTest(status=status, body=body):
                self.proxy.requests.clear()
                self.kb.status, self.kb.body = status, body
                reply = post_json(SAMPLE)
                self.assertEqual(reply.body, ('{"bazi":' + BAZI_JSON + ',"names":[]}').encode())
                self.assertEqual(self.deepseek_prompts()[1], USER_FIVE_SLOTS)
        self.assertEqual(self.new_log(), "")  # no warning: the exchange itself worked

    def test_slow_knowledge_base_SLOW(self):
        # Slow test (about 10 s): the retrieval gives up at its 10-second limit.
        self.kb.delay = 11
        reply = post_json(SAMPLE, timeout=60)
        self.assertEqual(reply.body, ('{"bazi":' + BAZI_JSON + ',"names":[]}').encode())
        self.assertEqual(self.deepseek_prompts()[1], USER_FIVE_SLOTS)
        log = self.new_log()
        self.assertTrue(log.startswith("[DIFY WARNING] RAG retrieval connection failed: "), log)
        self.assertEqual(log.count("\n"), 1, log)

    def test_both_models_failing_gives_the_marker(self):
        self.proxy.script = {DEEPSEEK_HOST: Reply(500, "down"), GEMINI_HOST: Reply(503, "down")}
        reply = post_json(SAMPLE)
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, MARKER)
        self.assertEqual(reply.header("Content-Type"), JSON_TYPE)
        self.assertCors(reply)
        [gemini] = self.model_requests(GEMINI_HOST)
        text = json.loads(gemini.body)["contents"][0]["parts"][0]["text"]
        self.assertEqual(text, SYSTEM_PROMPT + GEMINI_JOIN + user_six_slots("A"))
        log = self.new_log()
        self.assertIn("[LLM FALLBACK] DeepSeek API failed or timed out: HTTP status 500: down.", log)
        self.assertIn("[LLM ERROR] Both DeepSeek and Gemini channels failed: HTTP status 503: down\n",
                      log)

    def test_gemini_answer_is_shaped_like_deepseeks(self):
        self.proxy.script = {DEEPSEEK_HOST: deepseek_reply(""),
                             GEMINI_HOST: gemini_reply('[{"name":"安"}]')}
        reply = post_json(SAMPLE)
        self.assertEqual(reply.body,
                         ('{"bazi":' + BAZI_JSON + ',"names":[{"name":"安"}]}').encode())

    def test_a_client_that_goes_away_does_not_cancel_the_pipeline(self):
        self.proxy.script[DEEPSEEK_HOST] = Reply(200, json.dumps(
            {"choices": [{"message": {"content": "[]"}}]}), delay=1.0)
        body = json.dumps(SAMPLE, ensure_ascii=False).encode()
        with connect() as s:
            s.sendall(b"POST /api/name HTTP/1.1\r\nHost: localhost\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body)
        # The model is still asked, and the gateway goes on serving.
        for _ in range(200):
            if self.model_requests(DEEPSEEK_HOST):
                break
            time.sleep(0.05)
        self.assertEqual(len(self.model_requests(DEEPSEEK_HOST)), 1)
        time.sleep(1.5)
        self.assertEqual(post(b"{}", method="OPTIONS").status, 200)
        self.assertIsNone(self.gw.proc.poll())


class UnreachableKnowledgeBaseTest(CorsAssertions, unittest.TestCase):
    """A closed port, or no address at all: the exchange fails and a warning line says so."""

    def test_the_prompt_goes_without_candidates_after_one_warning_line(self):
        proxy = ConnectProxy("env", CA, script={DEEPSEEK_HOST: deepseek_reply("[]")})
        self.addCleanup(proxy.close)
        for dify_url in ("http://127.0.0.1:%d" % closed_port(), ""):
            with self.subTest(dify_url=dify_url):
                proxy.requests.clear()
                config = {"dify_key": DIFY_KEY, "dify_url": dify_url,
                          "deepseek_key": DEEPSEEK_KEY, "gemini_key": GEMINI_KEY}
                env = {"HTTPS_PROXY": proxy.url, "SSL_CERT_FILE": CA.ca_cert}
                with Gateway(config=config, env=env) as gw:
                    reply = post_json(SAMPLE)
                    out = gw.stdout().decode()
                self.assertEqual(reply.body, ('{"bazi":' + BAZI_JSON + ',"names":[]}').encode())
                [req] = proxy.requests
                self.assertEqual(json.loads(req.body)["messages"][1]["content"], USER_FIVE_SLOTS)
                lines = [l for l in out.splitlines(keepends=True) if l.startswith("[DIFY")]
                self.assertEqual(len(lines), 1, out)
                self.assertTrue(lines[0].startswith(
                    "[DIFY WARNING] RAG retrieval connection failed: "), lines)
                for key in KEYS:
                    self.assertNotIn(key, out)
