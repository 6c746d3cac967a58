#!/usr/bin/env python3
"""Runs tools/check_layers.py on small trees: clean layering passes, and an include that points
up or sideways, between layers or between trees, fails with its file and line and the rule."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_layers.py")

LAYERS = """# lowest first
root: .
base
mid  side   # peers
top
"""

# A tree that keeps to the layers: own folder, lower layers, unlisted headers, tests above all.
CLEAN = {
    "base/base.h": "#pragma once\n",
    "base/base.cpp": '#include "base.h"\n#include <vector>\n',
    "mid/mid.h": '#include "base/base.h"\n#include "unlisted/extra.h"\n',
    "mid/deep/impl.cpp": '#include "../mid.h"\n#include "mid/mid.h"\n',
    "side/side.h": '#include "base/base.h"\n',
    "top/top.cpp": '#include "mid/mid.h"\n#include "side/side.h"\n',
    "base/tests/base_tests.cpp": '#include "top/top.cpp"\n',
    "base/fuzz/fuzz_base.cpp": '#include "mid/mid.h"\n',
    "unlisted/extra.h": '#include "top/top.cpp"\n',
}


def run(tree, layers=LAYERS):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        with open(os.path.join(root, "layers.txt"), "w") as f:
            f.write(layers)
        result = subprocess.run([sys.executable, SCRIPT, os.path.join(root, "layers.txt")],
                                capture_output=True, text=True)
        return result.returncode, result.stdout.replace(root + os.sep, "")


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(run(CLEAN), (0, ""))

    def test_violations_fail_with_file_and_line(self):
        cases = [
            ("base/base.cpp", '#include "base.h"\n  #  include "top/top.cpp"\n',
             "base/base.cpp:2: base includes top/top.cpp from higher layer top"
             " (layers.txt:5: top is listed above base)"),
            ("mid/deep/impl.cpp", '#include "../../side/side.h"\n',
             "mid/deep/impl.cpp:1: mid includes ../../side/side.h from peer side"
             " (layers.txt:4: mid and side are peers)"),
            ("side/side.h", '#include "mid/mid.h"\n',
             "side/side.h:1: side includes mid/mid.h from peer mid"
             " (layers.txt:4: mid and side are peers)"),
        ]
        for path, text, message in cases:
            with self.subTest(path=path):
                tree = dict(CLEAN, **{path: text})
                code, out = run(tree)
                self.assertEqual(code, 1)
                self.assertEqual(out.strip(), message)

    def test_forbidden_folder_refuses_every_includer_but_tests(self):
        layers = LAYERS + "root: other\nforbid: other/private\n"
        tree = dict(CLEAN, **{
            "other/private/wire.h": "#pragma once\n",
            "other/public/api.h": '#include "private/wire.h"\n',
            "mid/uses_api.cpp": '#include "public/api.h"\n',
            "top/tests/wire_tests.cpp": '#include "private/wire.h"\n',
        })
        self.assertEqual(run(tree, layers), (0, ""))
        cases = [
            ("base/base.cpp", '#include "private/wire.h"\n',
             "base/base.cpp:1: base includes private/wire.h from forbidden other/private"
             " (layers.txt:7: forbid: other/private)"),
            ("top/top.cpp", '#include "../other/private/wire.h"\n',
             "top/top.cpp:1: top includes ../other/private/wire.h from forbidden other/private"
             " (layers.txt:7: forbid: other/private)"),
            ("side/side.h", '#include <private/wire.h>\n',
             "side/side.h:1: side includes private/wire.h from forbidden other/private"
             " (layers.txt:7: forbid: other/private)"),
        ]
        for path, text, message in cases:
            with self.subTest(path=path):
                code, out = run(dict(tree, **{path: text}), layers)
                self.assertEqual(code, 1)
                self.assertEqual(out.strip(), message)

    def test_missing_folder_is_an_error(self):
        code, _ = run(CLEAN, LAYERS + "nowhere\n")
        self.assertEqual(code, 2)
        code, _ = run(CLEAN, LAYERS + "forbid: nowhere\n")
        self.assertEqual(code, 2)


# Three trees, lowest first: a platform-like tree with an umbrella header and test support, a
# tree above it whose tool reaches one internal header, and a tree of tests with shared support.
TREES = """[low] low
root: .
root: ../shared
public: api.h
support: testing
core
mid
testing

[high] high
root: .
root: ../low
root: ../shared
app
tool
reach: tool ../low/core/seam.h   # the tool boots what it drives

