"""Starts drelix-serve on a model and sends it one streamed Chat Completions
request with the official openai SDK.

usage: emulated-serve-check.py --server DRELIX_SERVE --model MODEL --prompt TEXT
         --max-tokens N --log FILE [-- server args...]
The server runs greedy with the given arguments (the model's path and a free
port come first); its output goes to FILE. The request is one user message,
streamed with usage. Prints one JSON line: the streamed content and reasoning
text, the number of chunks, the finish reason and the usage. Exits non-zero
with a message when the server does not start, the stream is malformed (no
chunk, no finish reason, no usage, a completion count other than the chunks'
tokens allow) or the server does not stop cleanly.
"""
import argparse
import json
import re
import signal
import socket
import subprocess
import sys
import time

import openai

parser = argparse.ArgumentParser()
parser.add_argument("--server", required=True)
parser.add_argument("--model", required=True)
parser.add_argument("--prompt", required=True)
parser.add_argument("--max-tokens", type=int, required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--startup-timeout", type=float, default=7200.0)
parser.add_argument("--request-timeout", type=float, default=7200.0)
parser.add_argument("server_args", nargs="*")
args = parser.parse_args()

with socket.socket() as probe:  # a port free a moment ago
    probe.bind(("127.0.0.1", 0))
    free_port = probe.getsockname()[1]
log = open(args.log, "w")
server = subprocess.Popen([args.server, args.model, "--port", str(free_port), "--greedy", *args.server_args],
                          stdout=log, stderr=subprocess.STDOUT)


def fail(message):
    server.kill()
    server.wait()
    sys.exit(message)


port = None
deadline = time.monotonic() + args.startup_timeout
while port is None:
    if server.poll() is not None:
        fail(f"server exited with status {server.returncode} before listening; see {args.log}")
    if time.monotonic() > deadline:
        fail(f"server did not listen within {args.startup_timeout} s; see {args.log}")
    with open(args.log) as text:
        found = re.search(r"listening on http://127\.0\.0\.1:(\d+)", text.read())
    if found:
        port = found.group(1)
    else:
        time.sleep(1.0)

client = openai.OpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key="unused", max_retries=0,
                       timeout=args.request_timeout)
model_id = client.models.list().data[0].id
content, reasoning, chunks, finish, usage = "", "", 0, None, None
started = time.monotonic()
for chunk in client.chat.completions.create(model=model_id, messages=[{"role": "user", "content": args.prompt}],
                                            max_tokens=args.max_tokens, stream=True,
                                            stream_options={"include_usage": True}):
    chunks += 1
    if chunk.usage is not None:
        usage = chunk.usage
    for choice in chunk.choices:
        content += choice.delta.content or ""
        reasoning += (choice.delta.model_extra or {}).get("reasoning_content") or ""
        if choice.finish_reason is not None:
            finish = choice.finish_reason
seconds = time.monotonic() - started
if chunks == 0 or finish is None or usage is None:
    fail(f"malformed stream: {chunks} chunks, finish reason {finish}, usage {usage}")
if not 0 < usage.completion_tokens <= args.max_tokens or usage.prompt_tokens <= 0:
    fail(f"usage out of range: {usage}")
if finish == "length" and usage.completion_tokens != args.max_tokens:
    fail(f"finish reason length after {usage.completion_tokens} of {args.max_tokens} tokens")

server.send_signal(signal.SIGINT)
try:
    code = server.wait(timeout=120)
except subprocess.TimeoutExpired:
    fail("server did not stop")
if code != 0:
    sys.exit(f"server exit status {code}; see {args.log}")
print(json.dumps({"content": content, "reasoning": reasoning, "chunks": chunks, "finish_reason": finish,
                  "prompt_tokens": usage.prompt_tokens, "completion_tokens": usage.completion_tokens,
                  "request_seconds": round(seconds, 1)}))
