"""The gateway's system calls against its systemd unit's sandbox. A call the unit's filter refuses
fails with EPERM only in production, so the tests would never see it: here the gateway runs under
strace through start-up, a file request, a naming request (libcurl loaded, TLS to a model host
through a proxy tunnel, a knowledge-base call) and its stop, and the trace is held against the unit
(deploy/naming-gateway.service.in): every call is one SystemCallFilter= lets through, every socket
of a family RestrictAddressFamilies= allows, and no memory is asked to be writable and executable
at once or made executable later (MemoryDenyWriteExecute=, which also refuses any mprotect with
PROT_EXEC). systemd itself need not run: systemd-analyze expands the filter's groups.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import UNDER_SANITIZER, Gateway, get
from mocks.model_peers import DEEPSEEK_HOST, ConnectProxy, TestCA
from test_naming import (DEEPSEEK_KEY, DIFY_KEY, GEMINI_KEY, SAMPLE, KnowledgeBase,
                         deepseek_reply, post_json)

UNIT_TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy",
                             "naming-gateway.service.in")
CALL = re.compile(r"^\d+ +(?:<\.\.\. )?([a-z_][a-z0-9_]*)(?:\(| resumed>)")


def unit_values(key):
    with open(UNIT_TEMPLATE) as f:
        return [line.split("=", 1)[1].strip() for line in f if line.startswith(key + "=")]


def syscall_groups():
    """Every group systemd knows, as {"@name": [member, ...]} (members may be groups)."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    groups, current = {}, None
    for line in listing.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.startswith("    ") and not line.strip().startswith("#") and current is not None:
            current.append(line.strip())
        elif not line.strip():
            current = None
    return groups


def allowed_calls():
    """The system calls the unit's SystemCallFilter= lines let through: the first line is an
    allow list, each later line adds to it or, with "~", takes away from it."""
    groups = syscall_groups()

    def expand(names):
        out = set()
        for name in names:
            out |= expand(groups[name]) if name.startswith("@") else {name}
        return out

    allowed = set()
    for value in unit_values("SystemCallFilter"):
        if value.startswith("~"):
            allowed -= expand(value[1:].split())
        else:
            allowed |= expand(value.split())
    return allowed


def gateway_pid(tracer):
    """The gateway, the only process strace started."""
    with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
        return int(f.read().split()[0])


@unittest.skipIf(UNDER_SANITIZER, "a sanitizer's runtime makes system calls of its own")
class SandboxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ca_dir = tempfile.mkdtemp(prefix="sandbox-ca-")
        cls.addClassCleanup(shutil.rmtree, ca_dir, True)
        ca = TestCA(ca_dir)
        kb = KnowledgeBase()
        cls.addClassCleanup(kb.close)
        proxy = ConnectProxy("env", ca, script={DEEPSEEK_HOST: deepseek_reply("[]")})
        cls.addClassCleanup(proxy.close)
        config = {"dify_key": DIFY_KEY, "dify_url": kb.url + "/v1", "deepseek_key": DEEPSEEK_KEY,
                  "gemini_key": GEMINI_KEY}
        env = {"HTTPS_PROXY": proxy.url, "SSL_CERT_FILE": ca.ca_cert}
        trace = tempfile.mkstemp(prefix="sandbox-trace-")[1]
        cls.addClassCleanup(os.remove, trace)
        gw = Gateway(config=config, env=env, launcher=["strace", "-f", "-qq", "-o", trace])
        cls.addClassCleanup(gw.cleanup)
        gw.start()
        assert get("/").status == 200
        reply = post_json(SAMPLE)
        assert reply.body.startswith(b'{"bazi":'), reply.body
        assert len(kb.requests) == 1
        os.kill(gateway_pid(gw.proc), signal.SIGTERM)
        gw.proc.wait(timeout=60)
        with open(trace) as f:
            cls.trace = f.read().splitlines()

    def calls(self, name):
        return [line for line in self.trace if re.match(r"^\d+ +%s\(" % name, line)]

    def test_every_call_passes_the_filter(self):
        made = {m.group(1) for m in map(CALL.match, self.trace) if m}
        self.assertLessEqual({"execve", "accept", "connect"}, made)  # start, clients, calls out
        self.assertEqual(made - allowed_calls(), set())

    def test_every_socket_is_of_an_allowed_family(self):
        allowed = set(unit_values("RestrictAddressFamilies")[0].split())
        families = {line.split("(", 1)[1].split(",", 1)[0] for line in self.calls("socket")}
        self.assertIn("AF_INET", families)
        self.assertEqual(families - allowed, set())

    def test_no_memory_is_writable_and_executable(self):
        # libcurl and its TLS libraries are mapped while the gateway runs, not by the loader.
        self.assertTrue([line for line in self.calls("openat") if "/libcurl.so" in line])
        # The protection is the only argument strace writes with PROT_ names.
        for line in self.calls("mmap"):
            self.assertFalse("PROT_WRITE" in line and "PROT_EXEC" in line, line)
        for line in self.calls("mprotect") + self.calls("pkey_mprotect"):
            self.assertNotIn("PROT_EXEC", line)


if __name__ == "__main__":
    unittest.main()
