#include "desktop/start_up.h"

#include "platform/debug_log.h"
#include "async/detached.h"
#include "engine/bridge_runtime.h"
#include "desktop/bridge_shutdown.h"
#include "desktop/daemon.h"
#include "desktop/device_manufacturer.h"
#include "desktop/printer_alerts.h"
#include "desktop/shown_status.h"
#include "platform/clock.h"
#include "pairing/settings_store.h"
#include "desktop/update_service.h"

namespace bridge {

QCoro::Task<> startUp(StartUpParts parts)
{
    BridgeRuntime &runtime = parts.runtime;
    Daemon &daemon = parts.daemon;
    UpdateService &updates = parts.updates;

    const bool purged = co_await SettingsStore::purgeLegacyKeys();
    // The background service's message port: nothing runs one on the desktop.
    co_await parts.registerUrlScheme();

    // The tray follows the status, and says so when no printer answers, one
    // runs low on paper or tickets wait.
    using Shown = std::optional<std::pair<BridgeStatus, std::optional<QString>>>;
    runtime.addListener([&runtime, &daemon, shown = std::make_shared<Shown>()] {
        auto now = std::pair(runtime.status(), shownAttention(runtime, Clock::system().now()));
        if (*shown == now)
            return;
        *shown = now;
        startDetached(daemon.publish(now.first, now.second), QStringLiteral("daemon: publish"));
    });
    // A notification once a printer needs someone, once it is back, once its
    // paper runs low, for each ticket that did not print, and reminders while
    // tickets wait.
    runtime.addListener([&runtime, alerts = std::make_shared<PrinterAlerts>(
                                       [&daemon](const QString &title, const QString &text) {
                                           daemon.notify(title, text);
                                       })] {
        const bool watching = runtime.isRunning() && runtime.session().has_value();
        alerts->update(watching, runtime.printerRows());
        alerts->updateUnprinted(watching, runtime.unprintedTickets());
    });
    // What someone chose in the tray is in the activity log, so that a stop
    // chosen is told apart from one that happened.
    daemon.setOnUserAction([&runtime](const QString &line) { runtime.note(line); });
    auto initialising = daemon.init(
        [&runtime, &daemon, askToQuit = parts.askToQuit] {
            const auto quit = [&runtime, &daemon] {
                runtime.note(QStringLiteral("Quit from the tray."));
                startDetached(quitBridge(runtime, daemon), QStringLiteral("[bridge] quit"));
            };
            // Asked as the window asks; where nothing can ask, the tray's
            // Quit is the only way out and quits.
            if (!askToQuit || !askToQuit(quit))
                quit();
        },
        [&runtime] {
            runtime.note(QStringLiteral("Started from the tray."));
            startDetached(runtime.start(), QStringLiteral("[bridge] start"));
        },
        [&runtime, &daemon] {
            runtime.note(QStringLiteral("Stopped from the tray."));
            startDetached(stopBridge(runtime, daemon), QStringLiteral("[bridge] stop"));
        });
    co_await std::move(initialising);

    startDetached(updates.checkForUpdates(), QStringLiteral("[bridge] update check"));
    startDetached(DeviceManufacturer::load(), QStringLiteral("[bridge] device maker"));
    runtime.addListener([&runtime, &updates] {
        startDetached(updates.installWhenIdle([&runtime] {
            return runtime.status() == BridgeStatus::idle && !runtime.isDraining();
        }),
                      QStringLiteral("[bridge] update install"));
    });
    parts.onResumed([&runtime, &updates] {
        startDetached(
            [](BridgeRuntime &runtime, UpdateService &updates) -> QCoro::Task<> {
                co_await runtime.onWake();
                co_await updates.checkForUpdates();
            }(runtime, updates),
            QStringLiteral("[bridge] resume"));
    });

    const bool paired = co_await SettingsStore::isPaired();
    if (purged)
        debugLog(QStringLiteral("[bridge] purged legacy printer-token settings"));
    if (paired && co_await SettingsStore::autoStart()) {
        startDetached(daemon.engage(), QStringLiteral("daemon: engage"));
        startDetached(runtime.start(), QStringLiteral("[bridge] start"));
    } else {
        debugLog(QStringLiteral("[bridge] status: %1").arg(statusLabel(BridgeStatus::notPaired)));
        startDetached(daemon.publish(BridgeStatus::notPaired), QStringLiteral("daemon: publish"));
    }
    parts.showRoot(paired);
}

} // namespace bridge
