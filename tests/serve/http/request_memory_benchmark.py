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
/v1/messages/count_tokens); and SHAPE@MIB, one body of a shape below of that
size, whose growth is compared with what the request memory budget counts
for it (the count of src/serve/http/http_parse_budget.h, written again here).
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


MODEL = '"drelix-test-tiny"'
CHAT = '{"max_tokens":1,"messages":['
COUNT = '{"model":%s,"messages":[' % MODEL
INPUT = '{"model":%s,"input":[' % MODEL
ENUM_TOOL = ('{"type":"function","function":{"name":"f","parameters":{"type":"object",'
             '"properties":{"a":{"enum":[%s]}}}}}')
# name: (path, prefix, item, suffix) of a body of many items.
SHAPES = {
    "chat_assistant": ("/v1/chat/completions", CHAT, '{"role":"assistant"}', "]}"),
    "chat_user_empty": ("/v1/chat/completions", CHAT, '{"role":"user","content":""}', "]}"),
    "chat_parts": ("/v1/chat/completions", CHAT, '{"role":"user","content":[{"type":"text","text":""}]}', "]}"),
    "chat_tool_calls": ("/v1/chat/completions", CHAT + '{"role":"user","content":"hi"},',
                        '{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function",'
                        '"function":{"name":"f","arguments":"{}"}}]}', "]}"),
    "chat_tool_results": ("/v1/chat/completions", CHAT + '{"role":"user","content":"hi"},',
                          '{"role":"tool","tool_call_id":"c","content":""}', "]}"),
    "count_user_empty": ("/v1/messages/count_tokens", COUNT, '{"role":"user","content":""}', "]}"),
    "count_parts": ("/v1/messages/count_tokens", COUNT, '{"role":"user","content":[{"type":"text","text":""}]}',
                    "]}"),
    "input_assistant": ("/v1/responses/input_tokens", INPUT, '{"role":"assistant","content":""}',
                        ',{"role":"user","content":"hi"}]}'),
    "input_parts": ("/v1/responses/input_tokens", INPUT,
                    '{"type":"message","role":"user","content":[{"type":"input_text","text":""}]}', "]}"),
    "input_function_calls": ("/v1/responses/input_tokens", INPUT,
                             '{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}',
                             ',{"role":"user","content":"hi"}]}'),
}


def long_text_body(name, size):
    """(path, body, text bytes) of a shape with one long text."""
    text = "a b " * (size // 4)
    if name == "count_long_text":
        return "/v1/messages/count_tokens", COUNT + '{"role":"user","content":"%s"}]}' % text, len(text)
    if name == "chat_long_text":
        return "/v1/chat/completions", CHAT + '{"role":"user","content":"%s"}]}' % text, len(text)
    if name == "input_long_text":
        return "/v1/responses/input_tokens", '{"model":%s,"input":"%s"}' % (MODEL, text), len(text)
    zeros = ",".join(["0"] * (size // 2))
    if name == "count_tool_enum":
        schema = '{"type":"object","properties":{"a":{"enum":[%s]}}}' % zeros
        return ("/v1/messages/count_tokens",
                COUNT + '{"role":"user","content":"hi"}],"tools":[{"name":"f","input_schema":%s}]}' % schema,
                len(schema))
    if name == "chat_tool_enum":
        tool = ENUM_TOOL % zeros
        return "/v1/chat/completions", CHAT + '{"role":"user","content":"hi"}],"tools":[%s]}' % tool, len(tool)
    return None


def shape_body(name, size):
    """(path, body bytes, text bytes the prompt renders)."""
    made = long_text_body(name, size)
    if made is not None:
        return made[0], made[1].encode(), made[2]
    path, prefix, item, suffix = SHAPES[name]
    return path, messages_body(prefix, item, suffix, size), 0


def scan(text):
    """Objects, arrays and other values of a JSON text (keys included)."""
    objects = arrays = values = 0
    in_string = escaped = in_scalar = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
            continue
        if c == '"':
            in_string, in_scalar = True, False
            values += 1
        elif c == "{":
            in_scalar = False
            objects += 1
        elif c == "[":
            in_scalar = False
            arrays += 1
        elif c in " \t\n\r,:}]":
            in_scalar = False
        else:
            if not in_scalar:
                values += 1
            in_scalar = True
    return objects, arrays, values


def counted_bytes(body, text_bytes):
    n = len(body)
    parse = min(n // 2 + 1, 1048576 + n // 8) * 84 + 5 * n + (1 << 20)
    objects, arrays, values = scan(body.decode())
    return parse + (4 << 20) + 3072 * objects + 1024 * arrays + 512 * values + 40 * text_bytes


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
    counted = None
    if "@" in case:
        name, mib = case.split("@")
        path, body, text_bytes = shape_body(name, int(float(mib) * (1 << 20)))
        bodies = [body]
        counted = counted_bytes(body, text_bytes)
    else:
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
        growth = (peak - idle) * 1024
        counts = "" if counted is None else f", counted {counted / (1 << 20):.0f} MiB ({counted / growth:.2f} x)"
        print(f"{case}: {len(bodies)} x {len(bodies[0]) / (1 << 20):.1f} MiB, growth "
              f"{growth / (1 << 30):.2f} GiB = {growth / len(bodies[0]):.0f} x the body (idle {idle / 1024:.0f} MiB)"
              f"{counts}, last answer {last:.1f} s, answers {answers}", flush=True)
    finally:
        proc.terminate()
        proc.wait()


def main():
    server, model = sys.argv[1], sys.argv[2]
    for case in sys.argv[3:] or list(CASES):
        run(server, model, case)


if __name__ == "__main__":
    main()
