#include "common/json_reader.h"

#include <cmath>
#include <cstring>
#include <map>

namespace {

// A fault met while the tokens are checked: at a byte offset, and, for a fault in a value that
// json-glib can still read (a NUL in a string, a number out of range), the ordinal of that
// token among keys and scalar values, so the tree walk can name its path.
struct token_fault {
    size_t offset;
    std::string reason;
    std::string value;
    size_t ordinal;  // SIZE_MAX: a fault of syntax, nothing more is read
};

constexpr size_t NO_ORDINAL = static_cast<size_t>(-1);
// Faults in values listed at most: a request of many bad numbers costs no more than this.
constexpr size_t VALUE_FAULTS_LISTED = 64;

// A message of json-glib or GLib, which may quote the input's own bytes, and cut a character
// short where its quote ends: made valid UTF-8 (a reply or a log line carries it), then its
// control bytes as GLib escapes them (\033), everything else as it is.
std::string printable(const char* message) {
    static const std::string kept = [] {
        std::string bytes = "\"\\";
        for (int c = 0x80; c <= 0xff; ++c) bytes += static_cast<char>(c);
        return bytes;
    }();
    g_autofree gchar* valid = g_utf8_make_valid(message, -1);
    g_autofree gchar* escaped = g_strescape(valid, kept.c_str());
    return escaped;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return g_ascii_isalnum(c) || c == '_' || c == '$'; }

// Walks the tokens of RFC 8259 JSON: strings, numbers, true/false/null and punctuation. The
// grammar (what may follow what) is json-glib's to check; this refuses what it would take that
// JSON does not allow, and bounds the depth.
class token_check {
public:
    token_check(std::string_view text, int depth_max) : text_(text), depth_max_(depth_max) {}

    // False when a fault of syntax stops the reading.
    bool run() {
        int depth = 0;
        bool complete = false;  // the top-level value has ended
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (is_space(c)) {
                ++at_;
                continue;
            }
            if (c == '/') return stop(at_, "a comment: JSON has none");
            if (complete) return stop(at_, "more text after the end of the document");
            if (c == '{' || c == '[') {
                if (++depth > depth_max_)
                    return stop(at_, "nested deeper than " + std::to_string(depth_max_) + " levels");
                ++at_;
            } else if (c == '}' || c == ']') {
                if (depth == 0) return true;  // json-glib says what is wrong
                complete = --depth == 0;
                ++at_;
            } else if (c == ',' || c == ':') {
                ++at_;
            } else if (c == '"') {
                if (!string()) return false;
                complete = depth == 0;
            } else if (c == '-' || is_digit(c)) {
                if (!number()) return false;
                complete = depth == 0;
            } else if (g_ascii_isalpha(c) || c == '_' || c == '$') {
                if (!word()) return false;
                complete = depth == 0;
            } else if (c == '\'') {
                return stop(at_, "a single-quoted string: JSON strings take double quotes");
            } else {
                // The whole character: the text is UTF-8 by now.
                const size_t length = g_utf8_next_char(&text_[at_]) - &text_[at_];
                return stop(at_, "unexpected character", json_quote(text_.substr(at_, length)));
            }
        }
        return true;
    }

    std::vector<token_fault> faults;
    size_t value_faults_unlisted = 0;

private:
    void value_fault(size_t offset, const char* reason, std::string value, size_t ordinal) {
        if (++value_faults_ > VALUE_FAULTS_LISTED)
            ++value_faults_unlisted;
        else
            faults.push_back({offset, reason, std::move(value), ordinal});
    }

    bool stop(size_t offset, std::string reason, std::string value = {}) {
        faults.push_back({offset, std::move(reason), std::move(value), NO_ORDINAL});
        return false;
    }

