#!/usr/bin/python3
"""A simulated BlueZ 5.66 for tests: owns "org.bluez" on the bus of DBUS_SYSTEM_BUS_ADDRESS.

Every object is registered from introspection XML, so GDBus rejects calls with wrong signatures
as BlueZ's own gdbus layer does. One dispatcher records each call, applies the fail/stall rules
set through the control interface, then runs the BlueZ behaviour. Methods that must call back
into the caller (RegisterApplication, RegisterAdvertisement, the control's RemoteCall) do so
asynchronously, so the main loop never blocks.
"""
import argparse
import json
import os
import re
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BLUEZ = "org.bluez"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
CONTROL_PATH = "/io/halyard/FakeBluez"
CONTROL_IFACE = "io.halyard.FakeBluez1"

ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
DESCRIPTOR = "org.bluez.GattDescriptor1"
GATT_MANAGER = "org.bluez.GattManager1"
BATTERY = "org.bluez.Battery1"
ADV_MANAGER = "org.bluez.LEAdvertisingManager1"
AGENT_MANAGER = "org.bluez.AgentManager1"
AGENT = "org.bluez.Agent1"
AGENT_CAPABILITIES = ("DisplayOnly", "DisplayYesNo", "KeyboardOnly", "NoInputNoOutput",
                      "KeyboardDisplay", "")

# Property name -> (signature, writable), as BlueZ 5.66 declares them.
SCHEMAS = {
    ADAPTER: {
        "Address": ("s", False), "AddressType": ("s", False), "Name": ("s", False),
        "Alias": ("s", True), "Class": ("u", False), "Powered": ("b", True),
        "Discoverable": ("b", True), "Pairable": ("b", True),
        "PairableTimeout": ("u", True), "DiscoverableTimeout": ("u", True),
        "Discovering": ("b", False), "UUIDs": ("as", False), "Modalias": ("s", False),
    },
    DEVICE: {
        "Address": ("s", False), "AddressType": ("s", False), "Name": ("s", False),
        "Alias": ("s", True), "Class": ("u", False), "Appearance": ("q", False),
        "Icon": ("s", False), "Paired": ("b", False), "Trusted": ("b", True),
        "Blocked": ("b", True), "LegacyPairing": ("b", False), "RSSI": ("n", False),
        "Bonded": ("b", False),
        "Connected": ("b", False), "UUIDs": ("as", False), "Modalias": ("s", False),
        "Adapter": ("o", False), "ServicesResolved": ("b", False), "TxPower": ("n", False),
        "ManufacturerData": ("a{qv}", False), "ServiceData": ("a{sv}", False),
        "AdvertisingFlags": ("ay", False), "AdvertisingData": ("a{yv}", False),
    },
    BATTERY: {"Percentage": ("y", False), "Source": ("s", False)},
    SERVICE: {"UUID": ("s", False), "Primary": ("b", False), "Device": ("o", False),
              "Includes": ("ao", False)},
    CHARACTERISTIC: {"UUID": ("s", False), "Service": ("o", False), "Value": ("ay", False),
                     "Notifying": ("b", False), "Flags": ("as", False), "MTU": ("q", False)},
    DESCRIPTOR: {"UUID": ("s", False), "Characteristic": ("o", False), "Value": ("ay", False),
                 "Flags": ("as", False)},
    GATT_MANAGER: {},
    AGENT_MANAGER: {},
    ADV_MANAGER: {"ActiveInstances": ("y", False), "SupportedInstances": ("y", False),
                  "SupportedIncludes": ("as", False)},
}

METHODS = {
    ADAPTER: """
      <method name="StartDiscovery"/><method name="StopDiscovery"/>
      <method name="RemoveDevice"><arg name="device" type="o" direction="in"/></method>
      <method name="SetDiscoveryFilter"><arg name="properties" type="a{sv}" direction="in"/></method>
      <method name="GetDiscoveryFilters"><arg name="filters" type="as" direction="out"/></method>""",
    DEVICE: """
      <method name="Connect"/><method name="Disconnect"/>
      <method name="ConnectProfile"><arg name="UUID" type="s" direction="in"/></method>
      <method name="DisconnectProfile"><arg name="UUID" type="s" direction="in"/></method>
      <method name="Pair"/><method name="CancelPairing"/>""",
    SERVICE: "",
    BATTERY: "",
    CHARACTERISTIC: """
      <method name="ReadValue"><arg name="options" type="a{sv}" direction="in"/>
        <arg name="value" type="ay" direction="out"/></method>
      <method name="WriteValue"><arg name="value" type="ay" direction="in"/>
        <arg name="options" type="a{sv}" direction="in"/></method>
      <method name="StartNotify"/><method name="StopNotify"/>""",
    DESCRIPTOR: """
      <method name="ReadValue"><arg name="options" type="a{sv}" direction="in"/>
        <arg name="value" type="ay" direction="out"/></method>
      <method name="WriteValue"><arg name="value" type="ay" direction="in"/>
        <arg name="options" type="a{sv}" direction="in"/></method>""",
    GATT_MANAGER: """
      <method name="RegisterApplication"><arg name="application" type="o" direction="in"/>
        <arg name="options" type="a{sv}" direction="in"/></method>
      <method name="UnregisterApplication"><arg name="application" type="o" direction="in"/></method>""",
    AGENT_MANAGER: """
      <method name="RegisterAgent"><arg name="agent" type="o" direction="in"/>
        <arg name="capability" type="s" direction="in"/></method>
      <method name="UnregisterAgent"><arg name="agent" type="o" direction="in"/></method>
      <method name="RequestDefaultAgent"><arg name="agent" type="o" direction="in"/></method>""",
    ADV_MANAGER: """
      <method name="RegisterAdvertisement"><arg name="advertisement" type="o" direction="in"/>
        <arg name="options" type="a{sv}" direction="in"/></method>
      <method name="UnregisterAdvertisement"><arg name="service" type="o" direction="in"/></method>""",
}

PROPERTIES_XML = """
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
    <method name="Set"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="in"/></method>
    <signal name="PropertiesChanged"><arg type="s"/><arg type="a{sv}"/><arg type="as"/></signal>
  </interface>"""

