"""Has the official anthropic Python SDK build Messages request bodies for a
set of typical calls and writes each body, exactly as the SDK would send it,
to <out_dir>/<name>.<route>.json (route "messages" or "count_tokens").
Usage: sdk_request_bodies.py <out_dir>"""
import base64
import json
import pathlib
import sys

import anthropic

try:
    import httpx2 as http
except ImportError:
    import httpx as http

OUT = pathlib.Path(sys.argv[1])
captured = []

REPLY = {"id": "msg_0", "type": "message", "role": "assistant", "model": "m", "content": [],
         "stop_reason": "end_turn", "stop_sequence": None,
         "usage": {"input_tokens": 1, "output_tokens": 1}}


def handler(request):
    captured.append(request.content)
    body = {"input_tokens": 1} if request.url.path.endswith("count_tokens") else REPLY
    return http.Response(200, json=body)


client = anthropic.Anthropic(api_key="k", base_url="http://drelix.test", max_retries=0,
                             http_client=http.Client(transport=http.MockTransport(handler)))

PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\0" * 16).decode()
WEATHER = {"name": "get_weather", "description": "Weather for a city",
           "input_schema": {"type": "object", "properties": {"city": {"type": "string"}},
                            "required": ["city"]}}
USER = [{"role": "user", "content": "Hello"}]

CALLS = {
    "text": dict(model="m", max_tokens=256, messages=USER),
    "system_blocks": dict(model="m", max_tokens=256, messages=USER,
                          system=[{"type": "text", "text": "You are terse.",
                                   "cache_control": {"type": "ephemeral"}},
                                  {"type": "text", "text": "Answer in French."}]),
    "system_string": dict(model="m", max_tokens=256, messages=USER, system="Be kind."),
    "images": dict(model="m", max_tokens=256, messages=[{"role": "user", "content": [
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": PNG}},
        {"type": "image", "source": {"type": "url", "url": "https://example.com/cat.png"}},
        {"type": "text", "text": "What is shown?"}]}]),
    "tools": dict(model="m", max_tokens=256, messages=USER, tools=[WEATHER],
                  tool_choice={"type": "auto"}),
    "tool_results": dict(model="m", max_tokens=256, tools=[WEATHER], messages=[
        {"role": "user", "content": "Weather in Paris?"},
        {"role": "assistant", "content": [
            {"type": "thinking", "thinking": "Need the tool.", "signature": "sig"},
            {"type": "text", "text": "Let me check."},
            {"type": "tool_use", "id": "toolu_01", "name": "get_weather", "input": {"city": "Paris"}}]},
        {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "toolu_01", "content": "Sunny, 21C"},
            {"type": "text", "text": "Thanks, and tomorrow?"}]}]),
    "tool_error": dict(model="m", max_tokens=256, tools=[WEATHER], messages=[
        {"role": "user", "content": "Weather?"},
        {"role": "assistant", "content": [
            {"type": "tool_use", "id": "toolu_02", "name": "get_weather", "input": {"city": "?"}}]},
        {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "toolu_02", "is_error": True,
             "content": [{"type": "text", "text": "unknown city"}]}]}]),
    "thinking": dict(model="m", max_tokens=4096, messages=USER,
                     thinking={"type": "enabled", "budget_tokens": 2048}),
    "thinking_disabled": dict(model="m", max_tokens=256, messages=USER,
                              thinking={"type": "disabled"}),
    # This SDK release has no sampling parameters of its own; clients send
    # them as extra body members.
    "stop_sequences": dict(model="m", max_tokens=256, messages=USER, stop_sequences=["END", "###"],
                           extra_body={"temperature": 0.7, "top_p": 0.9, "top_k": 20}),
    "request_cache_control": dict(model="m", max_tokens=256, messages=USER,
                                  cache_control={"type": "ephemeral"},
                                  output_config={"effort": "low"}),
    "cache_control": dict(model="m", max_tokens=256, messages=[{"role": "user", "content": [
        {"type": "text", "text": "A long document...", "cache_control": {"type": "ephemeral", "ttl": "1h"}},
        {"type": "text", "text": "Summarise it."}]}]),
    "prefill": dict(model="m", max_tokens=256, messages=[
        {"role": "user", "content": "Say hi"}, {"role": "assistant", "content": "Hi"}]),
    "metadata": dict(model="m", max_tokens=256, messages=USER, metadata={"user_id": "u-1"}),
}

for name, args in CALLS.items():
    captured.clear()
    client.messages.create(**args)
    (OUT / f"{name}.messages.json").write_bytes(captured[0])
    captured.clear()
    count_args = {k: v for k, v in args.items()
                  if k not in ("max_tokens", "stop_sequences", "extra_body", "metadata")}
    client.messages.count_tokens(**count_args)
    (OUT / f"{name}.count_tokens.json").write_bytes(captured[0])

# A streamed request body carries "stream": true.
captured.clear()
with client.messages.stream(**CALLS["text"]) as stream:
    pass
(OUT / "stream.messages.json").write_bytes(captured[0])
print(json.dumps(sorted(p.name for p in OUT.iterdir())))
