"""Renders template cases with Python's jinja2, configured as chat templates are.

usage: jinja2_oracle.py cases.json results.json
cases: [{"template": str, "context": object}], results: [{"ok": bool, "text": str}]
"""
import json
import sys

from jinja2.ext import loopcontrols
from jinja2.sandbox import ImmutableSandboxedEnvironment


def raise_exception(message):
    raise RuntimeError(message)


def tojson(value, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(value, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def make_environment():
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    return env


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    env = make_environment()
    compiled = {}  # a template rendered over many contexts is compiled once
    results = []
    for case in cases:
        try:
            template = compiled.get(case["template"])
            if template is None:
                template = compiled[case["template"]] = env.from_string(case["template"])
            text = template.render(**case["context"])
            results.append({"ok": True, "text": text})
        except Exception as error:  # the comparison only needs to know it failed
            results.append({"ok": False, "text": type(error).__name__ + ": " + str(error)})
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(results, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
