"""Feeds bodies and event streams rendered by drelix-serve's schema code to
the official openai and anthropic Python SDKs and checks that the SDKs read
every field back. Usage: sdk_check.py <manifest.json>; exits non-zero on the
first mismatch. Each case names a file of raw response bytes, the HTTP
status and the values the SDK must report."""
import importlib
import json
import pathlib
import sys

import httpx

# Each SDK is imported only when a case needs it (importing the anthropic
# package alone takes seconds of CPU); see main.
anthropic = openai = None


def transport(http, path, status, stream):
    data = pathlib.Path(path).read_bytes()
    ctype = "text/event-stream" if stream else "application/json"

    def handler(request):
        return http.Response(status, content=data, headers={"content-type": ctype,
                                                             "request-id": "req_x"})
    return http.MockTransport(handler)


# The anthropic SDK may ship its own copy of httpx; give each SDK a client of
# the package it uses.
try:
    import httpx2 as anthropic_http
except ImportError:
    anthropic_http = httpx


def expect(label, got, want):
    if got != want:
        raise AssertionError(f"{label}: got {got!r}, want {want!r}")


def openai_client(case, stream):
    return openai.OpenAI(api_key="k", base_url="http://drelix.test/v1", max_retries=0,
                         http_client=httpx.Client(transport=transport(httpx, case["file"], case.get("status", 200), stream)))


def anthropic_client(case, stream):
    return anthropic.Anthropic(api_key="k", base_url="http://drelix.test", max_retries=0,
                               http_client=anthropic_http.Client(
                                   transport=transport(anthropic_http, case["file"], case.get("status", 200), stream)))


CHAT_ARGS = dict(model="m", messages=[{"role": "user", "content": "hi"}])
MESSAGE_ARGS = dict(model="m", max_tokens=16, messages=[{"role": "user", "content": "hi"}])


def check_openai_completion(case, want):
    r = openai_client(case, False).chat.completions.create(**CHAT_ARGS)
    expect("id", r.id, want["id"])
    expect("object", r.object, "chat.completion")
    choice = r.choices[0]
    expect("finish_reason", choice.finish_reason, want["finish_reason"])
    expect("content", choice.message.content, want["content"])
    expect("reasoning", getattr(choice.message, "reasoning_content", None), want.get("reasoning"))
    calls = [(c.function.name, c.function.arguments) for c in (choice.message.tool_calls or [])]
    expect("tool_calls", calls, [tuple(c) for c in want["tool_calls"]])
    for c in choice.message.tool_calls or []:
        expect("tool call id", c.id.startswith("call_") and len(c.id) == 21, True)
    expect("usage", (r.usage.prompt_tokens, r.usage.completion_tokens, r.usage.total_tokens,
                     r.usage.prompt_tokens_details.cached_tokens,
                     r.usage.completion_tokens_details.reasoning_tokens), tuple(want["usage"]))


def check_openai_stream(case, want):
    content, reasoning, finish, usage = "", "", None, None
    calls = {}
    for chunk in openai_client(case, True).chat.completions.create(stream=True, **CHAT_ARGS):
        expect("chunk id", chunk.id, want["id"])
        if chunk.usage is not None:
            usage = (chunk.usage.prompt_tokens, chunk.usage.completion_tokens, chunk.usage.total_tokens)
        for choice in chunk.choices:
            delta = choice.delta
            content += delta.content or ""
            reasoning += getattr(delta, "reasoning_content", None) or ""
            for call in delta.tool_calls or []:
                calls[call.index] = (call.function.name, call.function.arguments)
            if choice.finish_reason is not None:
                finish = choice.finish_reason
    expect("content", content, want["content"])
    expect("reasoning", reasoning, want.get("reasoning", ""))
    expect("finish_reason", finish, want["finish_reason"])
    expect("tool_calls", [calls[i] for i in sorted(calls)], [tuple(c) for c in want["tool_calls"]])
    expect("usage", usage, tuple(want["usage"]) if want.get("usage") else None)


