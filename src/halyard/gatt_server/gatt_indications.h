// Indications the daemon sent and BlueZ's confirmations of them: a peer confirms an indication
// at the ATT level and BlueZ passes that on as the characteristic's Confirm call. An indication
// left unconfirmed for the ATT time-out is reported lost.
#pragma once

#include <string>

// How long a peer has to confirm, the ATT transaction time-out.
inline constexpr unsigned GATT_INDICATION_TIMEOUT_MS = 30000;

// An indication of the characteristic at `path` went to BlueZ (any thread).
void gatt_indication_sent(const std::string& path, const std::string& uuid,
                          const std::string& service_uuid);
// BlueZ's Confirm on the characteristic (main loop).
void gatt_indication_confirmed(const std::string& path, const std::string& uuid,
                               const std::string& service_uuid);
