#!/usr/bin/env python3
"""Bundling keeps apart the sources whose names would meet in one unit, and
only those: a source's own namespace (inside its unnamed one) keeps its
helpers and using-directives from the other members."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
import bundle_sources  # noqa: E402


def source(helper_scope, body):
    """A test source whose helpers lie in HELPER_SCOPE: "" for its unnamed
    namespace, else the name of its own namespace inside it."""
    opened = "namespace {\n" + (f"namespace {helper_scope} {{\n" if helper_scope else "")
    closed = (f"}}  // namespace {helper_scope}\n" if helper_scope else "") + "}  // namespace\n"
    return f"#include <string>\n\nnamespace drelix {{\n{opened}\n{body}\n{closed}}}  // namespace drelix\n"


HELPER = "int prompt_of(int n) {\n  return n;\n}\n"
DIRECTIVE = "using namespace std::string_literals;\n"


class Grouping(unittest.TestCase):
    def group(self, sources, size=8):
        with tempfile.TemporaryDirectory() as root:
            for name, text in sources.items():
                with open(os.path.join(root, name), "w", encoding="utf-8") as out:
                    out.write(text)
            return bundle_sources.group(root, list(sources), size)

    def test_cases(self):
        cases = [
            # (what, sources, expected bundles)
            ("one helper name in two unnamed namespaces",
             {"a.cc": source("", HELPER), "b.cc": source("", HELPER)}, [["a.cc"], ["b.cc"]]),
            ("each helper in its source's own namespace",
             {"a.cc": source("a_test", HELPER), "b.cc": source("b_test", HELPER)}, [["a.cc", "b.cc"]]),
            ("one helper in its own namespace, the other not",
             {"a.cc": source("a_test", HELPER), "b.cc": source("", HELPER)}, [["a.cc", "b.cc"]]),
            ("two sources naming their own namespaces alike",
             {"a.cc": source("same", HELPER), "b.cc": source("same", "int other = 1;\n")},
             [["a.cc"], ["b.cc"]]),
            ("an own namespace named as another source's helper",
             {"a.cc": source("prompt_of", "int x = 1;\n"), "b.cc": source("", HELPER)}, [["a.cc"], ["b.cc"]]),
            ("using-directives in own namespaces",
             {"a.cc": source("a_test", DIRECTIVE), "b.cc": source("b_test", DIRECTIVE),
              "c.cc": source("", "int c = 1;\n")}, [["a.cc", "b.cc", "c.cc"]]),
            ("using-directives in unnamed namespaces",
             {"a.cc": source("", DIRECTIVE), "b.cc": source("", DIRECTIVE), "c.cc": source("", "int c = 1;\n")},
             [["c.cc", "a.cc"], ["b.cc"]]),
            ("one constant named in capitals in two unnamed namespaces",
             {"a.cc": source("", "constexpr auto A16 = 16;\n"), "b.cc": source("", "constexpr auto A16 = 16;\n")},
             [["a.cc"], ["b.cc"]]),
            ("the same macro used at namespace scope in two sources",
             {"a.cc": source("", "TEST(Suite, A) {\n}\n"), "b.cc": source("", "TEST(Suite, B) {\n}\n")},
             [["a.cc", "b.cc"]]),
            ("namespaces that do not close as they open are read as one scope",
             {"a.cc": source("a_test", HELPER).replace("}  // namespace a_test\n", "}\n"),
              "b.cc": source("", HELPER)}, [["a.cc"], ["b.cc"]]),
        ]
        for what, sources, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.group(sources), expected)


if __name__ == "__main__":
    unittest.main()
