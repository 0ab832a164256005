#include "main.h"

#include "platform/debug_log.h"
#include "platform/detached.h"
#include "platform/termination_signals.h"
#include "services/bridge_runtime.h"
#include "services/settings_store.h"

#include <QCoreApplication>
#include <QQuickWindow>

namespace bridge {

namespace {

QCoro::Task<> startWhenPaired(BridgeRuntime &runtime)
{
    const bool paired = co_await SettingsStore::isPaired();
    const bool autoStart = co_await SettingsStore::autoStart();
    if (paired && autoStart)
        co_await runtime.start();
}

QCoro::Task<> stopAndQuit(BridgeRuntime &runtime)
{
    debugLog(QStringLiteral("[bridge] stopping"));
    co_await runtime.stop();
    QCoreApplication::exit(0);
}

} // namespace

void main(QQuickWindow &window)
{
    debugLog(QStringLiteral("[bridge] started, window \"%1\"").arg(window.title()));
    BridgeRuntime &runtime = BridgeRuntime::instance();
    onTerminationRequest([&runtime, stopping = false]() mutable {
        if (std::exchange(stopping, true))
            return; // a second request while stopping changes nothing
        startDetached(stopAndQuit(runtime), QStringLiteral("[bridge] stop"));
    });
    startDetached(startWhenPaired(runtime), QStringLiteral("[bridge] start"));
}

} // namespace bridge
