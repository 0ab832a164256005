/*
 * Chains the engine's shutdown with the keep-alive object's. The engine goes first and each step
 * waits for the one before, so an exception skips the steps after it. The overloads without
 * parameters use the process-wide instances.
 */
#include "desktop/bridge_shutdown.h"

#include "engine/bridge_runtime.h"
#include "desktop/daemon.h"

namespace bridge {

// Both objects are held by reference and must outlive the task.
QCoro::Task<> stopBridge(BridgeRuntime &runtime, Daemon &daemon)
{
    co_await runtime.stop();
    co_await daemon.disengage();
}

QCoro::Task<> quitBridge(BridgeRuntime &runtime, Daemon &daemon)
{
    co_await stopBridge(runtime, daemon);
    co_await daemon.quitApplication();
}

QCoro::Task<> unpairBridge(BridgeRuntime &runtime, Daemon &daemon)
{
    co_await runtime.unpair();
    co_await daemon.disengage();
    co_await daemon.disablePersistence();
}

QCoro::Task<> stopBridge()
{
    return stopBridge(BridgeRuntime::instance(), Daemon::instance());
}

QCoro::Task<> quitBridge()
{
    return quitBridge(BridgeRuntime::instance(), Daemon::instance());
}

QCoro::Task<> unpairBridge()
{
    return unpairBridge(BridgeRuntime::instance(), Daemon::instance());
}

} // namespace bridge
