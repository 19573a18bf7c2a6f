"""Starts drelix-serve on a model and drives it with the official SDKs.

usage: serve_sdk_check.py DRELIX_SERVE MODEL
The model's text is random, so answers are checked for their form, not their
words. Exits non-zero with a message on the first failure; prints "ok".
"""
import json
import re
import signal
import socket
import subprocess
import sys
import urllib.request

import anthropic
import openai

server_binary, model_path = sys.argv[1], sys.argv[2]
with socket.socket() as probe:  # a port free a moment ago
    probe.bind(("127.0.0.1", 0))
    free_port = probe.getsockname()[1]
server = subprocess.Popen(
    [server_binary, model_path, "--port", str(free_port), "--no-cuda-graph", "--max-context", "512",
     "--max-concurrency", "2"],
    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def fail(message):
    server.kill()
    sys.exit(message)


def check(condition, message):
    if not condition:
        fail(message)


port = None
startup = []
for line in server.stdout:
    startup.append(line)
    found = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
    if found:
        port = found.group(1)
        break
check(port is not None, "server did not start:\n" + "".join(startup))
base = f"http://127.0.0.1:{port}"


def get_json(path):
    with urllib.request.urlopen(base + path, timeout=20) as reply:
        return json.loads(reply.read())


check(get_json("/health").get("status") == "ok", "health")
models = [m["id"] for m in get_json("/v1/models")["data"]]
check(len(models) == 1, f"models: {models}")
model_id = models[0]
props = get_json("/props")
check(props.get("model_path") == model_path, f"props: {props.get('model_path')}")

client = openai.OpenAI(base_url=base + "/v1", api_key="unused", max_retries=0, timeout=30)
messages = [{"role": "user", "content": "hi"}]
completion = client.chat.completions.create(model=model_id, messages=messages, max_tokens=4)
check(completion.choices[0].finish_reason in ("length", "stop"), f"chat: {completion}")
check(completion.usage.completion_tokens > 0, f"chat usage: {completion.usage}")

usage = None
pieces = 0
for chunk in client.chat.completions.create(model=model_id, messages=messages, max_tokens=4, stream=True,
                                            stream_options={"include_usage": True}):
    pieces += 1
    if chunk.usage is not None:
        usage = chunk.usage
check(pieces > 1 and usage is not None and usage.completion_tokens > 0, f"chat stream usage: {usage}")

tools = [{"type": "function", "function": {"name": "get_weather", "description": "Weather of a city",
                                           "parameters": {"type": "object",
                                                          "properties": {"city": {"type": "string"}}}}}]
with_tools = client.chat.completions.create(model=model_id, messages=messages, max_tokens=4, tools=tools,
                                            reasoning_effort="low")
check(with_tools.choices[0].finish_reason in ("length", "stop", "tool_calls"), f"tools: {with_tools}")

first = client.responses.create(model=model_id, input="hi", max_output_tokens=4)
check(first.status in ("completed", "incomplete"), f"responses: {first}")
follow = client.responses.create(model=model_id, input="and then?", previous_response_id=first.id,
                                 max_output_tokens=4)
check(follow.previous_response_id == first.id, f"responses follow-up: {follow}")
check(client.responses.retrieve(follow.id).id == follow.id, "responses retrieve")

claude = anthropic.Anthropic(base_url=base, api_key="unused", max_retries=0, timeout=30)
message = claude.messages.create(model="claude-test", max_tokens=4, messages=messages)
check(message.stop_reason in ("max_tokens", "end_turn"), f"messages: {message}")
check(message.usage.output_tokens > 0, f"messages usage: {message.usage}")
with claude.messages.stream(model="claude-test", max_tokens=4, messages=messages) as stream:
    final = stream.get_final_message()
check(final.stop_reason in ("max_tokens", "end_turn"), f"messages stream: {final}")
counted = claude.messages.count_tokens(model="claude-test", messages=messages)
check(counted.input_tokens > 0, f"count_tokens: {counted}")

server.send_signal(signal.SIGINT)
try:
    code = server.wait(timeout=30)
except subprocess.TimeoutExpired:
    fail("server did not stop")
check(code == 0, f"server exit status {code}")
print("ok")
