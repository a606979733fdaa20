#!/usr/bin/env python3
"""Checks every include and every forward declaration of the sources against
cmake/layers.txt.

A file may include headers of its own layer and of the layers below, never
above. Within the subsystems layer a folder may include only itself and the
subsystem folders that its "uses" line declares, the declared graph must have
no cycle, and a "uses" line declares no folder that none of its files needs.
The table names folders directly under sync/ only, each in exactly one
layer.

A header names a class of another folder by forward declaration under the
same rule as an include: a lower layer's header never names a class that only
a higher layer defines, nor a subsystem's header one of a subsystem it does
not use. EXCEPTIONS lists the only ones allowed, by header and class.

Exit status 0 when everything holds, 1 with one line per fault otherwise.
--self-test plants faults in memory (an upward include, an undeclared
subsystem include, an upward forward declaration, an unused use, a cycle, a
file named in the table) and succeeds only when the check finds each of them.
--write-uses rewrites the table's "uses" lines to exactly the uses that the
includes and forward declarations make."""
import bisect
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORDER = ["foundation", "runtime", "subsystems", "program"]
SUBSYSTEMS = ORDER.index("subsystems")
INCLUDE = re.compile(r'^\s*#\s*include\s+"(sync/[^"]+)"')
FOLDER = re.compile(r"^sync/[a-z0-9_]+$")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')
FORWARD = re.compile(r"(?<![\w:<,])(?<!friend )(?<!enum )(?:class|struct)\s+([A-Za-z_]\w*)\s*;")
DEFINITION = re.compile(
    r"(?<![\w:<,])(?<!enum )(?:class|struct)\s+(?:alignas\s*\([^)]*\)\s*|"
    r"__attribute__\s*\(\([^)]*\)\)\s*|\[\[[^\]]*\]\]\s*)*([A-Za-z_]\w*)"
    r"\s*(?:final\s*)?(?::(?!:)|\{)")
NAMESPACE_OPENING = re.compile(r"(?:\bnamespace(?:\s+[\w:]+)?|\bextern)\s*$")

# Forward declarations that name a class of a higher layer, each to go when
# its header no longer needs the name: "header": {"class", ...}.
EXCEPTIONS = {
    "sync/core/add_folder_params.h": {"BaseTransfer"},
    "sync/core/core_folders.h": {"BaseTransfer"},
    "sync/core/run_context.h": {"AutoUpdater", "BaseJSApi", "BaseTransfer", "CloudCredentialsStore", "ConnectionPool", "Controller", "DiskIO", "DiskIOCache", "DnsResolver", "EntryTorrents", "HttpConnectionPool", "LANDiscovery", "NetworkState", "NetworkThread", "RelayConnector", "S3EndpointLookup", "S3ListVersions", "SyncDiscovery", "SyncFolderScanner", "TorrentController", "TorrentHashController", "TorrentSession", "TraceSignalSwitch", "UdpSocketManagers", "WebServer"},
    "sync/core/sync_core_listener.h": {"BaseFileEntryError", "BaseTransfer", "BaseTransferError", "SyncFileEntry"},
    "sync/fs/global_file_lookup.h": {"BaseTransfer"},
    "sync/gui/sync_ui_listener.h": {"SyncNotification"},
    "sync/keys/access_request.h": {"BaseTransfer"},
    "sync/keys/access_request_host.h": {"BaseTransfer"},
    "sync/keys/access_request_list.h": {"BaseTransfer"},
    "sync/keys/acl_users.h": {"BaseTransfer"},
    "sync/keys/folder_acl.h": {"SyncFileEntry"},
    "sync/keys/folder_key.h": {"SyncFileEntry"},
    "sync/settings/config_file_core_target.h": {"KnownHosts"},
    "sync/torrent/base_torrent_file.h": {"SyncPeer"},
    "sync/torrent/peer_wire_transfer.h": {"SyncPeer"},
    "sync/torrent/torrent_connection.h": {"SyncPeer"},
    "sync/torrent/torrent_folder_listener.h": {"SyncPeer"},
    "sync/util/files/cloud_back_end.h": {"FSBridgeImplBase", "SyncHandle"},
}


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
    found = []
    for folder, _, names in os.walk(os.path.join(root, "sync")):
        for name in sorted(names):
            if name.endswith((".cc", ".cpp", ".c", ".h", ".inc")):
                path = os.path.join(folder, name)
                with open(path, errors="replace") as f:
                    found.append((os.path.relpath(path, root), f.read()))
    return sorted(found)


