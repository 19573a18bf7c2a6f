#!/usr/bin/env python3
"""Where a CI run's time went, from the build trees it left behind.

usage: scripts/ci-costs.py [--top N] [TREE ...]   (default: every build*/ tree)

For each tree: the step seconds of its last build (.ninja_log) by kind of
step (product, test, tool and fuzz objects, links, precompiled headers) and
by target, and, where CTest ran there, the seconds of its tests by
executable and its slowest tests (Testing/Temporary/CTestCostData.txt). Step
seconds are what each compile or link took from start to end, so on a busy
machine they include waiting for a core.
"""
import collections
import glob
import os
import re
import sys


def ninja_steps(tree):
    """{output: seconds} of the newest entry of each output."""
    steps = {}
    path = os.path.join(tree, ".ninja_log")
    if not os.path.exists(path):
        return steps
    for line in open(path, encoding="utf-8", errors="replace"):
        if line.startswith("#"):
            continue
        fields = line.rstrip("\n").split("\t")
        if len(fields) < 4:
            continue
        steps[fields[3]] = (int(fields[1]) - int(fields[0])) / 1000.0
    return steps


def kind_of(output):
    if "pch" in output:
        return "precompiled headers"
    if output.endswith(".o"):
        if output.startswith("tests/") or "/tests/" in output or "test_bundles" in output:
            return "test objects"
        if output.startswith("tools/"):
            return "tool objects"
        if ".cu" in output or "cuda_bundles" in output:
            return "cuda objects"
        if "/CMakeFiles/test_" in output or "/CMakeFiles/drelix_test" in output:
            return "test objects"
        return "product objects"
    if output.endswith(".a"):
        return "archives"
    return "links and other"


def target_of(output):
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    if m:
        return m.group(1)
    return os.path.basename(output)


def test_costs(tree):
    """[(seconds, test)] from CTest's cost data (average seconds a run)."""
    path = os.path.join(tree, "Testing", "Temporary", "CTestCostData.txt")
    rows = []
    if not os.path.exists(path):
        return rows
    for line in open(path, encoding="utf-8", errors="replace"):
        if line.startswith("---"):
            break
        fields = line.split()
        if len(fields) == 3:
            rows.append((float(fields[2]), fields[0]))
    return rows


def executable_of_tests(tree):
    """{test name: executable} from the tests' CTest files."""
    owner = {}
    for path in glob.glob(os.path.join(tree, "**", "*_tests.cmake"), recursive=True):
        exe = os.path.basename(path).replace("[1]_tests.cmake", "").replace("_tests.cmake", "")
        for m in re.finditer(r"add_test\(\s*\[=\[(.*?)\]=\]", open(path, errors="replace").read()):
            owner[m.group(1)] = exe
    return owner


def table(rows, header, top):
    print(f"| {header[0]} | {header[1]} | {header[2]} |")
    print("|---|---:|---:|")
    for name, seconds, count in rows[:top]:
        print(f"| {name} | {seconds:,.0f} | {count} |")


def report(tree, top):
    steps = ninja_steps(tree)
    print(f"## {os.path.basename(os.path.abspath(tree))}\n")
    if steps:
        by_kind = collections.defaultdict(lambda: [0.0, 0])
        by_target = collections.defaultdict(lambda: [0.0, 0])
        for output, seconds in steps.items():
            by_kind[kind_of(output)][0] += seconds
            by_kind[kind_of(output)][1] += 1
            by_target[target_of(output)][0] += seconds
            by_target[target_of(output)][1] += 1
        total = sum(steps.values())
        print(f"Build: {total:,.0f} step seconds over {len(steps)} steps.\n")
        table(sorted(((k, v[0], v[1]) for k, v in by_kind.items()), key=lambda r: -r[1]),
              ("kind", "step s", "steps"), top)
        print()
        table(sorted(((k, v[0], v[1]) for k, v in by_target.items()), key=lambda r: -r[1]),
              ("target", "step s", "steps"), top)
        print()
    tests = test_costs(tree)
    if tests:
        owner = executable_of_tests(tree)
        by_exe = collections.defaultdict(lambda: [0.0, 0])
        for seconds, name in tests:
            exe = owner.get(name, "?")
            by_exe[exe][0] += seconds
            by_exe[exe][1] += 1
        print(f"Tests: {sum(s for s, _ in tests):,.0f} s over {len(tests)} tests.\n")
        table(sorted(((k, v[0], v[1]) for k, v in by_exe.items()), key=lambda r: -r[1]),
              ("test executable", "s", "tests"), top)
        print()
        table([(name, seconds, 1) for seconds, name in sorted(tests, reverse=True)], ("test", "s", "runs"), top)
        print()


def main(argv):
    top = 15
    if len(argv) >= 2 and argv[0] == "--top":
        top = int(argv[1])
        argv = argv[2:]
    trees = argv or sorted(d for d in glob.glob("build*") if os.path.isdir(d))
    for tree in trees:
        report(tree, top)


if __name__ == "__main__":
    main(sys.argv[1:])
