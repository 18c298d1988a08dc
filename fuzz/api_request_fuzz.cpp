// The scripting socket's request parser (api_parse_request) and its value reader
// (api_parse_value) on any line a client may send: no crash, no leak; a refusal always says
// why; an accepted request, written again as a client writes it, parses to the same request;
// an accepted value is at most the attribute maximum; the echo of the line stays one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <glib.h>
#include <string>
#include <vector>

#include "api/api_request.h"
#include "common/percent_encoding.h"

namespace {

void require(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "api_request_fuzz: %s\n", what);
    abort();
}

std::string field(const char* name, const std::string& value) {
    return std::string(" ") + name + "=" + percent_encode(value);
}

// The line a client writes for `request` (skiff's and the bridge's encoding).
std::string written_again(const api_request& request) {
    std::string line = "v=1" + field("cmd", request.cmd);
    if (!request.device.empty()) line += field("device", request.device);
    if (!request.json) line += " format=text";
    if (request.timeout_given) line += " timeout=" + std::to_string(request.timeout);
    if (request.progress_given) line += request.progress ? " progress=1" : " progress=0";
    for (const std::string& arg : request.args) line += field("arg", arg);
    for (const std::string& kind : request.kinds) line += field("kind", kind);
    for (const std::string& match : request.matches) line += field("match", match);
    return line;
}

bool same(const api_request& a, const api_request& b) {
    return a.cmd == b.cmd && a.args == b.args && a.device == b.device && a.json == b.json &&
           a.progress == b.progress && a.progress_given == b.progress_given &&
           a.timeout == b.timeout && a.timeout_given == b.timeout_given && a.kinds == b.kinds &&
           a.matches == b.matches;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);

    const std::string echo = api_echo(line, 64);
    require(echo.find('\n') == std::string::npos, "an echo that ends the line");
    require(g_utf8_validate(echo.data(), static_cast<gssize>(echo.size()), nullptr),
            "an echo that is not UTF-8");

    api_request request;
    std::string error;
    if (!api_parse_request(line, &request, &error)) {
        require(!error.empty(), "a refusal without a reason");
        require(error.find('\n') == std::string::npos, "a reason that ends the reply line");
        return 0;
    }
    require(!request.cmd.empty(), "a request without a command");

    const std::string again = written_again(request);
    if (again.size() <= API_REQUEST_MAX) {
        api_request reparsed;
        std::string reparse_error;
        require(api_parse_request(again, &reparsed, &reparse_error), "a request written again is refused");
        require(same(request, reparsed), "a request written again means something else");
    }

    for (const std::string& arg : request.args) {
        std::vector<uint8_t> bytes;
        std::string reason;
        if (api_parse_value(arg, &bytes, &reason))
            require(bytes.size() <= API_VALUE_MAX, "a value over the attribute maximum");
        else
            require(!reason.empty(), "a value refused without a reason");
    }
    return 0;
}