def check_openai_stream_error(case, want):
    content = ""
    try:
        for chunk in openai_client(case, True).chat.completions.create(stream=True, **CHAT_ARGS):
            for choice in chunk.choices:
                content += choice.delta.content or ""
    except openai.APIError as e:
        expect("content before the error", content, want["content"])
        expect("error body", e.body, want["body"])
        return
    raise AssertionError("no error raised")


def check_openai_error(case, want):
    try:
        openai_client(case, False).chat.completions.create(**CHAT_ARGS)
    except openai.APIStatusError as e:
        expect("status", e.status_code, case["status"])
        expect("message", e.body["message"], want["message"])
        expect("code", e.code, want.get("code"))
        expect("param", e.param, want.get("param"))
        expect("type", e.type, want["type"])
        return
    raise AssertionError("no error raised")


def blocks_of(message):
    out = []
    for b in message.content:
        if b.type == "text":
            out.append(["text", b.text])
        elif b.type == "thinking":
            out.append(["thinking", b.thinking, b.signature])
        elif b.type == "tool_use":
            expect("tool_use id", b.id.startswith("toolu_") and len(b.id) == 22, True)
            out.append(["tool_use", b.name, b.input])
        else:
            raise AssertionError(f"unexpected block {b.type}")
    return out


def check_anthropic_message_object(m, want):
    expect("id", m.id, want["id"])
    expect("role", m.role, "assistant")
    expect("model", m.model, "m")
    expect("blocks", blocks_of(m), want["blocks"])
    expect("stop_reason", m.stop_reason, want["stop_reason"])
    expect("stop_sequence", m.stop_sequence, want.get("stop_sequence"))
    expect("usage", (m.usage.input_tokens, m.usage.output_tokens, m.usage.cache_read_input_tokens),
           tuple(want["usage"]))


def check_anthropic_message(case, want):
    check_anthropic_message_object(anthropic_client(case, False).messages.create(**MESSAGE_ARGS), want)


def check_anthropic_stream(case, want):
    client = anthropic_client(case, True)
    with client.messages.stream(**MESSAGE_ARGS) as stream:
        text = "".join(stream.text_stream)
        final = stream.get_final_message()
    expect("streamed text", text, "".join(b[1] for b in want["blocks"] if b[0] == "text"))
    check_anthropic_message_object(final, want)


def check_anthropic_stream_error(case, want):
    try:
        for _ in anthropic_client(case, True).messages.create(stream=True, **MESSAGE_ARGS):
            pass
    except anthropic.APIStatusError as e:
        expect("error body", e.body, want["body"])
        return
    raise AssertionError("no error raised")


def check_anthropic_error(case, want):
    try:
        anthropic_client(case, False).messages.create(**MESSAGE_ARGS)
    except anthropic.APIStatusError as e:
        expect("status", e.status_code, case["status"])
        expect("class", type(e).__name__, want["class"])
        expect("body", e.body, want["body"])
        return
    raise AssertionError("no error raised")


def check_anthropic_count_tokens(case, want):
    r = anthropic_client(case, False).messages.count_tokens(model="m", messages=MESSAGE_ARGS["messages"])
    expect("input_tokens", r.input_tokens, want["input_tokens"])


def check_openai_models(case, want):
    models = list(openai_client(case, False).models.list())
    expect("models", [(m.id, m.owned_by, m.created) for m in models], [tuple(x) for x in want["models"]])


CHECKS = {name[len("check_"):]: fn for name, fn in globals().items() if name.startswith("check_")}


def main():
    global anthropic, openai
    cases = json.loads(pathlib.Path(sys.argv[1]).read_text())
    sdks = {case["kind"].split("_")[0] for case in cases}
    if "openai" in sdks:
        openai = importlib.import_module("openai")
    if "anthropic" in sdks:
        anthropic = importlib.import_module("anthropic")
    for case in cases:
        try:
            CHECKS[case["kind"]](case, case["expect"])
        except Exception as e:  # report which case failed
            print(f"case {case['name']} ({case['kind']}): {type(e).__name__}: {e}")
            return 1
    versions = " and ".join(f"{sdk.__name__} {sdk.__version__}" for sdk in (openai, anthropic) if sdk is not None)
    print(f"{len(cases)} cases read back by {versions}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
