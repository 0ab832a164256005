#pragma once

#include "app_export.h"

#include <QString>

namespace bridge {

// What the engine is doing, as the tray and the console show it.
// serverTrouble: the server fails or does not answer while this device is
// online; the bridge retries by itself. offline: no network, or nothing
// answers.
enum class BridgeStatus { notPaired, starting, idle, printing, offline, stopped, serverTrouble };

// "Not paired", "Connecting…", "Idle", "Printing", "Offline", "Stopped", "Server trouble".
[[nodiscard]] APP_EXPORT QString statusLabel(BridgeStatus status);
// The value's name, as sent in messages: "notPaired", "printing", …
[[nodiscard]] APP_EXPORT QString statusName(BridgeStatus status);

} // namespace bridge
