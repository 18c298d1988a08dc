// The GATT file's reader (gatt_file_parse) on any document: no crash, no leak, and either a
// list of errors that each say why, or a tree that keeps what the checker promises (128-bit
// lower-case UUIDs, known flags present, values of at most 512 bytes), which then prints.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "gatt_server/gatt_file.h"

namespace {

void require(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "gatt_file_fuzz: %s\n", what);
    abort();
}

void require_uuid(const std::string& uuid) {
    require(uuid.size() == 36 && bt_uuid_normalize(uuid) == uuid, "a UUID not in BlueZ's form");
}

void require_attribute(const std::string& uuid, const std::vector<std::string>& flags,
                       const gatt_bytes& value) {
    require_uuid(uuid);
    require(!flags.empty(), "an attribute without flags");
    require(value.size() <= GATT_FILE_VALUE_MAX, "a value over 512 bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    gatt_file_tree tree;
    std::vector<gatt_file_error> errors;
    if (!gatt_file_parse(text, &tree, &errors)) {
        require(!errors.empty(), "refused without an error");
        for (const gatt_file_error& e : errors) require(!e.reason.empty(), "an error without a reason");
        require(tree.services.empty() && !tree.advertisement, "a refused document changed the tree");
        return 0;
    }
    require(errors.empty(), "accepted with errors");
    for (const gatt_file_service& service : tree.services) {
        require_uuid(service.uuid);
        for (const gatt_file_characteristic& c : service.characteristics) {
            require_attribute(c.uuid, c.flags, c.value);
            for (const gatt_file_descriptor& d : c.descriptors) require_attribute(d.uuid, d.flags, d.value);
        }
    }
    if (tree.advertisement) {
        for (const std::string& uuid : tree.advertisement->service_uuids) require_uuid(uuid);
        for (const auto& [uuid, value] : tree.advertisement->service_data) {
            require_uuid(uuid);
            require(value.size() <= GATT_FILE_VALUE_MAX, "service data over 512 bytes");
        }
    }
    FILE* sink = fopen("/dev/null", "w");
    gatt_file_print(tree, sink);
    fclose(sink);
    return 0;
}
