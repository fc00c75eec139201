#!/usr/bin/python3
"""Checks scripts/modules on small made-up source trees: run by scripts/test."""

import os
import subprocess
import sys
import tempfile
import unittest

MODULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "modules")


def run(tree, *args, module_map=None):
    """Writes `tree` ({"a/x.h": text}) as a src/ folder and runs the script on it; with
    `module_map` (the text of a design file) the map is checked too."""
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for name, text in tree.items():
            path = os.path.join(src, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        map_file = ""
        if module_map is not None:
            map_file = os.path.join(root, "design.md")
            with open(map_file, "w", encoding="utf-8") as f:
                f.write(module_map)
        done = subprocess.run(
            [sys.executable, MODULES, "--src", src, "--rules", "", "--map", map_file, *args],
            capture_output=True, text=True, check=False)
        return done.returncode, done.stdout, done.stderr


class Graph(unittest.TestCase):
    def test_cycles_are_found_and_named_with_the_closing_include(self):
        cases = [
            # (tree, expected fragments of the output)
            ({"a/a.h": '#include "b/b.h"\n', "b/b.h": '\n#include "a/a.h"\n'},
             ["cycle between a, b", "a -> b -> a", "a -> b  (src/a/a.h:1)",
              "b -> a  (src/b/b.h:2)"]),
            ({"a/a.cpp": '#include "b/b.h"\n', "b/b.h": '#include "c/c.h"\n',
              "c/c.h": '#include "a/a.h"\n', "a/a.h": "", "d/d.h": '#include "a/a.h"\n'},
             ["cycle between a, b, c", "a -> b -> c -> a"]),
            # Angle brackets name a module as well as quotes do.
            ({"a/a.h": "#include <b/b.h>\n", "b/b.h": '  #  include "a/a.h"\n'},
             ["cycle between a, b"]),
        ]
        for tree, fragments in cases:
            with self.subTest(tree=tree):
                code, out, _ = run(tree)
                self.assertEqual(code, 1, out)
                for fragment in fragments:
                    self.assertIn(fragment, out)
                self.assertNotIn("cycle between a, b, c, d", out)

    def test_what_is_no_include_of_another_module_makes_no_edge(self):
        tree = {
            "a/a.h": "\n".join([
                '// #include "b/b.h"',
                '/* #include "b/b.h"',
                '   #include "b/b.h" */',
                'const char* s = "/*";',    # no comment starts in a string...
                '#include "c/c.h"',          # ...so this include counts
                '#include "detail/x.h"',   # a folder of the module itself, not src/detail
                '#include "a/other.h"',    # inside the module
                '#include "b.h"',          # no module path
                '#include <vector>',
                'const char* t = "*/ #include \\"b/b.h\\"";',
            ]),
            "a/detail/x.h": "",
            "b/b.h": '#include "a/a.h"\n',
            "c/c.h": "// */\n",
        }
        code, out, _ = run(tree)
        self.assertEqual(code, 0, out)
        self.assertIn("layer 0:\n  c                includes -\nlayer 1:\n"
                      "  a                includes c\nlayer 2:\n  b", out)

    def test_layers_go_from_the_bottom_up(self):
        tree = {"top/t.h": '#include "mid/m.h"\n#include "low/l.h"\n',
                "mid/m.h": '#include "low/l.h"\n', "low/l.h": "", "side/s.h": ""}
        code, out, _ = run(tree)
        self.assertEqual(code, 0, out)
        self.assertEqual(out.splitlines()[:7], [
            "layer 0:",
            "  low              includes -",
            "  side             includes -",
            "layer 1:",
            "  mid              includes low",
            "layer 2:",
            "  top              includes low, mid",
        ])


class Rules(unittest.TestCase):
    TREE = {"data/d.h": '#include "util/u.h"\n', "util/u.h": '#include "state/s.h"\n',
            "state/s.h": "", "other/o.h": '#include "state/s.h"\n'}

    def test_rules(self):
        cases = [
            # (rule, exit code, expected fragments)
            ("data -/-> state", 1,
             ["data must not include state", "data -> util -> state",
              "util -> state  (src/util/u.h:1)"]),
            ("data util -/-> other", 0, []),
            ("other data -/-> util", 1, ["data must not include util"]),
        ]
        for rule, code, fragments in cases:
            with self.subTest(rule=rule):
                got, out, _ = run(self.TREE, "--forbid", rule)
                self.assertEqual(got, code, out)
                for fragment in fragments:
                    self.assertIn(fragment, out)
                if code == 1:
                    self.assertNotIn("other must not", out)

    def test_a_rule_on_a_missing_folder_warns_and_passes(self):
        code, out, err = run(self.TREE, "--forbid", "data -/-> gone")
        self.assertEqual(code, 0, out)
        self.assertIn("'gone', which is no folder of src/", err)

    def test_a_malformed_rule_is_refused(self):
        code, _, err = run(self.TREE, "--forbid", "data state")
        self.assertEqual(code, 2)
        self.assertIn("a rule reads", err)


class Interfaces(unittest.TestCase):
    def test_a_modules_detail_headers_are_its_own(self):
        cases = [
            # (tree, exit code, expected fragment)
            ({"a/a.cpp": '#include "a/detail/x.h"\n', "a/detail/x.h": ""}, 0, "no cycles"),
            ({"a/a.cpp": '#include "b/detail/x.h"\n', "b/detail/x.h": ""}, 1,
             "src/a/a.cpp:1 includes b/detail/x.h, the internals of another module"),
            ({"a/a.cpp": '#include "b/b.h"\n', "b/b.h": '#include "b/detail/x.h"\n',
              "b/detail/x.h": ""}, 0, "no cycles"),
        ]
        for tree, code, fragment in cases:
            with self.subTest(tree=tree):
                got, out, _ = run(tree)
                self.assertEqual(got, code, out)
                self.assertIn(fragment, out)


    def test_every_wait_goes_through_the_environment(self):
        sleep = "void f() { std::this_thread::sleep_for(kPause); }\n"
        cases = [
            # (tree, exit code, expected fragment)
            ({"env/env.cpp": sleep}, 0, "no cycles"),
            ({"sync/workers.cpp": "// std::this_thread::sleep_for(kPause);\n"}, 0, "no cycles"),
            ({"sync/workers.cpp": "\n" + sleep}, 1,
             "src/sync/workers.cpp:2 sleeps outside env/"),
            ({"lib/a.h": "inline void g() { std::this_thread :: sleep_until(t); }\n"}, 1,
             "src/lib/a.h:1 sleeps outside env/"),
        ]
        for tree, code, fragment in cases:
            with self.subTest(tree=tree):
                got, out, _ = run(tree)
                self.assertEqual(got, code, out)
                self.assertIn(fragment, out)


    def test_no_subsystem_reaches_another_through_a_process_wide_hook(self):
        cases = [
            # (tree, exit code, expected fragment)
            ({"a/a.cpp": "struct S { std::function<void()> run; };\n"}, 0, "no cycles"),
            ({"a/a.cpp": "std::atomic<int> n{0};\nstd::atomic<Node*> head{nullptr};\n"}, 0,
             "no cycles"),
            ({"a/a.cpp": "// static std::function<void()> slot;\n"}, 0, "no cycles"),
            ({"a/a.cpp": "Applier& slot() {\n  static std::function<void()> f;\n}\n"}, 1,
             "src/a/a.cpp:2 keeps a process-wide hook"),
            ({"a/a.cpp": "namespace {\nstd::atomic<Sink> sink{nullptr};\n}\n"}, 1,
             "src/a/a.cpp:2 keeps a process-wide hook"),
            ({"http/secret_string.cpp": "std::atomic<WipeObserver> o{nullptr};\n"}, 0,
             "no cycles"),
        ]
        for tree, code, fragment in cases:
            with self.subTest(tree=tree):
                got, out, _ = run(tree)
                self.assertEqual(got, code, out)
                self.assertIn(fragment, out)


class ModuleMap(unittest.TestCase):
    TREE = {"top/t.h": '#include "low/l.h"\n', "low/l.h": ""}
    START = "<!-- module map: checked by scripts/modules -->"
    END = "<!-- end of module map -->"

    def table(self, *rows):
        return "\n".join(["# Design", self.START, "| Module | Layer | What |", "|---|---|---|",
                          *rows, self.END, "| `outside` | 9 | not a row of the map |", ""])

    def test_the_map_matches_the_folders_and_their_layers(self):
        cases = [
            # (design text, exit code, expected fragments)
            (self.table("| `low` | 0 | base |", "| `top` | 1 | above |"), 0, ["no cycles"]),
            (self.table("| `low` | 0 | base |"), 1,
             ["src/top has no row in the module map (layer 1)"]),
            (self.table("| `low` | 0 | base |", "| `top` | 2 | above |"), 1,
             ["top is in layer 1, the map says 2"]),
            (self.table("| `low` | 0 | base |", "| `top` | 1 | above |", "| `gone` | 0 | x |"),
             1, ["gone is no folder of src/"]),
            ("# Design without a map\n", 1, ["has no module map"]),
        ]
        for text, code, fragments in cases:
            with self.subTest(text=text):
                got, out, _ = run(self.TREE, module_map=text)
                self.assertEqual(got, code, out)
                for fragment in fragments:
                    self.assertIn(fragment, out)
                self.assertNotIn("outside", out)


if __name__ == "__main__":
    unittest.main()