    bool string() {
        const size_t start = at_;
        const size_t ordinal = ordinal_++;
        bool nul = false;
        for (size_t i = at_ + 1; i < text_.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text_[i]);
            if (c == '"') {
                at_ = i + 1;
                // The literal itself is the value shown, escapes and all (a raw DEL escaped).
                if (nul)
                    value_fault(start, "a NUL character (\\u0000) in a string",
                                printable(std::string(text_.substr(start, at_ - start)).c_str()), ordinal);
                return true;
            }
            if (c < 0x20)
                return stop(i, "a control character in a string: write it as an escape (\\n, \\t, \\u001b)");
            if (c != '\\') continue;
            const char escaped = i + 1 < text_.size() ? text_[i + 1] : '\0';
            if (escaped == 'u') {
                for (size_t k = i + 2; k < i + 6; ++k)
                    if (k >= text_.size() || !g_ascii_isxdigit(text_[k]))
                        return stop(i, "a \\u escape needs four hex digits");
                nul = nul || text_.substr(i + 2, 4) == "0000";
                i += 5;
            } else if (escaped != '\0' && strchr("\"\\/bfnrt", escaped)) {
                ++i;
            } else {
                return stop(i, "an escape JSON does not have (\\\", \\\\, \\/, \\b, \\f, \\n, \\r, \\t, \\uXXXX)");
            }
        }
        return stop(start, "a string without its closing quote");
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, then no letter, digit or dot.
    bool number() {
        const size_t start = at_;
        size_t i = at_;
        auto digits = [&] {
            const size_t from = i;
            while (i < text_.size() && is_digit(text_[i])) ++i;
            return i > from;
        };
        if (text_[i] == '-') ++i;
        bool whole = true;
        bool ok = i < text_.size() && is_digit(text_[i]);
        if (ok && text_[i] == '0') ++i;
        else if (ok) digits();
        if (ok && i < text_.size() && text_[i] == '.') {
            ++i;
            whole = false;
            ok = digits();
        }
        if (ok && i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
            ++i;
            whole = false;
            if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
            ok = digits();
        }
        size_t end = i;
        while (end < text_.size() && (is_word_char(text_[end]) || text_[end] == '.')) ++end;
        const std::string token(text_.substr(start, std::max(end, i) - start));
        if (!ok || end != i) return stop(start, "not a JSON number", json_quote(token));
        at_ = i;
        const size_t ordinal = ordinal_++;
        bool in_range;
        if (whole) {
            gint64 ignored;
            in_range = g_ascii_string_to_signed(token.c_str(), 10, G_MININT64, G_MAXINT64, &ignored, nullptr);
        } else {
            in_range = std::isfinite(g_ascii_strtod(token.c_str(), nullptr));
        }
        if (!in_range)
            value_fault(start,
                        whole ? "a whole number out of range (-9223372036854775808 to 9223372036854775807)"
                              : "a number out of range",
                        json_quote(token), ordinal);
        return true;
    }

    bool word() {
        size_t end = at_;
        while (end < text_.size() && is_word_char(text_[end])) ++end;
        const std::string_view token = text_.substr(at_, end - at_);
        if (token != "true" && token != "false" && token != "null")
            return stop(at_, "not a JSON value", json_quote(token));
        at_ = end;
        ++ordinal_;
        return true;
    }

    std::string_view text_;
    int depth_max_;
    size_t at_ = 0;
    size_t ordinal_ = 0;
    size_t value_faults_ = 0;
};

// 1-based line and column (in characters) of a byte offset.
void place(std::string_view text, size_t offset, unsigned* line, unsigned* column) {
    *line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n') {
            ++*line;
            line_start = i + 1;
        }
    *column = 1 + static_cast<unsigned>(g_utf8_strlen(text.data() + line_start,
                                                      static_cast<gssize>(offset - line_start)));
}

// A key json-glib met again in the same object: it keeps the last value, so it is caught as it
// is read. The object is held so that its address stays its own until the walk.
struct repeated_key {
    JsonObject* object;
    std::string name;
    unsigned line, column;
};

struct parse_watch {
    // The keys of each object being read (innermost last), and whether each came again.
    std::vector<std::map<std::string, bool>> open;
    std::vector<repeated_key> repeated;
    size_t repeated_unlisted = 0;
};

void on_object_start(JsonParser*, gpointer data) {
    static_cast<parse_watch*>(data)->open.emplace_back();
}

void on_object_member(JsonParser* parser, JsonObject* object, const gchar* name, gpointer data) {
    auto* watch = static_cast<parse_watch*>(data);
    if (watch->open.empty()) return;
    auto [key, first] = watch->open.back().emplace(name, false);
    if (first || key->second) return;  // new, or said already
    key->second = true;
    if (watch->repeated.size() >= VALUE_FAULTS_LISTED) {
        ++watch->repeated_unlisted;
        return;
    }
    watch->repeated.push_back({json_object_ref(object), name, json_parser_get_current_line(parser),
                               json_parser_get_current_pos(parser)});
}

void on_object_end(JsonParser*, JsonObject*, gpointer data) {
    auto* watch = static_cast<parse_watch*>(data);
    if (!watch->open.empty()) watch->open.pop_back();
}

// Walks the tree in document order, counting keys and scalars as the token check counted them,
// to give each fault its path.
class tree_walk {
public:
    tree_walk(std::string_view text, const std::vector<token_fault>& value_faults,
              const std::vector<repeated_key>& repeated, std::vector<json_fault>* out)
        : text_(text), value_faults_(value_faults), repeated_(repeated), out_(out),
          named_(repeated.size(), false) {}

