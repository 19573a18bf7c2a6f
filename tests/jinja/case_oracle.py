"""The reference of the template engine's case operations.

Single code points: the full case mappings and the Lowercase/Uppercase
properties of the pinned Unicode Character Database (src/jinja/ucd_source.py),
the data the case tables are generated from. Phrases: Python's str, for the
contextual rules (final sigma, title-casing word starts); the phrases hold
only characters whose case data Python's Unicode version shares with the
pinned one.

usage: case_oracle.py phrases.json out.json
out: {"unicode": version, "assigned": [[first, last], ...] (neither private
      use nor surrogates), "points": {cp: [upper, lower, title, islower,
      isupper]} for code points whose mappings are not the identity or that
      are lower/upper case, "phrases": [[upper, lower, title, capitalize,
      islower, isupper], ...]}
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "jinja"))
import ucd_source  # noqa: E402


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        phrases = json.load(f)
    db = ucd_source.load("16.0.0")
    assigned = []
    points = {}
    for cp in range(ucd_source.MAX_CODE_POINT + 1):
        if db.category(cp) in ("Cn", "Cs", "Co"):
            continue
        if assigned and assigned[-1][1] == cp - 1:
            assigned[-1][1] = cp
        else:
            assigned.append([cp, cp])
    for cp in db.with_case_data():
        c = chr(cp)
        lower, title, upper = ("".join(map(chr, m)) for m in db.mappings(cp))
        cased = db.has(cp, ucd_source.CASED)
        row = [upper, lower, title, cased and db.has(cp, ucd_source.LOWER), cased and db.has(cp, ucd_source.UPPER)]
        if row[0] != c or row[1] != c or row[2] != c or row[3] or row[4]:
            points[cp] = row
    out = {
        "unicode": db.version,
        "assigned": assigned,
        "points": points,
        "phrases": [[p.upper(), p.lower(), p.title(), p.capitalize(), p.islower(), p.isupper()] for p in phrases],
    }
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
