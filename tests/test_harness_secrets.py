"""The harness's key detector, against real leaks made on purpose: a key in a reply, a key in the
gateway's output, and a leak whose failure a test swallowed (the test process must still fail)."""

import os
import subprocess
import sys
import textwrap
import unittest

import harness
from harness import Gateway, SecretLeak, get

KEY = "kb-DETECTOR-0001"


class SecretDetectorTest(unittest.TestCase):
    def test_a_key_in_a_reply_fails(self):
        with Gateway(config={"dify_key": KEY}) as gw:
            with open(os.path.join(gw.root, "leak.txt"), "w") as f:
                f.write("the key is " + KEY)
            with self.assertRaises(SecretLeak) as caught:
                get("/leak.txt")
            harness.forget_leak(str(caught.exception))
            # A short value is no evidence and is not looked for.
            self.assertEqual(harness.configured_secrets({"gemini_key": "abc"}), [])

    def test_address_passwords_in_a_reply_fail(self):
        # Passwords of configured addresses and of the proxy variables, written in every form the
        # gateway accepts, are looked for like keys.
        cases = [
            ({"dify_url": "http://kb:KbPass-0001@kb.example/v1"}, {}, "KbPass-0001"),
            ({"Proxy": "socks5://gm:GmPass-0002@127.0.0.1:1080"}, {}, "GmPass-0002"),
            ({}, {"https_proxy": "user:EnvPass-0003@proxy.example:3128"}, "EnvPass-0003"),
            ({}, {"HTTP_PROXY": "http://u:EnvPass-0004@proxy.example/"}, "EnvPass-0004"),
        ]
        for config, env, password in cases:
            with self.subTest(password=password), Gateway(config=config, env=env) as gw:
                with open(os.path.join(gw.root, "leak.txt"), "w") as f:
                    f.write("the password is " + password)
                with self.assertRaises(SecretLeak) as caught:
                    get("/leak.txt")
                harness.forget_leak(str(caught.exception))

    def test_a_key_in_the_output_fails_at_stop(self):
        # The gateway hides its keys itself, so the leak is put into its output by hand.
        gw = Gateway(config={"dify_key": KEY, "DeepSeek_Key": "sk-other-0002"}).start()
        self.assertIn("sk-other-0002", gw.secrets)  # member names match regardless of case
        with open(gw.out_path, "ab") as out:
            out.write(b"the key is " + KEY.encode() + b"\n")
        with self.assertRaises(SecretLeak) as caught:
            gw.cleanup()
        self.assertIn("stdout", str(caught.exception))
        harness.forget_leak(str(caught.exception))

    def test_a_swallowed_leak_still_fails_the_run(self):
        script = textwrap.dedent("""
            from harness import Gateway
            gw = Gateway(config={"dify_key": %r}).start()
            with open(gw.out_path, "ab") as out:
                out.write(b"the key is %s")
            try:
                gw.stop()
            except AssertionError:
                pass
            print("swallowed")
        """ % (KEY, KEY))
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60,
                             cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertIn(b"swallowed", run.stdout)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn(b"SECRET CHECK FAILED", run.stderr)


if __name__ == "__main__":
    unittest.main()
