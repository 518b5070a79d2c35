#!/usr/bin/env python3
"""Checks that the includes of src/ point one way.

Reads the layer table of src/README.md (rows "| N | folders | uses layers |
... |"), maps every source file to its layer (a path entry such as
platform/http_kit wins over its folder), and resolves every include, quoted
or angled, as the compiler does: a quoted include first beside the including
file, then from src/; ".." is followed. It fails when an include lands in a
file of a layer the including layer may not use, of another folder of the
same layer without leave ("A may include B" in the table's text: "(tools
may include loader)"), or when the folder graph has a cycle.

With --roots DIR (the build's include roots, one folder per layer library
holding links to the folders that library may include), it also fails when
a root's folders differ from what the table lets its layer use, so the table
and the build cannot drift apart.

Prints one line per fault; exit status 1 when there is any.
"""
import argparse
import os
import pathlib
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s*([<"])([^">]+)[">]')


def read_layers(readme):
    """Returns (folder -> layer, layer -> set of layers it uses, leave pairs)."""
    places = {}
    uses = {}
    leave = set()
    for line in readme.read_text().splitlines():
        row = re.match(r"\|\s*(\d+)\s*\|([^|]*)\|([^|]*)\|([^|]*)\|", line)
        if not row:
            continue
        layer = int(row.group(1))
        for place in row.group(2).split(","):
            places[place.strip()] = layer
        used = row.group(3).strip()
        uses[layer] = set() if used == "none" else {int(n) for n in used.split(",")}
        for a, b in re.findall(r"\(([\w/]+) may include ([\w/]+)\)", row.group(4)):
            leave.add((a, b))
    return places, uses, leave


def place_of(path, places):
    """The table entry a path under src/ belongs to: the longest match."""
    stem = str(path.with_suffix(""))
    best = None
    for place in places:
        if stem == place or stem.startswith(place + "/"):
            if best is None or len(place) > len(best):
                best = place
    return best


def resolve(src, including, kind, name):
    """The file of src/ an include names, found as the compiler finds it, or None."""
    bases = [including.parent, src] if kind == '"' else [src]
    for base in bases:
        candidate = pathlib.Path(os.path.normpath(base / name))
        if candidate.is_file():
            try:
                return candidate.relative_to(src)
            except ValueError:
                return None  # a file outside src/: not one of ours
    return None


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


def check_roots(roots, places, uses):
    """Faults where a build include root does not hold what the table allows."""
    faults = []
    for root in sorted(p for p in roots.iterdir() if p.is_dir()):
        folders = {link.name for link in root.iterdir() if link.is_symlink()}
        unknown = sorted(f for f in folders if f not in places)
        if unknown or not folders:
            faults.append(f"include root {root.name}: folders in no layer: {unknown}")
            continue
        layer = max(places[f] for f in folders)
        allowed = {f for f, n in places.items() if n == layer or n in uses[layer]}
        # A path entry (a deeper folder of its own layer) needs no link of its own.
        allowed = {f for f in allowed if not any(f.startswith(g + "/") for g in allowed)}
        if folders != allowed:
            faults.append(f"include root {root.name} (layer {layer}) holds {sorted(folders)}, "
                          f"the table allows {sorted(allowed)}")
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("src", nargs="?", default="src")
    parser.add_argument("--roots", help="the build's include roots (build/include)")
    args = parser.parse_args()
    src = pathlib.Path(os.path.abspath(args.src))
    places, uses, leave = read_layers(src / "README.md")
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
            include = INCLUDE.match(line)
            if not include:
                continue
            target_path = resolve(src, path, include.group(1), include.group(2))
            if target_path is None:
                continue  # not one of ours
            target = place_of(target_path, places)
            if target is None or target == source:
                continue
            edges.setdefault(source, set()).add(target)
            where = f"{rel}:{number}: includes {include.group(2)} ({target_path})"
            source_layer, target_layer = places[source], places[target]
            if target_layer == source_layer:
                if (source, target) not in leave:
                    faults.append(f"{where}: {source} and {target} share layer {source_layer} without leave")
            elif target_layer not in uses[source_layer]:
                relation = "above" if target_layer > source_layer else "not used by"
                faults.append(f"{where}, which lies in layer {target_layer} {relation} layer {source_layer}")
    cycle = find_cycle(edges)
    if cycle:
        faults.append("folder cycle: " + " -> ".join(cycle))
    if args.roots:
        faults += check_roots(pathlib.Path(args.roots), places, uses)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
