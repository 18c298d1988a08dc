// Result codes of the daemon's commands and their fixed texts, shared by the daemon's replies
// and its clients.
#pragma once

enum VELMAR_BLUETOOTH_ERR {
    VELMAR_BLUETOOTH_SUCCESS = 0,
    VELMAR_BLUETOOTH_UNKNOW_ERR,
    VELMAR_BLUETOOTH_SERVER_ERROR,
    VELMAR_BLUETOOTH_FILE_ERR,
    VELMAR_BLUETOOTH_CLIENT_CLOSED,
    VELMAR_BLUETOOTH_GATT_NOTIFY_NO_REG,
    VELMAR_BLUETOOTH_GATT_INDICATION_NO_REG,
    VELMAR_BLUETOOTH_GATT_NO_SERVICE,
    VELMAR_BLUETOOTH_GATT_NO_CHARACTIC,
    VELMAR_BLUETOOTH_NOT_CONNECTED,
    VELMAR_BLUETOOTH_PARAM_ERR,
    VELMAR_BLUETOOTH_ENABLED,
    VELMAR_BLUETOOTH_DISABLED,
    VELMAR_BLUETOOTH_MAX_ERR_NUM,
};

// Returns the fixed result text of a code; codes outside 0..12 read as "unknown error".
const char* getErrorString(int error);
// The same text without the log line.
const char* result_text(int error);
