#!/usr/bin/env python3
"""Runs tools/check_layers.py on small trees: clean layering passes, and an include that points
up or sideways fails with its file and line."""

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
             "base/base.cpp:2: base includes top/top.cpp from higher layer top"),
            ("mid/deep/impl.cpp", '#include "../../side/side.h"\n',
             "mid/deep/impl.cpp:1: mid includes ../../side/side.h from peer side"),
            ("side/side.h", '#include "mid/mid.h"\n',
             "side/side.h:1: side includes mid/mid.h from peer mid"),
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
             "base/base.cpp:1: base includes private/wire.h from forbidden other/private"),
            ("top/top.cpp", '#include "../other/private/wire.h"\n',
             "top/top.cpp:1: top includes ../other/private/wire.h from forbidden other/private"),
            ("side/side.h", '#include <private/wire.h>\n',
             "side/side.h:1: side includes private/wire.h from forbidden other/private"),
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


if __name__ == "__main__":
    unittest.main()
