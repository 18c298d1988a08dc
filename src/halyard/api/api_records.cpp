#include "api/api_records.h"

#include <cstring>

#include "bus/remote_text.h"

namespace {

// True at U+2028, U+2029 or U+0085 (in UTF-8): characters that some readers take as line ends.
bool unicode_line_end(const char* c) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(c);
    return (bytes[0] == 0xe2 && bytes[1] == 0x80 && (bytes[2] == 0xa8 || bytes[2] == 0xa9)) ||
           (bytes[0] == 0xc2 && bytes[1] == 0x85);
}

bool plain_word(const char* text) {
    if (!text[0]) return false;
    for (const char* c = text; *c; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte <= ' ' || byte == '"' || byte == '\\' || byte == 0x7f || unicode_line_end(c)) return false;
    }
    return true;
}

}  // namespace

// Every string a reply carries is UTF-8.
std::string render_valid_utf8(const char* text) {
    if (g_utf8_validate(text, -1, nullptr)) return text;
    g_autofree gchar* valid = g_utf8_make_valid(text, -1);
    return valid;
}

std::string render_one_line(const char* text) {
    std::string flat = render_valid_utf8(text ? text : "");
    std::string out;
    out.reserve(flat.size());
    for (size_t i = 0; i < flat.size(); ++i) {
        const auto byte = static_cast<unsigned char>(flat[i]);
        if (unicode_line_end(flat.c_str() + i)) {
            out += ' ';
            i += byte == 0xc2 ? 1 : 2;
        } else {
            out += byte < ' ' || byte == 0x7f ? ' ' : flat[i];
        }
    }
    return out;
}

namespace {

void append_text_value(std::string* out, JsonNode* node);

void append_quoted(std::string* out, const char* text) {
    if (plain_word(text)) {
        *out += text;
        return;
    }
    g_autofree gchar* escaped = g_strescape(text, nullptr);
    *out += '"';
    *out += escaped;
    *out += '"';
}

void append_text_value(std::string* out, JsonNode* node) {
    switch (json_node_get_node_type(node)) {
    case JSON_NODE_NULL:
        *out += "-";
        return;
    case JSON_NODE_ARRAY: {
        JsonArray* array = json_node_get_array(node);
        const guint length = json_array_get_length(array);
        if (length == 0) *out += "-";
        for (guint i = 0; i < length; ++i) {
            if (i) *out += ',';
            append_text_value(out, json_array_get_element(array, i));
        }
        return;
    }
    case JSON_NODE_OBJECT:
        *out += '{';
        *out += render_text(json_node_get_object(node), false);
        *out += '}';
        return;
    case JSON_NODE_VALUE:
        break;
    }
    const GType type = json_node_get_value_type(node);
    if (type == G_TYPE_BOOLEAN) {
        // As JSON writes them and as watch matches compare them.
        *out += json_node_get_boolean(node) ? "true" : "false";
    } else if (type == G_TYPE_INT64) {
        *out += std::to_string(json_node_get_int(node));
    } else if (type == G_TYPE_DOUBLE) {
        char number[G_ASCII_DTOSTR_BUF_SIZE];
        g_ascii_formatd(number, sizeof number, "%.3f", json_node_get_double(node));
        *out += number;
    } else {
        append_quoted(out, json_node_get_string(node));
    }
}

}  // namespace

reply_record::reply_record(const char* kind) : object_(json_object_new()) {
    json_object_set_string_member(object_, "kind", kind);
}

reply_record::~reply_record() { json_object_unref(object_); }

reply_record& reply_record::set(const char* name, const char* text) {
    if (text)
        json_object_set_string_member(object_, name, render_valid_utf8(text).c_str());
    else
        json_object_set_null_member(object_, name);
    return *this;
}

reply_record& reply_record::set(const char* name, bool value) {
    json_object_set_boolean_member(object_, name, value);
    return *this;
}

reply_record& reply_record::set(const char* name, gint64 value) {
    json_object_set_int_member(object_, name, value);
    return *this;
}

reply_record& reply_record::set(const char* name, double value) {
    json_object_set_double_member(object_, name, value);
    return *this;
}

reply_record& reply_record::set_strv(const char* name, const char* const* texts) {
    JsonArray* array = json_array_new();
    for (const char* const* text = texts; text && *text; ++text)
        json_array_add_string_element(array, render_valid_utf8(*text).c_str());
    json_object_set_array_member(object_, name, array);
    return *this;
}

reply_record& reply_record::set_hex(const char* name, const guint8* bytes, gsize length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (gsize i = 0; i < length; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0xf];
    }
    json_object_set_string_member(object_, name, hex.c_str());
    return *this;
}

reply_record& reply_record::set_object(const char* name, JsonObject* object) {
    json_object_set_object_member(object_, name, object);
    return *this;
}

std::string render_json(JsonObject* object) {
    g_autoptr(JsonNode) node = json_node_init_object(json_node_alloc(), object);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_root(generator, node);
    gsize length = 0;
    g_autofree gchar* text = json_generator_to_data(generator, &length);
    // Within JSON strings, where alone they can occur, "\u2028" is the same character.
    return escape_unicode_line_ends(std::string(text, length));
}

std::string render_text(JsonObject* object, bool with_kind) {
    std::string out;
    // The members in the order they were set, as the JSON rendering has them.
    GList* members = json_object_get_members(object);
    for (GList* member = members; member; member = member->next) {
        const auto* name = static_cast<const gchar*>(member->data);
        JsonNode* node = json_object_get_member(object, name);
        if (strcmp(name, "kind") == 0) {
            if (with_kind && JSON_NODE_HOLDS_VALUE(node)) {
                if (!out.empty()) out += ' ';
                out += json_node_get_string(node);
            }
            continue;
        }
        if (!out.empty()) out += ' ';
        out += name;
        out += '=';
        append_text_value(&out, node);
    }
    g_list_free(members);
    return out;
}

std::string render_data(const reply_record& record, bool json) {
    return json ? render_json(record.object()) : render_text(record.object(), true);
}
