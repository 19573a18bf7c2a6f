"""Drives the generation routes of a running drelix-serve with the official SDKs.

usage: sdk_generation_check.py PORT MODEL_ID
The server's engine answers each generation with reasoning "Let me think"
and the text "Hello world". Exits non-zero with a message on the first
mismatch; prints "ok" otherwise.
"""
import sys

import anthropic
import openai

port, model_id = sys.argv[1], sys.argv[2]
base = f"http://127.0.0.1:{port}"


def check(condition, message):
    if not condition:
        sys.exit(message)


client = openai.OpenAI(base_url=base + "/v1", api_key="unused", max_retries=0, timeout=20)
messages = [{"role": "user", "content": "hi"}]

completion = client.chat.completions.create(model=model_id, messages=messages)
check(completion.choices[0].message.content == "Hello world", f"chat: {completion}")
check(completion.usage.completion_tokens > 0, f"chat usage: {completion.usage}")

text = ""
chunks = client.chat.completions.create(
    model=model_id, messages=messages, stream=True, stream_options={"include_usage": True}
)
usage = None
for chunk in chunks:
    if chunk.choices and chunk.choices[0].delta.content:
        text += chunk.choices[0].delta.content
    if chunk.usage is not None:
        usage = chunk.usage
check(text == "Hello world", f"chat stream text: {text!r}")
check(usage is not None and usage.prompt_tokens > 0, f"chat stream usage: {usage}")

claude = anthropic.Anthropic(base_url=base, api_key="unused", max_retries=0, timeout=20)
message = claude.messages.create(model="claude-test", max_tokens=64, messages=messages)
check(message.model == "claude-test", f"messages model: {message.model}")
answer = "".join(block.text for block in message.content if block.type == "text")
check(answer == "Hello world", f"messages: {message}")

with claude.messages.stream(model="claude-test", max_tokens=64, messages=messages) as stream:
    streamed = "".join(stream.text_stream)
    final = stream.get_final_message()
check(streamed == "Hello world", f"messages stream: {streamed!r}")
check(final.stop_reason == "end_turn", f"messages stream stop: {final.stop_reason}")

counted = claude.messages.count_tokens(model="claude-test", messages=messages)
check(counted.input_tokens > 0, f"count_tokens: {counted}")

response = client.responses.create(model=model_id, input="hi")
check(response.output_text == "Hello world", f"responses: {response}")
check(client.responses.retrieve(response.id).id == response.id, "responses retrieve")

events = list(client.responses.create(model=model_id, input="hi", stream=True))
check(events[0].type == "response.created", f"first event: {events[0].type}")
check(events[-1].type == "response.completed", f"last event: {events[-1].type}")
check(events[-1].response.output_text == "Hello world", f"streamed response: {events[-1].response}")

follow_up = client.responses.create(model=model_id, input="again", previous_response_id=response.id)
check(follow_up.status == "completed", f"continuation: {follow_up}")

try:
    client.chat.completions.create(model=model_id + "x", messages=messages)
    sys.exit("unknown model accepted")
except openai.NotFoundError as error:
    check(error.code == "model_not_found", f"model 404 code: {error.code}")

print("ok")
