"""The static root seen from outside: redirects, listings, Content-Type by name and by content,
conditional and range requests, errors and the limits of the served tree.

The fixture tree is made here, in the gateway's working directory. When the tests run as root the
gateway runs as the unprivileged user "nobody" (through setpriv), so that a file with mode 000 is
really unreadable to it and answers 403.
"""

import os
import re
import shutil
import stat
import subprocess
import unittest
from urllib.parse import quote

from harness import Gateway, connect, get, read_reply, request

T = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT: the time of most fixture files
T_TEXT = "Sun, 06 Nov 1994 08:49:37 GMT"
DIR_T = 1000000000  # Sun, 09 Sep 2001 01:46:40 GMT
DIR_T_TEXT = "Sun, 09 Sep 2001 01:46:40 GMT"
INDEX_T_TEXT = "Sat, 18 Jul 2009 00:00:00 GMT"
BIG_SIZE = 1 << 30

TEXT = "text/plain; charset=utf-8"
HTML = "text/html; charset=utf-8"

LISTING = ("<pre>\n"
           "<a href=\"%21bang\">!bang</a>\n"
           "<a href=\"%2541\">%41</a>\n"
           "<a href=\"%28p%29\">(p)</a>\n"
           "<a href=\"%3Cx%3E\">&lt;x&gt;</a>\n"
           "<a href=\"a&b\">a&amp;b</a>\n"
           "<a href=\"./colon:name\">colon:name</a>\n"
           "<a href=\"it%27s\">it&#39;s</a>\n"
           "<a href=\"sp%20ace\">sp ace</a>\n"
           "<a href=\"sub/\">sub/</a>\n"
           "<a href=\"%E4%B8%AD%E6%96%87\">中文</a>\n"
           "</pre>\n").encode()

