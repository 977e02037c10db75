"""The deployment as an administrator gets it: what `cmake --install` puts where (into a temporary
DESTDIR), the systemd unit it installs as systemd-analyze judges it, the service user from the
sysusers.d file, and the dataset identifier's check when configuring.

The build's own tree and install prefix come from CTest: GATEWAY_SOURCE_DIR, GATEWAY_BUILD_DIR,
GATEWAY_INSTALL_PREFIX, CMAKE_COMMAND. systemd need not be running: systemd-analyze reads the
unit file itself.
"""

import os
import re
import urllib.parse
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("GATEWAY_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("GATEWAY_BUILD_DIR", "")
PREFIX = os.environ.get("GATEWAY_INSTALL_PREFIX", "/usr/local")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")

UNIT = "naming-gateway.service"
# The exposure `systemd-analyze security` gave the unit (systemd 252): raising it needs a reason.
EXPOSURE_BOUND = 1.1

# Where docs/deploy.md says each file goes, relative to the prefix.
BINARY = "bin/naming-gateway"
UNIT_FILE = "lib/systemd/system/" + UNIT
SYSUSERS_FILE = "lib/sysusers.d/naming-gateway.conf"
DOC_DIR = "share/doc/naming-gateway"
WEB_DIR = "share/naming-gateway/web"


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)


def files_under(top):
    found = set()
    for directory, _, names in os.walk(top):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), top))
    return found


def size_in_bytes(value):
    """A systemd size ("640M", "1G", "1024K" or bytes): powers of 1024."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
    if value[-1:] in units:
        return int(value[:-1]) * units[value[-1]]
    return int(value)


def client_memory_budget():
    """The gateway's budget for what clients send (http/client_limits.hpp), in bytes."""
    with open(os.path.join(SOURCE_DIR, "http", "client_limits.hpp")) as f:
        match = re.search(r"kClientMemoryBudget = std::size_t\{(\d+)\} << 20;", f.read())
    if not match:
        raise AssertionError("no kClientMemoryBudget in http/client_limits.hpp")
    return int(match.group(1)) << 20


def heading_anchors(markdown):
    """The anchors a Markdown file's headings get (lower case, punctuation dropped, spaces as
    hyphens), as a link's `#fragment` names them. Lines in code blocks are no headings."""
    anchors = set()
    in_code = False
    for line in markdown.splitlines():
        if line.startswith("```"):
            in_code = not in_code
        elif line.startswith("#") and not in_code:
            title = line.lstrip("#").strip().lower()
            anchors.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return anchors


def unit_settings(text):
    """A unit file's settings, {key: value} (the last value of a repeated key), comments left
    out."""
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if line and line[0] not in "#;[" and "=" in line:
            key, value = line.split("=", 1)
            settings[key] = value
    return settings


def setUpModule():
    global DESTDIR, ROOT
    DESTDIR = tempfile.mkdtemp(prefix="gateway-install-")
    ROOT = DESTDIR + PREFIX
    result = run([CMAKE, "--install", BUILD_DIR], env=dict(os.environ, DESTDIR=DESTDIR))
    if result.returncode != 0:
        raise RuntimeError("cmake --install failed:\n" + result.stdout)


def tearDownModule():
    shutil.rmtree(DESTDIR, ignore_errors=True)


class InstallTest(unittest.TestCase):
    def test_each_file_lands_where_the_docs_say_and_nothing_else(self):
        # Everything in web/ is served, so everything is installed, except a developer's
        # config.json (with real keys) and its copies, under any letter case. The README comes
        # with the docs/ it links to.
        page = {os.path.join(WEB_DIR, f) for f in files_under(os.path.join(SOURCE_DIR, "web"))
                if "config.json" not in f.lower()}
        docs = {os.path.join(DOC_DIR, "docs", f)
                for f in files_under(os.path.join(SOURCE_DIR, "docs"))}
        expected = page | docs | {BINARY, UNIT_FILE, SYSUSERS_FILE,
                                  DOC_DIR + "/config.example.json", DOC_DIR + "/README.md"}
        self.assertIn(os.path.join(DOC_DIR, "docs", "deploy.md"), expected)
        self.assertIn(os.path.join(WEB_DIR, "index.html"), expected)
        # No test, tool or library besides them, and nothing outside the prefix.
        self.assertEqual(files_under(DESTDIR), {PREFIX.lstrip("/") + "/" + f for f in expected})
        self.assertTrue(os.access(os.path.join(ROOT, BINARY), os.X_OK))

    def test_the_installed_docs_links_lead_to_installed_files_and_headings(self):
        # The README links to docs/ for everything past its ten minutes: an administrator reading
        # the installed copy must be able to follow every link, to the heading it names.
        doc_root = os.path.join(ROOT, DOC_DIR)
        pages = [os.path.join(doc_root, "README.md")] + sorted(
            os.path.join(doc_root, "docs", f) for f in os.listdir(os.path.join(doc_root, "docs"))
            if f.endswith(".md"))
        links = 0
        for page in pages:
            with open(page) as f:
                text = f.read()
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, fragment = urllib.parse.unquote(target).partition("#")
                linked = page
                if path:
                    linked = os.path.normpath(os.path.join(os.path.dirname(page), path))
                with self.subTest(page=os.path.relpath(page, doc_root), link=target):
                    links += 1
                    self.assertTrue(linked.startswith(doc_root + os.sep), "leads out of the docs")
                    self.assertTrue(os.path.isfile(linked), "no such installed file")
                    if fragment:
                        with open(linked) as f:
                            self.assertIn(fragment, heading_anchors(f.read()))
        self.assertGreater(links, 10)

    def test_the_unit_names_the_installed_binary_page_and_readme(self):
        with open(os.path.join(ROOT, UNIT_FILE)) as f:
            settings = unit_settings(f.read())
        self.assertEqual(settings["ExecStart"], os.path.join(PREFIX, BINARY))
        self.assertEqual(settings["WorkingDirectory"], os.path.join(PREFIX, WEB_DIR))
        readme = settings["Documentation"].removeprefix("file://")
        self.assertTrue(os.path.isfile(DESTDIR + readme), readme)


