"""Two gateways behind Debian's nginx with the shipped site (deploy/nginx/naming-gateway.conf):
TLS in front, the upstream of both, the body limit, the per-client limits, and one gateway
stopped with SIGTERM in the middle of a stream of naming and file requests while some of its
naming requests are held at the knowledge base.

The test owns its network. It runs in namespaces of its own (it starts itself again under
`unshare` when it is not in them: network, process ids, and mounts for a /proc of those ids), and
each gateway runs in a further network namespace, both on port 8099, joined to the test's by a
veth pair: 10.99.N.1 on the test's side, 10.99.N.2 on the gateway's. Those addresses exist only
there. The test is the first process of its process-id namespace, so whatever it started (the
processes holding the namespaces, the gateways, nginx) dies with it, and the namespaces with
them: a failed or killed run leaves nothing behind.

From the site, only the gateway addresses, the certificate paths and the ports are replaced; the
stream's nginx also gets a far higher naming-call rate, so that the test's own calls are never
refused (a separate nginx with the shipped rate shows the rate limit at work)."""

import os
import sys

# Root is needed for namespaces; without it every test here is skipped (setUpModule).
OWN_NAMESPACES = "GATEWAY_TEST_OWN_NAMESPACES"
if os.geteuid() == 0 and os.environ.get(OWN_NAMESPACES) != "1":
    with open("/proc/self/cmdline", "rb") as f:
        argv = [os.fsdecode(a) for a in f.read().split(b"\0")[:-1]]
    os.environ[OWN_NAMESPACES] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp("unshare", ["unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
                          *argv])

import json
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness
from harness import PORT, Gateway, connect, read_reply
from mocks.knowledge_base import KnowledgeBaseMock
from mocks.model_peers import DEEPSEEK_HOST, GEMINI_HOST, ConnectProxy, Reply, TestCA
from test_naming import DEEPSEEK_KEY, GEMINI_KEY, SAMPLE, deepseek_reply, names_reply, records

# Each gateway's knowledge-base key: the knowledge base tells them apart by it.
DIFY_KEYS = ("dataset-lb-SECRET-one", "dataset-lb-SECRET-two")
HERE = os.path.dirname(os.path.abspath(__file__))
SITE_FILE = os.path.join(HERE, "..", "deploy", "nginx", "naming-gateway.conf")
SITE_NAME = "naming.example.com"
LIMIT = 1024 * 1024
# The files every gateway serves: a text and a binary file larger than nginx's buffers.
FILES = {"/poem.txt": "关关雎鸠，在河之洲。窈窕淑女，君子好逑。\n".encode() * 20,
         "/big.bin": os.urandom(LIMIT + 12345)}
# Without IPv6 in the kernel nginx cannot listen on [::]: the test drops those lines then.
IPV6 = os.path.exists("/proc/sys/net/ipv6")
# IPv6 clients of the test's namespace: two in one /64, one in another.
SAME_NETWORK = ("2001:db8:64::a", "2001:db8:64::b")
OTHER_NETWORK = "2001:db8:65::a"
HSTS = "max-age=63072000"
# Longest wait for anything the test expects to happen (a gateway's exit, a listener closing).
PATIENCE = 30
# A held knowledge-base query is let go after this long at the latest: below the gateway's 10 s
# retrieval budget, so a held request still gets its passage.
HOLD_LIMIT = 8

with open(SITE_FILE) as f:
    SITE = f.read()
NAMING_RATE_PER_MINUTE = int(re.search(r"rate=(\d+)r/m;", SITE).group(1))
NAMING_BURST = int(re.search(r"limit_req zone=naming_calls burst=(\d+) nodelay;", SITE).group(1))
REQUESTS_PER_CLIENT = int(re.search(r"limit_conn client_requests (\d+);", SITE).group(1))

JSON_TYPE = "application/json; charset=utf-8"
CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "POST, GET, OPTIONS",
    "Access-Control-Allow-Headers": "Content-Type, Authorization",
}


def run(*command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command), done.stdout.decode()))
    return done.stdout.decode()


def wait_until(condition, what, timeout=PATIENCE):
    if not harness.wait_until(condition, timeout):
        raise AssertionError("waited %d s for %s" % (timeout, what))


