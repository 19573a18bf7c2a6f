"""Has the official openai Python SDK read back Responses objects and event
streams rendered by drelix-serve's schema code. Usage:
responses_sdk_check.py <manifest.json>; exits non-zero at the first mismatch.

Each case names a file of raw response bytes and, for streams, the final
response object the stream must rebuild. A stream is read through the SDK's
streaming helper; its output items are rebuilt from the SDK's typed events
by output index and content index and must equal, as must the SDK's own
record of finished items, the final object exactly."""
import json
import pathlib
import sys

import httpx
import openai


def client(path, stream):
    data = pathlib.Path(path).read_bytes()
    ctype = "text/event-stream" if stream else "application/json"

    def handler(request):
        return httpx.Response(200, content=data, headers={"content-type": ctype})
    return openai.OpenAI(api_key="k", base_url="http://drelix.test/v1", max_retries=0,
                         http_client=httpx.Client(transport=httpx.MockTransport(handler)))


def expect(label, got, want):
    if got != want:
        raise AssertionError(f"{label}:\n got  {got!r}\n want {want!r}")


def without_parsed(value):
    """The streaming helper adds client-side `parsed` and `parsed_arguments`
    members to output text parts and function calls; they are not part of
    the wire object."""
    if isinstance(value, dict):
        return {k: without_parsed(v) for k, v in value.items()
                if k not in ("parsed", "parsed_arguments")}
    if isinstance(value, list):
        return [without_parsed(v) for v in value]
    return value


def check_response(case):
    want = case["body"]
    r = client(case["file"], False).responses.create(model=want["model"], input="q")
    expect("object", r.to_dict(), want)
    expect("status", r.status, want["status"])
    texts = [c["text"] for item in want["output"] if item["type"] == "message" for c in item["content"]]
    expect("output_text", r.output_text, "".join(texts))
    expect("usage", r.usage.total_tokens, want["usage"]["total_tokens"])
    for item in r.output:
        if item.type == "function_call":
            json.loads(item.arguments or "{}")


def rebuild(events):
    items = {}
    done = set()
    for e in events:
        t = e.type
        index = getattr(e, "output_index", None)
        if t == "response.output_item.added":
            if index != len(items) or index in items:
                raise AssertionError(f"item added out of order at {index}")
            items[index] = e.item.to_dict()
            continue
        if index is None:
            continue
        if index in done:
            raise AssertionError(f"{t} for output index {index} after its item was done")
        item = items[index]
        if t == "response.content_part.added":
            item["content"].append(e.part.to_dict())
        elif t in ("response.output_text.delta", "response.reasoning_text.delta"):
            item["content"][e.content_index]["text"] += e.delta
        elif t in ("response.output_text.done", "response.reasoning_text.done"):
            expect(t, item["content"][e.content_index]["text"], e.text)
        elif t == "response.content_part.done":
            expect(t, item["content"][e.content_index], e.part.to_dict())
        elif t == "response.function_call_arguments.delta":
            item["arguments"] += e.delta
        elif t == "response.function_call_arguments.done":
            expect(t, item["arguments"], e.arguments)
        elif t == "response.output_item.done":
            finished = e.item.to_dict()
            expect("streamed item", {**item, "status": finished["status"]}, finished)
            items[index] = finished
            done.add(index)
    if done != set(items):
        raise AssertionError(f"items never done: {set(items) - done}")
    return [items[i] for i in sorted(items)]


def check_stream(case):
    want = case["final"]
    with client(case["file"], True).responses.stream(model=want["model"], input="q") as stream:
        events = list(stream)
        helper_done = [item.to_dict() for _, item in sorted(stream._state._completed_output.items())]
        final = stream.get_final_response() if want["status"] == "completed" else None
    sequence = [e.sequence_number for e in events]
    expect("sequence numbers", sequence, list(range(len(events))))
    expect("first events", [e.type for e in events[:2]], ["response.created", "response.in_progress"])
    terminal = events[-1]
    expect("terminal type", terminal.type, case["terminal"])
    expect("terminal object", without_parsed(terminal.response.to_dict()), want)
    if final is not None:
        expect("final response", without_parsed(final.to_dict()), want)
        expect("final output_text", final.output_text,
               "".join(c["text"] for i in want["output"] if i["type"] == "message" for c in i["content"]))
    expect("rebuilt output", rebuild(events[:-1]), want["output"])
    expect("helper's finished items", without_parsed(helper_done), want["output"])


def check_input_tokens(case):
    r = client(case["file"], False).responses.input_tokens.count(model="m", input="q")
    expect("input_tokens", (r.input_tokens, r.object), (case["count"], "response.input_tokens"))


def main():
    cases = json.loads(pathlib.Path(sys.argv[1]).read_text())
    checks = {"response": check_response, "stream": check_stream, "input_tokens": check_input_tokens}
    for case in cases:
        try:
            checks[case["kind"]](case)
        except Exception as error:  # report which case failed
            print(f"case {case['name']}: {type(error).__name__}: {error}")
            return 1
    print(f"{len(cases)} cases ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
