/*
 * Tells from the path's text alone whether an object belongs to the driven adapter, and which
 * adapter's name it carries.
 */
#include "bus/adapter_scope.h"

#include <cstring>

#include "bus/bus_state.h"

bool adapter_drives(const char* path) {
    const gchar* adapter = m_adapter.load();
    if (!adapter || !path) return false;
    const size_t length = strlen(adapter);
    // Without the test of the next byte, hci1 would also claim hci10.
    return strncmp(path, adapter, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

std::string adapter_name_of(const char* path) {
    if (!path) return {};
    const char* device = strstr(path, "/dev_");
    const char* end = device ? device : path + strlen(path);
    const char* start = end;
    while (start > path && start[-1] != '/') --start;
    return std::string(start, end);
}
