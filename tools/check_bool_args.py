#!/usr/bin/env python3
"""Fails on a call that passes three or more bare boolean literals in a row.

Usage: check_bool_args.py DIR [DIR ...]

A reader cannot tell Load(FALSE, TRUE, TRUE) from Load(TRUE, FALSE, TRUE) without the
declaration open beside it; such a call names each switch (a named constant) or passes one
options value instead. Scans C and C++ sources below each folder; comments and string literals
are ignored, and a run may span lines (it is reported at its first literal). Only arguments of
a call count: a brace initialiser (a table row, an aggregate) is data, not a call. Exits 1 and
prints "file:line: call passes N bare booleans in a row: NAME(...)" per offending call.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".inl", ".c", ".cc", ".cpp", ".cxx")
SKIPPED_FOLDERS = {".git", "third_party", "vendor"}
MIN_RUN = 3

BOOL_RUN_RE = re.compile(
    r"\b(?:TRUE|FALSE|true|false)\b(?:\s*,\s*\b(?:TRUE|FALSE|true|false)\b){%d,}" % (MIN_RUN - 1))
LITERAL_RE = re.compile(r"\b(?:TRUE|FALSE|true|false)\b")
CALLEE_RE = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*(?:<[^()]*>)?\s*$")
NOT_CALLS = {"if", "while", "for", "switch", "return", "sizeof", "decltype", "alignof"}


def blank_out(text):
    """The text with comments, string and character literals replaced by spaces, newlines kept,
    so offsets and line numbers stay those of the file."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren] if open_paren >= 0 else ""
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if open_paren < 0 or end < 0 else end + len(delimiter) + 2
        elif c in "\"'":
            end = i + 1
            while end < n and text[end] != c and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            end = min(end + 1, n)
        else:
            out.append(c)
            i += 1
            continue
        out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
        i = end
    return "".join(out)


def enclosing_call(code, position):
    """The name of the call whose parentheses hold position, or None when the innermost open
    bracket there is not a call's (a brace initialiser, a subscript, a control statement)."""
    depth = 0
    for i in range(position - 1, -1, -1):
        c = code[i]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth:
                depth -= 1
                continue
            if c != "(":
                return None
            match = CALLEE_RE.search(code, 0, i)
            if match is None or match.group(1) in NOT_CALLS:
                return None
            return match.group(1)
    return None


def check_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        code = blank_out(f.read())
    problems = []
    for run in BOOL_RUN_RE.finditer(code):
        callee = enclosing_call(code, run.start())
        if callee is None:
            continue
        line = code.count("\n", 0, run.start()) + 1
        count = len(LITERAL_RE.findall(run.group(0)))
        problems.append("%s:%d: call passes %d bare booleans in a row: %s(...)"
                        % (path, line, count, callee))
    return problems


def sources(folder):
    for directory, folders, files in os.walk(folder):
        folders[:] = sorted(f for f in folders if f not in SKIPPED_FOLDERS and not f.startswith("build"))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    problems = []
    for folder in argv[1:]:
        for path in sources(folder):
            problems.extend(check_file(path))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
