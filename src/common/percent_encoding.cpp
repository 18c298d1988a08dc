#include "common/percent_encoding.h"

#include <utility>

namespace {

bool plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == ':';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_encode(const std::string& value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (plain(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    return out;
}

bool percent_decode(const std::string& encoded, std::string* out) {
    std::string decoded;
    decoded.reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%') {
            const int first = i + 1 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
            const int second = i + 2 < encoded.size() ? hex_value(encoded[i + 2]) : -1;
            if (first < 0 || second < 0) return false;
            c = static_cast<char>(first << 4 | second);
            i += 2;
        }
        if (c == '\0') return false;
        decoded += c;
    }
    *out = std::move(decoded);
    return true;
}
