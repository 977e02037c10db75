"""Where the gateway finds config.json and the one line it prints about it: the file beside the
executable wins, the working directory's is read only when there is none beside it at all."""

import os
import unittest

from harness import Gateway

OK = b"[CONFIG] Keys successfully loaded. Dify URL: %s, Proxy Enabled: %s\n"
OPEN_FAILED = (b"[CONFIG WARNING] Failed to open config.json: %s. "
               b"Running in pure Local Fallback mode.\n")
PARSE_FAILED = b"[CONFIG WARNING] Failed to parse config.json: %s\n"

BESIDE = {"dify_url": "https://beside.example/v1", "dify_key": "kb-secret-beside",
          "deepseek_key": "ds-secret-beside", "gemini_key": "gm-secret-beside",
          "proxy": "http://127.0.0.1:3128"}
WORKDIR = {"dify_url": "https://workdir.example/v1/", "dify_key": "kb-secret-workdir"}


class ConfigLocationTest(unittest.TestCase):
    def config_line(self, gateway):
        """Runs the gateway and returns the first line it printed."""
        with gateway as gw:
            out = gw.stdout()
        return out.splitlines(keepends=True)[0] if out else out

    def test_location_rule(self):
        # (file beside the executable, file in the working directory, expected line)
        cases = [
            ("beside and workdir", BESIDE, WORKDIR,
             OK % (b"https://beside.example", b"true")),
            ("workdir only", None, WORKDIR, OK % (b"https://workdir.example/v1/", b"false")),
            ("beside only", BESIDE, None, OK % (b"https://beside.example", b"true")),
            ("broken beside, good workdir", b'{"dify_key":', WORKDIR,
             PARSE_FAILED % b"unexpected end of JSON input"),
            ("neither", None, None,
             OPEN_FAILED % b"open config.json: no such file or directory"),
        ]
        for name, beside, workdir, line in cases:
            with self.subTest(name):
                gw = Gateway()
                if beside is not None:
                    gw.write_config(beside, "bin")
                if workdir is not None:
                    gw.write_config(workdir, "cwd")
                self.assertEqual(self.config_line(gw), line)

    def test_only_a_missing_file_falls_back_to_the_working_directory(self):
        # A directory named config.json exists beside the executable: it is chosen, opens, and
        # fails to read; the good file in the working directory is not looked at.
        gw = Gateway(config=WORKDIR, config_place="cwd")
        path = os.path.join(gw.bin_dir, "config.json")
        os.mkdir(path)
        self.assertEqual(self.config_line(gw),
                         PARSE_FAILED % (b"read " + path.encode() + b": is a directory"))

    def test_start_up_reads_only_a_small_regular_file(self):
        # Each stands beside the executable; the gateway must still open its port within the
        # harness's wait, having read nothing from the special files.
        def big(path):
            with open(path, "wb") as f:
                f.write(b'{"dify_key":"kb-secret-big"}' + b" " * (1 << 20))

        cases = [
            ("link to /dev/zero", lambda path: os.symlink("/dev/zero", path), OPEN_FAILED),
            ("link to /dev/urandom", lambda path: os.symlink("/dev/urandom", path), OPEN_FAILED),
            ("FIFO without a writer", os.mkfifo, OPEN_FAILED),
            ("over 1 MiB", big, PARSE_FAILED),
        ]
        for name, make, warning in cases:
            with self.subTest(name):
                gw = Gateway(config=WORKDIR, config_place="cwd")
                path = os.path.join(gw.bin_dir, "config.json")
                make(path)
                error = (b"open %s: not a regular file" if warning is OPEN_FAILED
                         else b"read %s: file too large") % path.encode()
                self.assertEqual(self.config_line(gw), warning % error)

    def test_no_key_reaches_the_output(self):
        gw = Gateway(config=BESIDE)
        with gw:
            out = gw.stdout() + gw.stderr()
        self.assertIn(b"[CONFIG] Keys successfully loaded", out)
        for key in ("dify_key", "deepseek_key", "gemini_key"):
            self.assertNotIn(BESIDE[key].encode(), out)
        self.assertNotIn(b"secret", out)


if __name__ == "__main__":
    unittest.main()
