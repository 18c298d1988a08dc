// dispatch_command on any request of 1 to 254 bytes: whatever the bytes, the client gets one
// well-formed reply: a first text, one blank, a second text, one NUL, at most 255 bytes; the
// first text is the command word as sent (when it is in the table) or the not-found text, the
// second a result text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_bus.h"
#include "halyard.h"

namespace {

constexpr const char* NOT_FOUND = "cmd not found or not input cmd, please check";

[[noreturn]] void reject(const char* why, const std::string& request, const std::string& reply) {
    fprintf(stderr, "malformed reply (%s)\nrequest: %zu bytes\nreply: %zu bytes: ", why,
            request.size(), reply.size());
    for (unsigned char c : reply) fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    fprintf(stderr, "\n");
    abort();
}

// The command word as the service reads it: after the leading blanks, up to a blank or NUL.
std::string command_word(const std::string& request) {
    size_t start = request.find_first_not_of(' ');
    if (start == std::string::npos) return {};
    size_t end = start;
    while (end < request.size() && request[end] != ' ' && request[end] != '\0') ++end;
    return request.substr(start, end - start);
}

bool in_table(const std::string& word) {
    for (const cmds_t* row = cmds; row->cmd[0] != '\0'; ++row)
        if (word == row->cmd) return true;
    return false;
}

bool is_result_text(const std::string& text) {
    if (text == "FAIL") return true;
    for (int code = -1; code <= VELMAR_BLUETOOTH_MAX_ERR_NUM + 1; ++code)
        if (text == getErrorString(code)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_bus_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > HALYARD_REQUEST_MAX) return -1;  // the listener never reads more
    const std::string request(reinterpret_cast<const char*>(data), size);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) abort();
    // The listener's receive buffer: 255 bytes, the request, zeros after it.
    char buffer[HALYARD_BUFFER_SIZE] = {};
    memcpy(buffer, data, size);
    dispatch_command(pair[0], buffer, static_cast<int>(size));
    close(pair[0]);

    std::string reply;
    char chunk[512];
    ssize_t got;
    while ((got = read(pair[1], chunk, sizeof chunk)) > 0) reply.append(chunk, static_cast<size_t>(got));
    close(pair[1]);

    if (reply.empty()) reject("no reply", request, reply);
    if (reply.size() > HALYARD_BUFFER_SIZE) reject("longer than 255 bytes", request, reply);
    if (reply.back() != '\0') reject("no NUL at the end", request, reply);
    const std::string text = reply.substr(0, reply.size() - 1);
    if (text.find('\0') != std::string::npos) reject("NUL inside the text", request, reply);

    const std::string word = command_word(request);
    const std::string first = in_table(word) ? word : NOT_FOUND;
    if (text.compare(0, first.size(), first) != 0 || text.size() <= first.size() ||
        text[first.size()] != ' ')
        reject(in_table(word) ? "does not start with the command word" : "not the not-found reply",
               request, reply);
    if (!is_result_text(text.substr(first.size() + 1)))
        reject("second text is no result text", request, reply);
    if (!in_table(word) && text.substr(first.size() + 1) != "FAIL")
        reject("not-found reply without FAIL", request, reply);

    fuzz_reset_registry();
    return 0;
}
