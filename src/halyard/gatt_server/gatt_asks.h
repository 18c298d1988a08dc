// Reads and writes of the daemon's own attributes held for a script: a remote client's
// ReadValue or WriteValue on an attribute the GATT file marks "ask" is not answered from the
// record but published ("server-read-request", "server-write-request") and answered by
// "gatt-reply" on the scripting socket, or by the file's default when nobody watches or no
// answer comes in time.
#pragma once

#include <cstdint>
#include <gio/gio.h>
#include <string>
#include <vector>

struct gatt_file_ask;

// What a held request needs to be answered and reported; copied out of the records, so that no
// record lock is held while it waits.
struct gatt_held_access {
    bool read = true;
    bool characteristic = true;
    std::string path;
    std::string uuid;
    std::string service_uuid;
    std::string characteristic_uuid;  // a descriptor's characteristic; empty for a characteristic
    int timeout_ms = 0;
    std::string fallback;
};

// Main loop: holds `invocation` (the call's parameters are its own) and publishes it, or
// answers it with the default at once when nobody watches.
void gatt_ask_hold(GDBusMethodInvocation* invocation, gatt_held_access access);

// "gatt-reply ID VALUE|accept|reject ERROR", from a scripting connection's thread. `answer` is
// "value" (then `bytes`), "accept" or "reject" (then `error_word`). Returns a result code; 10
// with `message` for an unknown or ended request or an answer that does not fit it.
int gatt_ask_reply(uint64_t id, const std::string& answer, const std::vector<uint8_t>& bytes,
                   const std::string& error_word, std::string* message);

// Answers a held call as an unheld one is answered: from the record (gatt_handlers.cpp).
void gatt_answer_from_record(GDBusMethodInvocation* invocation, const gatt_held_access& access);
