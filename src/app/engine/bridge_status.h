#pragma once

#include <QString>

namespace bridge {

// What the engine is doing, as the tray and the console show it.
enum class BridgeStatus { notPaired, starting, idle, printing, offline, stopped };

// "Not paired", "Starting", "Idle", "Printing", "Offline", "Stopped".
[[nodiscard]] QString statusLabel(BridgeStatus status);
// The value's name, as sent in messages: "notPaired", "printing", …
[[nodiscard]] QString statusName(BridgeStatus status);

} // namespace bridge
