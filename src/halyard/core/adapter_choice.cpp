/*
 * Holds the one adapter the daemon is told to use, as an interface name or an address, and tests
 * announced adapters against it. The setter validates and stores the choice; matching, label and
 * the missing-adapter report read it afterwards, an empty choice standing for no preference.
 */
#include "core/adapter_choice.h"

#include <bluetooth/bluetooth.h>
#include <mutex>

#include "bus/bus.h"
#include "events/daemon_events.h"

namespace {

std::string choice;  // set before any thread starts, then only read

std::mutex missing_mutex;
std::string missing_reported_for;  // the owner for which the line was printed

bool is_interface_name(const char* text) {
    // At most 8 characters leaves one to five digits after "hci".
    if (strncmp(text, "hci", 3) != 0 || !text[3] || strlen(text) > 8) return false;
    for (const char* c = text + 3; *c; ++c)
        if (!g_ascii_isdigit(*c)) return false;
    return true;
}

}  // namespace

bool adapter_choice_set(const char* text) {
    if (!text) return false;
    if (is_interface_name(text)) {
        choice = text;
        return true;
    }
    // bachk returns 0 for a well-formed address; six pairs and five colons make 17 characters.
    if (strlen(text) != 17 || bachk(text) != 0) return false;
    gchar* upper = g_ascii_strup(text, -1);
    choice = upper;
    g_free(upper);
    return true;
}

const std::string& adapter_choice() { return choice; }

bool adapter_choice_matches(const gchar* path, GVariant* properties) {
    if (choice.empty()) return true;
    // The prefix tells the two forms apart, since "h" is no hexadecimal digit and cannot begin an
    // address.
    if (choice.compare(0, 3, "hci") == 0) {
        const char* slash = path ? strrchr(path, '/') : nullptr;
        // Comparing the whole last path element keeps "hci1" from matching a path that ends in
        // "/hci10".
        return slash && choice == slash + 1;
    }
    g_autofree gchar* address = vardict_dup_string(properties, "Address");
    return address && g_ascii_strcasecmp(address, choice.c_str()) == 0;
}

std::string adapter_choice_label() { return choice.empty() ? "adapter" : "adapter " + choice; }

void adapter_choice_report_missing(const std::string& owner) {
    {
        std::lock_guard lock(missing_mutex);
        // Only the latest owner is remembered, so repeated calls for it stay quiet and a different
        // owner is reported again. The lock is released before printing and raising the event.
        if (missing_reported_for == owner) return;
        missing_reported_for = owner;
    }
    g_print("%s lists no %s: waiting for it\n", owner.empty() ? "BlueZ" : owner.c_str(),
            adapter_choice_label().c_str());
    events_adapter_missing(choice.empty() ? nullptr : choice.c_str(), owner);
}
