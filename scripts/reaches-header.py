#!/usr/bin/env python3
"""Lists the sources that reach a header through their includes:
  scripts/reaches-header.py HEADER [DIR...] -- SOURCE...
A source reaches HEADER (as written between the angle brackets) when it or a
file it includes names it. Included files are looked up beside the including
file, then in each DIR; angle-bracket includes other than HEADER (system headers) are not followed.
Includes inside #if blocks count as taken. The list only decides which
compiles load a precompiled HEADER, so a wrong answer costs time, not
correctness."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def main(argv):
    split = argv.index("--")
    header, dirs, sources = argv[0], argv[1:split], argv[split + 1:]
    reaches = {}  # path -> bool, once its walk ended

    def resolve(name, beside):
        for folder in [beside, *dirs]:
            path = os.path.normpath(os.path.join(folder, name))
            if os.path.isfile(path):
                return path
        return None

    def walk(path, active):
        if path in reaches:
            return reaches[path]
        if path in active:  # an include cycle ends at its guard
            return False
        active.add(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        found = False
        for bracket, name in INCLUDE.findall(text):
            if bracket == "<" and name == header:
                found = True
                break
            included = resolve(name, os.path.dirname(path)) if bracket == '"' else None
            if included and walk(included, active):
                found = True
                break
        active.discard(path)
        reaches[path] = found
        return found

    for source in sources:
        if walk(os.path.normpath(source), set()):
            print(source)


if __name__ == "__main__":
    main(sys.argv[1:])
