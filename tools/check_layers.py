#!/usr/bin/env python3
"""Checks that #include lines point down the layers a layers file declares.

Usage: check_layers.py LAYERS_FILE [LAYERS_FILE ...]

A layers file holds one section per tree, lowest tree first; "[name] DIR" opens a section
whose folder is DIR (relative to the layers file). A file without a section header is one
section whose folder is the layers file's own. Paths in a section are relative to its folder.

In a section, a line lists one layer, lowest first; a line with several folders lists peers
that must not include each other. A file belongs to the deepest listed folder that contains it
and may include its own folder and lower layers; a file of the tree in no listed folder (an
umbrella header) is held to the rules between trees alone. "#" starts a comment. Further lines:

  root: DIR           include paths resolve against DIR after the including file's folder
  forbid: DIR         no file of a listed folder includes from DIR, quoted or in angle brackets
  public: PATH        a header or folder of this tree that the trees above may include
  reach: DIR PATH...  files under DIR may also include PATH of a lower tree
  support: DIR        test support: test code of every tree may include it
  tests: DIR          test code, as every tests/ and fuzz/ folder is

A file includes from a lower tree only what that tree makes public or a reach: line grants,
and never from a higher tree. Test code (and test support) includes anything of its own tree
and of lower trees, and test support anywhere, but never another tree's tests. Includes that
resolve to no section are ignored; angle-bracket includes are checked against forbid: alone.
Every violation names the file and line, the include and the rule's line in the layers file.
Exits 1 on a violation, 2 on a malformed layers file.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".inl", ".c", ".cc", ".cpp", ".cxx", ".S")
TEST_FOLDERS = {"tests", "fuzz"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SECTION_RE = re.compile(r"^\[([^\]\s]+)\]\s+(\S+)$")
DIRECTIVES = ("root", "forbid", "public", "reach", "support", "tests")


class LayersError(Exception):
    pass


def under(path, folder):
    return path == folder or path.startswith(folder + os.sep)


class Rule:
    """One line of a layers file, quoted in a violation's message."""

    def __init__(self, file, number, text):
        self.where = f"{os.path.basename(file)}:{number}"
        self.text = text


class Section:
    def __init__(self, name, folder, index, rule, header=False):
        self.name = name
        self.header = header  # False: the whole file is one tree without a "[name] FOLDER" line
        self.folder = folder
        self.index = index
        self.rule = rule
        self.roots = []
        self.forbidden = []  # (absolute folder, name as written, rule)
        self.folders = {}  # absolute folder -> (layer index, name as written, rule)
        self.public = []  # (absolute path, rule)
        self.reach = []  # (absolute includer folder, absolute path, rule)
        self.support = []  # absolute folders
        self.tests = []  # absolute folders
        self.layers = 0

    def owner(self, path):
        """The deepest listed folder containing path, or None (the tree's top)."""
        best = None
        for folder in self.folders:
            if under(path, folder) and (best is None or len(folder) > len(best)):
                best = folder
        return best

    def level(self, path):
        """(layer index, layer name, rule) of path's layer; None outside every listed folder."""
        owner = self.owner(path)
        return self.folders[owner] if owner else None

    def is_support(self, path):
        return any(under(path, folder) for folder in self.support)

    def is_test(self, path):
        """Test code: a tests/ or fuzz/ folder of the tree, a tests: folder, or test support."""
        parts = os.path.relpath(os.path.dirname(path), self.folder).split(os.sep)
        if any(part in TEST_FOLDERS for part in parts):
            return True
        return self.is_support(path) or any(under(path, folder) for folder in self.tests)

    def forbidden_rule(self, path):
        for folder, name, rule in self.forbidden:
            if under(path, folder):
                return name, rule
        return None

    def offers(self, path):
        """The public: rule that lets the trees above include path, or None."""
        for public, rule in self.public:
            if under(path, public):
                return rule
        return None

    def grants(self, includer, path):
        """The reach: rule that lets includer include path of a lower tree, or None."""
        for folder, target, rule in self.reach:
            if under(includer, folder) and under(path, target):
                return rule
        return None