    void node(JsonNode* node, const std::string& path) {
        if (JSON_NODE_HOLDS_OBJECT(node)) {
            JsonObject* object = json_node_get_object(node);
            for (size_t i = 0; i < repeated_.size(); ++i)
                if (repeated_[i].object == object) {
                    out_->push_back({json_path_member(path, repeated_[i].name), REPEATED, {}, 0, 0});
                    named_[i] = true;
                }
            g_autoptr(GList) names = json_object_get_members(object);
            for (GList* l = names; l; l = l->next) {
                const auto* name = static_cast<const char*>(l->data);
                const std::string at = json_path_member(path, name);
                scalar(at);
                this->node(json_object_get_member(object, name), at);
            }
        } else if (JSON_NODE_HOLDS_ARRAY(node)) {
            JsonArray* array = json_node_get_array(node);
            for (guint i = 0; i < json_array_get_length(array); ++i)
                this->node(json_array_get_element(array, i), json_path_element(path, i));
        } else {
            scalar(path);
        }
    }

    // The repeated keys of objects that a later repeated key dropped from the tree.
    void unnamed() {
        for (size_t i = 0; i < repeated_.size(); ++i)
            if (!named_[i])
                out_->push_back({{}, REPEATED, json_quote(repeated_[i].name), repeated_[i].line,
                                 repeated_[i].column});
    }

    static constexpr const char* REPEATED = "a key given twice in one object";

private:
    // The token check found its faults in text order, which is the walk's: the next one to
    // name is the one at `next_`.
    void scalar(const std::string& path) {
        const size_t ordinal = ordinal_++;
        for (; next_ < value_faults_.size() && value_faults_[next_].ordinal == ordinal; ++next_) {
            const token_fault& fault = value_faults_[next_];
            json_fault found{path, fault.reason, fault.value, 0, 0};
            if (path.empty()) place(text_, fault.offset, &found.line, &found.column);
            out_->push_back(std::move(found));
        }
    }

    std::string_view text_;
    const std::vector<token_fault>& value_faults_;
    const std::vector<repeated_key>& repeated_;
    std::vector<json_fault>* out_;
    std::vector<bool> named_;
    size_t ordinal_ = 0;
    size_t next_ = 0;
};

bool is_plain_name(std::string_view name) {
    if (name.empty() || is_digit(name[0])) return false;
    for (char c : name)
        if (!g_ascii_isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

}  // namespace

json_document& json_document::operator=(json_document&& other) noexcept {
    std::swap(root_, other.root_);
    return *this;
}

json_document::~json_document() {
    if (root_) json_node_unref(root_);
}

bool json_read(std::string_view text, json_document* document, std::vector<json_fault>* faults,
               int depth_max) {
    *document = json_document();
    faults->clear();
    auto at = [&](size_t offset, std::string reason, std::string value = {}) {
        json_fault fault{{}, std::move(reason), std::move(value), 0, 0};
        place(text, offset, &fault.line, &fault.column);
        faults->push_back(std::move(fault));
    };
    if (const void* nul = memchr(text.data(), '\0', text.size())) {
        at(static_cast<const char*>(nul) - text.data(), "a NUL byte");
        return false;
    }
    const char* invalid = nullptr;
    if (!g_utf8_validate_len(text.data(), text.size(), &invalid)) {
        at(invalid - text.data(), "not UTF-8");
        return false;
    }
    token_check tokens(text, depth_max);
    const bool readable = tokens.run();
    std::vector<token_fault> value_faults;
    for (token_fault& fault : tokens.faults) {
        if (fault.ordinal == NO_ORDINAL || !readable)
            at(fault.offset, fault.reason, fault.value);
        else
            value_faults.push_back(fault);
    }
    if (!readable) return false;

    g_autoptr(JsonParser) parser = json_parser_new();
    parse_watch watch;
    g_signal_connect(parser, "object-start", G_CALLBACK(on_object_start), &watch);
    g_signal_connect(parser, "object-member", G_CALLBACK(on_object_member), &watch);
    g_signal_connect(parser, "object-end", G_CALLBACK(on_object_end), &watch);
    g_autoptr(GError) error = nullptr;
    const bool parsed = json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()), &error);
    struct release_objects {
        parse_watch& watch;
        ~release_objects() {
            for (repeated_key& key : watch.repeated) json_object_unref(key.object);
        }
    } release{watch};
    if (!parsed) {
        // "<data>:LINE:COLUMN: Parse error: ..."
        json_fault fault{{}, printable(error->message), {}, 0, 0};
        unsigned line = 0, column = 0;
        int used = 0;
        if (sscanf(error->message, "<data>:%u:%u: %n", &line, &column, &used) == 2 && used > 0) {
            fault.reason = printable(error->message + used);
            fault.line = line;
            fault.column = column;
        }
        faults->clear();
        faults->push_back(std::move(fault));
        return false;
    }
    JsonNode* root = json_parser_get_root(parser);
    if (!root) {
        faults->push_back({{}, "the document is empty", {}, 0, 0});
        return false;
    }
    if (watch.repeated.empty()) {
        tree_walk(text, value_faults, watch.repeated, faults).node(root, "");
    } else {
        // A repeated key has moved its value in the tree: the count no longer matches the text,
        // so the other faults are named by their place in the text.
        for (const token_fault& fault : value_faults) at(fault.offset, fault.reason, fault.value);
        const std::vector<token_fault> none;
        tree_walk walk(text, none, watch.repeated, faults);
        walk.node(root, "");
        walk.unnamed();
    }
    if (watch.repeated_unlisted > 0)
        faults->push_back({{}, "and " + std::to_string(watch.repeated_unlisted) + " more keys given twice, not listed",
                           {}, 0, 0});
    if (tokens.value_faults_unlisted > 0)
        faults->push_back({{}, "and " + std::to_string(tokens.value_faults_unlisted) +
                                   " more values out of range or with a NUL character, not listed", {}, 0, 0});
    if (!faults->empty()) return false;
    document->root_ = json_node_ref(root);
    return true;
}