OBJECT_MANAGER_XML = """
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
    <signal name="InterfacesAdded"><arg type="o"/><arg type="a{sa{sv}}"/></signal>
    <signal name="InterfacesRemoved"><arg type="o"/><arg type="as"/></signal>
  </interface>"""

CONTROL_XML = """
  <interface name="io.halyard.FakeBluez1">
    <method name="AddAdapter"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="AddDevice"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="AddObject"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="AddObjectTyped"><arg type="o" direction="in"/><arg type="a{sa{sv}}" direction="in"/></method>
    <method name="AddInterfaces"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="RemoveObject"><arg type="o" direction="in"/></method>
    <method name="AddInterface"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/></method>
    <method name="RemoveInterface"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Report"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="DiscoveryFilters"><arg type="a{sa{sv}}" direction="out"/></method>
    <method name="Announce"><arg type="o" direction="in"/></method>
    <method name="SetProperty"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="v" direction="in"/><arg type="b" direction="in"/></method>
    <method name="EmitSignal"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="v" direction="in"/></method>
    <method name="FailNext"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/></method>
    <method name="StallNext"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/></method>
    <method name="ConnectResolves"><arg type="o" direction="in"/><arg type="d" direction="in"/></method>
    <method name="ClearRules"/>
    <method name="FailProperties"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/></method>
    <method name="Calls"><arg type="a(ssssav)" direction="out"/></method>
    <method name="ClearCalls"/>
    <method name="Notify"><arg type="o" direction="in"/><arg type="ay" direction="in"/></method>
    <method name="RemoteCall"><arg type="s" direction="in"/><arg type="o" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="av" direction="in"/>
      <arg type="d" direction="in"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="av" direction="out"/></method>
    <method name="Signals"><arg type="a(ssssav)" direction="out"/></method>
    <method name="ClearSignals"/>
    <method name="Agents"><arg type="a(sosb)" direction="out"/></method>
    <method name="PairAsks"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="av" direction="in"/><arg type="av" direction="in"/></method>
    <method name="Applications"><arg type="a(sooa{oa{sa{sv}}})" direction="out"/></method>
    <method name="Advertisements"><arg type="a(sooa{sv})" direction="out"/></method>
    <method name="ReleaseAdvertisements"/>
    <method name="Churn"><arg type="o" direction="in"/><arg type="u" direction="in"/>
      <arg type="u" direction="in"/></method>
    <method name="ChurnSteps"><arg type="u" direction="out"/></method>
    <method name="ReleaseName"/><method name="AcquireName"/><method name="Quit"/>
  </interface>"""

