// The bridge's reader of what arrives from a broker (mqtt_request_parse) on any payload: no
// crash, no leak; a refusal says why and its reply is JSON; an accepted request becomes one
// request line whose fields decode to exactly what the request held, so nothing a publisher
// writes can add a field or a line to what the daemon reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <json-glib/json-glib.h>
#include <string>
#include <vector>

#include "common/percent_encoding.h"
#include "mqtt/mqtt_request.h"

namespace {

void require(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "mqtt_request_fuzz: %s\n", what);
    abort();
}

void require_json(const std::string& text, const char* what) {
    g_autoptr(JsonParser) parser = json_parser_new();
    require(json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()), nullptr),
            what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mqtt_request request;
    std::string fault;
    if (!mqtt_request_parse(reinterpret_cast<const char*>(data), size, &request, &fault)) {
        require(!fault.empty(), "a refusal without a reason");
        require_json(mqtt_refusal_json(request.id.node, request.cmd, fault), "a refusal that is not JSON");
        return 0;
    }
    require(!request.id_text.empty(), "an accepted request without an id");
    require(mqtt_request_wait_s(request) > 0, "a wait of no time");

    const std::string line = mqtt_request_line(request);
    require(!line.empty() && line.back() == '\n', "a request line without its end");
    require(line.find('\n') == line.size() - 1, "a request line of more than one line");
    require(line.find('\0') == std::string::npos, "a NUL in the request line");

    // Field by field, as the daemon splits and decodes them.
    std::string cmd, device;
    std::vector<std::string> args;
    size_t start = 0;
    const std::string body = line.substr(0, line.size() - 1);
    while (start <= body.size()) {
        size_t end = body.find(' ', start);
        if (end == std::string::npos) end = body.size();
        const std::string item = body.substr(start, end - start);
        start = end + 1;
        const size_t equals = item.find('=');
        require(equals != std::string::npos, "a field without a value");
        std::string value;
        require(percent_decode(item.substr(equals + 1), &value), "a field the daemon cannot decode");
        const std::string name = item.substr(0, equals);
        if (name == "cmd") cmd = value;
        else if (name == "device") device = value;
        else if (name == "arg") args.push_back(value);
        else require(name == "v" || name == "format" || name == "timeout", "a field the request did not ask for");
    }
    require(cmd == request.cmd && device == request.device && args == request.args,
            "the line says something else than the request");
    return 0;
}
