// BlueZ's mapping of an application's D-Bus error to an ATT error (bluetoothd 5.66 and later):
// Failed is the application error 0x80, or the code 0x80..0x9f its message names; every name
// it does not know is Unlikely Error.
#include "gatt_server/att_errors.h"

#include <cstring>
#include <glib.h>

namespace {

struct att_word {
    const char* word;
    const char* dbus_name;
    uint8_t read_code;
    uint8_t write_code;
};

// Unlikely Error has no name of its own in BlueZ: any name outside its table gives it.
constexpr att_word ATT_WORDS[] = {
    {"not-permitted", "org.bluez.Error.NotPermitted", 0x02, 0x03},
    {"not-authorized", "org.bluez.Error.NotAuthorized", 0x08, 0x08},
    {"invalid-offset", "org.bluez.Error.InvalidOffset", 0x07, 0x07},
    {"invalid-length", "org.bluez.Error.InvalidValueLength", 0x0d, 0x0d},
    {"not-supported", "org.bluez.Error.NotSupported", 0x06, 0x06},
    {"in-progress", "org.bluez.Error.InProgress", 0xfe, 0xfe},
    {"unlikely-error", "org.bluez.Error.UnlikelyError", 0x0e, 0x0e},
};

constexpr const char* FAILED = "org.bluez.Error.Failed";

// "0x80".."0x9f" (either case of the digits); the code, or -1.
int application_code(const char* text) {
    if (!text || strlen(text) != 4 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') ||
        !g_ascii_isxdigit(text[2]) || !g_ascii_isxdigit(text[3]))
        return -1;
    const int code = g_ascii_xdigit_value(text[2]) * 16 + g_ascii_xdigit_value(text[3]);
    return code >= 0x80 && code <= 0x9f ? code : -1;
}

}  // namespace

bool att_refusal_from_word(const std::string& word, bool write, att_refusal* refusal) {
    for (const att_word& entry : ATT_WORDS) {
        if (word != entry.word) continue;
        *refusal = {entry.dbus_name, word, write ? entry.write_code : entry.read_code};
        return true;
    }
    const int code = application_code(word.c_str());
    if (code < 0) return false;
    g_autofree gchar* message = g_strdup_printf("0x%02x", code);
    *refusal = {FAILED, message, static_cast<uint8_t>(code)};
    return true;
}

uint8_t att_code_of_dbus_error(const char* name, const char* message, bool write) {
    if (g_strcmp0(name, FAILED) == 0) {
        // BlueZ reads the whole message as a number: a code outside 0x80..0x9f is Unlikely Error,
        // a message that is no number the application error 0x80.
        gchar* end = nullptr;
        const guint64 code = g_ascii_strtoull(message ? message : "", &end, 0);
        if (!message || *end != '\0') return 0x80;
        return code >= 0x80 && code <= 0x9f ? static_cast<uint8_t>(code) : 0x0e;
    }
    for (const att_word& entry : ATT_WORDS)
        if (g_strcmp0(name, entry.dbus_name) == 0) return write ? entry.write_code : entry.read_code;
    return 0x0e;
}

const char* att_refusal_words() {
    return "not-permitted, not-authorized, invalid-offset, invalid-length, not-supported, "
           "in-progress, unlikely-error or an application error 0x80-0x9f";
}
