#!/usr/bin/env python3
"""Checks that no source file includes a header of a higher layer.

The layers come from cmake/layers.txt (see there). Exit status 0 when every
include runs downward or within its layer, 1 with one line per offending
include otherwise. --self-test plants an upward include in memory and
succeeds only when the check finds it."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORDER = ["foundation", "runtime", "subsystems", "program"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:sync|platform)/[^"]+)"')


def read_table(root):
    table = []
    with open(os.path.join(root, "cmake", "layers.txt")) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2 or parts[0] not in ORDER:
                sys.exit(f"cmake/layers.txt:{number}: expected '<layer> <path prefix>'")
            table.append((parts[1], ORDER.index(parts[0])))
    return table


def layer_of(path, table):
    best, layer = -1, None
    for prefix, index in table:
        if path.startswith(prefix) and len(prefix) > best:
            best, layer = len(prefix), index
    return layer


def sources(root):
    for top in ("sync", "platform"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith((".cc", ".cpp", ".c", ".h", ".inc")):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, root), open(path, errors="replace").read()


def violations(files, table):
    found = []
    for path, text in files:
        own = layer_of(path, table)
        if own is None:
            found.append(f"{path}: in no layer of cmake/layers.txt")
            continue
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = layer_of(m.group(1), table)
            if target is not None and target > own:
                found.append(f"{path}:{number}: {ORDER[own]} includes {m.group(1)} ({ORDER[target]})")
    return found


def main():
    table = read_table(ROOT)
    if "--self-test" in sys.argv:
        planted = [("sync/util/planted.cc", '#include "sync/core/sync_manager.h"\n')]
        if violations(planted, table):
            return 0
        print("the layer check missed a planted upward include")
        return 1
    found = violations(sources(ROOT), table)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} includes run against the layers (cmake/layers.txt)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
