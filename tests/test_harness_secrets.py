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

    def test_a_key_in_the_output_fails_at_stop(self):
        # The start-up line shows the knowledge-base address, here made to hold the key.
        gw = Gateway(config={"dify_key": KEY, "DeepSeek_Key": "sk-other-0002",
                             "dify_url": "http://kb.example/" + KEY}).start()
        self.assertIn("sk-other-0002", gw.secrets)  # member names match regardless of case
        with self.assertRaises(SecretLeak) as caught:
            gw.cleanup()
        self.assertIn("stdout", str(caught.exception))
        harness.forget_leak(str(caught.exception))

    def test_a_swallowed_leak_still_fails_the_run(self):
        script = textwrap.dedent("""
            from harness import Gateway
            gw = Gateway(config={"dify_key": %r, "dify_url": "http://kb.example/" + %r}).start()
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
