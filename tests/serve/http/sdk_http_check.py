"""Drives a running drelix-serve HTTP layer with the official SDKs.

usage: sdk_http_check.py PORT API_KEY MODEL_ID STORED_RESPONSE_ID
Exits non-zero with a message on the first mismatch.
"""
import sys

import anthropic
import openai

port, key, model_id, stored_id = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
base = f"http://127.0.0.1:{port}"


def check(condition, message):
    if not condition:
        sys.exit(message)


client = openai.OpenAI(base_url=base + "/v1", api_key=key, max_retries=0, timeout=10)
models = client.models.list()
check([m.id for m in models.data] == [model_id], f"model list: {models}")
check(client.models.retrieve(model_id).id == model_id, "model retrieve")
try:
    client.models.retrieve(model_id + "x")
    sys.exit("unknown model accepted")
except openai.NotFoundError as error:
    check(error.code == "model_not_found", f"model 404 code: {error.code}")

stored = client.responses.retrieve(stored_id)
check(stored.id == stored_id and stored.status == "completed", f"retrieve: {stored}")
items = client.responses.input_items.list(stored_id)
check([item.id for item in items.data] == ["msg_1"], f"input items: {items}")
client.responses.delete(stored_id)
try:
    client.responses.retrieve(stored_id)
    sys.exit("deleted response still retrievable")
except openai.NotFoundError as error:
    check(error.code == "response_not_found", f"response 404 code: {error.code}")

wrong = openai.OpenAI(base_url=base + "/v1", api_key=key + "x", max_retries=0, timeout=10)
try:
    wrong.models.list()
    sys.exit("wrong key accepted")
except openai.AuthenticationError as error:
    check(error.code == "invalid_api_key", f"openai 401 code: {error.code}")

claude = anthropic.Anthropic(base_url=base, api_key=key + "x", max_retries=0, timeout=10)
try:
    claude.messages.create(model=model_id, max_tokens=8, messages=[{"role": "user", "content": "hi"}])
    sys.exit("wrong key accepted by the Messages route")
except anthropic.AuthenticationError as error:
    check(error.body["type"] == "error", f"anthropic body: {error.body}")
    check(error.request_id is not None and error.request_id.startswith("req_"), f"request id: {error.request_id}")
print("ok")
