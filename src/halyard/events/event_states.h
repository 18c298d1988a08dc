// Kinds of event that tell of a state (a device connected, notifications on, the adapter
// powered) rather than of something that happened once. A wait for such a kind first looks at
// the current state and ends at once when it already holds, so that "connect; wait connected"
// cannot miss an event that came before the wait. A module that publishes a state kind adds
// a reader for it here at start-up; every other kind is waited for as an edge.
#pragma once

#include <gio/gio.h>
#include <string>
#include <vector>

#include "events/event_hub.h"

// What the readers of one look share: BlueZ's objects, asked for once and only when a reader
// wants them.
class event_state_query {
public:
    event_state_query() = default;
    ~event_state_query();
    event_state_query(const event_state_query&) = delete;
    event_state_query& operator=(const event_state_query&) = delete;
    // BlueZ's GetManagedObjects reply "(a{oa{sa{sv}}})", or null when BlueZ does not answer
    // (within a few seconds) or answers something else.
    GVariant* bluez_objects();

private:
    bool asked_ = false;
    GVariant* objects_ = nullptr;
};

// Adds to `current` one event of the reader's kind per state that holds now, with the fields
// that a live event of the kind has (the caller checks the matches and adds "current": true).
// `request` is the wait's, for a reader whose kind is a state only for some of its events.
using event_state_reader = void (*)(const event_watch& request, event_state_query& query,
                                    std::vector<event>* current);
// Start-up, before waits are served; one reader per kind.
void event_state_register(const char* kind, event_state_reader reader);
bool event_state_kind(const std::string& kind);

// The current record, marked "current": true, of the first state of a kind that `request`
// names exactly (a prefix such as "spp-*" names none) that matches every match; false when
// none holds.
bool event_current_state(const event_watch& request, event* found);
