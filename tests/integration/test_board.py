"""The board: registrations that are in place already, the board file (--board-file) applied at
start, after BlueZ returns and on reload, and `skiff -j board`."""
import re

import pytest

SERVER_ERROR = "bluetooth service connected failed"


def reply(process, *words):
    status, out = process.skiff(*words)
    assert status == 0, out
    return re.search(r"\[get \d+ bytes:\] (.*)$", out.strip()).group(1).rstrip("\x00")


@pytest.fixture
def powered(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True, Alias="sensor")
    return daemon()


# ----- a registration in place already -----

@pytest.mark.parametrize("words, method", [
    (("gatt-service",), "RegisterApplication"),
    (("advertise", "on"), "RegisterAdvertisement"),
])
def test_a_second_registration_is_a_success_that_says_so(bluez, powered, words, method):
    status, _, result, err = powered.api_json(*words)
    assert status == 0 and "message" not in result, (result, err)
    bluez.clear_calls()
    status, records, result, err = powered.api_json(*words)
    assert (status, records, result["result"]) == (0, [], "success"), result
    assert err == '{"kind":"message","message":"already registered"}\n'
    assert bluez.calls(method=method) == []
    # The command socket keeps its refusal of a second one, and what is registered stays.
    assert reply(powered, *words) == words[0] + " " + SERVER_ERROR
    assert len(bluez.applications() if method == "RegisterApplication" else bluez.advertisements()) == 1
