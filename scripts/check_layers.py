#!/usr/bin/env python3
"""Checks that the includes of src/ point one way.

Reads the layer table of src/README.md (rows "| N | folders | ... |"), maps
every source file to its layer (a path entry such as platform/http_kit wins
over its folder), and fails when a quoted include names a file of a higher
layer, of another folder of the same layer without leave ("A may include B"
in the table's text: "(tools may include loader)"), or when the folder graph
has a cycle. Prints one line per fault; exit status 1 when there is any.
"""
import pathlib
import re
import sys


def read_layers(readme):
    places = {}
    leave = set()
    for line in readme.read_text().splitlines():
        row = re.match(r"\|\s*(\d+)\s*\|([^|]*)\|([^|]*)\|", line)
        if not row:
            continue
        layer = int(row.group(1))
        for place in row.group(2).split(","):
            places[place.strip()] = layer
        for a, b in re.findall(r"\(([\w/]+) may include ([\w/]+)\)", row.group(3)):
            leave.add((a, b))
    return places, leave


def place_of(path, places):
    """The table entry a path under src/ belongs to: the longest match."""
    stem = str(path.with_suffix(""))
    best = None
    for place in places:
        if stem == place or stem.startswith(place + "/"):
            if best is None or len(place) > len(best):
                best = place
    return best


def find_cycle(edges):
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                return trail + [node, nxt]
            if nxt not in state:
                found = visit(nxt, trail + [node])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    places, leave = read_layers(src / "README.md")
    if not places:
        print(f"{src}/README.md: no layer table found")
        return 1
    faults = []
    edges = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(src)
        source = place_of(rel, places)
        if source is None:
            faults.append(f"{rel}: in no layer of {src}/README.md")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            include = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not include:
                continue
            target_path = pathlib.Path(include.group(1))
            if not (src / target_path).exists():
                continue  # not one of ours
            target = place_of(target_path, places)
            if target is None or target == source:
                continue
            edges.setdefault(source, set()).add(target)
            where = f"{rel}:{number}: includes {target_path}"
            if places[target] > places[source]:
                faults.append(f"{where}, which lies in layer {places[target]} above layer {places[source]}")
            elif places[target] == places[source] and (source, target) not in leave:
                faults.append(f"{where}: {source} and {target} share layer {places[source]} without leave")
    cycle = find_cycle(edges)
    if cycle:
        faults.append("folder cycle: " + " -> ".join(cycle))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
