#!/usr/bin/env python3
"""Checks that #include "..." lines point down the layers a layers file declares.

Usage: check_layers.py LAYERS_FILE [LAYERS_FILE ...]

A layers file lists one layer per line, lowest first; a line holds one or more folders
(relative to the layers file's folder) that are peers and must not include each other.
"root: DIR" lines name folders against which include paths resolve after the including
file's own folder. "forbid: DIR" lines name folders outside the layers that no listed
folder may include from (another component's private headers), by a quoted include or by
an angle-bracket one (resolved against the roots). "#" starts a comment. A file
belongs to the deepest listed folder that contains it and may include its own folder and
lower layers. Files under tests/ or fuzz/ are not checked as includers; includes that resolve
to no listed or forbidden folder are ignored. Exits 1 on a violation, 2 on a malformed layers
file.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".inl", ".c", ".cc", ".cpp", ".cxx", ".S")
EXEMPT_FOLDERS = {"tests", "fuzz"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


class LayersError(Exception):
    pass


class Layers:
    def __init__(self, path):
        self.base = os.path.dirname(os.path.abspath(path))
        self.roots = []
        self.forbidden = []  # (absolute folder, name as written)
        self.folders = {}  # absolute folder -> (layer index, name as written)
        layer = 0
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                if line.startswith("root:"):
                    self.roots.append(self._folder(path, number, line[len("root:"):].strip()))
                    continue
                if line.startswith("forbid:"):
                    name = line[len("forbid:"):].strip()
                    self.forbidden.append((self._folder(path, number, name), name))
                    continue
                for name in line.split():
                    folder = self._folder(path, number, name)
                    if folder in self.folders:
                        raise LayersError(f"{path}:{number}: {name} is listed twice")
                    self.folders[folder] = (layer, name)
                layer += 1

    def _folder(self, path, number, name):
        folder = os.path.normpath(os.path.join(self.base, name))
        if not name or not os.path.isdir(folder):
            raise LayersError(f"{path}:{number}: no folder '{name}'")
        return folder

    def owner(self, path):
        """The deepest listed folder containing path, or None."""
        best = None
        for folder in self.folders:
            if path.startswith(folder + os.sep) and (best is None or len(folder) > len(best)):
                best = folder
        return best

    def forbidden_name(self, path):
        """The forbidden folder containing path as written, or None."""
        for folder, name in self.forbidden:
            if path.startswith(folder + os.sep):
                return name
        return None

    def resolve(self, includer, header, quoted=True):
        for folder in ([os.path.dirname(includer)] if quoted else []) + self.roots:
            candidate = os.path.normpath(os.path.join(folder, header))
            if os.path.isfile(candidate):
                return candidate
        return None

    def sources(self):
        """Files of the listed folders that are checked as includers, in a stable order."""
        seen = set()
        for folder in sorted(self.folders):
            for parent, dirs, files in os.walk(folder):
                dirs[:] = sorted(d for d in dirs if d not in EXEMPT_FOLDERS)
                for name in sorted(files):
                    path = os.path.join(parent, name)
                    if name.endswith(SOURCE_SUFFIXES) and path not in seen:
                        seen.add(path)
                        yield path


def check(layers):
    """Yields one message per include that points up, sideways or into a forbidden folder."""
    for path in layers.sources():
        owner = layers.owner(path)
        level, area = layers.folders[owner]
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE_RE.match(line)
                if not match:
                    continue
                quoted = match.group(1) is not None
                header = match.group(1) if quoted else match.group(2)
                target = layers.resolve(path, header, quoted)
                forbidden = layers.forbidden_name(target) if target else None
                if forbidden:
                    yield f"{path}:{number}: {area} includes {header} from forbidden {forbidden}"
                    continue
                # The order of the layers is kept by quoted includes; an angle-bracket one is
                # checked only against the forbidden folders, which the include path reaches too.
                if not quoted:
                    continue
                target_owner = layers.owner(target) if target else None
                if target_owner is None or target_owner == owner:
                    continue
                target_level, target_area = layers.folders[target_owner]
                if target_level > level:
                    yield f"{path}:{number}: {area} includes {header} from higher layer {target_area}"
                elif target_level == level:
                    yield f"{path}:{number}: {area} includes {header} from peer {target_area}"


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
