#!/usr/bin/env python3
"""Runs tools/check_bool_args.py on small trees: a call with three bare booleans in a row fails
with its file, line and callee; named switches, short runs, data tables, comments and strings
pass."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_bool_args.py")


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, "src", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        result = subprocess.run([sys.executable, SCRIPT, os.path.join(root, "src")],
                                capture_output=True, text=True)
        return result.returncode, result.stdout.replace(os.path.join(root, "src") + os.sep, "")


class CheckBoolArgsTest(unittest.TestCase):
    def test_calls_that_name_their_switches_pass(self):
        cases = {
            "named.cpp": "void f() { hive.Load(kKeepFilesOnUnload, kCheckExistence, kLogFailure); }\n",
            "two.cpp": "void f() { DeleteRegKey(h, s, TRUE, FALSE, bLog); Unload(TRUE, x, FALSE); }\n",
            "options.cpp": "void f() { Copy(a, {.bMirror = TRUE, .bLogErrors = TRUE, .bLogInfo = TRUE}); }\n",
            "table.cpp": "const Case kCases[] = {{L\"a\", TRUE, FALSE, TRUE}, Case{true, true, false}};\n",
            "text.cpp": ('// Load(TRUE, TRUE, TRUE) was unreadable\n'
                         '/* Load(FALSE, FALSE, FALSE) */ auto s = "f(true, true, true)";\n'
                         'auto r = R"x(g(TRUE, TRUE, TRUE))x";\n'),
            "control.cpp": "bool b[3]; void f() { if (true, true, true) {} }\n",
            "vendor/theirs.cpp": "void f() { g(TRUE, TRUE, TRUE); }\n",
            "build-asan/generated.cpp": "void f() { g(TRUE, TRUE, TRUE); }\n",
        }
        self.assertEqual(run(cases), (0, ""))

    def test_a_row_of_bare_booleans_in_a_call_fails_with_file_line_and_callee(self):
        cases = [
            ("load.cpp", "void f() {\n  hive.Load(FALSE, FALSE, TRUE, TRUE, TRUE, TRUE);\n}\n",
             "load.cpp:2: call passes 6 bare booleans in a row: Load(...)"),
            ("lower.h", "inline void f() { Make(path, true, false, true); }\n",
             "lower.h:1: call passes 3 bare booleans in a row: Make(...)"),
            ("split.cpp", "void f() {\n  DeleteDirectory(s, TRUE,\n      FALSE, TRUE, x);\n}\n",
             "split.cpp:2: call passes 3 bare booleans in a row: DeleteDirectory(...)"),
            ("nested.cpp", "void f() { EXPECT_EQ(Grant(p, {a}, 1, 2, TRUE, FALSE, TRUE), 0u); }\n",
             "nested.cpp:1: call passes 3 bare booleans in a row: Grant(...)"),
            ("template.cpp", "void f() { Make<int>(a, true, true, true); }\n",
             "template.cpp:1: call passes 3 bare booleans in a row: Make(...)"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(run({path: text}), (1, expected + "\n"))


if __name__ == "__main__":
    unittest.main()