# Files without an extension, typed by their first bytes.
SNIFFED = [
    ("html", b"\n\t <!DOCTYPE html><title>x</title>", HTML),
    ("xml", b"<?xml version='1.0'?><a/>", "text/xml; charset=utf-8"),
    ("pdf", b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", "application/pdf"),
    ("ps", b"%!PS-Adobe-3.0\n", "application/postscript"),
    ("utf16", b"\xff\xfeh\x00i\x00", "text/plain; charset=utf-16le"),
    ("png", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "image/png"),
    ("gif", b"GIF89a\x01\x00\x01\x00", "image/gif"),
    ("jpeg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00", "image/jpeg"),
    ("webp", b"RIFF\x24\x00\x00\x00WEBPVP8 ", "image/webp"),
    ("mp4", b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isommp41", "video/mp4"),
    ("webm", b"\x1a\x45\xdf\xa3\x9f\x42\x86", "video/webm"),
    ("mp3", b"ID3\x03\x00\x00\x00", "audio/mpeg"),
    ("woff2", b"wOF2\x00\x01\x00\x00", "font/woff2"),
    ("gzip", b"\x1f\x8b\x08\x00\x00\x00", "application/x-gzip"),
    ("zip", b"PK\x03\x04\x14\x00", "application/zip"),
    ("wasm", b"\x00asm\x01\x00\x00\x00", "application/wasm"),
    ("text", "你好, plain text\n".encode(), TEXT),
    ("binary", b"\x00\x01\x02\x03", "application/octet-stream"),
    ("empty", b"", TEXT),
    (".hidden", b"<p>dot-files are served</p>", HTML),
]

# Files whose name gives the type, whatever their bytes.
BY_NAME = [
    ("page.HTML", b"\x00\x01", HTML),
    ("page.htm", b"\x00", HTML),
    ("s.css", b"p{}", "text/css; charset=utf-8"),
    ("m.js", b"\x00", "text/javascript; charset=utf-8"),
    ("m.mjs", b"\x00", "text/javascript; charset=utf-8"),
    ("d.json", b"{}", "application/json"),
    ("i.png", b"text", "image/png"),
    ("i.jpg", b"", "image/jpeg"),
    ("i.jpeg", b"", "image/jpeg"),
    ("i.gif", b"", "image/gif"),
    ("i.webp", b"", "image/webp"),
    ("i.avif", b"", "image/avif"),
    ("i.svg", b"<svg/>", "image/svg+xml"),
    ("w.wasm", b"text", "application/wasm"),
    ("doc.pdf", b"", "application/pdf"),
    ("x.xml", b"", "text/xml; charset=utf-8"),
]


# Copies of the configuration (backups, editors' and package managers' copies, archives, other
# letter cases): any name holding "config.json" in any case is never served, at any depth.
PRIVATE_NAMES = ["config.json~", "config.json.bak", "config.json.orig", "config.json.old",
                 "config.json.save", "config.json.swp", ".config.json.swp", "#config.json#",
                 ".config.json.swo", ".config.json.swn", "config.json.save.1", "config.json.1",
                 "config.json.tmp", "config.json.dpkg-old", "config.json.bak~", "config.json~~",
                 "config.json.gz", ".config.json", "CONFIG.JSON", "Config.json", "config.JSON"]
# Names that only look alike: served like any file.
NEAR_NAMES = ["config.example.json", "config.js", "configjson", "conf.json"]
PRIVATE_FOLDERS = ("", "sub", "sub/deeper")


def host_types():
    """Rows of the host's mime.types these tests rely on, when the host has them."""
    rows = []
    try:
        with open("/etc/mime.types") as f:
            text = f.read()
    except OSError:
        return rows
    if re.search(r"^text/markdown\s.*\bmd\b", text, re.M):
        rows.append(("notes.md", b"\x00", "text/markdown; charset=utf-8"))
    if re.search(r"^text/plain\s.*\btxt\b", text, re.M):
        rows.append(("bin.txt", b"\x00\x01", "text/plain; charset=utf-8"))
    if re.search(r"^application/gzip\s.*\bgz\b", text, re.M):
        rows.append(("a.tar.gz", b"", "application/gzip"))
    return rows


def write(path, data, mtime=T):
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def without_date(reply):
    return [(k, v) for k, v in reply.headers if k != "Date"]


class StaticRootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway()
        cls.unprivileged = cls._run_unprivileged()
        root = cls.gw.root
        write(os.path.join(root, "a.txt"), b"hello world\n")
        write(os.path.join(root, "config.json"), b'{"dify_key":"kb-secret-key"}')
        write(os.path.join(cls.gw.dir, "outside.txt"), b"secret outside the root\n")
        write(os.path.join(root, "back\\slash"), b"backslash")
        write(os.path.join(root, "epoch.txt"), b"old", mtime=0)
        write(os.path.join(root, "empty.txt"), b"")
        write(os.path.join(root, "locked.txt"), b"nobody may read this")
        os.chmod(os.path.join(root, "locked.txt"), 0)
        os.mkdir(os.path.join(root, "lockeddir"), 0)
        # Searchable but not readable: its index page can be reached by name, the folder can't
        # be opened.
        os.mkdir(os.path.join(root, "searchonly"))
        write(os.path.join(root, "searchonly", "index.html"), b"<p>behind</p>")
        os.chmod(os.path.join(root, "searchonly"), 0o111)
        os.symlink("loop", os.path.join(root, "loop"))
        os.mkfifo(os.path.join(root, "pipe"))

        os.mkdir(os.path.join(root, "sub"))
        write(os.path.join(root, "sub", "config.json"), b'{"deepseek_key":"ds-secret"}')
        write(os.path.join(root, "sub", "x.css"), b"p{}")

        # The configuration in use lies beside the executable; other names lead to it.
        cls.gw.write_config({"dify_key": "kb-secret-in-use"}, "bin")
        in_use = os.path.join(cls.gw.bin_dir, "config.json")
        os.symlink("../bin/config.json", os.path.join(root, "cfg-link"))
        os.link(in_use, os.path.join(root, "sub", "keys.txt"))
        os.mkdir(os.path.join(root, "keyindex"))
        os.link(in_use, os.path.join(root, "keyindex", "index.html"))
        os.mkdir(os.path.join(root, "sub", "deeper"))
        for folder in PRIVATE_FOLDERS:
            for name in PRIVATE_NAMES:
                write(os.path.join(root, folder, name), b'{"gemini_key":"gm-secret-copy"}')
            for name in NEAR_NAMES:
                write(os.path.join(root, folder, name), b"near name")

        os.mkdir(os.path.join(root, "withindex"))
        write(os.path.join(root, "withindex", "index.html"), b"<p>index</p>", mtime=1247875200)

        # A large sparse file with a marker at its end: ranges reach it without reading the rest.
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(BIG_SIZE)
            f.seek(BIG_SIZE - 3)
            f.write(b"END")

        listing = os.path.join(root, "list")
        os.mkdir(listing)
        for name in ["!bang", "%41", "(p)", "<x>", "a&b", "colon:name", "it's", "sp ace", "中文"]:
            write(os.path.join(listing, name), b"x")
        os.mkdir(os.path.join(listing, "sub"))
        os.utime(listing, (DIR_T, DIR_T))

        for folder, rows in (("kinds", SNIFFED), ("types", BY_NAME + host_types())):
            os.mkdir(os.path.join(root, folder))
            for name, data, _ in rows:
                write(os.path.join(root, folder, name), data)
        cls.gw.start()

    @classmethod
    def _run_unprivileged(cls):
        """Runs the gateway as "nobody" when the tests run as root. False when that can't be
        arranged (and the gateway then runs as root)."""
        if os.geteuid() != 0:
            return True
        setpriv = shutil.which("setpriv")
        if not setpriv:
            return False
        for d in (cls.gw.dir, cls.gw.bin_dir, cls.gw.root):
            os.chmod(d, 0o755)
        real = cls.gw.binary + ".real"
        os.rename(cls.gw.binary, real)
        with open(cls.gw.binary, "w") as f:
            f.write("#!/bin/sh\nexec %s --reuid=65534 --regid=65534 --clear-groups %s\n"
                    % (setpriv, real))
        os.chmod(cls.gw.binary, 0o755)
        return True

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()

    def check(self, reply, status, headers=None, body=None):
        self.assertEqual(reply.status, status, reply.raw[:300])
        for name, value in (headers or {}).items():
            self.assertEqual(reply.header(name), value, name)
        if body is not None:
            self.assertEqual(reply.body, body)
        self.assertFalse([k for k in reply.header_names() if k.startswith("Access-Control")])

    # ---- redirects -------------------------------------------------------------------------

    def test_redirects_carry_no_body_and_no_type(self):
        cases = [
            ("/list", "list/"),
            ("/list?x=1&y", "list/?x=1&y"),
            ("/sub/", None),  # a directory with its slash is no redirect
            ("/a.txt/", "../a.txt"),
            ("/%61.txt/?v=2", "../a.txt?v=2"),
            ("/sub/x.css/", "../x.css"),
            ("/index.html", "./"),
            ("/withindex/index.html?q=1", "./?q=1"),
            ("/nowhere/index.html", "./"),
            ("/%69ndex.html", "./"),
            ("/a.txt?", None),
        ]
        for method in ("GET", "HEAD", "POST"):
            for path, location in cases:
                with self.subTest(method=method, path=path):
                    r = get(path, method=method)
                    if location is None:
                        self.assertEqual(r.status, 200)
                        continue
                    self.check(r, 301, {"Location": location, "Content-Length": "0",
                                        "Content-Type": None}, b"")

    # ---- directories -----------------------------------------------------------------------

    def test_listing_bytes_and_headers(self):
        r = get("/list/")
        self.check(r, 200, {"Content-Type": HTML, "Last-Modified": DIR_T_TEXT,
                            "Content-Length": str(len(LISTING)), "Accept-Ranges": None}, LISTING)
        head = get("/list/", method="HEAD")
        self.assertEqual(without_date(head), without_date(r))
        self.assertEqual(head.body, b"")

    def test_root_without_index_is_listed(self):
        r = get("/")
        self.check(r, 200, {"Content-Type": HTML})
        self.assertTrue(r.body.startswith(b"<pre>\n") and r.body.endswith(b"</pre>\n"))
        for line in (b'<a href="a.txt">a.txt</a>\n', b'<a href="sub/">sub/</a>\n',
                     b'<a href="back%5Cslash">back\\slash</a>\n'):
            self.assertIn(line, r.body)

    def test_listing_honours_if_modified_since(self):
        cases = [
            (DIR_T_TEXT, "GET", 304),
            ("Sun, 09 Sep 2001 01:46:41 GMT", "GET", 304),
            ("Sun, 09 Sep 2001 01:46:39 GMT", "GET", 200),
            (DIR_T_TEXT, "POST", 200),
            ("not a date", "GET", 200),
        ]
        for since, method, status in cases:
            with self.subTest(since=since, method=method):
                r = get("/list/", {"If-Modified-Since": since}, method=method)
                self.check(r, status)
                if status == 304:
                    self.assertIsNone(r.header("Content-Type"))
                    self.assertIsNone(r.header("Content-Length"))
                    self.assertEqual(r.body, b"")
        # Other conditions and ranges do not apply to a listing.
        r = get("/list/", {"If-None-Match": "*", "If-Match": "\"x\"", "Range": "bytes=0-1"})
        self.check(r, 200, {"Content-Type": HTML}, LISTING)

    def test_directory_index_page(self):
        for method in ("GET", "POST"):
            r = get("/withindex/", method=method)
            self.check(r, 200, {"Content-Type": HTML, "Last-Modified": INDEX_T_TEXT,
                                "Accept-Ranges": "bytes", "Content-Length": "12"},
                       b"<p>index</p>")
        r = get("/withindex/", {"Range": "bytes=3-7"})
        self.check(r, 206, {"Content-Range": "bytes 3-7/12"}, b"index")

    # ---- Content-Type ----------------------------------------------------------------------

    def test_content_type_by_name_then_by_content(self):
        rows = [("/kinds/" + n, d, t) for n, d, t in SNIFFED]
        rows += [("/types/" + n, d, t) for n, d, t in BY_NAME + host_types()]
        for path, data, ctype in rows:
            with self.subTest(path=path):
                r = get(path)
                self.check(r, 200, {"Content-Type": ctype, "Content-Length": str(len(data)),
                                    "Last-Modified": T_TEXT, "Accept-Ranges": "bytes"}, data)

    # ---- files, methods, errors -----------------------------------------------------------

    def test_any_method_gets_the_file_and_head_only_headers(self):
        full = get("/a.txt")
        self.check(full, 200, {"Content-Type": TEXT, "Content-Length": "12",
                               "Last-Modified": T_TEXT, "Accept-Ranges": "bytes",
                               "ETag": None}, b"hello world\n")
        for method in ("POST", "PUT", "DELETE", "OPTIONS", "BREW"):
            with self.subTest(method=method):
                self.assertEqual(get("/a.txt", method=method).body, b"hello world\n")
        head = get("/a.txt", method="HEAD")
        self.assertEqual(without_date(head), without_date(full))
        self.assertEqual(head.body, b"")

    def test_epoch_time_has_no_last_modified(self):
        r = get("/epoch.txt", {"If-Modified-Since": "Thu, 01 Jan 1970 00:00:00 GMT"})
        self.check(r, 200, {"Last-Modified": None}, b"old")

    def test_errors(self):
        missing = get("/missing.txt")
        self.check(missing, 404, {"Content-Type": TEXT, "X-Content-Type-Options": "nosniff"},
                   b"404 page not found\n")
        cases = [
            ("/missing/deeper", 404, b"404 page not found\n"),
            ("/a.txt/more", 404, b"404 page not found\n"),
            ("/a.txt%00", 404, b"404 page not found\n"),
            ("/loop", 500, b"500 Internal Server Error\n"),
            ("/pipe", 500, b"500 Internal Server Error\n"),
            ("/api/name/", 404, b"404 page not found\n"),
        ]
        for path, status, body in cases:
            with self.subTest(path=path):
                self.check(get(path), status,
                           {"Content-Type": TEXT, "X-Content-Type-Options": "nosniff",
                            "Content-Length": str(len(body))}, body)

    def test_unreadable_file_is_forbidden(self):
        if not self.unprivileged:
            self.skipTest("running as root without setpriv: every file is readable")
        for path in ("/locked.txt", "/lockeddir/", "/lockeddir/x", "/searchonly/"):
            with self.subTest(path=path):
                self.check(get(path), 403,
                           {"Content-Type": TEXT, "X-Content-Type-Options": "nosniff"},
                           b"403 Forbidden\n")

    def test_the_configuration_file_is_a_missing_file_under_any_name(self):
        paths = ["/config.json", "/%63onfig.json", "/sub/config.json", "/config.json/",
                 "/sub/../config.json",
                 # the file in use by its device and inode: a symbolic link, hard links
                 "/cfg-link", "/cfg-link/", "/sub/keys.txt", "/keyindex/index.html/"]
        paths += ["/" + os.path.join(folder, quote(name)) for folder in PRIVATE_FOLDERS
                  for name in PRIVATE_NAMES]
        for method in ("GET", "HEAD", "POST"):
            missing = get("/missing.json", method=method)
            for path in paths:
                with self.subTest(method=method, path=path):
                    r = get(path, {"Range": "bytes=0-3"}, method=method)
                    if r.status == 301:  # unclean path: follow the server's redirect once
                        r = get(r.header("Location"), method=method)
                    self.assertEqual(r.status, 404)
                    self.assertEqual(without_date(r), without_date(missing))
                    self.assertEqual(r.body, missing.body)
                    self.assertNotIn(b"secret", r.raw)
        # An index page that is the configuration is not there: the folder is listed instead.
        self.check(get("/keyindex/"), 200, {"Content-Type": HTML},
                   b'<pre>\n<a href="index.html">index.html</a>\n</pre>\n')
        # Names that only look alike are served.
        for path in ["/" + os.path.join(folder, name) for folder in PRIVATE_FOLDERS
                     for name in NEAR_NAMES]:
            with self.subTest(path=path):
                self.assertEqual(get(path).body, b"near name")
        # Listings name every file as before.
        listing = get("/").body
        for name in ["cfg-link", "config.json"] + PRIVATE_NAMES:
            self.assertIn(b'">' + name.encode() + b"</a>", listing)

    def test_nothing_above_the_root(self):
        paths = ["/../outside.txt", "/%2e%2e/outside.txt", "/%2E%2E%2Foutside.txt",
                 "/..%2foutside.txt", "/sub/..%2f..%2foutside.txt", "/..\\outside.txt",
                 "/%5c..%5coutside.txt", "/.%2e/outside.txt", "/sub/%2e%2e/%2e%2e/outside.txt"]
        for path in paths:
            with self.subTest(path=path):
                r = get(path)
                for _ in range(3):
                    if r.status != 301:
                        break
                    location = r.header("Location")
                    self.assertTrue(location.startswith("/"), location)
                    r = get(location)
                self.assertEqual(r.status, 404)
                self.assertNotIn(b"secret", r.raw)
        self.check(get("/back%5Cslash"), 200, {}, b"backslash")

    # ---- conditional requests --------------------------------------------------------------

    def test_preconditions(self):
        before = "Sun, 06 Nov 1994 08:49:36 GMT"
        after = "Sun, 06 Nov 1994 08:49:38 GMT"
        cases = [
            ({"If-Modified-Since": T_TEXT}, "GET", 304),
            ({"If-Modified-Since": "Sunday, 06-Nov-94 08:49:37 GMT"}, "GET", 304),
            ({"If-Modified-Since": "Sun Nov  6 08:49:37 1994"}, "HEAD", 304),
            ({"If-Modified-Since": after}, "GET", 304),
            ({"If-Modified-Since": before}, "GET", 200),
            ({"If-Modified-Since": "garbage"}, "GET", 200),
            ({"If-Modified-Since": T_TEXT}, "POST", 200),
            ({"If-None-Match": "*"}, "GET", 304),
            ({"If-None-Match": "*"}, "HEAD", 304),
            ({"If-None-Match": "*"}, "POST", 412),
            ({"If-None-Match": "\"abc\""}, "GET", 200),
            ({"If-None-Match": "\"abc\"", "If-Modified-Since": T_TEXT}, "GET", 200),
            ({"If-Match": "*"}, "GET", 200),
            ({"If-Match": "\"abc\""}, "GET", 412),
            ({"If-Match": "\"abc\""}, "POST", 412),
            ({"If-Match": "*", "If-Unmodified-Since": before}, "GET", 200),
            ({"If-Unmodified-Since": before}, "GET", 412),
            ({"If-Unmodified-Since": T_TEXT}, "GET", 200),
            ({"If-Unmodified-Since": "garbage"}, "GET", 200),
            ({"If-Unmodified-Since": before, "If-None-Match": "*"}, "GET", 412),
        ]
        for headers, method, status in cases:
            with self.subTest(headers=headers, method=method):
                r = get("/a.txt", headers, method=method)
                self.check(r, status)
                if status == 304:
                    self.assertEqual(r.header("Last-Modified"), T_TEXT)
                    self.assertIsNone(r.header("Content-Type"))
                    self.assertIsNone(r.header("Content-Length"))
                    self.assertEqual(r.body, b"")
                elif status == 412:
                    self.assertEqual(r.header("Content-Length"), "0")
                    self.assertIsNone(r.header("Content-Type"))
                    self.assertEqual(r.body, b"")
                elif method != "HEAD":
                    self.assertEqual(r.body, b"hello world\n")

    # ---- ranges ----------------------------------------------------------------------------

    def test_single_ranges_and_errors(self):
        whole = b"hello world\n"
        cases = [
            ({"Range": "bytes=0-1"}, 206, "bytes 0-1/12", b"he"),
            ({"Range": "bytes=6-"}, 206, "bytes 6-11/12", b"world\n"),
            ({"Range": "bytes=-5"}, 206, "bytes 7-11/12", b"orld\n"),
            ({"Range": "bytes=-100"}, 206, "bytes 0-11/12", whole),
            ({"Range": "bytes=4-100"}, 206, "bytes 4-11/12", b"o world\n"),
            ({"Range": "bytes= 0-1 , 20-30"}, 206, "bytes 0-1/12", b"he"),
            ({"Range": "bytes="}, 200, None, whole),
            ({"Range": "bytes=0-5,0-5,0-5"}, 200, None, whole),  # more than the file
            ({"Range": "bytes=0-1", "If-Range": T_TEXT}, 206, "bytes 0-1/12", b"he"),
            ({"Range": "bytes=0-1", "If-Range": "Sun, 06 Nov 1994 08:49:38 GMT"}, 200, None,
             whole),
            ({"Range": "bytes=0-1", "If-Range": "\"etag\""}, 200, None, whole),
            ({"Range": "bytes=12-"}, 416, "bytes */12", b"invalid range: failed to overlap\n"),
            ({"Range": "bytes=-0"}, 416, "bytes */12", b"invalid range: failed to overlap\n"),
            ({"Range": "bytes=5-2"}, 416, None, b"invalid range\n"),
            ({"Range": "bytes=x-y"}, 416, None, b"invalid range\n"),
            ({"Range": "bytes=-"}, 416, None, b"invalid range\n"),
            ({"Range": "bytes=--3"}, 416, None, b"invalid range\n"),
            ({"Range": "items=0-1"}, 416, None, b"invalid range\n"),
        ]
        for headers, status, content_range, body in cases:
            with self.subTest(headers=headers):
                r = get("/a.txt", headers)
                self.check(r, status, {"Content-Range": content_range,
                                       "Content-Length": str(len(body))}, body)
                if status == 416:
                    self.assertEqual(r.header("Content-Type"), TEXT)
                    self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                else:
                    self.assertEqual(r.header("Content-Type"), TEXT)
                    self.assertEqual(r.header("Accept-Ranges"), "bytes")
        head = get("/a.txt", {"Range": "bytes=0-1"}, method="HEAD")
        self.check(head, 206, {"Content-Range": "bytes 0-1/12", "Content-Length": "2"}, b"")
        # An empty file is sent whole whatever the range.
        self.check(get("/empty.txt", {"Range": "bytes=0-"}), 200, {"Content-Length": "0"}, b"")

    def test_several_ranges_are_multipart(self):
        cases = [
            ("/a.txt", "bytes=0-1,4-5", TEXT, 12, [((0, 1), b"he"), ((4, 5), b"o ")]),
            ("/a.txt", "bytes=-1,0-0", TEXT, 12, [((11, 11), b"\n"), ((0, 0), b"h")]),
            ("/big.bin", "bytes=0-1,-3", "application/octet-stream", BIG_SIZE,
             [((0, 1), b"\0\0"), ((BIG_SIZE - 3, BIG_SIZE - 1), b"END")]),
        ]
        for path, ranges, ctype, size, parts in cases:
            with self.subTest(path=path, ranges=ranges):
                r = get(path, {"Range": ranges})
                self.check(r, 206, {"Accept-Ranges": "bytes"})
                m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})",
                                 r.header("Content-Type"))
                self.assertTrue(m, r.header("Content-Type"))
                b = m.group(1).encode()
                want = b""
                for i, ((first, last), data) in enumerate(parts):
                    want += (b"\r\n" if i else b"") + b"--" + b + b"\r\n"
                    want += b"Content-Range: bytes %d-%d/%d\r\n" % (first, last, size)
                    want += b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + data
                want += b"\r\n--" + b + b"--\r\n"
                self.assertEqual(r.body, want)
                self.assertEqual(r.header("Content-Length"), str(len(want)))
        other = get("/a.txt", {"Range": "bytes=0-1,4-5"}).header("Content-Type")
        self.assertNotEqual(other, get("/a.txt", {"Range": "bytes=0-1,4-5"}).header("Content-Type"))

    def test_large_sparse_file_ranges(self):
        cases = [
            ("bytes=-3", "bytes %d-%d/%d" % (BIG_SIZE - 3, BIG_SIZE - 1, BIG_SIZE), b"END"),
            ("bytes=%d-" % (BIG_SIZE - 5), "bytes %d-%d/%d" % (BIG_SIZE - 5, BIG_SIZE - 1, BIG_SIZE),
             b"\0\0END"),
            ("bytes=0-3", "bytes 0-3/%d" % BIG_SIZE, b"\0\0\0\0"),
        ]
        for ranges, content_range, body in cases:
            with self.subTest(ranges=ranges):
                self.check(get("/big.bin", {"Range": ranges}), 206,
                           {"Content-Range": content_range, "Content-Length": str(len(body))},
                           body)
        head = get("/big.bin", method="HEAD")
        self.check(head, 200, {"Content-Length": str(BIG_SIZE),
                               "Content-Type": "application/octet-stream"}, b"")

    def test_slow_whole_large_file_with_flat_memory(self):
        """Slow (~1-3 s): sends 1 GiB over loopback."""
        peak_before = self.gw.rss_kib("VmHWM")
        with connect(timeout=60) as s:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            s.settimeout(60)
            buf = b""
            while b"\r\n\r\n" not in buf:
                buf += s.recv(65536)
            head, rest = buf.split(b"\r\n\r\n", 1)
            self.assertIn(b"Content-Length: %d\r\n" % BIG_SIZE, head + b"\r\n")
            got, tail = len(rest), rest[-3:]
            while got < BIG_SIZE:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
                tail = (tail + chunk)[-3:]
        self.assertEqual(got, BIG_SIZE)
        self.assertEqual(tail, b"END")
        grown = self.gw.rss_kib("VmHWM") - peak_before
        self.assertLess(grown, 64 * 1024, "peak memory grew by %d KiB" % grown)


if __name__ == "__main__":
    unittest.main()
