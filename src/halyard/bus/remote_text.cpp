#include "bus/remote_text.h"

std::string escape_remote_text(const char* bytes, size_t length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += hex[byte >> 4];
            text += hex[byte & 0x0f];
        }
    }
    return text;
}
