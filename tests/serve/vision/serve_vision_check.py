"""Starts drelix-serve with --vision on a model with a vision encoder and
drives it with the official SDKs: images and a short video as data URIs
through the three APIs, bad media failing only their own request, and the
media cache taking over a repeated image.

usage: serve_vision_check.py DRELIX_SERVE MODEL WORK_DIR
The model's text is random, so answers are checked for their form, not their
words. Exits non-zero with a message on the first failure; prints "ok".
"""
import base64
import functools
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading

import anthropic
import openai

server_binary, model_path, work = sys.argv[1], sys.argv[2], sys.argv[3]
request_log = os.path.join(work, "requests.jsonl")


def ffmpeg(name, arguments):
    path = os.path.join(work, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", *arguments.split(), path], check=True)
    with open(path, "rb") as f:
        return f.read()


image = ffmpeg("image.png", "-f lavfi -i testsrc=size=100x60:rate=1 -frames:v 1")
other_image = ffmpeg("other.png", "-f lavfi -i testsrc2=size=64x64:rate=1 -frames:v 1")
video = ffmpeg("video.mp4", "-f lavfi -i testsrc=size=64x48:rate=4:duration=2 -c:v mpeg4 -q:v 2")
# Declares more pixels than any picture may have (a small file all the same;
# one bit a pixel, so it is quick to make and to decode).
oversized = ffmpeg("oversized.png", "-f lavfi -i color=c=red:s=9000x8000 -frames:v 1 -pix_fmt monob")


def data_uri(data, media_type):
    return f"data:{media_type};base64," + base64.b64encode(data).decode()


# A loopback web server holding the image: the server must refuse to fetch it.
class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


files = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=work))
threading.Thread(target=files.serve_forever, daemon=True).start()
loopback_url = f"http://127.0.0.1:{files.server_address[1]}/image.png"

with socket.socket() as probe:  # a port free a moment ago
    probe.bind(("127.0.0.1", 0))
    free_port = probe.getsockname()[1]
