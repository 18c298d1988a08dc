#!/usr/bin/python3
"""Prints the circles in the include graph of halyard's and skiff's sources and exits 1 if there
is one. A header and the source of the same name count as one unit, so a circle means that two
modules need each other: the layers of docs/architecture.md are not kept."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import include_graph  # noqa: E402

graph = include_graph.build()

# Tarjan's strongly connected components; each one larger than a unit is a circle.
index, low, on_stack, stack, circles = {}, {}, set(), [], []


def visit(node):
    index[node] = low[node] = len(index)
    stack.append(node)
    on_stack.add(node)
    for nxt in sorted(graph.get(node, ())):
        if nxt not in index:
            visit(nxt)
            low[node] = min(low[node], low[nxt])
        elif nxt in on_stack:
            low[node] = min(low[node], index[nxt])
    if low[node] == index[node]:
        component = []
        while True:
            member = stack.pop()
            on_stack.discard(member)
            component.append(member)
            if member == node:
                break
        if len(component) > 1:
            circles.append(sorted(component))


sys.setrecursionlimit(10000)
for node in sorted(graph):
    if node not in index:
        visit(node)

for circle in circles:
    members = set(circle)
    print("circle: " + " ".join(
        f"{a} -> {b}" for a in circle for b in sorted(graph[a] & members)))
print(f"{len(graph)} units, {len(circles)} circle(s)")
sys.exit(1 if circles else 0)
