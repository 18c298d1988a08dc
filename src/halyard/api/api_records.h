// Records of the scripting protocol's replies: built once as data (a JSON object whose first
// member "kind" names what it describes) and rendered at the edge, as one line of JSON or as the
// readable text form.
#pragma once

#include <gio/gio.h>
#include <json-glib/json-glib.h>
#include <string>

// One record: a JSON object whose first member "kind" names what it describes.
class reply_record {
public:
    explicit reply_record(const char* kind);
    ~reply_record();
    reply_record(const reply_record&) = delete;
    reply_record& operator=(const reply_record&) = delete;

    reply_record& set(const char* name, const char* text);  // null text: JSON null
    reply_record& set(const char* name, bool value);
    reply_record& set(const char* name, gint64 value);
    reply_record& set(const char* name, double value);
    reply_record& set_strv(const char* name, const char* const* texts);  // null: empty array
    // The bytes as lower-case hex digits, no prefix (what a value argument accepts after 0x).
    reply_record& set_hex(const char* name, const guint8* bytes, gsize length);
    reply_record& set_object(const char* name, JsonObject* object);  // takes `object`
    JsonObject* object() const { return object_; }

private:
    JsonObject* object_;
};

// Renders one record: a single line of JSON (json-glib), or the readable text form
// "KIND name=value ..." (text values with blanks or quotes in double quotes, C-escaped).
std::string render_json(JsonObject* object);
std::string render_text(JsonObject* object, bool with_kind = true);
// A data record as a data line of a JSON (or text) reply carries it.
std::string render_data(const reply_record& record, bool json);

// Text for a line of its own (a message, the text form of a result): valid UTF-8, with every
// control character and Unicode line end turned into a blank, so that the line stays one.
std::string render_one_line(const char* text);
// The text as valid UTF-8: bytes that are not become U+FFFD.
std::string render_valid_utf8(const char* text);
