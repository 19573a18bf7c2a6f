"""The shared last step of the attention instance generators: write the
generated files that changed and remove the units no longer generated, or,
with --check, report them as stale without writing."""

import sys


def write_or_check(files, obsolete, what, generator, check):
    """files: path -> text; obsolete: paths of earlier units that files no
    longer holds; what and generator name the outputs in the stale message."""
    stale = sorted(obsolete) + [p for p, text in files.items() if not p.exists() or p.read_text() != text]
    if check:
        if stale:
            sys.exit(f"stale generated {what} (run {generator}): " + ", ".join(str(p) for p in stale))
        return
    for p in obsolete:
        p.unlink()
    for p, text in files.items():
        if not p.exists() or p.read_text() != text:
            p.write_text(text)
