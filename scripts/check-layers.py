#!/usr/bin/env python3
"""Checks that the libraries follow the layers, in a configured build folder.

1. The CMake link graph between our targets has no cycle. CMake accepts cycles among
   static libraries, so it never reports one itself.
2. Every quoted include in a library's folder names a header of that library or of a
   library it links (directly or through others), so a folder never reaches a header
   its library does not depend on.

Usage: check-layers.py BUILD_DIR. Prints each fault and exits 1 when there is one.
"""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE = os.path.join(ROOT, "VantryCore")
PLATFORM = os.path.join(ROOT, "platform")

NODE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"')
EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def link_graph(build_dir):
    """Target name -> set of target names it links, from `cmake --graphviz`."""
    with tempfile.TemporaryDirectory() as folder:
        dot = os.path.join(folder, "graph.dot")
        subprocess.run(["cmake", f"--graphviz={dot}", "."], cwd=build_dir, check=True,
                       stdout=subprocess.DEVNULL)
        with open(dot) as handle:
            text = handle.read()
    names = {}
    edges = []
    for line in text.splitlines():
        if m := NODE.match(line):
            names[m.group(1)] = m.group(2)
        elif m := EDGE.match(line):
            edges.append((m.group(1), m.group(2)))
    graph = {name: set() for name in names.values()}
    for a, b in edges:
        if a in names and b in names:
            graph[names[a]].add(names[b])
    return graph


def find_cycle(graph):
    """One cycle as a list of names (first == last), or None."""
    WHITE, GREY, BLACK = 0, 1, 2
    colour = {name: WHITE for name in graph}
    path = []

    def visit(name):
        colour[name] = GREY
        path.append(name)
        for next_name in sorted(graph[name]):
            if colour[next_name] == GREY:
                return path[path.index(next_name):] + [next_name]
            if colour[next_name] == WHITE:
                if cycle := visit(next_name):
                    return cycle
        path.pop()
        colour[name] = BLACK
        return None

    for name in sorted(graph):
        if colour[name] == WHITE:
            if cycle := visit(name):
                return cycle
    return None


def closure(graph, name):
    seen = set()
    stack = [name]
    while stack:
        for next_name in graph.get(stack.pop(), ()):
            if next_name not in seen:
                seen.add(next_name)
                stack.append(next_name)
    return seen


def library_folders(graph):
    """Library target -> the folder whose sources and headers it owns."""
    folders = {}
    for entry in sorted(os.listdir(CORE)):
        if os.path.isdir(os.path.join(CORE, entry)) and f"vantry_{entry}" in graph:
            folders[f"vantry_{entry}"] = os.path.join(CORE, entry)
    for entry in sorted(os.listdir(PLATFORM)):
        if os.path.isdir(os.path.join(PLATFORM, entry)) and f"vantry_platform_{entry}" in graph:
            folders[f"vantry_platform_{entry}"] = os.path.join(PLATFORM, entry)
    return folders


def owner_of(include, folders):
    """The library owning an included header; None for a header outside our libraries."""
    parts = include.split("/")
    if parts[0] == "platform" and len(parts) > 2:
        return f"vantry_platform_{parts[1]}" if f"vantry_platform_{parts[1]}" in folders else None
    if len(parts) > 1:
        return f"vantry_{parts[0]}" if f"vantry_{parts[0]}" in folders else None
    if os.path.exists(os.path.join(CORE, include)):
        return "vantry_top"
    return None


def include_faults(graph, folders):
    faults = []
    owned = dict(folders)
    owned["vantry_top"] = CORE  # the top-level files only, not its subfolders
    for target, folder in sorted(owned.items()):
        allowed = closure(graph, target) | {target}
        for file in sorted(os.listdir(folder)):
            path = os.path.join(folder, file)
            if not os.path.isfile(path) or not file.endswith((".cpp", ".hpp", ".h")):
                continue
            with open(path, errors="replace") as handle:
                includes = INCLUDE.findall(handle.read())
            for include in includes:
                owner = owner_of(include, folders)
                if owner and owner not in allowed:
                    faults.append(f"{os.path.relpath(path, ROOT)} includes \"{include}\" of {owner}, "
                                  f"which {target} does not link")
    return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    graph = link_graph(sys.argv[1])
    faults = []
    if cycle := find_cycle(graph):
        faults.append("the link graph has a cycle: " + " -> ".join(cycle))
    faults += include_faults(graph, library_folders(graph))
    for fault in faults:
        print(fault)
    if not faults:
        print(f"layers: {len(graph)} targets, no cycle, every include within its library's links")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