[shared] shared
root: .
root: ../low
tests: .
support: support
support
suites
"""

TREES_CLEAN = {
    "low/api.h": '#include "core/core.h"\n#include "mid/mid.h"\n',
    "low/core/core.h": "#pragma once\n",
    "low/core/seam.h": '#include "core.h"\n',
    "low/mid/mid.h": '#include "core/core.h"\n',
    "low/mid/tests/mid_fixture.h": '#include "core/seam.h"\n',
    "low/mid/tests/mid_tests.cpp": '#include "mid_fixture.h"\n#include "testing/fixture.h"\n'
                                   '#include "support/spawn.h"\n',
    "low/testing/fixture.h": '#include "core/seam.h"\n',
    "high/app/app.h": '#include "api.h"\n',
    "high/app/tests/app_tests.cpp": '#include "app/app.h"\n#include "core/seam.h"\n'
                                    '#include "testing/fixture.h"\n#include "support/spawn.h"\n',
    "high/tool/tool.h": '#include "app/app.h"\n',
    "high/tool/tool.cpp": '#include "api.h"\n#include "core/seam.h"\n#include "tool.h"\n',
    "shared/support/spawn.h": '#include "core/seam.h"\n',
    "shared/suites/run_tests.cpp": '#include "support/spawn.h"\n#include "mid/mid.h"\n',
}


class CheckTreesTest(unittest.TestCase):
    def test_clean_trees_pass(self):
        self.assertEqual(run(TREES_CLEAN, TREES), (0, ""))

    def test_violations_name_the_include_and_the_rule(self):
        cases = [
            # an upward include between trees, from a listed folder and from the umbrella
            ("low/core/core.h", '#include "../../high/app/app.h"\n',
             "low/core/core.h:1: core includes ../../high/app/app.h from higher tree [high]"
             " (layers.txt:10: [high] is listed above [low])"),
            ("low/api.h", '#include "../high/app/app.h"\n',
             "low/api.h:1: [low] includes ../high/app/app.h from higher tree [high]"
             " (layers.txt:10: [high] is listed above [low])"),
            ("low/mid/tests/mid_tests.cpp", '#include "../../../high/app/app.h"\n',
             "low/mid/tests/mid_tests.cpp:1: mid includes ../../../high/app/app.h from higher"
             " tree [high] (layers.txt:10: [high] is listed above [low])"),
            # below the umbrella without a reach: line, and past what a reach: line grants
            ("high/app/app.h", '#include "core/seam.h"\n',
             "high/app/app.h:1: app includes core/seam.h below what [low] offers (layers.txt:4:"
             " [low] offers api.h; no reach: line of [high] grants app more)"),
            ("high/tool/tool.cpp", '#include "mid/mid.h"\n',
             "high/tool/tool.cpp:1: tool includes mid/mid.h below what [low] offers (layers.txt:4:"
             " [low] offers api.h; no reach: line of [high] grants tool more)"),
            # test code shares only through support; system code uses none of it
            ("high/app/tests/app_tests.cpp", '#include "mid/tests/mid_fixture.h"\n',
             "high/app/tests/app_tests.cpp:1: app includes mid/tests/mid_fixture.h from the tests"
             " of [low] (layers.txt:1: the trees share test code only through support: folders)"),
            ("high/app/app.h", '#include "testing/fixture.h"\n',
             "high/app/app.h:1: app includes testing/fixture.h from the tests of [low]"
             " (layers.txt:1: the trees share test code only through support: folders)"),
            ("high/tool/tool.cpp", '#include "support/spawn.h"\n',
             "high/tool/tool.cpp:1: tool includes support/spawn.h from the tests of [shared]"
             " (layers.txt:18: the trees share test code only through support: folders)"),
            # the layers inside a tree hold as before
            ("low/core/seam.h", '#include "mid/mid.h"\n',
             "low/core/seam.h:1: core includes mid/mid.h from higher layer mid"
             " (layers.txt:7: mid is listed above core)"),
            ("high/app/app.h", '#include "api.h"\n#include "../tool/tool.h"\n',
             "high/app/app.h:2: app includes ../tool/tool.h from higher layer tool"
             " (layers.txt:15: tool is listed above app)"),
        ]
        for path, text, message in cases:
            with self.subTest(path=path, text=text):
                code, out = run(dict(TREES_CLEAN, **{path: text}), TREES)
                self.assertEqual(code, 1)
                self.assertEqual(out.strip(), message)

    def test_malformed_trees_are_errors(self):
        # Each case spoils the well-formed file, which is accepted.
        self.assertEqual(run(TREES_CLEAN, TREES)[0], 0)
        cases = [
            ("lines before the first section", "core\n" + TREES),
            ("a section twice", TREES + "[low] high\n"),
            ("a reach: line without paths", TREES + "[more] shared/suites\nreach: .\n"),
            ("a public: file that is not there",
             TREES.replace("public: api.h", "public: umbrella.h")),
        ]
        for what, layers in cases:
            with self.subTest(what):
                self.assertEqual(run(TREES_CLEAN, layers)[0], 2)


if __name__ == "__main__":
    unittest.main()
