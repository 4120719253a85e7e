#!/usr/bin/env python3
"""The library's layers, and which may include which: each folder of src/ is a layer, and a file includes
only its own layer's headers and those of the layers below it. Fails on an include that points up or
sideways, and on a circle of includes between files. CONTRIBUTING.md draws this table.

    python3 scripts/layers.py [SRC]
"""
import os
import re
import sys

# From the top down. Layers on one line are peers: neither includes the other.
LAYERS = [
    ["calls"],               # the eight exported calls, the session slots, the JSON reports
    ["copy"],                # a worker's stream copy: timestamps, chained streams, tags
    ["output"],              # the output file: checks, temporary file, read-back, rename
    ["input"],               # what an input may open and how, lists and scripts, the reason it failed
    ["network", "readers"],  # http(s): first look, redirects, ranged reads, TLS trust | MPEG-TS filter, Matroska skim
    ["io"],                  # FFmpeg I/O over the library's files, the reader interface, reads asked ahead
    ["rules"],               # what kind of address a path is, where it leads, how long a read may stall
    ["platform"],            # threads, files, processes, per system
]
RANK = {layer: rank for rank, peers in enumerate(LAYERS) for layer in peers}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    problems = []
    graph = {}
    for layer in sorted(os.listdir(src)):
        folder = os.path.join(src, layer)
        if not os.path.isdir(folder):
            continue
        if layer not in RANK:
            problems.append(f"src/{layer}/ is no layer: add it to scripts/layers.py and CONTRIBUTING.md")
            continue
        for name in sorted(os.listdir(folder)):
            path = f"{layer}/{name}"
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                included = INCLUDE.findall(f.read())
            graph[path] = []
            for inc in included:
                if "/" not in inc:
                    if os.path.exists(os.path.join(folder, inc)):
                        problems.append(f"src/{path}: include \"{layer}/{inc}\", by its layer's name")
                    continue  # the public header, and the hosts' own
                to = inc.split("/")[0]
                graph[path].append(inc)
                if to not in RANK:
                    problems.append(f"src/{path}: includes {inc}, in no layer")
                elif to != layer and RANK[to] <= RANK[layer]:
                    way = "up" if RANK[to] < RANK[layer] else "sideways"
                    problems.append(f"src/{path}: includes {inc}, {way} from {layer} to {to}")
    problems += circles(graph)
    for p in problems:
        print(f"layers: {p}", file=sys.stderr)
    return 1 if problems else 0


def circles(graph):
    """Each circle of includes between files, once."""
    found, state = [], {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                found.append("a circle of includes: " + " -> ".join(trail[trail.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    return found


if __name__ == "__main__":
    sys.exit(main())
