#!/usr/bin/python3
"""Writes the seed corpora in fuzz/corpus/<target>/ (run with Debian's python3, which has gi).

A signal record is: sender byte, path byte, then a variant either as text (mode byte 1) or
serialised (mode byte 0, type string, line end, data). See bus_signal_fuzz.cpp."""
import os
import sys

from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))
BLUEZ, SELF, STRANGER, NOBODY = 0, 1, 2, 3
ROOT, ADAPTER, DEVICE, CHAR, DESC, ADAPTER1 = range(6)
AS_ADD = 0x80  # deliver the record to interface_add
SEPARATOR = b"\n--\n"

DEVICE_PATH = "/org/bluez/hci0/dev_00_11_22_33_44_55"
SERVICE_PATH = DEVICE_PATH + "/service0001"
CHAR_PATH = SERVICE_PATH + "/char0002"
DESC_PATH = CHAR_PATH + "/desc0003"

DEVICE_ADDED = ("(objectpath '%s', {'org.bluez.Device1': {'Address': <'00:11:22:33:44:55'>,"
                " 'Alias': <'phone'>, 'Paired': <true>, 'Connected': <false>}})" % DEVICE_PATH)
SERVICE_ADDED = ("(objectpath '%s', {'org.bluez.GattService1': "
                 "{'UUID': <'0000180d-0000-1000-8000-00805f9b34fb'>, 'Primary': <true>}})" % SERVICE_PATH)
CHAR_ADDED = ("(objectpath '%s', {'org.bluez.GattCharacteristic1': "
              "{'UUID': <'00002a37-0000-1000-8000-00805f9b34fb'>, 'Flags': <['read', 'notify']>}})"
              % CHAR_PATH)
DESC_ADDED = ("(objectpath '%s', {'org.bluez.GattDescriptor1': "
              "{'UUID': <'00002902-0000-1000-8000-00805f9b34fb'>}})" % DESC_PATH)


def text(sender, path, source):
    return bytes([sender, path, 1]) + source.encode()


def binary(sender, path, source):
    value = GLib.Variant.parse(None, source, None, None)
    return bytes([sender, path, 0]) + value.get_type_string().encode() + b"\n" + \
        value.get_data_as_bytes().get_data()


def method(caller, obj, interface, member, source, form=binary):
    """A gatt_methods record: form() gives sender and path bytes, reused here as caller and object."""
    return form(caller, obj, source)[:2] + bytes([interface, member]) + form(0, 0, source)[2:]


# Indexes into the tables of gatt_methods_fuzz.cpp.
O_MANAGER, O_ADVERTISEMENT, O_ADAPTER, O_SERVICE, O_CHAR1, O_DESC1, O_CHAR2, O_DESC2 = range(8)
I_CHAR, I_DESC, I_SERVICE, I_MANAGER, I_ADVERTISEMENT, I_PROPERTIES = range(6)
M_READ, M_WRITE, M_START, M_STOP, M_CONFIRM, M_OBJECTS, M_GETALL, M_GET = range(8)
FROM_BLUEZ, FROM_STRANGER = 0, 1
READ_OPTIONS = "({'offset': <uint16 0>, 'device': <objectpath '%s'>, 'mtu': <uint16 23>},)" % DEVICE_PATH
WRITE = "([byte 1, 2, 3], {'offset': <uint16 1>, 'type': <'request'>, 'device': <objectpath '%s'>})" \
    % DEVICE_PATH


def local(command, uuid_index, value=b""):
    return bytes([0xf0 + command, uuid_index]) + value


def removed(path, *interfaces):
    names = ", ".join(f"'{name}'" for name in interfaces)
    return f"(objectpath '{path}', [{names}])"


def changed(interface, properties):
    return "('%s', {%s}, @as [])" % (interface, properties)