def code_of(text):
    """The text without comments and string literals, lines kept."""
    blank = lambda m: re.sub(r"[^\n]", " ", m.group(0))
    return COMMENT.sub(blank, STRING.sub(blank, text))


def namespace_scope(code):
    """A test of whether a position of the code is outside every class and
    function body (inside namespaces only): a nested class is another name."""
    marks = [(0, True)]
    stack = []
    for m in re.finditer(r"[{}]", code):
        if m.group(0) == "{":
            before = code[max(0, m.start() - 200):m.start()]
            before = re.split(r"[;{}]", before)[-1]
            stack.append(bool(NAMESPACE_OPENING.search(before)))
        elif stack:
            stack.pop()
        marks.append((m.end(), all(stack)))
    positions = [p for p, _ in marks]

    def at(position):
        return marks[bisect.bisect_right(positions, position) - 1][1]
    return at


def definitions(files):
    """Class name -> the folders whose files define it at namespace scope."""
    defined = {}
    for path, text in files:
        folder = folder_of(path)
        code = code_of(text)
        outside = namespace_scope(code)
        for m in DEFINITION.finditer(code):
            if outside(m.start()):
                defined.setdefault(m.group(1), set()).add(folder)
    return defined


def forward_declarations(path, text):
    if not path.endswith((".h", ".inc")):
        return []
    code = code_of(text)
    outside = namespace_scope(code)
    return [(code.count("\n", 0, m.start()) + 1, m.group(1)) for m in FORWARD.finditer(code)
            if outside(m.start())]


def may_name(own_folder, target_folder, table):
    own = table.layers.get(own_folder)
    target = table.layers.get(target_folder)
    if own is None or target is None:
        return False
    if target < own:
        return True
    if target > own:
        return False
    if own != SUBSYSTEMS or target_folder == own_folder:
        return True
    return target_folder in table.uses.get(own_folder, ())


def violations(files, table, defined, exceptions=EXCEPTIONS, whole_tree=True):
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
        for number, name in forward_declarations(path, text):
            folders = defined.get(name)
            if not folders or any(may_name(own_folder, f, table) for f in folders):
                continue
            if name in exceptions.get(path, ()):
                continue
            where = f"{path}:{number}"
            found.append(f"{where}: {own_folder} names class {name} of "
                         f"{', '.join(sorted(folders))} by forward declaration, "
                         f"which its layer and 'uses' line do not reach")
    if not whole_tree:
        return found
    made = made_uses(files, table, defined, exceptions)
    for folder in sorted(table.uses):
        for used in sorted(table.uses[folder] - made.get(folder, set())):
            found.append(f"cmake/layers.txt: {folder} declares a use of {used} that no file makes")
    for path in sorted(exceptions):
        declared = {name for _, name in forward_declarations(path, dict(files).get(path, ""))}
        for name in sorted(exceptions[path] - declared):
            found.append(f"scripts/check-layers.py: the exception {path} {name} is no longer needed")
    return found


def forward_target(own_folder, name, table, defined):
    """The subsystem folder a forward declaration of a subsystem's header
    needs, or None where a folder it reaches already defines the name."""
    folders = defined.get(name, set())
    if not folders or any(may_name(own_folder, f, table) for f in folders):
        return None
    subsystem = sorted(f for f in folders if table.layers.get(f) == SUBSYSTEMS)
    if table.layers.get(own_folder) != SUBSYSTEMS or len(subsystem) != 1:
        return None
    return subsystem[0]


