"""What every loader of the daemon shares (--gatt-file, --check-gatt-file, --agent-file,
--check-agent-file): the strict JSON reader's refusals, the bound on nesting, and the one error
form `FILE: PATH: what is wrong (value "...")`. Each file is refused before the daemon touches
the bus, so no bus is needed."""
import os
import shutil
import subprocess
import tempfile

import pytest

import harness

HALYARD = os.path.join(harness.BUILD_DIR, "halyard")
LOADERS = ["--gatt-file", "--check-gatt-file", "--agent-file", "--check-agent-file"]
OUT_OF_RANGE = "a whole number out of range (-9223372036854775808 to 9223372036854775807)"


@pytest.fixture
def files():
    directory = tempfile.mkdtemp(prefix="loader-files-", dir=harness.BUILD_DIR)

    def write(text):
        path = os.path.join(directory, "file.json")
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        return path

    yield write
    shutil.rmtree(directory)


def load(option, path):
    done = subprocess.run([HALYARD, option, path], capture_output=True, timeout=30)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


# (the file's text, the error line without "FILE", as printed after it)
REFUSED = [
    # json-glib alone would take each of these, silently changed.
    ('{"x": 1, "x": 2}', ": x: a key given twice in one object"),
    ('{"x": -18446744073709551586}', ': x: %s (value "-18446744073709551586")' % OUT_OF_RANGE),
    ('{"x": 1e999}', ': x: a number out of range (value "1e999")'),
    ('{"x": "12\\u000034"}', ': x: a NUL character (\\u0000) in a string (value "12\\u000034")'),
    ('{}\n{}', ":2:1: more text after the end of the document"),
    ('{} // note', ":1:4: a comment: JSON has none"),
    ("{'x': 1}", ":1:2: a single-quoted string: JSON strings take double quotes"),
    ('{"x": 0x10}', ':1:7: not a JSON number (value "0x10")'),
    # json-glib recurses once per level: 100 000 of them ended the loaders with SIGSEGV.
    ("[" * 100000 + "]" * 100000, ":1:65: nested deeper than 64 levels"),
    ('{"x":' + "{" * 100000, ":1:69: nested deeper than 64 levels"),
]


@pytest.mark.parametrize("text, error", REFUSED, ids=range(len(REFUSED)))
@pytest.mark.parametrize("option", LOADERS)
def test_every_loader_refuses_what_json_does_not_allow(files, option, text, error):
    path = files(text)
    status, out, err = load(option, path)
    assert (status, out) == (2, ""), err
    assert err.splitlines() == [path + error, path + ": 1 error, nothing loaded"]


@pytest.mark.parametrize("option", ["--agent-file", "--check-agent-file"])
def test_the_agent_file_reads_no_wrapped_timeout_nor_a_cut_pin(files, option):
    # -18446744073709551586 wrapped to 30 and "12\u000034" was cut to "12".
    path = files('{"ask_timeout": -18446744073709551586, "pin": {"HC-05*": "12\\u000034"}}')
    status, out, err = load(option, path)
    assert (status, out) == (2, "")
    assert err.splitlines() == [
        path + ': ask_timeout: %s (value "-18446744073709551586")' % OUT_OF_RANGE,
        path + ': pin["HC-05*"]: a NUL character (\\u0000) in a string (value "12\\u000034")',
        path + ": 2 errors, nothing loaded"]


def test_check_agent_file_prints_the_policy_without_its_codes(files):
    path = files('{"capability": "KeyboardDisplay", "pin": {"00:11:22:33:44:55": "0000", '
                 '"HC-05*": "4321"}, "passkey": {"Sensor-*": 123456}, "ask_timeout": 12}')
    status, out, err = load("--check-agent-file", path)
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        "capability KeyboardDisplay", "just_works accept (while pairable)", "confirm ask",
        "authorize bonded", "trust_after_pair true", "ask_timeout 12",
        'pin "00:11:22:33:44:55"', 'pin "HC-05*"', 'passkey "Sensor-*"', path + ": ok"]
    assert "4321" not in out and "123456" not in out


@pytest.mark.parametrize("option", LOADERS)
def test_an_unreadable_file_is_one_error(files, option):
    path = os.path.join(os.path.dirname(files("{}")), "none.json")
    status, _, err = load(option, path)
    assert status == 2
    lines = err.splitlines()
    assert lines[0].startswith(path + ": ") and "No such file" in lines[0]
    assert lines[1:] == [path + ": 1 error, nothing loaded"]