class GatewayHost:
    """A network namespace held by a sleeping child process, joined to the test's namespace by a
    veth pair: `outside` is the test's end, `address` the namespace's."""

    def __init__(self, n):
        self.outside = "10.99.%d.1" % n
        self.address = "10.99.%d.2" % n
        own = os.stat("/proc/self/ns/net").st_ino
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        self.netns = "/proc/%d/ns/net" % self.holder.pid
        wait_until(lambda: os.stat(self.netns).st_ino != own, "a new network namespace")
        link = "gw%d" % n
        run("ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns",
            str(self.holder.pid))
        run("ip", "address", "add", self.outside + "/24", "dev", link)
        run("ip", "link", "set", link, "up")
        for command in (("ip", "link", "set", "lo", "up"),
                        ("ip", "address", "add", self.address + "/24", "dev", "eth0"),
                        ("ip", "link", "set", "eth0", "up")):
            run("nsenter", "--net=" + self.netns, *command)

    def connection_states(self):
        """The state of every TCP socket of the test's namespace (nginx's, mostly) whose peer is
        this host's gateway port."""
        peer = "%s:%d" % (self.address, PORT)
        lines = (line.split() for line in run("ss", "-Htan").splitlines())
        return [fields[0] for fields in lines if len(fields) >= 5 and fields[4] == peer]

    def refuses(self):
        """True once a connection to the gateway's port is refused (a reset, as from a listener
        closing with connections in its queue, is not yet a refusal)."""
        try:
            socket.create_connection((self.address, PORT), timeout=2).close()
        except ConnectionRefusedError:
            return True
        except OSError:
            pass
        return False

    def close(self):
        self.holder.kill()
        self.holder.wait()


class HeldKnowledgeBase:
    """The knowledge base of both gateways (each has a key of its own, so a query shows which
    gateway sent it). It answers a query with one passage, the query itself, so that a naming
    reply shows it went through its own retrieval. While `holding`, queries that arrive wait
    until released (HOLD_LIMIT at most)."""

    def __init__(self, keys):
        self.gateway_of_key = {"Bearer " + key: i for i, key in enumerate(keys)}
        self.lock = threading.Lock()
        self.holding = None  # the start of the queries held, if any
        self.release = threading.Event()
        self.held = [0] * len(keys)  # waiting now, per gateway
        self.mock = KnowledgeBaseMock(reply=self._answer, host="0.0.0.0")

    def url_for(self, host):
        return "http://%s:%d/v1" % (host.outside, self.mock.port)

    def hold(self, family="钱"):
        """Holds the queries that arrive from now on for a family name starting with `family`."""
        with self.lock:
            self.release.clear()
            self.holding = "姓氏 " + family

    def let_new_queries_through(self):
        with self.lock:
            self.holding = None

    def release_held(self):
        with self.lock:
            self.holding = None
            self.release.set()

    def held_count(self, gateway=None):
        with self.lock:
            return sum(self.held) if gateway is None else self.held[gateway]

    def _answer(self, request):
        gateway = self.gateway_of_key[request.header("Authorization")]
        query = json.loads(request.body)["query"]
        with self.lock:
            holding = self.holding is not None and query.startswith(self.holding)
            if holding:
                self.held[gateway] += 1
        if holding:
            self.release.wait(HOLD_LIMIT)
            with self.lock:
                self.held[gateway] -= 1
        return Reply(200, records(query))

    def close(self):
        self.release_held()
        self.mock.close()


def echo_names(request):
    """DeepSeek's answer: one name, the family name of the prompt, quoting the passage the
    prompt carries."""
    user = json.loads(request.body)["messages"][1]["content"]
    family = re.search(r"【姓氏】: (.*)\n", user)
    passage = re.search(r"【古籍召回候选字及出处】:\n(.*)\n\n", user)
    if not family or not passage:
        return Reply(500, "the prompt holds no family name or no passage")
    return deepseek_reply(json.dumps([{"name": family.group(1), "quote": passage.group(1)}],
                                     ensure_ascii=False))


def naming_body(family, size=None):
    body = json.dumps(dict(SAMPLE, lastName=family), ensure_ascii=False).encode()
    return body if size is None else body + b" " * (size - len(body))


def naming_reply(family):
    return names_reply(json.dumps([{"name": family, "quote": "姓氏 %s, 喜用五行 水木" % family}],
                                  ensure_ascii=False, separators=(",", ":")))


