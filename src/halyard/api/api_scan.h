// "scan" on the scripting socket: discovery with a filter (Adapter1.SetDiscoveryFilter).
// BlueZ keeps one filter per bus client, so the daemon has one filter at a time: the last
// "scan on" sets it, "scan off" (or the end of --for) clears it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/api_request.h"

struct scan_filter {
    std::vector<std::string> uuids;  // 128-bit, lower case
    bool has_rssi = false;
    int16_t rssi = 0;
    bool has_pathloss = false;
    uint16_t pathloss = 0;
    std::string transport;  // empty: BlueZ's default
    bool duplicates = false;
    int seconds = 0;  // 0: until "scan off"
    bool any() const { return !uuids.empty() || has_rssi || has_pathloss || !transport.empty() || duplicates; }
};

// The words after "on": "--uuid UUID" (again for more), "--rssi DBM", "--pathloss DB",
// "--transport le|bredr|auto", "--duplicates", "--for SECONDS". False with a reason for a word
// or value it does not take.
bool scan_parse_filter(const std::vector<std::string>& words, scan_filter* filter, std::string* error);
// A UUID as BlueZ compares them: 16- and 32-bit forms ("180d", "0x180D", "0000180d") expanded
// with the Bluetooth base UUID, a 128-bit one in lower case. False for anything else.
bool scan_full_uuid(const std::string& text, std::string* uuid);

int api_scan(const api_request& request);
