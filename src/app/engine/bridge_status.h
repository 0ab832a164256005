#pragma once

#include "app_export.h"

#include <QString>

namespace bridge {

// What the engine is doing, as the tray and the console show it.
enum class BridgeStatus { notPaired, starting, idle, printing, offline, stopped };

// "Not paired", "Starting", "Idle", "Printing", "Offline", "Stopped".
[[nodiscard]] APP_EXPORT QString statusLabel(BridgeStatus status);
// The value's name, as sent in messages: "notPaired", "printing", …
[[nodiscard]] APP_EXPORT QString statusName(BridgeStatus status);

} // namespace bridge