class Nginx:
    """Debian's nginx with the shipped site, in a directory of its own; two worker processes, so
    that the limits are shown to hold across workers. Its access log names each request by the
    tag the test gives it, with the gateways it tried and their answers."""

    def __init__(self, directory, hosts, cert, key, https_port, http_port, naming_rate=None):
        self.dir = directory
        self.https_port, self.http_port = https_port, http_port
        self.access_log = os.path.join(directory, "access.log")
        os.chmod(directory, 0o755)  # the workers run as nobody and keep temporary files here
        replacements = [
            ("192.0.2.11:8099", "%s:%d" % (hosts[0].address, PORT)),
            ("192.0.2.12:8099", "%s:%d" % (hosts[1].address, PORT)),
            ("/etc/ssl/naming-gateway/fullchain.pem", cert),
            ("/etc/ssl/naming-gateway/privkey.pem", key),
            ("listen 443 ", "listen %d " % https_port),
            ("listen [::]:443 ", "listen [::]:%d " % https_port),
            ("listen 80;", "listen %d;" % http_port),
            ("listen [::]:80;", "listen [::]:%d;" % http_port),
        ]
        if naming_rate is not None:
            replacements.append(("rate=%dr/m;" % NAMING_RATE_PER_MINUTE, naming_rate + ";"))
        site = SITE
        for old, new in replacements:
            if site.count(old) != 1:
                raise AssertionError("the site no longer holds %r once" % old)
            site = site.replace(old, new)
        if not IPV6:
            site = "".join(l for l in site.splitlines(True) if "listen [::]" not in l)
        with open(os.path.join(directory, "site.conf"), "w") as f:
            f.write(site)
        conf = os.path.join(directory, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""user nobody nogroup;
worker_processes 2;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 1024; }}
http {{
    log_format tagged '$http_x_test_tag\t$status\t$upstream_addr\t$upstream_status';
    access_log {d}/access.log tagged;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    include {d}/site.conf;
}}
""".format(d=directory))
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-e",
                                      os.path.join(directory, "error.log")])

        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError("nginx exited: %s" % self.error_log())
            try:
                socket.create_connection(("127.0.0.1", https_port), timeout=1).close()
                return True
            except ConnectionRefusedError:
                return False

        wait_until(listening, "nginx to listen")

    def error_log(self):
        with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
            return f.read()

    def log(self):
        """tag -> (status, [gateway addresses tried], [their statuses]) for tagged requests."""
        entries = {}
        with open(self.access_log) as f:
            for line in f:
                tag, status, tried, answers = line.rstrip("\n").split("\t")
                if tag != "-":
                    entries[tag] = (int(status), tried.split(", "), answers.split(", "))
        return entries

    def stop(self):
        self.proc.terminate()
        self.proc.wait(PATIENCE)


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("network namespaces need root")
    global WORK, CA, TLS, HOSTS, KB, MODELS
    run("ip", "link", "set", "lo", "up")
    if IPV6:
        for address in (*SAME_NETWORK, OTHER_NETWORK):
            run("ip", "-6", "address", "add", address + "/64", "dev", "lo", "nodad")
    WORK = tempfile.mkdtemp(prefix="gateway-lb-")
    os.chmod(WORK, 0o711)  # nginx's workers (nobody) keep temporary files below it
    CA = TestCA(WORK, hosts=(DEEPSEEK_HOST, GEMINI_HOST, SITE_NAME))
    TLS = ssl.create_default_context(cafile=CA.ca_cert)
    HOSTS = [GatewayHost(1), GatewayHost(2)]
    KB = HeldKnowledgeBase(DIFY_KEYS)
    MODELS = ConnectProxy("env", CA, host="0.0.0.0",
                          script={DEEPSEEK_HOST: echo_names,
                                  GEMINI_HOST: Reply(500, "gemini must not be asked")})


def tearDownModule():
    for closing in (KB.close, MODELS.close, *(h.close for h in HOSTS)):
        closing()
    shutil.rmtree(WORK, ignore_errors=True)


def start_gateways():
    """A gateway in each host's namespace, in AI mode against the mocks, serving FILES."""
    gateways = []
    for i, host in enumerate(HOSTS):
        config = {"dify_key": DIFY_KEYS[i], "dify_url": KB.url_for(host),
                  "deepseek_key": DEEPSEEK_KEY, "gemini_key": GEMINI_KEY}
        env = {"HTTPS_PROXY": "http://%s:%d" % (host.outside, MODELS.port),
               "SSL_CERT_FILE": CA.ca_cert}
        gw = Gateway(config=config, env=env, launcher=["nsenter", "--net=" + host.netns],
                     host=host.address)
        for name, data in FILES.items():
            with open(os.path.join(gw.root, name.lstrip("/")), "wb") as f:
                f.write(data)
        gateways.append(gw.start())
    return gateways


