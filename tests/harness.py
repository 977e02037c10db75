"""Black-box test harness: runs the built gateway in a temporary directory and talks to it over
real sockets on port 8099.

The binary path comes from the GATEWAY_BINARY environment variable (CTest sets it). Each Gateway
copies the binary into <tmp>/bin so that "beside the executable" is under the test's control, and
runs it with <tmp>/root as the working directory (the static root).
"""

import atexit
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PORT = 8099
BINARY = os.environ.get("GATEWAY_BINARY", "")

# Under a sanitizer the gateway's memory is the sanitizer's (shadow memory, quarantine): the
# resident size says nothing about the gateway's own use then.
UNDER_SANITIZER = any(os.environ.get(v) for v in ("ASAN_OPTIONS", "TSAN_OPTIONS", "MSAN_OPTIONS"))

# The members of config.json that hold secrets. No value of them may ever show in the gateway's
# output or in a reply; every Gateway given its config as a dict is checked for that.
SECRET_MEMBERS = ("dify_key", "deepseek_key", "gemini_key")
# Members and environment variables holding addresses whose password is as secret as a key.
ADDRESS_MEMBERS = ("dify_url", "proxy")
PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy")
# Shorter values could turn up by chance ("a" in any text) and would prove nothing.
MIN_SECRET_LENGTH = 6


def address_password(address):
    """The password in an address's user information ("scheme://user:pw@host" or
    "user:pw@host:port"), or None."""
    authority = address.split("://", 1)[-1]
    for end in "/?#":
        authority = authority.split(end, 1)[0]
    if "@" not in authority:
        return None
    userinfo = authority.rsplit("@", 1)[0]
    if ":" not in userinfo:
        return None
    return userinfo.split(":", 1)[1]


def _long_enough(values):
    return [v for v in values if isinstance(v, str) and len(v) >= MIN_SECRET_LENGTH]


def environment_secrets(env):
    """The proxy passwords of an environment given to a gateway."""
    return _long_enough(address_password(env[name]) for name in PROXY_VARIABLES if env.get(name))


class SecretLeak(AssertionError):
    pass


def configured_secrets(config):
    """The secret values of a config dict (its keys, and the passwords of its addresses), matched
    case-insensitively in member names as the gateway reads them."""
    if isinstance(config, (bytes, str)):
        try:
            config = json.loads(config)
        except ValueError:
            return []
    if not isinstance(config, dict):
        return []
    found = []
    for name, value in config.items():
        if not isinstance(name, str) or not isinstance(value, str):
            continue
        if name.lower() in SECRET_MEMBERS:
            found.append(value)
        elif name.lower() in ADDRESS_MEMBERS:
            found.append(address_password(value))
    return _long_enough(found)


# Gateways that are running, whose secrets every reply read through this module is checked for.
_live = set()
# Every Gateway ever started, checked once more when the test process ends.
_started = []
# Every leak ever detected, whether or not the test let the failure through.
_leaks_seen = []


def forget_leak(message):
    """For the detector's own test only: a leak it caused on purpose does not fail the run."""
    _leaks_seen.remove(message)


def find_leak(data, secrets):
    """The first secret that occurs in data (bytes), or None."""
    for secret in secrets:
        if secret.encode() in data:
            return secret
    return None


def check_reply_for_secrets(data, secrets=None):
    """Fails when a configured key of a running gateway (or one of `secrets`) is in data."""
    if secrets is None:
        secrets = [s for gw in list(_live) for s in gw.secrets]
    leaked = find_leak(data, secrets)
    if leaked is not None:
        message = "a configured key reached a reply: %r in %r" % (leaked, data[:300])
        _leaks_seen.append(message)
        raise SecretLeak(message)


class Reply:
    def __init__(self, raw, status_line, headers, body):
        self.raw = raw
        self.status_line = status_line
        self.status = int(status_line.split(b" ")[1])
        self.headers = headers  # list of (name, value) as str, in wire order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_names(self):
        return [k for k, _ in self.headers]


def read_reply(sock, head_only=False, timeout=10):
    """Reads one HTTP/1.x reply from sock. The body is read by Content-Length, or to the end of
    the connection when there is none (and the reply is not bodiless)."""
    sock.settimeout(timeout)
    buf = getattr(sock, "_pending", b"")
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the reply head: %r" % buf)
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    headers = []
    for line in lines[1:]:
        k, v = line.split(b":", 1)
        headers.append((k.decode(), v.strip().decode("utf-8", "replace")))
    status = int(lines[0].split(b" ")[1])
    length = None
    for k, v in headers:
        if k.lower() == "content-length":
            length = int(v)
    if head_only or status in (100, 304) or (status == 204):
        length = 0 if length is None or head_only else length
        if head_only:
            length = 0
    if length is None:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        body, sock._pending = rest, b""
    else:
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed mid-body")
            rest += chunk
        body, sock._pending = rest[:length], rest[length:]
    check_reply_for_secrets(head + body)
    return Reply(head + b"\r\n\r\n" + body, lines[0], headers, body)


class _Socket(socket.socket):
    """A client socket that keeps the bytes read past the reply it was read for (a plain socket
    takes no new attributes)."""
    __slots__ = ("_pending",)


def connect(timeout=10, host="127.0.0.1", port=PORT):
    plain = socket.create_connection((host, port), timeout=timeout)
    s = _Socket(fileno=plain.detach())
    s.settimeout(timeout)
    s._pending = b""
    return s