CHAR_FLAGS = {
    "broadcast", "read", "write-without-response", "write", "notify", "indicate",
    "authenticated-signed-writes", "extended-properties", "reliable-write",
    "writable-auxiliaries", "encrypt-read", "encrypt-write", "encrypt-notify",
    "encrypt-indicate", "encrypt-authenticated-read", "encrypt-authenticated-write",
    "encrypt-authenticated-notify", "encrypt-authenticated-indicate", "secure-read",
    "secure-write", "secure-notify", "secure-indicate", "authorize",
}
DESC_FLAGS = {
    "read", "write", "encrypt-read", "encrypt-write", "encrypt-authenticated-read",
    "encrypt-authenticated-write", "secure-read", "secure-write", "authorize",
}
UUID_RE = re.compile(
    r"^(?:(?:0x)?[0-9a-fA-F]{4}|(?:0x)?[0-9a-fA-F]{8}|"
    r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$")


class BluezError(Exception):
    def __init__(self, name, message):
        super().__init__(message)
        self.name = name
        self.message = message


def failed(msg):
    return BluezError("org.bluez.Error.Failed", msg)


def invalid_args():
    return BluezError("org.bluez.Error.InvalidArguments", "Invalid arguments in method call")


def interface_xml(iface):
    props = "".join(
        '<property name="%s" type="%s" access="%s"/>' % (n, s, "readwrite" if w else "read")
        for n, (s, w) in SCHEMAS[iface].items())
    return '<interface name="%s">%s%s</interface>' % (iface, METHODS[iface], props)


NODE_INFO = Gio.DBusNodeInfo.new_for_xml(
    "<node>%s%s%s%s</node>" % ("".join(interface_xml(i) for i in SCHEMAS), PROPERTIES_XML,
                               OBJECT_MANAGER_XML, CONTROL_XML))


def info(iface):
    return NODE_INFO.lookup_interface(iface)


def to_variant(iface, name, value):
    if isinstance(value, GLib.Variant):
        return value
    sig = SCHEMAS.get(iface, {}).get(name, (None,))[0]
    if sig is None:
        raise BluezError("org.freedesktop.DBus.Error.InvalidArgs",
                         "unknown property %s.%s: use AddObjectTyped" % (iface, name))
    if sig == "ay" and isinstance(value, str):
        value = value.encode()
    return GLib.Variant(sig, value)


def ancestors(path):
    """"/org/bluez/hci0/dev_1" -> "/org/bluez/hci0", "/org/bluez", "/org"."""
    while True:
        path = path.rpartition("/")[0]
        if not path:
            return
        yield path


class FakeBluez:
    def __init__(self, conn, loop):
        self.conn = conn
        self.loop = loop
        self.objects = {}  # path -> {iface: {name: GLib.Variant}}, insertion = creation order
        self.registrations = {}  # path -> [registration ids]
        self.below = {}  # path -> set of the object paths under it (spares a walk of all objects)
        self.calls = []
        self.rules = []  # dicts: path, iface, method, count, error/message or stall
        self.failing_properties = {}  # path -> (error, message)
        self.resolve_after = {}  # device path -> seconds from Connect to ServicesResolved (< 0: never)
        self.discovery = {}  # adapter path -> set of client unique names
        self.filters = {}  # adapter path -> {client unique name: a{sv} filter}
        self.apps = []  # dicts: sender, adapter, path, objects
        self.adverts = []  # dicts: sender, adapter, path, properties
        self.agents = []  # dicts: sender, path, capability; registration order
        self.default_agent = None  # (sender, path)
        self.pair_asks = {}  # device path -> (agent method, extra arguments, expected reply)
        self.signals = []
        self.name_id = 0
        conn.register_object(CONTROL_PATH, info(CONTROL_IFACE), self.on_control_call, None, None)
        self.register("/", [OBJECT_MANAGER])
        # As BlueZ's: on /org/bluez, outside the object manager's list.
        self.register("/org/bluez", [AGENT_MANAGER])
        conn.signal_subscribe(None, None, None, None, None, Gio.DBusSignalFlags.NONE,
                              self.on_any_signal)

    # ----- objects -----
    def register(self, path, ifaces):
        ids = self.registrations.setdefault(path, [])
        for iface in ifaces:
            ids.append(self.conn.register_object(path, info(iface), self.on_call, None, None))

    def add_object(self, path, interfaces, announce=True):
        if not GLib.Variant.is_object_path(path):
            raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", "bad path")
        if path in self.objects:
            raise BluezError("org.bluez.Error.AlreadyExists", "Already Exists")
        props = {}
        for iface, values in interfaces.items():
            if iface not in SCHEMAS:
                raise BluezError("org.freedesktop.DBus.Error.InvalidArgs",
                                 "unknown interface " + iface)
            props[iface] = {n: to_variant(iface, n, v) for n, v in values.items()}
        self.objects[path] = props
        for ancestor in ancestors(path):
            self.below.setdefault(ancestor, set()).add(path)
        self.register(path, list(props) + [PROPERTIES])
        if announce:
            self.announce(path)

    def add_interfaces(self, path, interfaces):
        """Interfaces that an object gains later; InterfacesAdded names only those, as BlueZ's
        does (a GattManager1 that comes after its adapter)."""
        if path not in self.objects:
            raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")
        added = {}
        for iface, values in interfaces.items():
            if iface not in SCHEMAS or iface in self.objects[path]:
                raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", "cannot add " + iface)
            added[iface] = {n: to_variant(iface, n, v) for n, v in values.items()}
        self.objects[path].update(added)
        self.register(path, list(added))
        self.emit("/", OBJECT_MANAGER, "InterfacesAdded",
                  GLib.Variant.new_tuple(GLib.Variant("o", path), GLib.Variant("a{sa{sv}}", added)))

    def interfaces_of(self, path):
        """The interface dictionary as BlueZ's gdbus reports it."""
        entries = [(INTROSPECTABLE, {})]
        for n, (iface, props) in enumerate(self.objects[path].items()):
            entries.append((iface, dict(props)))
            if n == 0:
                entries.append((PROPERTIES, {}))
        return GLib.Variant("a{sa{sv}}", dict(entries))

    def announce(self, path):
        self.emit("/", OBJECT_MANAGER, "InterfacesAdded",
                  GLib.Variant.new_tuple(GLib.Variant("o", path), self.interfaces_of(path)))

    def remove_object(self, path):
        if path not in self.objects:
            raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")
        children = list(self.below.get(path, ()))
        for victim in sorted(children, key=lambda p: -p.count("/")) + [path]:
            for ancestor in ancestors(victim):
                under = self.below[ancestor]
                under.discard(victim)
                if not under:
                    del self.below[ancestor]
            ifaces = [INTROSPECTABLE] + list(self.objects[victim]) + [PROPERTIES]
            for rid in self.registrations.pop(victim, []):
                self.conn.unregister_object(rid)
            del self.objects[victim]
            self.discovery.pop(victim, None)
            self.emit("/", OBJECT_MANAGER, "InterfacesRemoved",
                      GLib.Variant("(oas)", (victim, ifaces)))

    def emit(self, path, iface, name, body):
        self.conn.emit_signal(None, path, iface, name, body)

    def get(self, path, iface, name):
        return self.objects[path][iface].get(name)

    def set_property(self, path, iface, name, value, notify=True, always=False):
        props = self.objects[path][iface]
        old = props.get(name)
        props[name] = value
        if notify and (always or old is None or not old.equal(value)):
            self.emit(path, PROPERTIES, "PropertiesChanged",
                      GLib.Variant("(sa{sv}as)", (iface, {name: value}, [])))

    def add_adapter(self, name, props):
        path = "/org/bluez/" + name
        digit = int(name[-1]) if name[-1:].isdigit() else 0
        values = {
            "Address": "00:AA:01:00:00:%02X" % digit, "AddressType": "public",
            "Name": "fakebluez-" + name, "Class": 0, "Powered": False,
            "Discoverable": False, "Pairable": False, "PairableTimeout": 0,
            "DiscoverableTimeout": 180, "Discovering": False,
            "UUIDs": [], "Modalias": "usb:v1D6Bp0246d0542",
        }
        values.update(props)
        values.setdefault("Alias", values["Name"])
        self.add_object(path, {ADAPTER: values, GATT_MANAGER: {},
                               ADV_MANAGER: {"ActiveInstances": 0, "SupportedInstances": 5,
                                             "SupportedIncludes": ["tx-power", "appearance",
                                                                   "local-name"]}})
        self.discovery[path] = set()
        return path

    def add_device(self, adapter, address, props):
        if adapter not in self.objects or ADAPTER not in self.objects[adapter]:
            raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")
        path = "%s/dev_%s" % (adapter, address.replace(":", "_"))
        values = {"Address": address, "AddressType": "public",
                  "Alias": address.replace(":", "-"), "Paired": False, "Bonded": False,
                  "Trusted": False,
                  "Blocked": False, "LegacyPairing": False, "Connected": False, "UUIDs": [],
                  "Adapter": GLib.Variant("o", adapter), "ServicesResolved": False}
        # A device added as connected has its services resolved, as BlueZ's would by then.
        values["ServicesResolved"] = bool(props.get("Connected", False))
        values.update(props)
        self.add_object(path, {DEVICE: values})
        return path

    # ----- dispatch -----
    def take_rule(self, path, iface, method):
        for rule in self.rules:
            if rule["count"] > 0 and rule["path"] in ("", path) and \
                    rule["iface"] in ("", iface) and rule["method"] in ("", method):
                rule["count"] -= 1
                return rule
        return None

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        self.calls.append((sender, path, iface, method, params))
        rule = self.take_rule(path, iface, method)
        if rule and "stall" in rule:
            GLib.timeout_add(int(rule["stall"] * 1000), self.run_call,
                             sender, path, iface, method, params, invocation)
        elif rule:
            invocation.return_dbus_error(rule["error"], rule["message"])
        else:
            self.run_call(sender, path, iface, method, params, invocation)
        return None

    def run_call(self, sender, path, iface, method, params, invocation):
        try:
            handler = getattr(self, "do_%s_%s" % (iface.split(".")[-1], method), None)
            if handler is None:
                raise BluezError("org.freedesktop.DBus.Error.UnknownMethod",
                                 "Method %s not implemented" % method)
            result = handler(sender, path, invocation, *bluez_args(params))
            if result is not ASYNC:
                invocation.return_value(result)
        except BluezError as e:
            invocation.return_dbus_error(e.name, e.message)
        except Exception as e:  # a fault in the fake must show, not hang the caller
            print("fakebluez: %s.%s failed: %r" % (iface, method, e), file=sys.stderr, flush=True)
            invocation.return_dbus_error("org.bluez.Error.Failed", "fakebluez: %r" % e)
        return False

    # ----- ObjectManager and Properties -----
    def do_ObjectManager_GetManagedObjects(self, sender, path, inv):
        entries = [(p, self.interfaces_of(p)) for p in self.objects]
        builder = GLib.VariantBuilder.new(GLib.VariantType.new("a{oa{sa{sv}}}"))
        for p, ifaces in entries:
            builder.add_value(GLib.Variant.new_dict_entry(GLib.Variant("o", p), ifaces))
        return GLib.Variant.new_tuple(builder.end())

    def props_of(self, path, iface):
        if path in self.failing_properties:
            raise BluezError(*self.failing_properties[path])
        props = self.objects.get(path, {}).get(iface)
        if props is None:
            raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", "No such interface '%s'" % iface)
        return props

    def do_Properties_Get(self, sender, path, inv, iface, name):
        props = self.props_of(path, iface)
        if name not in props:
            raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", "No such property '%s'" % name)
        return GLib.Variant("(v)", (props[name],))

    def do_Properties_GetAll(self, sender, path, inv, iface):
        return GLib.Variant("(a{sv})", (dict(self.props_of(path, iface)),))

    def do_Properties_Set(self, sender, path, inv, iface, name, value):
        props = self.props_of(path, iface)
        if name not in props:
            raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", "No such property '%s'" % name)
        sig, writable = SCHEMAS[iface].get(name, (props[name].get_type_string(), False))
        if not writable:
            raise BluezError("org.freedesktop.DBus.Error.PropertyReadOnly", "Property '%s' is not writable" % name)
        if value.get_type_string() != sig:
            raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", "Invalid arguments in method call")
        self.set_property(path, iface, name, value)
        return None

    # ----- Adapter1 -----
    def update_discovering(self, adapter):
        self.set_property(adapter, ADAPTER, "Discovering",
                          GLib.Variant("b", bool(self.discovery.get(adapter))))

    def do_Adapter1_StartDiscovery(self, sender, path, inv):
        clients = self.discovery.setdefault(path, set())
        if sender in clients:
            raise BluezError("org.bluez.Error.InProgress", "Operation already in progress")
        clients.add(sender)
        self.update_discovering(path)
        return None

    def do_Adapter1_StopDiscovery(self, sender, path, inv):
        clients = self.discovery.setdefault(path, set())
        if sender not in clients:
            raise failed("No discovery started")
        clients.discard(sender)
        self.update_discovering(path)
        return None

    def do_Adapter1_SetDiscoveryFilter(self, sender, path, inv, props):
        # As BlueZ 5.66 checks it: known keys of the right types, one transport word, RSSI and
        # Pathloss not together; an empty filter clears the client's.
        # dbus-python style unpacking loses the inner types: check the Python values instead.
        types = {"UUIDs": list, "RSSI": int, "Pathloss": int, "Transport": str,
                 "DuplicateData": bool, "Discoverable": bool, "Pattern": str}
        values = {}
        for key, value in props.items():
            wanted = types.get(key)
            if wanted is None or not isinstance(value, wanted) or \
                    (wanted is int and isinstance(value, bool)):
                raise invalid_args()
            values[key] = value
        if "RSSI" in values and "Pathloss" in values:
            raise invalid_args()
        if "Transport" in values and values["Transport"] not in ("auto", "bredr", "le"):
            raise invalid_args()
        clients = self.filters.setdefault(path, {})
        if values:
            clients[sender] = values
        else:
            clients.pop(sender, None)
        return None

    def do_Adapter1_GetDiscoveryFilters(self, sender, path, inv):
        return GLib.Variant("(as)", (["UUIDs", "RSSI", "Pathloss", "Transport",
                                      "DuplicateData", "Discoverable", "Pattern"],))

    def do_Adapter1_RemoveDevice(self, sender, path, inv, device):
        if device not in self.objects or DEVICE not in self.objects[device] or \
                not device.startswith(path + "/"):
            raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")
        self.remove_object(device)
        return None

    # ----- Device1 -----
    def do_Device1_Pair(self, sender, path, inv):
        if self.get(path, DEVICE, "Paired").unpack():
            raise BluezError("org.bluez.Error.AlreadyExists", "Already Exists")
        ask = self.pair_asks.pop(path, None)
        if ask is None:
            self.paired(path)
            return None
        method, extra, expected = ask
        if self.default_agent is None:
            raise BluezError("org.bluez.Error.AuthenticationFailed", "Authentication Failed")
        dest, agent_path = self.default_agent

        def done(conn, res):
            try:
                reply = conn.call_finish(res)
            except GLib.Error as e:
                name = Gio.DBusError.get_remote_error(e) or ""
                error = {"org.bluez.Error.Rejected": ("org.bluez.Error.AuthenticationRejected",
                                                      "Authentication Rejected"),
                         "org.bluez.Error.Canceled": ("org.bluez.Error.AuthenticationCanceled",
                                                      "Authentication Canceled")}.get(
                    name, ("org.bluez.Error.AuthenticationFailed", "Authentication Failed"))
                inv.return_dbus_error(*error)
                return
            got = children(reply) if reply else []
            if expected and [v.unpack() for v in got] != [v.unpack() for v in expected]:
                inv.return_dbus_error("org.bluez.Error.AuthenticationFailed", "Authentication Failed")
                return
            self.paired(path)
            inv.return_value(None)

        body = GLib.Variant.new_tuple(GLib.Variant("o", path), *extra)
        self.conn.call(dest, agent_path, AGENT, method, body, None, Gio.DBusCallFlags.NONE,
                       60000, None, done)
        return ASYNC

    def paired(self, path):
        # The kernel keeps a key only while the adapter is pairable ("No Bonding" otherwise).
        adapter = self.get(path, DEVICE, "Adapter").unpack()
        bonded = bool(self.objects.get(adapter, {}).get(ADAPTER, {}).get(
            "Pairable", GLib.Variant("b", False)).unpack())
        self.set_property(path, DEVICE, "Bonded", GLib.Variant("b", bonded))
        self.set_property(path, DEVICE, "Paired", GLib.Variant("b", True))

    # ----- AgentManager1 -----
    def do_AgentManager1_RegisterAgent(self, sender, path, inv, agent, capability):
        if capability not in AGENT_CAPABILITIES:
            raise invalid_args()
        if any(a["sender"] == sender for a in self.agents):
            raise BluezError("org.bluez.Error.AlreadyExists", "Already Exists")
        self.agents.append({"sender": sender, "path": agent, "capability": capability})
        return None

    def do_AgentManager1_UnregisterAgent(self, sender, path, inv, agent):
        for a in self.agents:
            if a["sender"] == sender and a["path"] == agent:
                self.agents.remove(a)
                if self.default_agent == (sender, agent):
                    self.default_agent = None
                return None
        raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")

    def do_AgentManager1_RequestDefaultAgent(self, sender, path, inv, agent):
        if not any(a["sender"] == sender and a["path"] == agent for a in self.agents):
            raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")
        self.default_agent = (sender, agent)
        return None

    def do_Device1_CancelPairing(self, sender, path, inv):
        raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")

    def do_Device1_Connect(self, sender, path, inv):
        self.set_property(path, DEVICE, "Connected", GLib.Variant("b", True))
        delay = self.resolve_after.get(path, 0)
        if delay == 0:
            self.set_property(path, DEVICE, "ServicesResolved", GLib.Variant("b", True))
        elif delay > 0:
            def resolve():
                if path in self.objects and self.get(path, DEVICE, "Connected").unpack():
                    self.set_property(path, DEVICE, "ServicesResolved", GLib.Variant("b", True))
                return False
            GLib.timeout_add(int(delay * 1000), resolve)
        return None

    def do_Device1_ConnectProfile(self, sender, path, inv, uuid):
        return self.do_Device1_Connect(sender, path, inv)

    def do_Device1_Disconnect(self, sender, path, inv):
        if not self.get(path, DEVICE, "Connected").unpack():
            raise BluezError("org.bluez.Error.NotConnected", "Not Connected")
        self.set_property(path, DEVICE, "ServicesResolved", GLib.Variant("b", False))
        self.set_property(path, DEVICE, "Connected", GLib.Variant("b", False))
        return None

    def do_Device1_DisconnectProfile(self, sender, path, inv, uuid):
        return self.do_Device1_Disconnect(sender, path, inv)

    # ----- remote GATT -----
    def flags(self, path, iface):
        flags = self.get(path, iface, "Flags")
        return set(flags.unpack()) if flags is not None else set()

    def read_value(self, path, iface, options):
        if "read" not in self.flags(path, iface):
            raise BluezError("org.bluez.Error.NotPermitted", "Read not permitted")
        value = self.get(path, iface, "Value") or GLib.Variant("ay", b"")
        offset = options.get("offset", 0)
        # The bytes whole (PyGObject converts an "ay" element by element: a long value took
        # most of a second).
        data = (value.get_data_as_bytes().get_data() if value.get_type_string() == "ay"
                else bytes(value.unpack()))[offset:]
        read = GLib.Variant.new_from_bytes(GLib.VariantType.new("ay"), GLib.Bytes.new(data), True)
        # BlueZ stores every value read and signals "Value" even when it did not change.
        self.set_property(path, iface, "Value", read, always=True)
        return GLib.Variant.new_tuple(read)

    def write_value(self, path, iface, value, options, allowed):
        if not (self.flags(path, iface) & allowed):
            raise BluezError("org.bluez.Error.NotPermitted", "Write not permitted")
        # The remote side keeps the bytes (a later read returns them), but BlueZ signals a
        # remote "Value" only after a read or a notification, never after a write.
        self.set_property(path, iface, "Value", GLib.Variant("ay", bytes(value)), notify=False)
        return None

    def do_GattCharacteristic1_ReadValue(self, sender, path, inv, options):
        return self.read_value(path, CHARACTERISTIC, options)

    def do_GattCharacteristic1_WriteValue(self, sender, path, inv, value, options):
        return self.write_value(path, CHARACTERISTIC, value, options,
                                {"write", "write-without-response"})

    def do_GattCharacteristic1_StartNotify(self, sender, path, inv):
        if not (self.flags(path, CHARACTERISTIC) & {"notify", "indicate"}):
            raise BluezError("org.bluez.Error.NotSupported", "Operation is not supported")
        self.set_property(path, CHARACTERISTIC, "Notifying", GLib.Variant("b", True))
        return None

    def do_GattCharacteristic1_StopNotify(self, sender, path, inv):
        notifying = self.get(path, CHARACTERISTIC, "Notifying")
        if notifying is None or not notifying.unpack():
            raise failed("No notify session started")
        self.set_property(path, CHARACTERISTIC, "Notifying", GLib.Variant("b", False))
        return None

    def do_GattDescriptor1_ReadValue(self, sender, path, inv, options):
        return self.read_value(path, DESCRIPTOR, options)

    def do_GattDescriptor1_WriteValue(self, sender, path, inv, value, options):
        return self.write_value(path, DESCRIPTOR, value, options, {"write"})

    # ----- GattManager1 -----
    def do_GattManager1_RegisterApplication(self, sender, path, inv, app, options):
        if any(a["sender"] == sender and a["path"] == app for a in self.apps):
            raise BluezError("org.bluez.Error.AlreadyExists", "Already Exists")

        def done(conn, res):
            try:
                reply = conn.call_finish(res)
                objects = reply.get_child_value(0)
                self.validate_application(app, objects.unpack())
            except GLib.Error as e:
                print("fakebluez: GetManagedObjects on %s failed: %s" % (sender, e.message),
                      file=sys.stderr, flush=True)
                inv.return_dbus_error("org.bluez.Error.Failed", "Failed to read application")
                return
            except BluezError as e:
                inv.return_dbus_error(e.name, e.message)
                return
            if any(a["sender"] == sender and a["path"] == app for a in self.apps):
                inv.return_dbus_error("org.bluez.Error.AlreadyExists", "Already Exists")
                return
            self.apps.append({"sender": sender, "adapter": path, "path": app, "objects": objects})
            inv.return_value(None)

        self.conn.call(sender, app, OBJECT_MANAGER, "GetManagedObjects", None,
                       GLib.VariantType.new("(a{oa{sa{sv}}})"), Gio.DBusCallFlags.NONE, 25000,
                       None, done)
        return ASYNC

    @staticmethod
    def validate_application(root, objects):
        prefix = root.rstrip("/") + "/"
        services, chars = set(), set()
        in_tree = {p: i for p, i in objects.items() if p == root or p.startswith(prefix)}
        for p, ifaces in in_tree.items():
            if SERVICE in ifaces:
                services.add(p)
            if CHARACTERISTIC in ifaces:
                chars.add(p)
        if not services:
            raise invalid_args()
        for p, ifaces in in_tree.items():
            for iface, known, parent_key, parents in (
                    (SERVICE, None, None, None),
                    (CHARACTERISTIC, CHAR_FLAGS, "Service", services),
                    (DESCRIPTOR, DESC_FLAGS, "Characteristic", chars)):
                if iface not in ifaces:
                    continue
                props = ifaces[iface]
                uuid = props.get("UUID")
                if not isinstance(uuid, str) or not UUID_RE.match(uuid):
                    raise invalid_args()
                if parent_key and props.get(parent_key) not in parents:
                    raise invalid_args()
                if known is not None:
                    flags = props.get("Flags")
                    if not isinstance(flags, list) or not flags or \
                            any(f not in known for f in flags):
                        raise invalid_args()

    def do_GattManager1_UnregisterApplication(self, sender, path, inv, app):
        for a in self.apps:
            if a["sender"] == sender and a["path"] == app:
                self.apps.remove(a)
                return None
        raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")

    # ----- LEAdvertisingManager1 -----
    def do_LEAdvertisingManager1_RegisterAdvertisement(self, sender, path, inv, adv, options):
        if any(a["sender"] == sender and a["path"] == adv for a in self.adverts):
            raise BluezError("org.bluez.Error.AlreadyExists", "Already Exists")

        def done(conn, res):
            try:
                props = conn.call_finish(res).get_child_value(0)
            except GLib.Error as e:
                print("fakebluez: GetAll on %s failed: %s" % (sender, e.message),
                      file=sys.stderr, flush=True)
                inv.return_dbus_error("org.bluez.Error.Failed", "Failed to parse advertisement.")
                return
            kind = props.lookup_value("Type", None)
            if kind is None or not kind.is_of_type(GLib.VariantType.new("s")) or \
                    kind.unpack() not in ("broadcast", "peripheral"):
                inv.return_dbus_error("org.bluez.Error.InvalidArguments",
                                      "Invalid arguments in method call")
                return
            self.adverts.append({"sender": sender, "adapter": path, "path": adv, "props": props})
            self.set_property(path, ADV_MANAGER, "ActiveInstances",
                              GLib.Variant("y", len(self.adverts)))
            inv.return_value(None)

        self.conn.call(sender, adv, PROPERTIES, "GetAll",
                       GLib.Variant("(s)", ("org.bluez.LEAdvertisement1",)),
                       GLib.VariantType.new("(a{sv})"), Gio.DBusCallFlags.NONE, 25000, None, done)
        return ASYNC

    def do_LEAdvertisingManager1_UnregisterAdvertisement(self, sender, path, inv, adv):
        for a in self.adverts:
            if a["sender"] == sender and a["path"] == adv:
                self.adverts.remove(a)
                self.set_property(path, ADV_MANAGER, "ActiveInstances",
                                  GLib.Variant("y", len(self.adverts)))
                return None
        raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")

    # ----- bus signals: clients leaving, and what others emit -----
    def on_any_signal(self, conn, sender, path, iface, member, params):
        if iface == "org.freedesktop.DBus" and member == "NameOwnerChanged":
            name, old, new = params.unpack()
            if name.startswith(":") and not new:
                self.client_left(name)
            return
        if sender == conn.get_unique_name() or sender == "org.freedesktop.DBus":
            return
        self.signals.append((sender, path, iface, member, params))

    def client_left(self, name):
        for adapter, clients in self.discovery.items():
            if name in clients:
                clients.discard(name)
                self.update_discovering(adapter)
        for clients in self.filters.values():
            clients.pop(name, None)
        self.apps = [a for a in self.apps if a["sender"] != name]
        self.adverts = [a for a in self.adverts if a["sender"] != name]
        self.agents = [a for a in self.agents if a["sender"] != name]
        if self.default_agent and self.default_agent[0] == name:
            self.default_agent = None

    # ----- control interface -----
    def on_control_call(self, conn, sender, path, iface, method, params, invocation):
        try:
            result = getattr(self, "ctl_" + method)(
                invocation, *[params.get_child_value(i) for i in range(params.n_children())])
            if result is not ASYNC:
                invocation.return_value(result)
        except BluezError as e:
            invocation.return_dbus_error(e.name, e.message)
        except Exception as e:
            invocation.return_dbus_error("io.halyard.FakeBluez.Error", repr(e))

    # Control arguments arrive as GLib.Variant children, so typed values keep their type.
    def ctl_AddAdapter(self, inv, name, props_json):
        return GLib.Variant("(o)", (self.add_adapter(name.unpack(),
                                                     json.loads(props_json.unpack() or "{}")),))

    def ctl_AddDevice(self, inv, adapter, address, props_json):
        return GLib.Variant("(o)", (self.add_device(adapter.unpack(), address.unpack(),
                                                    json.loads(props_json.unpack() or "{}")),))

    def ctl_AddObject(self, inv, path, ifaces_json):
        self.add_object(path.unpack(), json.loads(ifaces_json.unpack()))

    def ctl_AddObjectTyped(self, inv, path, ifaces):
        typed = {}
        for i in range(ifaces.n_children()):
            entry = ifaces.get_child_value(i)
            props = entry.get_child_value(1)
            typed[entry.get_child_value(0).unpack()] = {
                props.get_child_value(j).get_child_value(0).unpack():
                    props.get_child_value(j).get_child_value(1).get_variant()
                for j in range(props.n_children())}
        self.add_object(path.unpack(), typed)

    def ctl_AddInterfaces(self, inv, path, ifaces_json):
        self.add_interfaces(path.unpack(), json.loads(ifaces_json.unpack()))

    def ctl_RemoveObject(self, inv, path):
        self.remove_object(path.unpack())

    def ctl_AddInterface(self, inv, path, iface, props):
        """One interface with typed values (Battery1 once connected, say)."""
        values = {props.get_child_value(j).get_child_value(0).unpack():
                  props.get_child_value(j).get_child_value(1).get_variant()
                  for j in range(props.n_children())}
        self.add_interfaces(path.unpack(), {iface.unpack(): values})

    def ctl_RemoveInterface(self, inv, path, iface):
        path, iface = path.unpack(), iface.unpack()
        if path not in self.objects or iface not in self.objects[path]:
            raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")
        del self.objects[path][iface]
        self.emit("/", OBJECT_MANAGER, "InterfacesRemoved", GLib.Variant("(oas)", (path, [iface])))

    def ctl_Report(self, inv, path, props):
        """One advertising report of a device: its properties set and signalled together, even
        unchanged ones, as BlueZ does with duplicate data on."""
        path = path.unpack()
        if path not in self.objects or DEVICE not in self.objects[path]:
            raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")
        changed = {}
        for j in range(props.n_children()):
            entry = props.get_child_value(j)
            name = entry.get_child_value(0).unpack()
            changed[name] = entry.get_child_value(1).get_variant()
            self.objects[path][DEVICE][name] = changed[name]
        self.emit(path, PROPERTIES, "PropertiesChanged",
                  GLib.Variant("(sa{sv}as)", (DEVICE, changed, [])))

    def ctl_DiscoveryFilters(self, inv):
        """The filter each client set, by client, merged over the adapters."""
        signatures = {"UUIDs": "as", "RSSI": "n", "Pathloss": "q", "Transport": "s",
                      "DuplicateData": "b", "Discoverable": "b", "Pattern": "s"}
        merged = {}
        for clients in self.filters.values():
            for client, values in clients.items():
                merged[client] = {k: GLib.Variant(signatures[k], v) for k, v in values.items()}
        return GLib.Variant("(a{sa{sv}})", (merged,))

    def ctl_Announce(self, inv, path):
        path = path.unpack()
        if path not in self.objects:
            raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")
        self.announce(path)

    def ctl_SetProperty(self, inv, path, iface, name, value, notify):
        path, iface, name, notify = path.unpack(), iface.unpack(), name.unpack(), notify.unpack()
        if path not in self.objects or iface not in self.objects[path]:
            raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")
        self.set_property(path, iface, name, value.get_variant(), notify)

    def ctl_EmitSignal(self, inv, path, iface, name, body):
        path, iface, name, body = path.unpack(), iface.unpack(), name.unpack(), body.get_variant()
        if not body.get_type_string().startswith("("):
            body = GLib.Variant.new_tuple(body)
        self.emit(path, iface, name, body)

    def ctl_FailNext(self, inv, *args):
        path, iface, method, count, error, message = [a.unpack() for a in args]
        self.rules.append({"path": path, "iface": iface, "method": method, "count": count,
                           "error": error, "message": message})

    def ctl_StallNext(self, inv, *args):
        path, iface, method, count, seconds = [a.unpack() for a in args]
        self.rules.append({"path": path, "iface": iface, "method": method, "count": count,
                           "stall": seconds})

    def ctl_ConnectResolves(self, inv, path, seconds):
        self.resolve_after[path.unpack()] = seconds.unpack()

    def ctl_ClearRules(self, inv):
        self.rules.clear()
        self.failing_properties.clear()

    def ctl_FailProperties(self, inv, *args):
        path, error, message = [a.unpack() for a in args]
        if error:
            self.failing_properties[path] = (error, message)
        else:
            self.failing_properties.pop(path, None)

    def ctl_Calls(self, inv):
        return GLib.Variant("(a(ssssav))", ([(s, p, i, m, children(a)) for s, p, i, m, a in self.calls],))

    def ctl_ClearCalls(self, inv):
        self.calls.clear()

    def ctl_Notify(self, inv, path, value):
        path = path.unpack()
        iface = CHARACTERISTIC if CHARACTERISTIC in self.objects.get(path, {}) else DESCRIPTOR
        if iface not in self.objects.get(path, {}):
            raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")
        # A notification signals "Value" even when it repeats the value before it.
        # The bytes as they came (unpacking a megabyte element by element takes seconds).
        value = GLib.Variant.new_from_bytes(GLib.VariantType.new("ay"), value.get_data_as_bytes(), True)
        self.set_property(path, iface, "Value", value, always=True)

    def ctl_RemoteCall(self, inv, *args):
        dest, path, iface, method = [a.unpack() for a in args[:4]]
        args, timeout = args[4], args[5].unpack()
        if not dest:
            if not self.apps:
                raise BluezError("org.bluez.Error.DoesNotExist", "no application registered")
            dest = self.apps[-1]["sender"]
        items = [args.get_child_value(i).get_variant() for i in range(args.n_children())]
        body = GLib.Variant.new_tuple(*items) if items else None

        def done(conn, res):
            try:
                reply = conn.call_finish(res)
                inv.return_value(GLib.Variant("(ssav)", ("", "", children(reply) if reply else [])))
            except GLib.Error as e:
                name = Gio.DBusError.get_remote_error(e) or ""
                # The application's own message, as bluetoothd reads it (it takes an
                # application error code from it): without GLib's "GDBus.Error:NAME: ".
                prefix = "GDBus.Error:%s: " % name
                message = e.message[len(prefix):] if name and e.message.startswith(prefix) else e.message
                inv.return_value(GLib.Variant("(ssav)", (name, message, [])))

        self.conn.call(dest, path, iface, method, body, None, Gio.DBusCallFlags.NONE,
                       int(timeout * 1000) if timeout > 0 else -1, None, done)
        return ASYNC

    def ctl_Signals(self, inv):
        return GLib.Variant("(a(ssssav))", ([(s, p, i, m, children(b)) for s, p, i, m, b in self.signals],))

    def ctl_ClearSignals(self, inv):
        self.signals.clear()

    def ctl_Agents(self, inv):
        return GLib.Variant("(a(sosb))", ([(a["sender"], a["path"], a["capability"],
                                            self.default_agent == (a["sender"], a["path"]))
                                           for a in self.agents],))

    def ctl_PairAsks(self, inv, device, method, extra, expected):
        """The next Pair of `device` asks the default agent `method` (device, *extra) and
        succeeds when the agent answers `expected` (any answer when empty)."""
        self.pair_asks[device.unpack()] = (
            method.unpack(), [extra.get_child_value(i).get_variant() for i in range(extra.n_children())],
            [expected.get_child_value(i).get_variant() for i in range(expected.n_children())])

    def ctl_Applications(self, inv):
        # The tree stays a GLib.Variant: its "v" values cannot round-trip through Python.
        builder = GLib.VariantBuilder.new(GLib.VariantType.new("a(sooa{oa{sa{sv}}})"))
        for a in self.apps:
            builder.add_value(GLib.Variant.new_tuple(
                GLib.Variant("s", a["sender"]), GLib.Variant("o", a["adapter"]),
                GLib.Variant("o", a["path"]), a["objects"]))
        return GLib.Variant.new_tuple(builder.end())

    def ctl_ReleaseAdvertisements(self, inv):
        """Drops every advertisement and calls its Release, as bluetoothd does when it removes
        one by itself."""
        released, self.adverts = self.adverts, []
        for a in released:
            self.conn.call(a["sender"], a["path"], "org.bluez.LEAdvertisement1", "Release", None, None,
                           Gio.DBusCallFlags.NONE, -1, None, None, None)
        return None

    def ctl_Advertisements(self, inv):
        builder = GLib.VariantBuilder.new(GLib.VariantType.new("a(sooa{sv})"))
        for a in self.adverts:
            builder.add_value(GLib.Variant.new_tuple(
                GLib.Variant("s", a["sender"]), GLib.Variant("o", a["adapter"]),
                GLib.Variant("o", a["path"]), a["props"]))
        return GLib.Variant.new_tuple(builder.end())

    def ctl_Churn(self, inv, adapter, devices, steps):
        """Adds and removes devices of adapter as fast as the main loop allows, one step per
        idle turn (calls are still answered in between): each step toggles the next of a
        pool of `devices` addresses, so paths come and go and come back."""
        adapter, devices, steps = adapter.unpack(), devices.unpack(), steps.unpack()
        self.churn_done = 0

        def step():
            address = "C0:DE:00:00:%02X:%02X" % divmod(self.churn_done % devices, 256)
            path = "%s/dev_%s" % (adapter, address.replace(":", "_"))
            if path in self.objects:
                self.remove_object(path)
            else:
                self.add_device(adapter, address, {"Paired": self.churn_done % 3 == 0})
            self.churn_done += 1
            return self.churn_done < steps

        GLib.idle_add(step)

    def ctl_ChurnSteps(self, inv):
        return GLib.Variant("(u)", (getattr(self, "churn_done", 0),))

    def ctl_ReleaseName(self, inv):
        if self.name_id:
            Gio.bus_unown_name(self.name_id)
            self.name_id = 0

    def ctl_AcquireName(self, inv):
        if not self.name_id:
            self.own_name()

    def ctl_Quit(self, inv):
        GLib.idle_add(self.loop.quit)

    def own_name(self):
        self.name_id = Gio.bus_own_name_on_connection(
            self.conn, BLUEZ, Gio.BusNameOwnerFlags.NONE, None, None)


ASYNC = object()


def children(tuple_value):
    return [tuple_value.get_child_value(i) for i in range(tuple_value.n_children())]


def bluez_args(params):
    """Method arguments as Python values, except that a "v" stays a GLib.Variant."""
    args = []
    for i in range(params.n_children()):
        child = params.get_child_value(i)
        args.append(child.get_variant() if child.get_type_string() == "v" else child.unpack())
    return args


def load_scenario(fake, scenario):
    """{"adapters": [{"name", "properties", "devices": [{"address", "properties",
    "objects": [{"path" (relative to the device), "interfaces": {...}}]}]}]}"""
    for adapter in scenario.get("adapters", []):
        apath = fake.add_adapter(adapter["name"], adapter.get("properties", {}))
        for device in adapter.get("devices", []):
            dpath = fake.add_device(apath, device["address"], device.get("properties", {}))
            for obj in device.get("objects", []):
                fake.add_object(dpath + "/" + obj["path"], obj["interfaces"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", help="JSON file describing adapters and devices")
    parser.add_argument("--adapter", action="append", default=[], help="add adapter NAME")
    parser.add_argument("--device", action="append", default=[],
                        help="ADAPTER,ADDRESS[,ALIAS[,paired|connected...]]")
    parser.add_argument("--address", help="bus address (default DBUS_SYSTEM_BUS_ADDRESS)")
    opts = parser.parse_args()

    address = opts.address or os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    if address:
        conn = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    else:
        conn = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    loop = GLib.MainLoop()
    fake = FakeBluez(conn, loop)
    if opts.scenario:
        with open(opts.scenario) as f:
            load_scenario(fake, json.load(f))
    for name in opts.adapter:
        fake.add_adapter(name, {})
    for spec in opts.device:
        fields = spec.split(",")
        props = {}
        if len(fields) > 2 and fields[2]:
            props["Alias"] = fields[2]
        for flag in fields[3:]:
            props[flag.capitalize()] = True
        fake.add_device("/org/bluez/" + fields[0], fields[1], props)
    fake.own_name()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 2, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
