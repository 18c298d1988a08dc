// The bus names of BlueZ and of the bus: below every module of the bus layer (bus.h includes
// it), so that any of them can name them.
#pragma once

inline constexpr const char* BLUEZ_BUS_NAME = "org.bluez";
inline constexpr const char* DBUS_BUS_NAME = "org.freedesktop.DBus";

// The interfaces of BlueZ and of the bus that the rooms name.
inline constexpr const char* DEVICE_IFACE = "org.bluez.Device1";
inline constexpr const char* ADAPTER_IFACE = "org.bluez.Adapter1";
inline constexpr const char* PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";
inline constexpr const char* CHARACTERISTIC_IFACE = "org.bluez.GattCharacteristic1";
inline constexpr const char* ADVERTISING_MANAGER_IFACE = "org.bluez.LEAdvertisingManager1";
inline constexpr const char* DESCRIPTOR_IFACE = "org.bluez.GattDescriptor1";
inline constexpr const char* SERVICE_IFACE = "org.bluez.GattService1";
inline constexpr const char* OBJECT_MANAGER_IFACE = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* GATT_MANAGER_IFACE = "org.bluez.GattManager1";
