#!/usr/bin/env python3
"""Where a build's compile time goes, from clang's -ftime-trace files.

Configure a build folder of its own with the test command's configure line
plus -DCMAKE_CXX_FLAGS=-ftime-trace, build it with the compiler cache off
(CCACHE_DISABLE=1, or a cached unit leaves no trace), then:

  scripts/time-trace-summary.py build/trace [rows]

Lists, summed over every unit of the build: the front end and the back end
(optimiser and code generation); the slowest units; the headers by their
inclusive parse time (a header's time holds the headers it includes, so a
header and its includes both count it); the templates by their
instantiation time, their arguments dropped, so that every std::vector<...>
counts as one; and the functions the optimiser spent longest on.
--ninja <build folder> adds the summed time of every step of ninja's log (the
last run of each output), which holds the links and the compiles the traces
do not see."""
import collections
import json
import os
import re
import sys


def template_name(detail):
    detail = re.sub(r"\(.*", "", detail)
    at = detail.find("<")
    return detail[:at] if at > 0 else detail


def summarise(root, rows):
    headers = collections.Counter()
    header_units = collections.Counter()
    templates = collections.Counter()
    template_count = collections.Counter()
    functions = collections.Counter()
    totals = collections.Counter()
    units = []
    for folder, _, names in os.walk(root):
        for name in names:
            if not name.endswith(".json"):
                continue
            path = os.path.join(folder, name)
            try:
                with open(path, encoding="utf-8") as f:
                    data = json.load(f)
            except (OSError, ValueError):
                continue
            if not isinstance(data, dict) or "traceEvents" not in data:
                continue
            unit = {}
            for event in data["traceEvents"]:
                kind = event.get("name", "")
                if event.get("ph") != "X":
                    continue
                detail = event.get("args", {}).get("detail", "")
                took = event.get("dur", 0)
                if kind == "Source":
                    headers[detail] += took
                    header_units[detail] += 1
                elif kind in ("InstantiateFunction", "InstantiateClass"):
                    key = (kind[len("Instantiate"):], template_name(detail))
                    templates[key] += took
                    template_count[key] += 1
                elif kind == "OptFunction":
                    functions[detail] += took
                elif kind.startswith("Total "):
                    unit[kind] = took
            for kind, took in unit.items():
                totals[kind] += took
            units.append((unit.get("Total ExecuteCompiler", 0), unit.get("Total Frontend", 0),
                          unit.get("Total Backend", 0), os.path.relpath(path, root)))

    def seconds(us):
        return us / 1e6

    print(f"{len(units)} units traced")
    for kind in ("ExecuteCompiler", "Frontend", "Source", "ParseClass", "InstantiateFunction",
                 "InstantiateClass", "PerformPendingInstantiations", "Backend", "OptModule",
                 "CodeGenPasses"):
        print(f"  {kind:30s} {seconds(totals['Total ' + kind]):9.1f} s")
    print(f"\nThe {rows} slowest units (seconds: all, front end, back end):")
    for took, front, back, path in sorted(units, reverse=True)[:rows]:
        print(f"{seconds(took):8.1f} {seconds(front):7.1f} {seconds(back):7.1f}  {path}")
    print(f"\nThe {rows} costliest headers (summed inclusive parse seconds, units):")
    for header, took in headers.most_common(rows):
        print(f"{seconds(took):8.1f} {header_units[header]:5d}  {header}")
    print(f"\nThe {rows} costliest templates (summed instantiation seconds, instantiations):")
    for (kind, name), took in templates.most_common(rows):
        print(f"{seconds(took):8.1f} {template_count[(kind, name)]:6d}  {kind:8s} {name[:140]}")
    print(f"\nThe {rows} functions the optimiser took longest on (summed seconds):")
    for name, took in functions.most_common(rows):
        print(f"{seconds(took):8.1f}  {name[:140]}")


def ninja_total(folder, rows):
    last = {}
    with open(os.path.join(folder, ".ninja_log"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 5:
                last[fields[3]] = int(fields[1]) - int(fields[0])
    total = sum(last.values())
    print(f"\nninja's log: {len(last)} steps, {total / 1000:.0f} s ({total / 60000:.1f} min) summed")
    for output, took in sorted(last.items(), key=lambda item: -item[1])[:rows]:
        print(f"{took / 1000:8.1f}  {output}")


def main(argv):
    args = list(argv[1:])
    ninja = None
    if "--ninja" in args:
        at = args.index("--ninja")
        if at + 1 >= len(args):
            print("--ninja needs a build folder", file=sys.stderr)
            return 2
        ninja = args[at + 1]
        del args[at:at + 2]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    rows = int(args[1]) if len(args) > 1 else 25
    summarise(args[0], rows)
    if ninja:
        ninja_total(ninja, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
