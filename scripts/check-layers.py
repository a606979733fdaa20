#!/usr/bin/env python3
"""Checks every include of the sources against cmake/layers.txt.

A file may include headers of its own layer and of the layers below, never
above. Within the subsystems layer a folder may include only itself and the
subsystem folders that its "uses" line declares, and the declared graph must
have no cycle. The table names folders directly under sync/ only, each in
exactly one layer.

Exit status 0 when everything holds, 1 with one line per fault otherwise.
--self-test plants faults in memory (an upward include, an undeclared
subsystem include, a cycle, a file named in the table) and succeeds only when
the check finds each of them."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORDER = ["foundation", "runtime", "subsystems", "program"]
SUBSYSTEMS = ORDER.index("subsystems")
INCLUDE = re.compile(r'^\s*#\s*include\s+"(sync/[^"]+)"')
FOLDER = re.compile(r"^sync/[a-z0-9_]+$")


class Table:
    def __init__(self):
        self.layers = {}  # folder -> layer index
        self.uses = {}  # subsystem folder -> set of subsystem folders
        self.faults = []


def parse_table(lines):
    table = Table()
    for number, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        where = f"cmake/layers.txt:{number}"
        if parts[0] == "uses":
            if len(parts) < 2:
                table.faults.append(f"{where}: expected 'uses <folder> <folders...>'")
                continue
            table.uses.setdefault(parts[1], set()).update(parts[2:])
            continue
        if len(parts) != 2 or parts[0] not in ORDER:
            table.faults.append(f"{where}: expected '<layer> <folder>'")
            continue
        folder = parts[1]
        if not FOLDER.match(folder):
            table.faults.append(f"{where}: {folder} is not a folder directly under sync/")
            continue
        if folder in table.layers:
            table.faults.append(f"{where}: {folder} is named twice")
            continue
        table.layers[folder] = ORDER.index(parts[0])
    for folder, used in table.uses.items():
        for name in [folder] + sorted(used):
            if table.layers.get(name) != SUBSYSTEMS:
                table.faults.append(f"cmake/layers.txt: 'uses' names {name}, not a subsystem folder")
    cycle = find_cycle(table.uses)
    if cycle:
        table.faults.append("cmake/layers.txt: the subsystem graph has a cycle: " + " -> ".join(cycle))
    return table


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for next_node in sorted(graph.get(node, ())):
            if state.get(next_node) == 1:
                return stack[stack.index(next_node):] + [next_node]
            if next_node not in state:
                found = visit(next_node)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def folder_of(path):
    parts = path.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else None


def sources(root):
    for folder, _, names in os.walk(os.path.join(root, "sync")):
        for name in sorted(names):
            if name.endswith((".cc", ".cpp", ".c", ".h", ".inc")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root), open(path, errors="replace").read()


def violations(files, table):
    found = list(table.faults)
    for path, text in files:
        own_folder = folder_of(path)
        own = table.layers.get(own_folder)
        if own is None:
            found.append(f"{path}: its folder is in no layer of cmake/layers.txt")
            continue
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target_folder = folder_of(m.group(1))
            target = table.layers.get(target_folder)
            if target is None:
                continue
            where = f"{path}:{number}"
            if target > own:
                found.append(f"{where}: {ORDER[own]} includes {m.group(1)} ({ORDER[target]})")
            elif (own == target == SUBSYSTEMS and target_folder != own_folder
                  and target_folder not in table.uses.get(own_folder, ())):
                found.append(f"{where}: {own_folder} includes {m.group(1)}, "
                             f"but its 'uses' line does not name {target_folder}")
    return found


def self_test(lines):
    table = parse_table(lines)
    plants = {
        "an upward include": [("sync/util/planted.cc", '#include "sync/app/sync_manager.h"\n')],
        "an undeclared subsystem include": [("sync/fs/planted.cc", '#include "sync/transfer/planted.h"\n')],
    }
    missed = [name for name, files in plants.items() if not violations(files, table)]
    if not parse_table(lines + ["uses sync/fs sync/api\n"]).faults:
        missed.append("a cycle in the subsystem graph")
    if not parse_table(lines + ["foundation sync/fs/handles/planted\n"]).faults:
        missed.append("a file named in the table")
    if violations([("sync/util/planted.cc", '#include "sync/logging/pnlog.h"\n')], table):
        missed.append("(a downward include was refused)")
    for name in missed:
        print(f"the layer check missed {name}")
    return 1 if missed else 0


def main():
    with open(os.path.join(ROOT, "cmake", "layers.txt")) as f:
        lines = f.readlines()
    if "--self-test" in sys.argv:
        return self_test(lines)
    found = violations(sources(ROOT), parse_table(lines))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} faults against the layers and the subsystem graph (cmake/layers.txt)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
