#!/usr/bin/env python3
"""Groups the C++ sources of each target into bundles that compile together.

usage: bundle_sources.py ROOT MANIFEST OUT_DIR OUT_CMAKE

MANIFEST holds one line per target: "<target> <size> <source> <source> ...",
the sources relative to ROOT. For each target the sources are grouped, in
path order, into bundles of at most <size> members such that no two members
of one bundle define the same name at namespace scope (a function, variable,
type, alias or macro written from the first column, as the code is
formatted), so that no member sees a definition of another under its own
names, and no overload of one member changes which function a call of
another picks. A member that leaves a using-directive or a macro at
namespace scope goes last in its bundle, and a bundle holds at most one such
member, so it reaches no other member.

A source may keep its helpers in a namespace of its own inside its unnamed
namespace ("namespace {" then "namespace <name> {", each namespace closed by
a line "}  // namespace ..."): the names it defines there do not meet the
other members' (no lookup from their code enters that namespace, and inside
it its own names hide theirs), and a using-directive there reaches only code
inside it. The namespace's name is itself a name the source defines, so no
two members of a bundle share one. A source whose namespaces do not close as
they open is read as one scope.

A line "backend-headers <dir> <dir> ..." (the backends' header folders,
relative to ROOT) makes the targets whose lines follow it, up to a line
"backend-headers" naming none, group the members that depend on the device
backend apart from the others, the others first. A member depends on the
backend when it lies in a folder named host or cuda, when it is one
backend's form of a source (host_<name> or cuda_<name>, with its other form
beside it), or when it reaches a header of those folders or a CUDA toolkit
header through its includes. The bundles of the others then hold the same
members under the same names in the host and the cuda trees, so one tree's
compiler cache entries serve the other.

Each bundle is written to OUT_DIR as "<target>_<n>.cc" (rewritten only when
its text changes; a bundle of one member is the member itself) and
OUT_CMAKE sets drelix_bundles_<target> to the bundles' paths.
"""
import os
import re
import sys

SKIP_START = re.compile(r"^(?:\}|namespace\b|#include|#pragma|#if|#endif|#else|#elif|//|/\*|\*|extern \"C\"|return\b)")
TYPE = re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|enum class|enum struct|enum|union)\s+(\w+)")
ALIAS = re.compile(r"^using\s+(\w+)\s*=")
USING_DECL = re.compile(r"^using\s+(?:typename\s+)?(?:::)?(?:\w+::)+(\w+)\s*;")
NAMESPACE_ALIAS = re.compile(r"^namespace\s+(\w+)\s*=")
MACRO = re.compile(r"^#\s*define\s+(\w+)")
FUNCTION = re.compile(r"^[^;{}()=]*?((?:\w+::)*~?\w+)\s*\(")
VARIABLE = re.compile(r"^[^;{}()=]*?\b(\w+)\s*(?:\[[^\]]*\])*\s*(?:=|\{|;)")
CAPS = re.compile(r"^[A-Z0-9_]+$")
LEAK = re.compile(r"^(?:using\s+namespace\b|#\s*define\b)")
USING_DIRECTIVE = re.compile(r"^using\s+namespace\b")
NAMESPACE_OPEN = re.compile(r"^namespace(?:\s+([\w:]+))?\s*\{\s*(?://.*)?$")
NAMESPACE_CLOSE = re.compile(r"^\}\s*//\s*namespace\b")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
TOOLKIT = re.compile(r"^(?:cuda|cub/|thrust/|nvtx3/|nv/|mma\.h|cooperative_groups)")
BACKEND_FOLDER = re.compile(r"(?:^|/)(?:host|cuda)/")