SEEDS = {
    "interface_add": {
        "device_text": [text(BLUEZ, DEVICE, DEVICE_ADDED)],
        "device_binary": [binary(BLUEZ, DEVICE, DEVICE_ADDED)],
        "gatt_tree": [binary(BLUEZ, ROOT, SERVICE_ADDED), binary(BLUEZ, ROOT, CHAR_ADDED),
                      text(BLUEZ, ROOT, DESC_ADDED)],
        "own_service": [text(SELF, ROOT, SERVICE_ADDED)],
        "stranger_device": [text(STRANGER, ROOT, DEVICE_ADDED)],
        "wrong_shape": [text(BLUEZ, ROOT, "(objectpath '/a', {'org.bluez.Device1': {'Address': <7>}})"),
                        binary(NOBODY, ROOT, "('/a', [1, 2])")],
    },
    "interface_remove": {
        "device": [text(BLUEZ, DEVICE | AS_ADD, DEVICE_ADDED),
                   binary(BLUEZ, DEVICE, removed(DEVICE_PATH, "org.bluez.Device1"))],
        "gatt_tree": [text(BLUEZ, AS_ADD, SERVICE_ADDED), text(BLUEZ, AS_ADD, CHAR_ADDED),
                      text(BLUEZ, ROOT, removed(CHAR_PATH, "org.bluez.GattCharacteristic1",
                                                "org.freedesktop.DBus.Properties")),
                      binary(BLUEZ, ROOT, removed(SERVICE_PATH, "org.bluez.GattService1"))],
        "stranger": [text(STRANGER, ROOT, removed(DEVICE_PATH, "org.bluez.Device1"))],
        "wrong_shape": [text(BLUEZ, ROOT, "(objectpath '/a', 'org.bluez.Device1')")],
    },
    "adapter_property_changed": {
        "power_on_reconnect": [
            text(BLUEZ, DEVICE | AS_ADD, DEVICE_ADDED),
            text(BLUEZ, DEVICE, changed("org.bluez.Device1", "'Connected': <true>")),
            text(BLUEZ, DEVICE, changed("org.bluez.Device1", "'Connected': <false>")),
            binary(BLUEZ, ADAPTER, changed("org.bluez.Adapter1", "'Powered': <true>"))],
        "adapter": [binary(BLUEZ, ADAPTER, changed("org.bluez.Adapter1",
                                                   "'Discoverable': <false>, 'Pairable': <true>,"
                                                   " 'Discovering': <true>, 'Powered': <false>"))],
        "advertising": [text(BLUEZ, ADAPTER, changed("org.bluez.LEAdvertisingManager1",
                                                     "'ActiveInstances': <byte 1>"))],
        "characteristic": [
            text(BLUEZ, AS_ADD, CHAR_ADDED),
            binary(BLUEZ, CHAR, changed("org.bluez.GattCharacteristic1",
                                        "'Value': <[byte 1, 2, 3]>, 'Notifying': <true>"))],
        "device": [binary(BLUEZ, DEVICE, changed("org.bluez.Device1",
                                                 "'Connected': <true>, 'Paired': <true>,"
                                                 " 'Alias': <'x'>"))],
        "wrong_shape": [text(BLUEZ, ADAPTER, "('org.bluez.Adapter1', {'Powered': <'yes'>}, [1])"),
                        text(BLUEZ, ADAPTER, changed("org.bluez.Adapter1", "'Powered': <'on'>"))],
    },
    "gatt_methods": {
        "read_write": [method(FROM_BLUEZ, O_CHAR1, I_CHAR, M_READ, READ_OPTIONS),
                       method(FROM_BLUEZ, O_CHAR1, I_CHAR, M_WRITE, WRITE),
                       method(FROM_BLUEZ, O_DESC2, I_DESC, M_WRITE, WRITE, text),
                       method(FROM_BLUEZ, O_DESC1, I_DESC, M_READ, READ_OPTIONS, text)],
        "notify": [method(FROM_BLUEZ, O_CHAR2, I_CHAR, M_START, "()"),
                   local(1, 1, b"42"),
                   method(FROM_BLUEZ, O_CHAR2, I_CHAR, M_STOP, "()"),
                   method(FROM_BLUEZ, O_CHAR1, I_CHAR, M_START, "()"),
                   local(2, 0, b"7"),
                   method(FROM_BLUEZ, O_CHAR1, I_CHAR, M_CONFIRM, "('00:11:22:33:44:55', true)")],
        "objects": [method(FROM_BLUEZ, O_MANAGER, I_MANAGER, M_OBJECTS, "()"),
                    method(FROM_BLUEZ, O_ADVERTISEMENT, I_PROPERTIES, M_GETALL,
                           "('org.bluez.LEAdvertisement1',)"),
                    method(FROM_BLUEZ, O_ADVERTISEMENT, I_ADVERTISEMENT, M_OBJECTS, "()"),
                    method(FROM_BLUEZ, O_SERVICE, I_SERVICE, M_READ, "()")],
        "stranger": [method(FROM_STRANGER, O_CHAR1, I_CHAR, M_WRITE, WRITE),
                     method(FROM_STRANGER, O_MANAGER, I_MANAGER, M_OBJECTS, "()", text)],
        "teardown": [local(0, 0, b"9"), local(4, 0), local(3, 0),
                     method(FROM_BLUEZ, O_CHAR1, I_CHAR, M_READ, READ_OPTIONS)],
        "wrong_types": [method(FROM_BLUEZ, O_CHAR1, I_CHAR, M_WRITE, "('text', {'offset': <'x'>})"),
                        method(FROM_BLUEZ, O_CHAR1, I_CHAR, M_READ, "({'offset': <'zero'>},)")],
    },
    "dispatch_command": {
        name: [line.encode()] for name, line in {
            "power": "power on", "scan": "  scan   off", "pair": "pair 00:11:22:33:44:55",
            "connect": "connect 00:11:22:33:44:55 le", "devices": "list-devices",
            "attributes": "list-attributes 00:11:22:33:44:55",
            "ble_write": "ble-write 00002a37-0000-1000-8000-00805f9b34fb 0x01 2",
            "gatt_service": "gatt-service", "advertise": "advertise on",
            "service_read": "ble-service-read 00002a37-0000-1000-8000-00805f9b34fb",
            "notify_send": "notify-send 00002a37-0000-1000-8000-00805f9b34fb 7",
            "spp": "spp-connect 00:11:22:33:44:55", "many_words": "x 1 2 3 4 5 6 7 8 9 10 11 12",
            "nul_word": "\0power on", "tab": "po\twer on\n",
        }.items()
    },
}


