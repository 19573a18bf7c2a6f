#!/usr/bin/env python3
"""Peak resident memory of drelix-serve under bodies of many empty messages.

Starts the server (host backend, a test model) on loopback once per case,
sends the case's bodies at once, samples the server's peak resident size
(VmHWM) and reports its growth over the idle server, the answers and the
seconds until the last one.

  request_memory_benchmark.py SERVER MODEL [CASE...]

Cases: chat16 (one 16 MiB chat of {"role":"assistant"} messages), chat16x4
(four at once), input_tokens (eighteen 2 MiB bodies on
/v1/responses/input_tokens), count_tokens (eighteen 2 MiB bodies on
/v1/messages/count_tokens).
"""
import http.client
import json
import socket
import subprocess
import sys
import threading
import time


def messages_body(prefix, item, tail, size):
    count = max(1, (size - len(prefix) - len(tail)) // (len(item) + 1))
    return (prefix + ",".join([item] * count) + tail).encode()


def chat_body(size):
    return messages_body('{"max_tokens":1,"messages":[', '{"role":"assistant"}', "]}", size)


def input_tokens_body(size):
    return messages_body('{"model":"drelix-test-tiny","input":[', '{"role":"assistant","content":""}',
                         ',{"role":"user","content":"hi"}]}', size)


def count_tokens_body(size):
    return messages_body('{"model":"drelix-test-tiny","messages":[', '{"role":"user","content":""}', "]}", size)


CASES = {
    "chat16": ("/v1/chat/completions", lambda: [chat_body(16 << 20)]),
    "chat16x4": ("/v1/chat/completions", lambda: [chat_body(16 << 20)] * 4),
    "input_tokens": ("/v1/responses/input_tokens", lambda: [input_tokens_body(2 << 20)] * 18),
    "count_tokens": ("/v1/messages/count_tokens", lambda: [count_tokens_body(2 << 20)] * 18),
}


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(port, path, body, out, index):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        c.request("POST", path, body, {"Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        try:
            message = json.loads(data).get("error", {}).get("message", "")
        except Exception:
            message = ""
        out[index] = (r.status, message[:90], time.monotonic())
    except Exception as error:  # a closed connection
        out[index] = ("closed", str(error)[:90], time.monotonic())


def run(server, model, case):
    path, bodies = CASES[case]
    bodies = bodies()
    port = free_port()
    proc = subprocess.Popen([server, model, "--port", str(port), "--log-level", "off"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
                c.request("GET", "/health")
                if c.getresponse().status == 200:
                    break
            except OSError:
                time.sleep(0.1)
        idle = status_kib(proc.pid, "VmRSS")
        out = [None] * len(bodies)
        start = time.monotonic()
        threads = [threading.Thread(target=post, args=(port, path, b, out, i)) for i, b in enumerate(bodies)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = status_kib(proc.pid, "VmHWM")
        answers = {}
        for status, message, _ in out:
            key = f"{status} {message}".strip()
            answers[key] = answers.get(key, 0) + 1
        last = max(t for _, _, t in out) - start
        print(f"{case}: {len(bodies)} x {len(bodies[0]) / (1 << 20):.1f} MiB, growth "
              f"{(peak - idle) / (1 << 20):.2f} GiB (idle {idle / 1024:.0f} MiB), last answer "
              f"{last:.1f} s, answers {answers}", flush=True)
    finally:
        proc.terminate()
        proc.wait()


def main():
    server, model = sys.argv[1], sys.argv[2]
    for case in sys.argv[3:] or list(CASES):
        run(server, model, case)


if __name__ == "__main__":
    main()
