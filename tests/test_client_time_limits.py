"""Clients' time limits, waited out against the built binary: a request head must arrive within
60 s, and a kept-alive connection may idle 75 s between requests. The limits between two reads of
a body and on a reply the client does not take, and the rule that time a request waits on its
handler or on the memory budget is not the client's, are unit tests of the timing logic
(http/client_deadline_test.cpp).

A stop is bounded too: what still holds a connection 50 s after the signal is cut off.

Two tests, about 85 s and 52 s: labelled slow.
"""

import os
import select
import signal
import time
import unittest

from harness import Gateway, connect, read_reply

HELLO = b"hello\n"


def get_request(extra=b""):
    return b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n" + extra + b"\r\n"


class ClientTimeLimitsTest(unittest.TestCase):
    def test_slow_and_idle_clients_are_dropped_at_their_limits(self):
        gw = Gateway()
        with open(os.path.join(gw.root, "hello.txt"), "wb") as f:
            f.write(HELLO)
        with gw:
            start = time.monotonic()
            clients = {name: connect(120) for name in ("silent", "dripping", "whole at 30 s",
                                                       "kept alive")}
            # A head that never ends, though a byte of it comes every few seconds.
            clients["dripping"].sendall(b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n")
            kept = clients["kept alive"]
            kept.sendall(get_request())
            self.assertEqual(read_reply(kept).body, HELLO)
            kept_idle_since = time.monotonic() - start

            closed_at = {}
            next_drip = 5
            whole_sent = False
            while time.monotonic() - start < 85 and len(closed_at) < 3:
                elapsed = time.monotonic() - start
                if elapsed >= next_drip and "dripping" not in closed_at:
                    try:
                        clients["dripping"].sendall(b"X")
                    except OSError:
                        pass
                    next_drip += 5
                if elapsed >= 30 and not whole_sent:
                    whole_sent = True
                    # Within its 60 s: served, even though the connection is 30 s old.
                    clients["whole at 30 s"].sendall(get_request())
                    self.assertEqual(read_reply(clients["whole at 30 s"]).body, HELLO)
                open_ones = [s for name, s in clients.items() if name not in closed_at]
                readable, _, _ = select.select(open_ones, [], [], 0.2)
                for sock in readable:
                    try:
                        data = sock.recv(65536)
                    except ConnectionResetError:
                        data = b""
                    if not data:
                        name = next(n for n, s in clients.items() if s is sock)
                        closed_at[name] = time.monotonic() - start

            # The sweep that drops them runs once a second; the upper bounds leave room for a
            # busy machine, the lower bounds are the limits themselves.
            self.assertIn("silent", closed_at)
            self.assertIn("dripping", closed_at)
            self.assertIn("kept alive", closed_at)
            self.assertGreaterEqual(closed_at["silent"], 59.9)
            self.assertLess(closed_at["silent"], 70)
            self.assertGreaterEqual(closed_at["dripping"], 59.9)
            self.assertLess(closed_at["dripping"], 70)
            self.assertGreaterEqual(closed_at["kept alive"], kept_idle_since + 74.9)
            self.assertLess(closed_at["kept alive"], kept_idle_since + 85)
            # Served at 30 s, it idles until 105 s: still open.
            self.assertNotIn("whole at 30 s", closed_at)
            for sock in clients.values():
                sock.close()
            self.assertIsNone(gw.proc.poll())


class StopLimitTest(unittest.TestCase):
    def test_a_stop_cuts_off_a_client_that_trickles_its_body(self):
        gw = Gateway()
        with gw:
            client = connect(120)
            # A 100-byte body, one byte every 5 s: inside the body's 60 s between reads, for ever.
            client.sendall(b"POST /api/name HTTP/1.1\r\nHost: localhost\r\n"
                           b"Content-Length: 100\r\n\r\n{")
            time.sleep(1)
            start = time.monotonic()
            gw.proc.send_signal(signal.SIGTERM)
            closed = None
            next_drip = 5
            while time.monotonic() - start < 75 and gw.proc.poll() is None:
                if time.monotonic() - start >= next_drip and closed is None:
                    try:
                        client.sendall(b" ")
                    except OSError:
                        pass
                    next_drip += 5
                if closed is None and select.select([client], [], [], 0.2)[0]:
                    try:
                        data = client.recv(65536)
                    except ConnectionResetError:
                        data = b""
                    if not data:
                        closed = time.monotonic() - start
                time.sleep(0.05)
            ended = time.monotonic() - start
            client.close()
            self.assertEqual(gw.proc.poll(), 0, gw.stdout())
            # 50 s after the signal, and at most a second more before the process exits (the
            # upper bound leaves room for a busy machine).
            self.assertIsNotNone(closed)
            self.assertGreaterEqual(closed, 49.9)
            self.assertLess(ended, 60)
            log = gw.stdout()
            self.assertIn(b"[SHUTDOWN] SIGTERM received: listener closed, 1 requests still running\n",
                          log)
            self.assertIn(b"[SHUTDOWN] Stop limit of 50 s reached; connections cut off: 1\n", log)
            self.assertTrue(log.endswith(b"[SHUTDOWN] Exiting; connections cut off: 1\n"), log)


if __name__ == "__main__":
    unittest.main()