class UnitTest(unittest.TestCase):
    """systemd-analyze on a copy of the installed unit whose paths lead into DESTDIR (verify
    checks that the program to start exists)."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, UNIT_FILE)) as f:
            cls.text = f.read()
        cls.dir = tempfile.mkdtemp(prefix="gateway-unit-")
        cls.unit = os.path.join(cls.dir, UNIT)
        lines = []
        for line in cls.text.splitlines():
            for key in ("ExecStart=", "WorkingDirectory="):
                if line.startswith(key):
                    line = key + DESTDIR + line[len(key):]
            lines.append(line)
        with open(cls.unit, "w") as f:
            f.write("\n".join(lines) + "\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_verify_finds_nothing_to_say(self):
        # verify exits 0 on unknown keys and unparsable values, but names the unit when it
        # complains; lines about systemd's own units are not this unit's business.
        result = run(["systemd-analyze", "verify", "--man=no", self.unit])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotIn("naming-gateway", result.stdout)

    def test_exposure_stays_in_the_safe_band(self):
        result = run(["systemd-analyze", "security", "--offline=true", "--no-pager", self.unit])
        match = re.search(r"Overall exposure level for %s: (\d+\.\d+)" % re.escape(UNIT),
                          result.stdout)
        self.assertIsNotNone(match, result.stdout)
        self.assertLessEqual(float(match.group(1)), EXPOSURE_BOUND, result.stdout)

    def test_runs_as_the_user_sysusers_creates(self):
        settings = unit_settings(self.text)
        root = tempfile.mkdtemp(prefix="gateway-sysusers-")
        self.addCleanup(shutil.rmtree, root, True)
        os.mkdir(os.path.join(root, "etc"))
        result = run(["systemd-sysusers", "--root=" + root, os.path.join(ROOT, SYSUSERS_FILE)])
        self.assertEqual(result.returncode, 0, result.stdout)
        with open(os.path.join(root, "etc/passwd")) as f:
            users = {line.split(":")[0]: line.rstrip("\n").split(":") for line in f}
        with open(os.path.join(root, "etc/group")) as f:
            groups = {line.split(":")[0] for line in f}
        user = users[settings["User"]]
        self.assertIn(settings["Group"], groups)
        self.assertLess(int(user[2]), 1000)  # a system user
        self.assertEqual(user[6], "/usr/sbin/nologin")


    def test_memory_limits_leave_room_for_the_budget_and_a_full_load(self):
        settings = unit_settings(self.text)
        high = size_in_bytes(settings["MemoryHigh"])
        top = size_in_bytes(settings["MemoryMax"])
        # Beside the budget: 10,000 naming requests in flight (about 240 MiB, bench/README.md)
        # and the libraries, which the service must hold without being slowed.
        self.assertGreaterEqual(high, client_memory_budget() + (256 << 20))
        self.assertGreater(top, high)


class DatasetIdTest(unittest.TestCase):
    def configure(self, dataset_id):
        build = tempfile.mkdtemp(prefix="gateway-configure-")
        self.addCleanup(shutil.rmtree, build, True)
        return run([CMAKE, "-S", SOURCE_DIR, "-B", build, "-G", "Ninja",
                    "-DGATEWAY_DATASET_ID=" + dataset_id])

    def test_only_the_knowledge_bases_form_configures(self):
        for dataset_id, fault in [
            ("classics-4f9a2c7e8b1d5f3a6c0e9b", "31 characters"),
            ("classics-4f9a2c7e8b1d5f3a6c0e9b23", "33 characters"),
            ("classics4f9a2c7e8b1d5f3a6c0e9b2x", "0 hyphens"),
            ("classics-4f9a2c7e8b1d5f3a6c0e-b2", "2 hyphens"),
            ("classics_4f9a2c7e8b1d5f3a6c0e9b2", "a character other than"),
            ("classics-4f9a2c7e8b1d5f3a6c0e9b/", "a character other than"),
            ("classics-4f9a2c7e8b1d5f3a6c0e9\u00e9", "a character other than"),
            ("", "0 characters"),
        ]:
            result = self.configure(dataset_id)
            self.assertNotEqual(result.returncode, 0, dataset_id)
            message = " ".join(result.stdout.split())  # as CMake wrapped it
            self.assertIn("is not a dataset identifier", message, dataset_id)
            self.assertIn(fault, message, dataset_id)
        # Upper-case letters, the hyphen anywhere: a whole configure goes through.
        result = self.configure("-CLASSICS4f9a2c7e8b1d5f3a6c0e9b2")
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
