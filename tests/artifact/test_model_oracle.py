"""Checks a generated test model's tokenizer and chat template with the
reference libraries: Hugging Face tokenizers loads tokenizer.json and jinja2
renders chat_template.jinja. Usage: test_model_oracle.py DIR (the resources)."""
import json
import pathlib
import sys

import jinja2
import tokenizers

root = pathlib.Path(sys.argv[1])
tok = tokenizers.Tokenizer.from_file(str(root / "tokenizer.json"))
config = json.loads((root / "tokenizer_config.json").read_text())
generation = json.loads((root / "generation_config.json").read_text())

ids = {tok.id_to_token(i): i for i in range(tok.get_vocab_size(with_added_tokens=True))}
document = json.loads((root / "tokenizer.json").read_text())
defined = set(document["model"]["vocab"].values()) | {t["id"] for t in document["added_tokens"]}
assert defined == set(range(len(defined))), "ids are not dense"
assert tok.get_vocab_size(with_added_tokens=True) == len(defined)
assert len(defined) <= int(sys.argv[2]), "more tokens than embedding rows"
assert [tok.id_to_token(b) for b in (32, 65, 10)] == ["\u0120", "A", "\u010a"]
assert generation["eos_token_id"] == [ids["<|im_end|>"], ids["<|endoftext|>"]]
assert config["pad_token"] == "<|endoftext|>" and config["add_bos_token"] is False

text = "<|im_start|>user\nHello, world! The thinking 12345 <think>\n</think>\n\n über<|im_end|>"
encoding = tok.encode(text, add_special_tokens=False)
assert encoding.ids[0] == ids["<|im_start|>"], encoding.ids
assert ids["<think>"] in encoding.ids and ids["</think>"] in encoding.ids
assert any(i >= 256 and i < ids["<|endoftext|>"] for i in encoding.ids), "no merge applied"
assert tok.decode(encoding.ids, skip_special_tokens=False) == text

env = jinja2.Environment(trim_blocks=False, lstrip_blocks=False, keep_trailing_newline=True,
                         undefined=jinja2.Undefined)
env.filters["tojson"] = lambda v: json.dumps(v, ensure_ascii=False)
template = env.from_string((root / "chat_template.jinja").read_text())

def render(**context):
    return template.render(**context)

plain = render(messages=[{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}],
               add_generation_prompt=True)
assert plain == ("<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
                 "<|im_start|>assistant\n<think>\n"), repr(plain)

no_think = render(messages=[{"role": "user", "content": "Hi"}], add_generation_prompt=True, enable_thinking=False)
assert no_think.endswith("<|im_start|>assistant\n<think>\n\n</think>\n\n"), repr(no_think)

tool = {"type": "function", "function": {"name": "weather", "parameters": {"type": "object"}}}
conversation = [
    {"role": "user", "content": [{"type": "text", "text": "Look: "}, {"type": "image"}]},
    {"role": "assistant", "content": "", "reasoning_content": "I should call it.",
     "tool_calls": [{"id": "c1", "type": "function",
                     "function": {"name": "weather", "arguments": {"city": "Paris", "days": 2}}}]},
    {"role": "tool", "content": "sunny", "tool_call_id": "c1"},
    {"role": "assistant", "content": "It is sunny."},
]
full = render(messages=conversation, tools=[tool], add_generation_prompt=False)
expected = (
    "<|im_start|>system\n# Tools\n\nYou have access to the following functions:\n\n<tools>\n"
    + json.dumps(tool) + "\n</tools>")
assert full.startswith(expected), repr(full)
assert ("<|im_start|>user\nLook: <|vision_start|><|image_pad|><|vision_end|><|im_end|>\n"
        "<|im_start|>assistant\n<think>\nI should call it.\n</think>\n\n<tool_call>\n<function=weather>\n"
        "<parameter=city>\nParis\n</parameter>\n<parameter=days>\n2\n</parameter>\n</function>\n</tool_call>"
        "<|im_end|>\n<|im_start|>user\n<tool_response>\nsunny\n</tool_response><|im_end|>\n"
        "<|im_start|>assistant\nIt is sunny.<|im_end|>\n") in full, repr(full)
print("ok")
