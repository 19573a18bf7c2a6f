"""Runs drelix --vision (decode graphs on) on a model with a vision encoder:
an image and a short video from files, a data URI and a loopback URL each
answer; a truncated file and an oversized picture fail with their errors.

usage: cli_vision_check.py DRELIX MODEL WORK_DIR
The model's text is random, so runs are checked for their form, not their
words. Exits non-zero with a message on the first failure; prints "ok".
"""
import base64
import functools
import http.server
import json
import os
import re
import subprocess
import sys
import threading

drelix, model_path, work = sys.argv[1], sys.argv[2], sys.argv[3]


def ffmpeg(name, arguments):
    path = os.path.join(work, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", *arguments.split(), path], check=True)
    return path


image = ffmpeg("image.png", "-f lavfi -i testsrc=size=100x60:rate=1 -frames:v 1")
video = ffmpeg("video.mp4", "-f lavfi -i testsrc=size=64x48:rate=4:duration=2 -c:v mpeg4 -q:v 2")
# More pixels than any picture may have, one bit each (quick to make and decode).
oversized = ffmpeg("oversized.png", "-f lavfi -i color=c=red:s=9000x8000 -frames:v 1 -pix_fmt monob")
with open(image, "rb") as f:
    image_bytes = f.read()
truncated = os.path.join(work, "truncated.png")
with open(truncated, "wb") as f:
    f.write(image_bytes[: len(image_bytes) // 2])

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


files = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=work))
threading.Thread(target=files.serve_forever, daemon=True).start()
loopback_url = f"http://127.0.0.1:{files.server_address[1]}/image.png"


def run(kind, source):
    messages = os.path.join(work, "messages.json")
    with open(messages, "w", encoding="utf-8") as f:
        json.dump([{"role": "user", "content": [{"type": "text", "text": "Describe this."},
                                                {"type": kind, kind: source}]}], f)
    return subprocess.run([drelix, model_path, "--messages", messages, "--vision", "--greedy", "--max-new", "4",
                           "--max-context", "1024"],
                          capture_output=True, text=True, errors="replace", timeout=120)


def fail(message):
    files.shutdown()
    sys.exit(message)


def answers(kind, source, what):
    result = run(kind, source)
    generated = re.search(r"generated tokens\s+(\d+)", result.stderr)
    vision = re.search(r"generate\s+vision\s+([0-9.]+) (\w+)", result.stderr)
    if result.returncode != 0 or not generated or int(generated.group(1)) == 0:
        fail(f"{what}: status {result.returncode}\n{result.stderr}")
    if not vision or float(vision.group(1)) <= 0:
        fail(f"{what}: the encoder did not run\n{result.stderr}")


def fails(kind, source, words, what):
    result = run(kind, source)
    if result.returncode != 1 or f"error: {words}" not in result.stderr:
        fail(f"{what}: status {result.returncode}\n{result.stderr}")


answers("image", image, "image file")
answers("video", video, "video file")
answers("image", "data:image/png;base64," + base64.b64encode(image_bytes).decode(), "image data URI")
answers("image", loopback_url, "image loopback URL")
fails("image", truncated, "failed to", "truncated image")
fails("image", oversized, "decoded media pixels exceed processor limit", "oversized image")
files.shutdown()
print("ok")
