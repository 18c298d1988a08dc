// The scripting protocol's device and adapter records, answered from the daemon's copy of
// BlueZ's objects: "list-devices", "show" and "show" with the device option.
#pragma once

#include <string>

#include "api/api_request.h"
#include "bus/object_copy.h"

class reply_record;

// The "device" record of one copied device.
void device_record_fill(reply_record& record, const copied_device& device);

// Whether the command word is one of those below, which answer from the copy.
bool api_answers_from_copy(const std::string& cmd);

// The command bodies; each returns a result code.
int api_list_devices(const api_request& request);
int api_show_from_copy(const api_request& request);
// The message a ble-read of `uuid` on the device `address` (empty: the connected one) gets
// when no such characteristic was found; empty when there is nothing to add.
std::string battery_level_hint(const std::string& uuid, const std::string& address);
