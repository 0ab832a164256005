#pragma once

#include "app_export.h"

#include <QCoro/QCoroTask>

namespace bridge {

class BridgeRuntime;
class Daemon;

// The shutdown paths shared by the tray and the console, on the process-wide
// engine and keep-alive object, or on the given ones.
QCoro::Task<> stopBridge();
QCoro::Task<> quitBridge();
QCoro::Task<> unpairBridge();

QCoro::Task<> stopBridge(BridgeRuntime &runtime, Daemon &daemon);
// Stops, then takes the tray and the window down, which ends the program.
QCoro::Task<> quitBridge(BridgeRuntime &runtime, Daemon &daemon);
// Forgets the pairing and turns keep-running off.
APP_EXPORT QCoro::Task<> unpairBridge(BridgeRuntime &runtime, Daemon &daemon);

} // namespace bridge