class Layers:
    def __init__(self, path):
        self.path = path
        self.base = os.path.dirname(os.path.abspath(path))
        self.sections = []
        section = None
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                rule = Rule(path, number, line)
                header = SECTION_RE.match(line)
                if header:
                    if section is not None and not section.header:
                        raise LayersError(f"{path}:{number}: lines stand before the first section")
                    name, folder = header.groups()
                    section = Section(name, self._folder(self.base, number, folder),
                                      len(self.sections), rule, header=True)
                    if any(s.name == name or s.folder == section.folder for s in self.sections):
                        raise LayersError(f"{path}:{number}: section [{name}] is listed twice")
                    self.sections.append(section)
                    continue
                if line.startswith("["):
                    raise LayersError(f"{path}:{number}: a section opens with '[name] FOLDER'")
                if section is None:
                    section = Section(os.path.basename(self.base), self.base, 0,
                                      Rule(path, number, line))
                    self.sections.append(section)
                self._line(section, number, line, rule)

    def _line(self, section, number, line, rule):
        directive, colon, value = line.partition(":")
        directive = directive.strip()
        if not colon or directive not in DIRECTIVES:
            for name in line.split():
                folder = self._folder(section.folder, number, name)
                if folder in section.folders:
                    raise LayersError(f"{self.path}:{number}: {name} is listed twice")
                section.folders[folder] = (section.layers, name, rule)
            section.layers += 1
            return
        names = value.split()
        if directive == "reach" and len(names) < 2:
            raise LayersError(f"{self.path}:{number}: 'reach:' takes a folder and the paths "
                              "it may include")
        if directive != "reach" and len(names) != 1:
            raise LayersError(f"{self.path}:{number}: '{directive}:' takes one path")
        paths = [self._folder(section.folder, number, name, directive in ("public", "reach"))
                 for name in names]
        if directive == "root":
            section.roots.append(paths[0])
        elif directive == "forbid":
            section.forbidden.append((paths[0], names[0], rule))
        elif directive == "public":
            section.public.append((paths[0], rule))
        elif directive == "support":
            section.support.append(paths[0])
        elif directive == "tests":
            section.tests.append(paths[0])
        else:
            section.reach.extend((paths[0], target, rule) for target in paths[1:])

    def _folder(self, base, number, name, files_too=False):
        folder = os.path.normpath(os.path.join(base, name))
        if not name or not (os.path.isdir(folder) or (files_too and os.path.isfile(folder))):
            what = "file or folder" if files_too else "folder"
            raise LayersError(f"{self.path}:{number}: no {what} '{name}'")
        return folder

    def section(self, path):
        """The section whose folder is the deepest one containing path, or None."""
        best = None
        for section in self.sections:
            deeper = best is None or len(section.folder) > len(best.folder)
            if under(path, section.folder) and deeper:
                best = section
        return best

    def resolve(self, section, includer, header, quoted=True):
        for folder in ([os.path.dirname(includer)] if quoted else []) + section.roots:
            candidate = os.path.normpath(os.path.join(folder, header))
            if os.path.isfile(candidate):
                return candidate
        return None

    def sources(self):
        """(section, file) for every source of every section, in a stable order."""
        for section in self.sections:
            for parent, dirs, files in os.walk(section.folder):
                dirs[:] = sorted(dirs)
                for name in sorted(files):
                    path = os.path.join(parent, name)
                    if name.endswith(SOURCE_SUFFIXES) and self.section(path) is section:
                        yield section, path


def check(layers):
    """Yields one message per include that breaks a rule of the layers file."""
    for section, path in layers.sources():
        test = section.is_test(path)
        layer = section.level(path)
        area = layer[1] if layer else f"[{section.name}]"
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE_RE.match(line)
                if not match:
                    continue
                quoted = match.group(1) is not None
                header = match.group(1) if quoted else match.group(2)
                target = layers.resolve(section, path, header, quoted)
                if target is None:
                    continue
                message = judge(layers, section, path, test, layer, target, quoted)
                if message:
                    yield f"{path}:{number}: {area} includes {header} {message}"


def judge(layers, section, path, test, layer, target, quoted):
    """Why the include of target breaks a rule, or None."""
    area = layer[1] if layer else f"[{section.name}]"
    forbidden = None if test or not layer else section.forbidden_rule(target)
    if forbidden:
        name, rule = forbidden
        return f"from forbidden {name} ({rule.where}: {rule.text})"
    # The order of the layers is kept by quoted includes; an angle-bracket one is checked only
    # against the forbidden folders, which the include path reaches too.
    if not quoted:
        return None
    other = layers.section(target)
    if other is None:
        return None
    if other is section:
        return None if test or not layer else judge_layer(section, layer, target)
    if test and other.is_support(target):
        return None
    if other.is_test(target):
        return (f"from the tests of [{other.name}] ({other.rule.where}: the trees share test "
                f"code only through support: folders)")
    if other.index > section.index:
        return (f"from higher tree [{other.name}] ({other.rule.where}: [{other.name}] is listed "
                f"above [{section.name}])")
    if test or other.offers(target) or section.grants(path, target):
        return None
    offered = ", ".join(rule.text[len("public:"):].strip() for _, rule in other.public) or "nothing"
    where = other.public[0][1].where if other.public else other.rule.where
    return (f"below what [{other.name}] offers ({where}: [{other.name}] offers {offered}; "
            f"no reach: line of [{section.name}] grants {area} more)")


def judge_layer(section, layer, target):
    level, area, _ = layer
    target_layer = section.level(target)
    if target_layer is None or target_layer[1] == area:
        return None
    target_level, target_area, rule = target_layer
    if target_level > level:
        return (f"from higher layer {target_area} ({rule.where}: {target_area} is listed "
                f"above {area})")
    if target_level == level:
        peers = " and ".join(rule.text.split())
        return f"from peer {target_area} ({rule.where}: {peers} are peers)"
    return None


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    violations = 0
    for layers_file in argv[1:]:
        try:
            layers = Layers(layers_file)
        except (LayersError, OSError) as error:
            print(error, file=sys.stderr)
            return 2
        for message in check(layers):
            print(message)
            violations += 1
    if violations:
        sys.stdout.flush()
        print(f"{violations} include(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