server = subprocess.Popen(
    [server_binary, model_path, "--vision", "--port", str(free_port), "--no-cuda-graph", "--max-context", "1024",
     "--max-concurrency", "2", "--request-log-jsonl", request_log],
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
# Keep reading the console so the server never blocks on a full pipe.
threading.Thread(target=lambda: [None for _ in server.stdout], daemon=True).start()
base = f"http://127.0.0.1:{port}"

client = openai.OpenAI(base_url=base + "/v1", api_key="unused", max_retries=0, timeout=60)
claude = anthropic.Anthropic(base_url=base, api_key="unused", max_retries=0, timeout=60)
model_id = client.models.list().data[0].id


def chat(parts, max_tokens=4):
    return client.chat.completions.create(
        model=model_id, max_tokens=max_tokens,
        messages=[{"role": "user", "content": [{"type": "text", "text": "Describe this."}, *parts]}])


def image_part(data, media_type="image/png"):
    return {"type": "image_url", "image_url": {"url": data_uri(data, media_type)}}


def answered(completion, what):
    check(completion.choices[0].finish_reason in ("length", "stop"), f"{what}: {completion}")
    check(completion.usage.completion_tokens > 0, f"{what} usage: {completion.usage}")
    return completion.usage.prompt_tokens


text_only = answered(chat([]), "text")
with_image = answered(chat([image_part(image)]), "chat image")
check(with_image > text_only, f"image tokens: {with_image} vs {text_only}")
with_video = answered(chat([{"type": "video_url", "video_url": {"url": data_uri(video, "video/mp4")}}]),
                      "chat video")
check(with_video > text_only, f"video tokens: {with_video} vs {text_only}")
answered(chat([image_part(other_image), image_part(image)]), "chat two images")

streamed = 0
for chunk in client.chat.completions.create(
        model=model_id, max_tokens=4, stream=True,
        messages=[{"role": "user", "content": [{"type": "text", "text": "Hi"}, image_part(other_image)]}]):
    streamed += 1
check(streamed > 1, "chat stream with an image")

response = client.responses.create(
    model=model_id, max_output_tokens=4,
    input=[{"role": "user", "content": [{"type": "input_text", "text": "Describe this."},
                                        {"type": "input_image", "image_url": data_uri(image, "image/png")}]}])
check(response.status in ("completed", "incomplete"), f"responses image: {response}")
check(response.usage.input_tokens == with_image, f"responses usage: {response.usage}")

message = claude.messages.create(
    model="claude-test", max_tokens=4,
    messages=[{"role": "user", "content": [
        {"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                     "data": base64.b64encode(image).decode()}},
        {"type": "text", "text": "Describe this."}]}])
check(message.stop_reason in ("max_tokens", "end_turn"), f"messages image: {message}")
check(message.usage.output_tokens > 0 and message.usage.input_tokens > text_only,
      f"messages usage: {message.usage}")


def refused(parts, status, code, words):
    try:
        chat(parts)
    except openai.APIStatusError as error:
        body = error.body if isinstance(error.body, dict) else {}
        check(error.status_code == status and body.get("code") == code and words in body.get("message", ""),
              f"{code}: {error.status_code} {error.body}")
    else:
        fail(f"{code}: the request was answered")
    # The engine keeps serving.
    answered(chat([image_part(other_image)]), f"after {code}")


refused([image_part(image[: len(image) // 2])], 400, "invalid_media", "")
refused([image_part(oversized)], 400, "media_budget_exceeded", "exceed processor limit")
refused([{"type": "image_url", "image_url": {"url": loopback_url}}], 400, "invalid_media",
        "disallowed network addresses")

# Anthropic's oversized_image "error" refuses a picture beyond the native
# Vision geometry instead of downsizing it.
big = ffmpeg("big.png", "-f lavfi -i testsrc=size=400x300:rate=1 -frames:v 1")
try:
    claude.messages.create(
        model="claude-test", max_tokens=4,
        messages=[{"role": "user", "content": [
            {"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                         "data": base64.b64encode(big).decode()},
             "transformations": {"oversized_image": "error"}},
            {"type": "text", "text": "Describe this."}]}])
except anthropic.BadRequestError as error:
    check("native Vision geometry" in str(error), f"oversized_image: {error}")
else:
    fail("oversized_image: the request was answered")
after = claude.messages.create(model="claude-test", max_tokens=4,
                               messages=[{"role": "user", "content": "hi"}])
check(after.usage.output_tokens > 0, f"after oversized_image: {after}")

server.send_signal(signal.SIGINT)
try:
    code = server.wait(timeout=30)
except subprocess.TimeoutExpired:
    fail("server did not stop")
check(code == 0, f"server exit status {code}")
files.shutdown()

# The request log: every request with the first image after the first one
# took its patches from the media cache instead of preparing them again.
with open(request_log, encoding="utf-8") as f:
    records = [json.loads(line) for line in f if line.strip()]
preparations = [r["preparation_seconds"] for r in records if r.get("preparation_seconds", {}).get("media_items")]
# A request that reused a prefix holding its image encodes nothing; every
# request that prefilled its whole prompt encoded its media.
encoded = [r["timings_seconds"]["vision"] for r in records
           if "timings_seconds" in r and r["request"].get("media_item_count")
           and r.get("result", {}).get("prefix_reuse_path") == "root"]
check(encoded and all(seconds > 0 for seconds in encoded), f"vision seconds: {encoded}")
check(len(preparations) >= 6, f"request log preparations: {preparations}")
first = preparations[0]
check(first["cache_misses"] == 1 and first["cache_hits"] == 0 and first["built_patch_bytes"] > 0,
      f"first image: {first}")
check(any(p["cache_hits"] >= 1 and p["reused_patch_bytes"] > 0 for p in preparations[1:]),
      f"repeated image: {preparations}")
print("ok")
