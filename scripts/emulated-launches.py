#!/usr/bin/env python3
"""The emulated kernel instances a run launched, against those the sanitized
tree compiles:

    rm -f /tmp/launches; DRELIX_SIM_LAUNCH_LOG=/tmp/launches scripts/emulation.sh
    scripts/emulated-launches.py /tmp/launches [build-sim]

The log holds one kernel name a line (src/backend/sim/grid_launch.cc); the
compiled instances are the kernel library's definitions of the kernels that
src/ops declares `__global__`, without the functions defined inside them.
Prints, per kernel template and per object of the library, the instances
compiled and those no launch reached.
"""
import collections
import pathlib
import re
import subprocess
import sys

GLOBAL = re.compile(r"__global__\s+(?:__launch_bounds__\s*\([^)]*\)\s*)?void\s+"
                    r"(?:__launch_bounds__\s*\([^)]*\)\s*)?(\w+)\s*\(")


def kernel_names(source):
    names = set()
    for path in (source / "src" / "ops").rglob("*"):
        if path.suffix in (".cu", ".cuh", ".h") and path.is_file():
            names.update(GLOBAL.findall(path.read_text(errors="replace")))
    return names


def template_of(symbol):
    """The unqualified name of a function symbol ("void ns::name<...>(...)")."""
    if symbol.startswith("void "):
        symbol = symbol[5:]
    ends = [i for i in (symbol.find("<"), symbol.find("(")) if i >= 0]
    return symbol[:min(ends) if ends else len(symbol)].split("::")[-1]


def compiled_instances(library, names):
    listing = subprocess.run(["nm", "-C", "--defined-only", str(library)], check=True,
                             capture_output=True, text=True).stdout
    by_object = collections.defaultdict(set)
    current = None
    for line in listing.splitlines():
        if line.endswith(":") and ".o" in line:
            current = line[:-1]
            continue
        fields = line.split(" ", 2)
        if len(fields) < 3 or fields[1] not in "WTt":
            continue
        symbol = fields[2]
        if ")::" in symbol or "{lambda" in symbol:  # defined inside a kernel
            continue
        if template_of(symbol) in names:
            by_object[current].add(symbol)
    return by_object


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    source = pathlib.Path(__file__).resolve().parent.parent
    tree = pathlib.Path(sys.argv[2]) if len(sys.argv) == 3 else source / "build-sim"
    launched = set(pathlib.Path(sys.argv[1]).read_text().splitlines())
    by_object = compiled_instances(tree / "src/backend/sim/libdrelix_sim_kernels.a", kernel_names(source))
    compiled = set().union(*by_object.values()) if by_object else set()
    idle = compiled - launched
    print(f"{len(compiled)} kernel instances compiled, {len(compiled & launched)} launched, "
          f"{len(idle)} never launched")
    print("\n| kernel | compiled | never launched |\n|---|---:|---:|")
    totals = collections.Counter(template_of(s) for s in compiled)
    unused = collections.Counter(template_of(s) for s in idle)
    for name, count in unused.most_common():
        print(f"| `{name}` | {totals[name]} | {count} |")
    print("\n| object | compiled | never launched |\n|---|---:|---:|")
    for obj, symbols in sorted(by_object.items(), key=lambda item: -len(item[1] - launched)):
        print(f"| {obj} | {len(symbols)} | {len(symbols - launched)} |")


if __name__ == "__main__":
    main()
