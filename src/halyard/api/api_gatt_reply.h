// The scripting protocol's answer to the reads and writes held for a script.
#pragma once

// Registers the `gatt-reply` request; call before api_service_start.
void api_gatt_reply_register();