# The GATT file's reader: the documented examples and a file with errors of several kinds.
EXAMPLES = os.path.join(HERE, "..", "docs", "examples")
SEEDS["gatt_file"] = {
    name: [open(os.path.join(EXAMPLES, name), "rb").read()]
    for name in ("environmental-sensor.json", "provisioning.json")
}
SEEDS["gatt_file"]["bad-flags.json"] = [
    b'{"services":[{"uuid":"181a","characteristics":[{"uuid":"2a6e","flags":["read","wirte"],'
    b'"value":"0x6c0"}]}],"advertisement":{"manufacturer_data":{"0xffff":"0x01"},'
    b'"service_data":{"181a":"x"}}}']


# The strict JSON reader: strict JSON, and what json-glib alone would take.
SEEDS["json_reader"] = {
    "object.json": [b'{"a": [1, -2.5e3, "x\\u00e9", true, null, {"b": {}}]}'],
    "repeated.json": [b'{"cmd":"power","cmd":"show"}'],
    "values.json": [b'[-18446744073709551586, "12\\u000034"]'],
    "lax.json": [b"{'a': 1} // c"],
}

# The decoders: a selector byte (see decoders_fuzz.cpp), then a frame of the documented examples.
DECODER_FRAMES = {
    "bthome-encrypted": (0, "41a47266c95f730011223378237214"),
    "bthome-plain": (1, "4002c40903bf1301610c020c530c48656c6c6f20576f726c6421"),
    "bthome-objects": (1, "403a01403c01034054020aff45110157eaf100010204"),
    "ibeacon": (2, "0215e2c56db5dffb48d2b060d0f5a71096e000010002c5"),
    "eddystone-uid": (3, "00e700010203040506070809aabbccddeeff0000"),
    "eddystone-url": (3, "10eb016578616d706c650078"),
    "eddystone-tlm": (3, "20000bb8188000000064000003e8"),
    "sig-ess": (4, "1a186e2af4096f2a8813"),
    "sig-battery": (4, "0f1864"),
    "report": (5, "0215e2c56db5dffb48d2b060d0f5a71096e000010002c5" "41a47266c95f730011223378237214"),
}
SEEDS["decoders"] = {name: [bytes([selector]) + bytes.fromhex(frame)]
                     for name, (selector, frame) in DECODER_FRAMES.items()}


def main():
    for target, seeds in SEEDS.items():
        directory = os.path.join(HERE, "corpus", target)
        os.makedirs(directory, exist_ok=True)
        for name, records in seeds.items():
            joiner = b"" if target == "dispatch_command" else SEPARATOR
            with open(os.path.join(directory, name), "wb") as seed:
                seed.write(joiner.join(records))
    return 0


if __name__ == "__main__":
    sys.exit(main())