def request(raw, head_only=False, timeout=10):
    """Sends raw request bytes on a new connection and returns the parsed reply."""
    with connect(timeout) as s:
        s.sendall(raw)
        return read_reply(s, head_only=head_only, timeout=timeout)


def get(path, headers=None, method="GET"):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: localhost"]
    for k, v in (headers or {}).items():
        lines.append("%s: %s" % (k, v))
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode()
    return request(raw, head_only=(method == "HEAD"))


def raw_exchange(raw, timeout=5):
    """Sends raw bytes and returns everything the server sent until it closed the connection."""
    with connect(timeout) as s:
        s.sendall(raw)
        out = b""
        s.settimeout(timeout)
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        check_reply_for_secrets(out)
        return out


def wait_until(condition, timeout=10):
    """Polls `condition` until it holds (True) or `timeout` seconds have passed (False)."""
    deadline = time.time() + timeout
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.01)
    return True


def port_is_free(host="127.0.0.1"):
    try:
        with socket.create_connection((host, PORT), timeout=0.2):
            return False
    except OSError:
        return True


class Gateway:
    """A running gateway. config: None (no file), a dict (written as JSON) or raw bytes/str.
    config_place: "bin" (beside the executable) or "cwd" (the working directory).
    launcher: a command prefix the binary is started through (nsenter into another network
    namespace, which execs it, or a tracer, whose child it is); host: the address its port is
    watched at."""

    def __init__(self, config=None, config_place="bin", env=None, wait_for_port=True,
                 max_open_files=None, launcher=(), host="127.0.0.1"):
        if not BINARY:
            raise RuntimeError("GATEWAY_BINARY is not set")
        self.dir = tempfile.mkdtemp(prefix="gateway-test-")
        self.bin_dir = os.path.join(self.dir, "bin")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.bin_dir)
        os.makedirs(self.root)
        self.binary = os.path.join(self.bin_dir, "naming-gateway")
        shutil.copy2(BINARY, self.binary)
        self.secrets = []
        if config is not None:
            self.write_config(config, config_place)
        self.env = dict(os.environ)
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
                  "ALL_PROXY", "all_proxy"):
            self.env.pop(k, None)
        self.env.update(env or {})
        self.secrets += [s for s in environment_secrets(self.env) if s not in self.secrets]
        self.wait_for_port = wait_for_port
        # A hard limit on the gateway's descriptors (it raises its soft limit to the hard one).
        self.max_open_files = max_open_files
        self.launcher = list(launcher)
        self.host = host
        self.secrets_checked = False
        self.proc = None
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")

    def write_config(self, config, place="bin"):
        self.secrets += [s for s in configured_secrets(config) if s not in self.secrets]
        where = self.bin_dir if place == "bin" else self.root
        data = config
        if isinstance(config, dict):
            data = json.dumps(config)
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(where, "config.json"), "wb") as f:
            f.write(data)

    def start(self):
        deadline = time.time() + 10
        while not port_is_free(self.host):
            if time.time() > deadline:
                raise RuntimeError("port %d stays busy" % PORT)
            time.sleep(0.05)
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        limit = self.max_open_files

        def limit_descriptors():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        self.proc = subprocess.Popen(self.launcher + [self.binary], cwd=self.root, env=self.env,
                                     stdout=self.out, stderr=self.err,
                                     preexec_fn=limit_descriptors if limit else None)
        _live.add(self)
        _started.append(self)
        self.secrets_checked = False
        if self.wait_for_port:
            deadline = time.time() + 10
            while port_is_free(self.host):
                if self.proc.poll() is not None:
                    raise RuntimeError("gateway exited: %r" % self.stdout())
                if time.time() > deadline:
                    raise RuntimeError("gateway did not open its port")
                time.sleep(0.01)
        return self

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def rss_kib(self, field="VmRSS"):
        """The gateway's memory from /proc (VmRSS: resident now, VmHWM: the peak), in KiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise RuntimeError("no %s for the gateway" % field)

    def leaked_secret(self):
        """(stream name, key) for a configured key found in stdout or stderr, else None."""
        for name, read in (("stdout", self.stdout), ("stderr", self.stderr)):
            try:
                data = read()
            except OSError:
                continue
            leaked = find_leak(data, self.secrets)
            if leaked is not None:
                return name, leaked
        return None

    def check_secrets(self):
        """Fails when a configured key is in what the gateway wrote so far."""
        self.secrets_checked = True
        found = self.leaked_secret()
        if found is not None:
            message = "a configured key reached the gateway's %s: %r" % found
            _leaks_seen.append(message)
            raise SecretLeak(message)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        _live.discard(self)
        for f in (getattr(self, "out", None), getattr(self, "err", None)):
            if f:
                f.close()
        if self.proc is not None and not self.secrets_checked:
            self.check_secrets()

    def cleanup(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


@atexit.register
def _check_every_gateway():
    # A gateway a test never stopped is scanned here; and a leak found earlier fails the run even
    # when the test caught the exception: the exit status is what the test runner sees.
    for gw in _started:
        if not gw.secrets_checked:
            if gw.proc.poll() is None:
                gw.proc.kill()
                gw.proc.wait()
            found = gw.leaked_secret()
            if found is not None:
                _leaks_seen.append("a configured key reached the gateway's %s: %r" % found)
            shutil.rmtree(gw.dir, ignore_errors=True)
    if _leaks_seen:
        sys.stderr.write("SECRET CHECK FAILED:\n  " + "\n  ".join(_leaks_seen) + "\n")
        sys.stderr.flush()
        os._exit(1)
