"""Case mappings of Python's str, the oracle of the template engine's case
operations.

usage: case_oracle.py phrases.json out.json
out: {"unicode": version, "assigned": [[first, last], ...],
      "points": {cp: [upper, lower, title, islower, isupper]} for code points
      whose mappings are not the identity or that are lower/upper case,
      "phrases": [[upper, lower, title, capitalize, islower, isupper], ...]}
"""
import json
import sys
import unicodedata


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        phrases = json.load(f)
    assigned = []
    points = {}
    for cp in range(0x20000):
        if 0xD800 <= cp <= 0xDFFF or unicodedata.category(chr(cp)) == "Cn":
            continue
        if assigned and assigned[-1][1] == cp - 1:
            assigned[-1][1] = cp
        else:
            assigned.append([cp, cp])
        c = chr(cp)
        row = [c.upper(), c.lower(), c.title(), c.islower(), c.isupper()]
        if row[0] != c or row[1] != c or row[2] != c or row[3] or row[4]:
            points[cp] = row
    out = {
        "unicode": unicodedata.unidata_version,
        "assigned": assigned,
        "points": points,
        "phrases": [[p.upper(), p.lower(), p.title(), p.capitalize(), p.islower(), p.isupper()] for p in phrases],
    }
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
