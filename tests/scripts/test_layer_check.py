"""scripts/layer-check.py on small trees of its own: which includes between rooms the layer table
allows, and that a folder without a row or an unreadable table fails the check."""
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "layer-check.py"

TABLE = """# Architecture

## Layers

| layer | rooms | may call |
|---|---|---|
| 4 process | start-up (`core/main`) | everything |
| 3 commands | `device`, `agent` | one another, the reply (`api/api_reply`), everything below |
| 2 events | `events`, `core` | everything below |
| 1 bus | `bus` | everything below, GLib |
| 0 shared | `common` | the C library |
| 5 protocol | `api` | everything below |
| clients | `skiff` | `common` |

## Threads
"""

# Every tree holds one module per room below; a case adds one include.
ROOMS = ["halyard/core/main", "halyard/core/turn", "halyard/device/btctl", "halyard/agent/agent",
         "halyard/events/hub", "halyard/bus/bus", "halyard/api/api_reply", "halyard/api/api_request",
         "common/codes", "skiff/skiff"]


def run(tmp_path, include=None, table=TABLE, extra_units=()):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "architecture.md").write_text(table)
    for unit in list(ROOMS) + list(extra_units):
        header = tmp_path / "src" / (unit + ".h")
        header.parent.mkdir(parents=True, exist_ok=True)
        header.write_text("#pragma once\n")
    if include:
        source, target = include
        path = tmp_path / "src" / (source + ".cpp")
        path.write_text(f'#include "{target}.h"\n')
    return subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True,
                          text=True)


@pytest.mark.parametrize("source, target, allowed", [
    ("halyard/bus/bus", "common/codes", True),                 # everything below
    ("halyard/events/hub", "bus/bus", True),
    ("halyard/bus/bus", "events/hub", False),                  # upwards
    ("halyard/events/hub", "device/btctl", False),
    ("halyard/device/btctl", "agent/agent", True),             # one another, in one layer
    ("halyard/events/hub", "core/turn", False),                # one layer without "one another"
    ("halyard/device/btctl", "api/api_reply", True),           # a module named in the row
    ("halyard/device/btctl", "api/api_request", False),        # the rest of that room is not
    ("halyard/core/main", "api/api_request", True),            # a module's own row: everything
    ("halyard/core/turn", "device/btctl", False),              # core/main's row is not core's
    ("halyard/core/turn", "core/main", False),                 # nor inside the room
    ("halyard/api/api_request", "skiff/skiff", False),         # a row without a number is apart
    ("skiff/skiff", "common/codes", True),
    ("skiff/skiff", "bus/bus", False),
])
def test_an_include_is_allowed_only_as_the_table_says(tmp_path, source, target, allowed):
    result = run(tmp_path, (source, target))
    assert (result.returncode == 0) == allowed, result.stdout + result.stderr
    if not allowed:
        assert "may not call" in result.stdout


def test_a_folder_without_a_row_fails(tmp_path):
    result = run(tmp_path, extra_units=["halyard/newroom/thing"])
    assert result.returncode == 1
    assert "the folder newroom has no row" in result.stdout


@pytest.mark.parametrize("table, message", [
    ("# Architecture\n\nno layers here\n", "no \"## Layers\" section"),
    ("## Layers\n\n| layer | rooms | may call |\n|---|---|---|\n| 1 bus | bus | common |\n\n## End\n",
     "names no room in backticks"),
    ("## Layers\n\n| layer | rooms | may call |\n|---|---|---|\n| 1 bus | `bus` | |\n"
     "| 2 events | `bus` | |\n\n## End\n", "two rows"),
])
def test_a_table_that_cannot_be_read_fails(tmp_path, table, message):
    result = run(tmp_path, table=table)
    assert result.returncode != 0
    assert message in result.stderr


def test_the_tree_of_this_repository_keeps_its_table():
    result = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
