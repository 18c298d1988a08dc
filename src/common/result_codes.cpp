// The result texts of the command table, shared by the daemon's replies and its clients.
#include "common/result_codes.h"

#include <cstdio>

namespace {

const char* const error_table[] = {
    "success",
    "unknown error",
    "bluetooth service connected failed",
    "file operat error",
    "client close",
    "gatt notification not be registed by client",
    "gatt indication not be registed by client",
    "this gatt service not find",
    "this gatt characteristic not fin",
    "client not connected",
    "parameter invalid",
    "bt enabled",
    "bt disabled",
    "max error",
};
static_assert(sizeof(error_table) / sizeof(error_table[0]) == VELMAR_BLUETOOTH_MAX_ERR_NUM + 1);

}  // namespace

const char* result_text(int error) {
    if (static_cast<unsigned>(error) > VELMAR_BLUETOOTH_DISABLED) return "unknown error";
    return error_table[error];
}

const char* getErrorString(int error) {
    // The daemon's log line; stdout is the daemon's log, written whole and flushed as
    // g_print does, so the line keeps its place among the others.
    printf("error %d\n", error);
    fflush(stdout);
    return result_text(error);
}
