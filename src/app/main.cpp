#include "main.h"

#include "platform/debug_log.h"
#include "platform/detached.h"
#include "platform/qt_window_facility.h"
#include "platform/single_instance.h"
#include "platform/termination_signals.h"
#include "services/bridge_runtime.h"
#include "services/bridge_shutdown.h"
#include "services/daemon.h"
#include "services/deep_link_listener.h"
#include "services/desktop_integration.h"
#include "services/start_up.h"
#include "services/update_service.h"
#include "services/windows_url_scheme.h"

#include <QGuiApplication>
#include <QQuickWindow>

namespace bridge {

bool main(QQuickWindow &window)
{
    // One bridge per user: a later launch hands its link (or a request to
    // show the window) to the running one.
    auto *instance = new SingleInstance(SingleInstance::defaultName(), qApp);
    if (!instance->claim(SingleInstance::linkIn(QCoreApplication::arguments()))) {
        debugLog(QStringLiteral("[bridge] already running for this user; handed over"));
        return false;
    }
    debugLog(QStringLiteral("[bridge] started, window \"%1\"").arg(window.title()));
    QGuiApplication::setQuitOnLastWindowClosed(false); // the tray keeps the bridge
    DesktopIntegration &desktop =
        DesktopIntegration::instance(std::make_unique<QtWindowFacility>(window));
    QObject::connect(instance, &SingleInstance::showRequested, &desktop, [&desktop] {
        startDetached(desktop.showWindow(), QStringLiteral("[bridge] show"));
    });
    // The pairing screen takes the code once it exists; until then a link
    // brings the window forward.
    static DeepLinkListener links(*instance);
    links.start([&desktop](const QString &) {
        debugLog(QStringLiteral("[bridge] pairing link received"));
        startDetached(desktop.showWindow(), QStringLiteral("[bridge] show"));
    });

    onTerminationRequest([stopping = false]() mutable {
        if (std::exchange(stopping, true))
            return; // a second request while quitting changes nothing
        debugLog(QStringLiteral("[bridge] stopping"));
        startDetached(quitBridge(), QStringLiteral("[bridge] quit"));
    });

    StartUpParts parts{
        BridgeRuntime::instance(),
        Daemon::instance(),
        UpdateService::instance(),
        &WindowsUrlScheme::registerIfNeeded,
        [](std::function<void()> onResumed) {
            QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, qGuiApp,
                             [onResumed = std::move(onResumed)](Qt::ApplicationState state) {
                                 if (state == Qt::ApplicationActive)
                                     onResumed();
                             });
        },
        [](bool paired) {
            debugLog(QStringLiteral("[bridge] root screen: %1")
                         .arg(paired ? QStringLiteral("console") : QStringLiteral("pairing")));
        }};
    startDetached(startUp(std::move(parts)), QStringLiteral("[bridge] start-up"));
    return true;
}

} // namespace bridge