def https(port, method, path, body=None, tag=None, timeout=60, source=None):
    """One request on a new TLS connection to nginx, checked against the CA; the reply. From
    127.0.0.1, or from the IPv6 address `source` of the test's namespace."""
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: " + SITE_NAME]
    if body is not None:
        lines.append("Content-Length: %d" % len(body))
    if tag is not None:
        lines.append("X-Test-Tag: " + tag)
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")
    to, origin = ("::1", (source, 0)) if source else ("127.0.0.1", None)
    with socket.create_connection((to, port), timeout=timeout, source_address=origin) as plain:
        with TLS.wrap_socket(plain, server_hostname=SITE_NAME) as s:
            try:
                s.sendall(raw)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused before all of it was sent: the reply says why
            return read_reply(s, timeout=timeout)


class NginxTestCase(unittest.TestCase):
    def assertNamingError(self, reply, status, message, from_nginx=True):
        """nginx's refusal on /api/name in the gateway's own form (with nginx's HSTS)."""
        self.assertEqual(reply.status, status, reply.raw[:300])
        if from_nginx:
            self.assertEqual(reply.header("Strict-Transport-Security"), HSTS)
        self.assertEqual(reply.body, message.encode() + b"\n")
        self.assertEqual(reply.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(reply.header("X-Content-Type-Options"), "nosniff")
        for name, value in CORS.items():
            self.assertEqual(reply.header(name), value, name)

    def assertNamed(self, reply, family):
        self.assertNotIsInstance(reply, Exception)
        self.assertEqual(reply.status, 200, reply.raw[:300])
        self.assertEqual(reply.body, naming_reply(family))
        self.assertEqual(reply.header("Content-Type"), JSON_TYPE)
        self.assertEqual(reply.header("Access-Control-Allow-Origin"), "*")
        self.assertEqual(reply.header("Strict-Transport-Security"), HSTS)

    @classmethod
    def start(cls, https_port, http_port, naming_rate=None):
        KB.release_held()
        cls.gateways = start_gateways()
        for gw in cls.gateways:
            cls.addClassCleanup(gw.cleanup)
        directory = tempfile.mkdtemp(prefix="nginx-", dir=WORK)
        server = Nginx(directory, HOSTS, CA.leaf_cert, CA.leaf_key, https_port, http_port,
                       naming_rate)
        cls.addClassCleanup(server.stop)
        return server


class ClosingUpstream:
    """A gateway's port that takes each connection, reads the first byte of the request on it
    and closes it unanswered: what nginx meets when it sends a request on a kept-alive connection
    in the instant a stopping gateway closes it as idle."""

    def __init__(self, address):
        self.address = address
        self.cut = 0  # requests cut off
        self.listener = socket.create_server((address, PORT))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                if conn.recv(1):
                    self.cut += 1

    def close(self):
        self.listener.close()


class RequestCutOffTest(NginxTestCase):
    """A request on a connection a gateway closes under it is sent to another gateway, a naming
    call too: a gateway answers every request it has read, so one that closed the connection
    without a reply never read it."""

    @classmethod
    def setUpClass(cls):
        KB.release_held()
        cls.gateways = start_gateways()
        for gw in cls.gateways:
            cls.addClassCleanup(gw.cleanup)
        cls.closing = ClosingUpstream("127.0.0.9")
        cls.addClassCleanup(cls.closing.close)
        cls.nginx = Nginx(tempfile.mkdtemp(prefix="nginx-", dir=WORK), [cls.closing, HOSTS[1]],
                          CA.leaf_cert, CA.leaf_key, 11443, 11080)
        cls.addClassCleanup(cls.nginx.stop)

    def test_a_naming_call_cut_off_is_answered_by_the_next_gateway(self):
        # Round robin: one of the first two calls meets the closing port (which is then left out).
        for n in range(2):
            reply = https(self.nginx.https_port, "POST", "/api/name", naming_body("周%d" % n))
            self.assertNamed(reply, "周%d" % n)
        self.assertEqual(self.closing.cut, 1)


class LimitsTest(NginxTestCase):
    """What the site does on its own: plain HTTP pointed to HTTPS, the body limit in the gateway's
    form, and the per-client limits, counted across both worker processes."""

    @classmethod
    def setUpClass(cls):
        cls.shipped = cls.start(8443, 8080)
        # For the connection limit more naming calls are held at once than the shipped burst.
        cls.fast = Nginx(tempfile.mkdtemp(prefix="nginx-", dir=WORK), HOSTS, CA.leaf_cert,
                         CA.leaf_key, 9443, 9080, naming_rate="rate=1000r/s")
        cls.addClassCleanup(cls.fast.stop)

    def tearDown(self):
        KB.release_held()

    def test_plain_http_points_to_https(self):
        # To the site's own name, whatever Host the client sends: never to a host of its choice.
        for host in [SITE_NAME, "evil.example", "evil.example:8443", "%s.evil.example" % SITE_NAME]:
            with self.subTest(host=host):
                with connect(host="127.0.0.1", port=self.shipped.http_port) as s:
                    s.sendall(b"GET /poem.txt?a=1 HTTP/1.1\r\nHost: " + host.encode() +
                              b"\r\n\r\n")
                    reply = read_reply(s)
                self.assertEqual(reply.status, 301)
                self.assertEqual(reply.header("Location"), "https://%s/poem.txt?a=1" % SITE_NAME)

    def test_bodies_up_to_one_mebibyte_reach_a_gateway_larger_ones_are_refused_alike(self):
        exact = https(self.fast.https_port, "POST", "/api/name", naming_body("王", LIMIT))
        self.assertNamed(exact, "王")
        over = naming_body("王", LIMIT + 1)
        through_nginx = https(self.fast.https_port, "POST", "/api/name", over, tag="over")
        with connect(host=HOSTS[1].address) as s:
            s.sendall(b"POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                      % len(over))
            from_gateway = read_reply(s)
        for reply in (through_nginx, from_gateway):
            self.assertNamingError(reply, 413, "Request Entity Too Large",
                                   from_nginx=reply is through_nginx)
            self.assertEqual(reply.header("Connection"), "close")
        # Logged once the connection is done with (nginx reads what the client still sends).
        wait_until(lambda: "over" in self.fast.log(), "the refusal to be logged")
        self.assertEqual(self.fast.log()["over"][1], ["-"], "nginx sent the body to a gateway")

    def test_naming_calls_beyond_the_burst_are_refused_other_requests_are_not(self):
        port = self.shipped.https_port
        posts = NAMING_BURST + 4
        calls = [lambda n=n: https(port, "POST", "/api/name", naming_body("赵%d" % n))
                 for n in range(posts)]
        calls += [lambda: https(port, "GET", "/poem.txt"),
                  lambda: https(port, "OPTIONS", "/api/name", b""),
                  lambda: https(port, "GET", "/api/name")]
        began = time.time()
        with ThreadPoolExecutor(len(calls)) as pool:
            results = [call.result() for call in [pool.submit(c) for c in calls]]
        elapsed = time.time() - began
        answered = [n for n in range(posts) if results[n].status == 200]
        for n in answered:
            self.assertNamed(results[n], "赵%d" % n)
        for n in set(range(posts)) - set(answered):
            self.assertNamingError(results[n], 429, "Too Many Requests")
        # The burst at once, then one call per 60/rate seconds: the batch takes far less.
        leaked = int(elapsed * NAMING_RATE_PER_MINUTE / 60)
        self.assertGreaterEqual(len(answered), NAMING_BURST + 1)
        self.assertLessEqual(len(answered), NAMING_BURST + 1 + leaked)
        self.assertLess(len(answered), posts)
        self.assertEqual([r.status for r in results[posts:]], [200, 200, 405])

    @unittest.skipUnless(IPV6, "the kernel has no IPv6")
    def test_ipv6_clients_are_counted_by_their_64(self):
        # Naming calls from two addresses of one /64 share its burst: beyond it, 429, though
        # neither address alone went past it.
        port = self.shipped.https_port
        posts = NAMING_BURST + 4
        calls = [lambda n=n: https(port, "POST", "/api/name", naming_body("冯%d" % n),
                                   source=SAME_NETWORK[n % 2]) for n in range(posts)]
        began = time.time()
        with ThreadPoolExecutor(posts) as pool:
            results = [call.result() for call in [pool.submit(c) for c in calls]]
        elapsed = time.time() - began
        answered = [n for n in range(posts) if results[n].status == 200]
        for n in answered:
            self.assertNamed(results[n], "冯%d" % n)
        for n in set(range(posts)) - set(answered):
            self.assertNamingError(results[n], 429, "Too Many Requests")
        leaked = int(elapsed * NAMING_RATE_PER_MINUTE / 60)
        self.assertGreaterEqual(len(answered), NAMING_BURST + 1)
        self.assertLessEqual(len(answered), NAMING_BURST + 1 + leaked)
        # Another /64 has a burst of its own.
        self.assertNamed(https(port, "POST", "/api/name", naming_body("冯"), source=OTHER_NETWORK),
                         "冯")

    def test_requests_in_progress_beyond_the_connection_limit_are_refused(self):
        port = self.fast.https_port
        pool = ThreadPoolExecutor(REQUESTS_PER_CLIENT)
        self.addCleanup(pool.shutdown)
        KB.hold()
        held = []
        # One at a time, each held at the knowledge base before the next is sent.
        for n in range(REQUESTS_PER_CLIENT):
            held.append(pool.submit(https, port, "POST", "/api/name", naming_body("钱%d" % n)))
            wait_until(lambda: KB.held_count() == n + 1, "call %d to be held" % n)
        refused = https(port, "GET", "/poem.txt")
        self.assertEqual(refused.status, 429)
        self.assertEqual(refused.header("Strict-Transport-Security"), HSTS)
        self.assertNamingError(https(port, "POST", "/api/name", naming_body("钱")), 429,
                               "Too Many Requests")
        KB.release_held()
        for n, call in enumerate(held):
            self.assertNamed(call.result(), "钱%d" % n)
        self.assertEqual(https(port, "GET", "/poem.txt").status, 200)


class StopOneGatewayTest(NginxTestCase):
    """A stream of naming and file requests through nginx; one gateway gets SIGTERM while naming
    requests are held in flight on both."""

    @classmethod
    def setUpClass(cls):
        # The stream sends tens of naming calls in seconds: far over the shipped rate.
        cls.nginx = cls.start(10443, 10080, naming_rate="rate=1000r/s")

    def setUp(self):
        self.lock = threading.Lock()
        self.phase = "before"
        self.started = {}  # tag -> the phase its request was sent in
        self.naming = {}   # tag -> family name
        self.files = {}    # tag -> path
        self.replies = {}  # tag -> future reply
        self.pool = ThreadPoolExecutor(64)
        self.addCleanup(self.pool.shutdown)
        self.addCleanup(KB.release_held)

    def send(self, kind, what, method, path, body=None):
        """Sends a request on a thread of the pool, noting it in `kind` (naming or files) with
        `what` it should bring back; its tag."""
        with self.lock:
            tag = "%s%d" % (method, len(self.replies))
            self.started[tag] = self.phase
            kind[tag] = what
            self.replies[tag] = self.pool.submit(https, self.nginx.https_port, method, path, body,
                                                 tag)
        return tag

    def name(self, family="杨"):
        family = "%s%d" % (family, len(self.naming))
        return self.send(self.naming, family, "POST", "/api/name", naming_body(family))

    def stream_names(self, stop):
        """Sends naming calls (never held) one after the other until `stop` is set."""
        while not stop.is_set():
            try:
                self.replies[self.name("孙")].result()
            except Exception:
                pass  # checked with every other reply at the end

    def fetch_files(self, stop):
        """Fetches the files one after the other until `stop` is set."""
        k = 0
        while not stop.is_set():
            path = sorted(FILES)[k % len(FILES)]
            k += 1
            try:
                self.replies[self.send(self.files, path, "GET", path)].result()
            except Exception:
                pass  # checked with every other reply at the end

    def sent_in(self, phase, tags):
        with self.lock:
            return [t for t in tags if self.started[t] == phase and self.replies[t].done()]

    def test_a_stopped_gateway_finishes_its_requests_and_the_other_takes_the_new_ones(self):
        stopping, staying = HOSTS
        gateway = self.gateways[0]
        stop_files = threading.Event()
        self.addCleanup(stop_files.set)
        fetchers = [self.pool.submit(self.fetch_files, stop_files) for _ in range(2)]
        # A stream of naming calls that goes on through the signal: nginx may send one on a
        # kept-alive connection just as the stopping gateway closes it, and must send it again.
        fetchers.append(self.pool.submit(self.stream_names, stop_files))

        # Both gateways answer.
        for _ in range(6):
            self.replies[self.name()].result()

        # Naming calls held at the knowledge base, at least two on each gateway. Each is sent
        # once the one before is held.
        KB.hold("钱")
        held = []
        while min(KB.held_count(0), KB.held_count(1)) < 2:
            self.assertLess(len(held), 20, "nginx does not spread the calls")
            held.append(self.name("钱"))
            wait_until(lambda: KB.held_count() == len(held), "a call to be held")
        held_on_stopping = KB.held_count(0)

        # Requests sent from the signal until the gateway refuses may still go to it.
        self.phase = "signalled"
        gateway.proc.send_signal(signal.SIGTERM)
        wait_until(stopping.refuses, "the stopping gateway to refuse connections")
        self.phase = "draining"
        # The idle connections to it are closed, and nginx has seen them go: the only ones left
        # carry the held calls.
        wait_until(lambda: self.only_held(stopping, held_on_stopping),
                   "nginx's idle connections to the stopping gateway to close")
        # New calls while it drains are answered by the other gateway.
        KB.let_new_queries_through()
        for tag in [self.name() for _ in range(4)]:
            self.replies[tag].result()
        wait_until(lambda: len(self.sent_in("draining", self.files)) >= 2,
                   "files fetched while the gateway drains")
        self.assertIsNone(gateway.proc.poll(), "the gateway left before its requests were done")
        self.assertEqual(KB.held_count(0), held_on_stopping)

        # Let go, the held calls get their replies, and the stopping gateway exits with 0.
        KB.release_held()
        for tag in held:
            self.replies[tag].result()
        self.assertEqual(gateway.proc.wait(PATIENCE), 0)
        wait_until(lambda: set(stopping.connection_states()) <= {"TIME-WAIT"},
                   "nginx to see the stopped gateway's connections close")

        # After the stop the other gateway takes every request.
        self.phase = "stopped"
        for tag in [self.name() for _ in range(4)]:
            self.replies[tag].result()
        wait_until(lambda: len(self.sent_in("stopped", self.files)) >= 4,
                   "files fetched after the stop")
        stop_files.set()
        for fetcher in fetchers:
            fetcher.result()

        # Every request got its proper reply.
        for tag, family in self.naming.items():
            with self.subTest(tag=tag):
                self.assertNamed(self.replies[tag].result(), family)
        for tag, path in self.files.items():
            with self.subTest(tag=tag, path=path):
                reply = self.replies[tag].result()
                self.assertEqual(reply.status, 200)
                self.assertTrue(reply.body == FILES[path], "%s: not the file's bytes" % path)

        # Which gateway answered which request, from nginx's log.
        # nginx logs a request once its reply is written: the client may have it a moment before.
        wait_until(lambda: set(self.nginx.log()) == set(self.replies), "every request logged")
        log = self.nginx.log()
        stopping_port = "%s:%d" % (stopping.address, PORT)
        staying_port = "%s:%d" % (staying.address, PORT)
        answered_by = {tag: tried[-1] for tag, (_, tried, _) in log.items()}
        before = [t for t in self.naming if self.started[t] == "before"]
        self.assertEqual({answered_by[t] for t in before}, {stopping_port, staying_port})
        # The held calls were answered by the gateway they were held on, the stopping one too.
        self.assertEqual(sum(answered_by[t] == stopping_port for t in held), held_on_stopping)
        for tag in self.replies:
            if self.started[tag] in ("draining", "stopped"):
                self.assertEqual(answered_by[tag], staying_port, tag)
        # A request the stopping gateway refused was taken by the other one.
        retried = [tag for tag, (_, tried, statuses) in log.items()
                   if tried == [stopping_port, staying_port] and statuses[0] == "502"]
        self.assertNotEqual(retried, [])

    def only_held(self, host, held):
        """True when every connection of nginx's to the host is open (or done with) and their
        number is that of the calls held there."""
        states = host.connection_states()
        return set(states) <= {"ESTAB", "TIME-WAIT"} and states.count("ESTAB") == held


if __name__ == "__main__":
    unittest.main()
