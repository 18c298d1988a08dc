"""The include graph of the sources under src/: a header and the source of the same name count as
one unit, named by its path under src/ without the suffix ("halyard/bus/registry")."""
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit(path, src=SRC):
    return path.relative_to(src).with_suffix("").as_posix()


def resolve(name, including, src):
    # The include directories, in the compiler's order.
    for base in [including.parent, src / "halyard", src]:
        candidate = base / name
        if candidate.is_file():
            return candidate
    return None


def build(src=SRC):
    """Maps each unit to the set of units it includes (itself left out)."""
    graph = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c"):
            continue
        edges = graph.setdefault(unit(path, src), set())
        for name in INCLUDE.findall(path.read_text()):
            target = resolve(name, path, src)
            if target is not None and unit(target, src) != unit(path, src):
                edges.add(unit(target, src))
    return graph
