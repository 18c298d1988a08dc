// The ATT errors an application of BlueZ can make a remote client see: BlueZ turns the D-Bus
// error of a ReadValue or WriteValue answer into an ATT error response (its gatt-database.c).
// The words are those of the scripting protocol and the GATT file.
#pragma once

#include <cstdint>
#include <string>

struct att_refusal {
    std::string dbus_name;     // the error the answer carries
    std::string dbus_message;  // for an application error, its code ("0x80"), which BlueZ reads
    uint8_t att_code = 0;      // what the remote client sees (for a write, where it differs)
};

// `word`: not-permitted, not-authorized, invalid-offset, invalid-length, not-supported,
// in-progress, unlikely-error, or an application error 0x80..0x9f. `write` picks the code of
// not-permitted (Write Not Permitted rather than Read Not Permitted). False for another word.
bool att_refusal_from_word(const std::string& word, bool write, att_refusal* refusal);

// The ATT error BlueZ sends for a D-Bus error of the application's answer.
uint8_t att_code_of_dbus_error(const char* name, const char* message, bool write);

// The words att_refusal_from_word takes, for usage texts: "not-permitted, ..., 0x80-0x9f".
const char* att_refusal_words();