bool json_read_file(const char* file, json_document* document, std::vector<json_fault>* faults,
                    int depth_max) {
    g_autofree gchar* text = nullptr;
    gsize length = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(file, &text, &length, &error)) {
        *document = json_document();
        *faults = {{{}, printable(error->message), {}, 0, 0}};
        return false;
    }
    return json_read(std::string_view(text, length), document, faults, depth_max);
}

std::string json_path_member(const std::string& path, std::string_view name) {
    if (!is_plain_name(name)) return json_path_entry(path, name);
    return path.empty() ? std::string(name) : path + "." + std::string(name);
}

std::string json_path_entry(const std::string& path, std::string_view key) {
    return path + "[" + json_quote(key) + "]";
}

std::string json_path_element(const std::string& path, size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

std::string json_quote(std::string_view text) {
    g_autofree gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    g_autoptr(JsonNode) node = json_node_new(JSON_NODE_VALUE);
    json_node_set_string(node, valid);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_root(generator, node);
    g_autofree gchar* literal = json_generator_to_data(generator, nullptr);
    // json-glib 1.6 escapes control characters below 0x1f only: the unit separator is left raw.
    std::string quoted = literal;
    for (size_t at = quoted.find('\x1f'); at != std::string::npos; at = quoted.find('\x1f', at))
        quoted.replace(at, 1, "\\u001f");
    return quoted;
}

std::string json_node_quote(JsonNode* node) {
    if (!node) return {};
    if (JSON_NODE_HOLDS_NULL(node)) return json_quote("null");
    if (!JSON_NODE_HOLDS_VALUE(node)) return {};
    const GType type = json_node_get_value_type(node);
    if (type == G_TYPE_STRING) return json_quote(json_node_get_string(node));
    if (type == G_TYPE_BOOLEAN) return json_quote(json_node_get_boolean(node) ? "true" : "false");
    if (type == G_TYPE_INT64) return json_quote(std::to_string(json_node_get_int(node)));
    char number[G_ASCII_DTOSTR_BUF_SIZE];
    return json_quote(g_ascii_dtostr(number, sizeof number, json_node_get_double(node)));
}

std::string json_builder_text(JsonBuilder* builder) {
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_root(generator, root);
    g_autofree gchar* text = json_generator_to_data(generator, nullptr);
    return text;
}

const char* json_node_kind(JsonNode* node) {
    switch (json_node_get_node_type(node)) {
        case JSON_NODE_OBJECT: return "an object";
        case JSON_NODE_ARRAY: return "an array";
        case JSON_NODE_NULL: return "null";
        case JSON_NODE_VALUE: break;
    }
    const GType type = json_node_get_value_type(node);
    if (type == G_TYPE_STRING) return "a string";
    if (type == G_TYPE_BOOLEAN) return "a boolean";
    return "a number";
}

std::string json_fault_text(const json_fault& fault) {
    std::string text;
    if (!fault.path.empty())
        text = fault.path + ": ";
    else if (fault.line > 0)
        text = std::to_string(fault.line) + ":" + std::to_string(fault.column) + ": ";
    text += fault.reason;
    if (!fault.value.empty()) text += " (value " + fault.value + ")";
    return text;
}

void json_faults_print(const char* file, const std::vector<json_fault>& faults, FILE* out) {
    for (const json_fault& fault : faults) {
        // FILE:LINE:COLUMN as compilers write it, FILE: PATH otherwise.
        const char* separator = fault.path.empty() && fault.line > 0 ? ":" : ": ";
        fprintf(out, "%s%s%s\n", file, separator, json_fault_text(fault).c_str());
    }
    fprintf(out, "%s: %zu error%s, nothing loaded\n", file, faults.size(), faults.size() == 1 ? "" : "s");
}
