"""Times Python's jinja2 rendering a context with a chat template.

usage: bench_render.py template.jinja context.json iterations -> prints seconds per render
"""
import json
import sys
import time

from jinja2_oracle import make_environment


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        source = f.read()
    with open(sys.argv[2], encoding="utf-8") as f:
        context = json.load(f)
    iterations = int(sys.argv[3])
    template = make_environment().from_string(source)
    template.render(**context)
    start = time.perf_counter()
    for _ in range(iterations):
        template.render(**context)
    print((time.perf_counter() - start) / iterations)


if __name__ == "__main__":
    main()