def made_uses(files, table, defined, exceptions=EXCEPTIONS, forward=True):
    """Subsystem folder -> the other subsystem folders its files need, by
    include and (with forward) by forward declaration."""
    made = {}
    for path, text in files:
        own_folder = folder_of(path)
        if table.layers.get(own_folder) != SUBSYSTEMS:
            continue
        needed = made.setdefault(own_folder, set())
        for line in text.splitlines():
            m = INCLUDE.match(line)
            if m:
                target = folder_of(m.group(1))
                if target != own_folder and table.layers.get(target) == SUBSYSTEMS:
                    needed.add(target)
        if not forward:
            continue
        for _, name in forward_declarations(path, text):
            if name in exceptions.get(path, ()):
                continue
            bare = Table()
            bare.layers = table.layers
            target = forward_target(own_folder, name, bare, defined)
            if target:
                needed.add(target)
    return {folder: needed for folder, needed in made.items() if needed}


def write_uses(lines, files, made=None):
    table = parse_table(lines)
    if made is None:
        made = made_uses(files, table, definitions(files))
    order = [f for f, layer in table.layers.items() if layer == SUBSYSTEMS]
    width = max([len(f) for f in made] + [0])
    new_uses = [f"uses {folder.ljust(width)} {' '.join(sorted(made[folder], key=order.index))}\n"
                for folder in order if folder in made]
    out = []
    placed = False
    for line in lines:
        if line.split("#", 1)[0].strip().startswith("uses "):
            if not placed:
                out.extend(new_uses)
                placed = True
            continue
        out.append(line)
    if not placed:
        out.extend(new_uses)
    return out


def self_test(lines, files):
    table = parse_table(lines)
    defined = definitions(files)
    defined.setdefault("PlantedHigh", set()).add("sync/transfer")
    plants = {
        "an upward include": [("sync/util/planted.cc", '#include "sync/app/sync_manager.h"\n')],
        "an undeclared subsystem include": [("sync/fs/planted.cc", '#include "sync/transfer/planted.h"\n')],
        "an upward forward declaration": [("sync/util/planted.h", "class PlantedHigh;\n")],
        "a forward declaration of an unused subsystem": [("sync/fs/planted.h", "class PlantedHigh;\n")],
    }
    missed = [name for name, planted in plants.items()
              if not violations(planted, table, defined, {}, whole_tree=False)]
    edge = next(((a, b) for a in sorted(table.uses) for b in sorted(table.uses[a])), None)
    if not edge or not parse_table(lines + [f"uses {edge[1]} {edge[0]}\n"]).faults:
        missed.append("a cycle in the subsystem graph")
    if not parse_table(lines + ["foundation sync/fs/handles/planted\n"]).faults:
        missed.append("a file named in the table")
    unused = parse_table(lines + ["uses sync/folder_status sync/shell\n"])
    if not any("sync/folder_status declares a use of sync/shell" in v
               for v in violations(files, unused, defined, {})):
        missed.append("a use that no file makes")
    for name, planted in {
            "a downward include": [("sync/util/planted.cc", '#include "sync/logging/pnlog.h"\n')],
            "a downward forward declaration": [("sync/app/planted.h", "class PlantedHigh;\n")],
            "a forward declaration in a comment": [("sync/util/planted.h", "// class PlantedHigh;\n")],
    }.items():
        if violations(planted, table, defined, {}, whole_tree=False):
            missed.append(f"({name} was refused)")
    for name in missed:
        print(f"the layer check missed {name}")
    return 1 if missed else 0


def main():
    table_path = os.path.join(ROOT, "cmake", "layers.txt")
    with open(table_path) as f:
        lines = f.readlines()
    files = sources(ROOT)
    if "--self-test" in sys.argv:
        return self_test(lines, files)
    if "--write-uses" in sys.argv:
        new_lines = write_uses(lines, files)
        if new_lines != lines:
            with open(table_path, "w") as f:
                f.writelines(new_lines)
        return 0
    found = violations(files, parse_table(lines), definitions(files))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} faults against the layers and the subsystem graph (cmake/layers.txt)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
