"""Many naming requests with huge bodies held at once: what the gateway's memory rises to.

COUNT (300) requests each carry a family name of NAME_BYTES (1,000,000) bytes, in AI mode; the
knowledge base answers at once and the model after MODEL_DELAY (12) seconds, through a CONNECT
proxy terminating TLS (the test mocks). Every request must get an answer: the model's names, or
503 when the memory budget had no room for it within its wait limit. Prints the answers by
status, the resident size before, its peak (VmHWM) and the rise, beside the budget.

  unshare -n sh -c 'ip link set lo up && GATEWAY_BINARY=build/release/server/naming-gateway \
      python3 bench/naming_copies.py'
"""

import collections
import json
import os
import resource
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from harness import Gateway, connect, read_reply  # noqa: E402
from mocks.knowledge_base import KnowledgeBaseMock  # noqa: E402
from mocks.model_peers import DEEPSEEK_HOST, GEMINI_HOST, ConnectProxy, Reply, TestCA  # noqa

COUNT = int(os.environ.get("COUNT", 300))
NAME_BYTES = int(os.environ.get("NAME_BYTES", 1000000))
MODEL_DELAY = float(os.environ.get("MODEL_DELAY", 12))


def naming_request(last_name):
    body = json.dumps({"lastName": last_name, "gender": "男",
                       "bazi": {"xishen": "水木"}}, ensure_ascii=False).encode()
    return (b"POST /api/name HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, COUNT + 1000), hard))
    ca = TestCA(tempfile.mkdtemp(prefix="bench-ca-"))
    kb = KnowledgeBaseMock(Reply(200, '{"records":[{"segment":{"content":"A"}}]}'))
    proxy = ConnectProxy("env", ca)
    answer = json.dumps({"choices": [{"message": {"content": "[]"}}]})
    proxy.script = {DEEPSEEK_HOST: Reply(200, answer, delay=MODEL_DELAY),
                    GEMINI_HOST: Reply(500, "unused")}
    gw = Gateway(config={"dify_key": "kb-BENCH-0001", "dify_url": kb.url,
                         "deepseek_key": "sk-BENCH-0002", "gemini_key": "AIza-BENCH-0003"},
                 env={"HTTPS_PROXY": proxy.url, "SSL_CERT_FILE": ca.ca_cert})
    try:
        with gw:
            with connect(60) as s:
                s.sendall(naming_request("李"))
                read_reply(s, timeout=60)
            before = gw.rss_kib()
            raw = naming_request("x" * NAME_BYTES)
            clients = []
            for _ in range(COUNT):
                s = connect(120)
                s.sendall(raw)
                clients.append(s)
            statuses = collections.Counter()
            for s in clients:
                with s:
                    statuses[read_reply(s, timeout=120).status] += 1
            peak = gw.rss_kib("VmHWM")
    finally:
        kb.close()
        proxy.close()
    print("answers: %s of %d" % (dict(sorted(statuses.items())), COUNT))
    print("resident before %d KiB, peak %d KiB, rise %.0f MiB" %
          (before, peak, (peak - before) / 1024))


if __name__ == "__main__":
    main()
