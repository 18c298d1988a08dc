#!/usr/bin/python3
"""Checks every include between folders of src/ against the layer table of docs/architecture.md
and exits 1 on an arrow that the table does not allow, or when a folder has no row.

The table is read as written for people: a row's rooms and the names it may call are the names
in backticks, a room (`bus`) or one module of a room (`core/main`, `api/api_reply`); a module's
row is its own, apart from its room's. "everything below" allows every room of a lower layer,
"everything" every room, "one another" the rooms of the same layer. Includes inside one room
are not checked.

Usage: layer-check.py [REPO]   (default: the repository this script is in)"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import include_graph  # noqa: E402

NAME = re.compile(r"`([a-z_]+(?:/[a-z_]+)?)`")


def read_table(text):
    """The rows under "## Layers": (layer, names, allowed names, everything below, everything,
    one another), one per row, in the order written."""
    section = re.search(r"^## Layers\n(.*?)(?=^## )", text, re.M | re.S)
    if not section:
        sys.exit("layer-check: docs/architecture.md has no \"## Layers\" section")
    rows = []
    for line in section.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or cells[0] == "layer" or not cells[0].strip("-: "):
            continue
        # A row without a number stands apart: only names in backticks reach it.
        number = re.match(r"^\d+", cells[0])
        layer = int(number.group(0)) if number else None
        names = NAME.findall(cells[1])
        if not names:
            sys.exit(f"layer-check: the row of layer {layer} names no room in backticks")
        calls = cells[2].lower()
        rows.append({
            "layer": layer,
            "names": names,
            "allowed": set(NAME.findall(cells[2])),
            "below": "everything below" in calls,
            "all": re.search(r"\beverything\b(?! below)", calls) is not None,
            "siblings": "one another" in calls,
        })
    if not rows:
        sys.exit("layer-check: no rows in the layer table of docs/architecture.md")
    return rows


def row_label(row):
    return f"layer {row['layer']}" if row["layer"] is not None else "`" + "`, `".join(row["names"]) + "`"


def place(unit):
    """The room and the module ("core/main") of a unit under src/."""
    parts = unit.split("/")
    if parts[0] == "halyard" and len(parts) >= 3:
        return parts[1], f"{parts[1]}/{parts[-1]}"
    return parts[0], f"{parts[0]}/{parts[-1]}"


def main(argv):
    repo = pathlib.Path(argv[1]) if len(argv) > 1 else include_graph.SRC.parent
    rows = read_table((repo / "docs" / "architecture.md").read_text())
    row_of = {}
    for row in rows:
        for name in row["names"]:
            if name in row_of:
                sys.exit(f"layer-check: `{name}` has two rows in the layer table")
            row_of[name] = row
    graph = include_graph.build(repo / "src")

    def row_for(unit):
        room, module = place(unit)
        return row_of.get(module) or row_of.get(room)

    missing = sorted({place(u)[0] for u in graph if row_for(u) is None})
    for room in missing:
        print(f"layer-check: the folder {room} has no row in the layer table of docs/architecture.md")

    def allowed(source_row, target):
        room, module = place(target)
        target_row = row_for(target)
        if target_row is None:
            return True  # reported above
        if room in source_row["allowed"] or module in source_row["allowed"]:
            return True
        if source_row["all"]:
            return True
        if (source_row["below"] and None not in (source_row["layer"], target_row["layer"])
                and target_row["layer"] < source_row["layer"]):
            return True
        if source_row["siblings"] and target_row is source_row:
            return True
        return False

    wrong = []
    for source in sorted(graph):
        source_row = row_for(source)
        if source_row is None:
            continue
        for target in sorted(graph[source]):
            if place(target)[0] == place(source)[0] and row_for(target) is source_row:
                continue
            if not allowed(source_row, target):
                wrong.append((source, target))
    for source, target in wrong:
        print(f"layer-check: {place(source)[1]} includes {place(target)[1]}: "
              f"{row_label(row_for(source))} may not call {row_label(row_for(target))}")
    print(f"{len(graph)} units, {len(rows)} rows, {len(wrong)} arrow(s) the table does not allow")
    return 1 if wrong or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