def scan(path):
    """Returns (names, leaks) of one source: names maps each name it defines
    to None, or, for a using-declaration or an alias (which two sources may
    both write), to its text."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return {}, True
    lines = text.splitlines()
    scopes = own_scopes(lines)
    if scopes is None:
        scopes = [("", False)] * len(lines)
    return scan_lines(lines, scopes)


def own_scopes(lines):
    """For each line, the prefix of the names defined there (the source's own
    namespaces around it, "" outside them) and whether it lies in an unnamed
    namespace; None when the source's namespaces do not close as they
    open."""
    stack = []  # each opened namespace: "" for an unnamed one, else its name
    scopes = []
    for line in lines:
        own = stack[stack.index("") + 1:] if "" in stack else []
        scopes.append(("".join(f"{n}::" for n in own), "" in stack))
        opened = NAMESPACE_OPEN.match(line)
        if opened:
            stack.append(opened.group(1) or "")
        elif NAMESPACE_CLOSE.match(line):
            if not stack:
                return None
            stack.pop()
    return scopes if not stack else None


def scan_lines(lines, scopes):
    names = {}
    leaks = False
    for line, (scope, unnamed) in zip(lines, scopes):
        if not line or line[0].isspace():
            continue
        opened = NAMESPACE_OPEN.match(line)
        if opened:
            if opened.group(1) and unnamed:
                # A namespace of the source's own: its name is one it defines.
                names[scope + opened.group(1)] = None
            continue
        if LEAK.match(line) and not (scope and USING_DIRECTIVE.match(line)):
            leaks = True
        m = MACRO.match(line)
        if m:
            names["#" + m.group(1)] = None
            continue
        if NAMESPACE_ALIAS.match(line):
            names[scope + NAMESPACE_ALIAS.match(line).group(1)] = " ".join(line.split())
            continue
        if SKIP_START.match(line):
            continue
        m = TYPE.match(line)
        if m:
            names[scope + m.group(1)] = None
            continue
        m = ALIAS.match(line) or USING_DECL.match(line)
        if m:
            names[scope + m.group(1)] = " ".join(line.split())
            continue
        if line.startswith("using ") or line.startswith("template"):
            continue
        m = FUNCTION.match(line) or VARIABLE.match(line)
        if m and not macro_use(line, m):
            names[scope + m.group(1)] = None
    return names, leaks


def macro_use(line, match):
    """Whether a line read as a definition uses a macro instead: a name in
    capitals that opens the line (TEST(...), a registration), not one that a
    declaration names (constexpr auto A16 = ...)."""
    name = match.group(1)
    return bool(CAPS.match(name.split("::")[-1])) and not line[:match.start(1)].strip()


def clash(defined, names):
    """Whether two sources' names collide: one defines a name the other
    defines or declares otherwise."""
    for name, text in names.items():
        if name in defined and (text is None or defined[name] != text):
            return True
    return False


def group(root, members, size):
    bundles = []  # each: [members, names, leaky member or None]
    for member in sorted(members):
        names, leaks = scan(os.path.join(root, member))
        for bundle in bundles:
            count = len(bundle[0]) + (1 if bundle[2] else 0)
            if count >= size or clash(bundle[1], names) or (leaks and bundle[2]):
                continue
            break
        else:
            bundle = [[], {}, None]
            bundles.append(bundle)
        if leaks:
            bundle[2] = member
        else:
            bundle[0].append(member)
        for name, text in names.items():
            if bundle[1].get(name, text) != text:
                bundle[1][name] = None
            else:
                bundle[1][name] = text
    return [b[0] + ([b[2]] if b[2] else []) for b in bundles]


class BackendReach:
    """Whether a source's preprocessed text depends on the device backend:
    it includes, directly or through the checkout's headers, a header of the
    backends' folders or of the CUDA toolkit. Quoted includes are looked up
    beside the including file, then below ROOT/src, ROOT and the backends'
    folders; includes inside #if blocks count as taken."""

    def __init__(self, root, folders):
        self.root = root
        self.folders = [os.path.join(root, f) for f in folders]
        self.lookup = [os.path.join(root, "src"), root, *self.folders]
        self.known = {}

    def in_backend(self, path):
        return any(path.startswith(f + os.sep) for f in self.folders)

    def reaches(self, path, active=None):
        if path in self.known:
            return self.known[path]
        active = active or set()
        if path in active:  # an include cycle ends at its guard
            return False
        active.add(path)
        try:
            text = open(path, encoding="utf-8", errors="replace").read()
        except OSError:
            text = ""
        found = False
        for bracket, name in INCLUDE.findall(text):
            if bracket == "<":
                found = bool(TOOLKIT.match(name))
            else:
                for folder in [os.path.dirname(path), *self.lookup]:
                    included = os.path.normpath(os.path.join(folder, name))
                    if os.path.isfile(included):
                        found = self.in_backend(included) or self.reaches(included, active)
                        break
            if found:
                break
        active.discard(path)
        self.known[path] = found
        return found

    def depends(self, member):
        folder, name = os.path.split(member)
        for own, other in (("host_", "cuda_"), ("cuda_", "host_")):
            # One backend's form of a source whose other form lies beside it.
            if name.startswith(own) and os.path.isfile(os.path.join(self.root, folder, other + name[len(own):])):
                return True
        return bool(BACKEND_FOLDER.search(member)) or self.reaches(os.path.join(self.root, member))


def write_if_changed(path, text):
    try:
        if open(path, encoding="utf-8").read() == text:
            return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def main():
    root, manifest, out_dir, out_cmake = sys.argv[1:5]
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    backend = None
    for entry in open(manifest, encoding="utf-8").read().splitlines():
        fields = entry.split()
        if fields[:1] == ["backend-headers"]:
            backend = BackendReach(root, fields[1:]) if fields[1:] else None
            continue
        if len(fields) < 3:
            continue
        target, size, members = fields[0], int(fields[1]), fields[2:]
        if backend:
            dependent = [m for m in members if backend.depends(m)]
            others = [m for m in members if m not in dependent]
            bundles = group(root, others, size) + group(root, dependent, size)
        else:
            bundles = group(root, members, size)
        paths = []
        for n, bundle in enumerate(bundles):
            if len(bundle) == 1:
                paths.append(os.path.join(root, bundle[0]))
                continue
            path = os.path.join(out_dir, f"{target}_{n}.cc")
            text = "// generated by cmake/bundle_sources.py, do not edit\n"
            text += "".join(f'#include "{m}"\n' for m in bundle)
            write_if_changed(path, text)
            paths.append(path)
        lines.append(f"set(drelix_bundles_{target} \"{';'.join(paths)}\")\n")
    write_if_changed(out_cmake, "".join(lines))


if __name__ == "__main__":
    main()
