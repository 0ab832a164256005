/*
 * Starts the bridge and serves the host's one-shot commands. Those commands ask the running bridge
 * to act, pass the launch to the user service or unpair from the stored settings, and report back
 * with a bool. The normal start claims the single instance first, then sets up the log, the style
 * and the ways to quit, and last gives startUp the callbacks that show the screens, watch for
 * resume and ask before quitting. The screens and the quit prompt meet in shownApp(), which is
 * filled once loading has succeeded.
 */
#include "main.h"

#include "app.h"
#include "screens/qml_root.h"
#include "pairing/pairing_service.h"
#include "platform/debug_log.h"
#include "platform/event_loop.h"
#include "async/detached.h"
#include "platform/qt_window_facility.h"
#include "platform/local_channel.h"
#include "platform/log_file.h"
#include "platform/single_instance.h"
#include "platform/termination_signals.h"
#include "server/bridge_api_client.h"
#include "server/bridge_api_exception.h"
#include "engine/bridge_runtime.h"
#include "desktop/bridge_shutdown.h"
#include "desktop/daemon.h"
#include "pairing/deep_link_listener.h"
#include "desktop/desktop_integration.h"
#include "pairing/settings_store.h"
#include "desktop/start_up.h"
#include "desktop/update_service.h"
#include "pairing/windows_url_scheme.h"

#ifndef Q_OS_WIN
#include "platform/process_runner.h"
#include "desktop/systemd_user_daemon.h"
#else
#include "platform/win32/resume_filter.h"
#endif

#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

namespace bridge {

namespace {

// The shell once its screens are loaded: what the tray's Quit asks through.
QPointer<BridgeApp> &shownApp()
{
    // Null until showScreens succeeds, and null again if the app object is destroyed, so callers
    // must check it before use.
    static QPointer<BridgeApp> app;
    return app;
}

// The root screen in the window, and pairing links opening the pairing screen.
void showScreens(QQuickWindow &window, SingleInstance &links, DesktopIntegration &desktop,
                 bool paired)
{
    auto *engine = new QQmlEngine(qApp);
    // The last three callbacks only start a coroutine: a call from the shell can return before the
    // unpairing, stopping or quitting is done, and gives no result.
    auto *app =
        new BridgeApp(paired,
                      {BridgeRuntime::instance(), UpdateService::instance(), Daemon::instance(),
                       std::make_shared<PairingService>(),
                       [] { startDetached(unpairBridge(), QStringLiteral("[bridge] unpair")); },
                       [] { startDetached(stopBridge(), QStringLiteral("[bridge] stop")); },
                       [] { startDetached(quitBridge(), QStringLiteral("[bridge] quit")); }},
                      qApp);
    QString errors;
    // On failure shownApp() stays null and no pairing links are listened for, but the process goes
    // on running.
    if (!loadScreens(window, *engine, *app, &errors)) {
        debugLog(QStringLiteral("[bridge] the screens cannot be loaded: %1").arg(errors));
        return;
    }
    app->showLanding();
    shownApp() = app;
    // Static, so the listener outlives this function; it is built once, with the instance given on
    // the first call.
    static DeepLinkListener deepLinks(links);
    deepLinks.start([app, &desktop](const QString &code) {
        debugLog(QStringLiteral("[bridge] pairing link received"));
        app->onPairingCode(code);
        startDetached(desktop.showWindow(), QStringLiteral("[bridge] show"));
    });
}

// The result speaks for this computer only: false when the settings could not be read or the token
// not removed. A failed revocation is logged and does not change it.
QCoro::Task<bool> unpairStored()
{
    QString token;
    QString url;
    try {
        token = co_await SettingsStore::bridgeToken();
        url = co_await SettingsStore::serverUrl();
    } catch (...) {
        debugLog(QStringLiteral("[bridge] the settings cannot be read: %1")
                     .arg(messageForPeople(std::current_exception())));
        co_return false;
    }
    // Having no token counts as success, so unpairing twice returns true both times.
    if (token.isEmpty()) {
        debugLog(QStringLiteral("[bridge] not paired: nothing to unpair"));
        co_return true;
    }
    // Forgotten first, as the engine's unpair does: whatever becomes of the
    // server's answer, this computer no longer holds the token.
    bool cleared = true;
    // The token was copied into a local above, so the server can still be told after the stored
    // one is gone. A failure here does not end the function either: the revocation below is tried
    // in both cases.
    try {
        auto clearing = SettingsStore::setBridgeToken(QString());
        co_await std::move(clearing);
    } catch (...) {
        cleared = false;
        debugLog(QStringLiteral("[bridge] the pairing could not be removed from the settings: %1")
                     .arg(messageForPeople(std::current_exception())));
    }
    BridgeApiClient client(url, token);
    try {
        auto revoking = client.revoke();
        co_await std::move(revoking);
        debugLog(QStringLiteral("[bridge] the server revoked this device's pairing"));
    } catch (...) {
        debugLog(QStringLiteral("[bridge] could not tell the server this device was unpaired: %1")
                     .arg(messageForPeople(std::current_exception())));
    }
    client.close();
    if (cleared)
        debugLog(QStringLiteral("[bridge] unpaired: this computer no longer holds the pairing"));
    co_return cleared;
}

} // namespace

void prepareEnvironment()
{
    chooseEventLoop();
    localChannel::adoptRuntimeFolder();
}

bool handOverToRunningBridge(const QStringList &arguments)
{
    return SingleInstance::handOver(SingleInstance::linkIn(arguments), 0);
}

bool handOverToService(const QStringList &arguments)
{
#ifdef Q_OS_WIN
    Q_UNUSED(arguments)
    return false; // the scheduled task restarts a bridge however it was opened
#else
    // Needs the application object, for its file path and for the event loop that waitFor runs.
    // Since waitFor returns only when the task has finished, the local unit lives as long as the
    // task does.
    SystemdUserUnit unit = SystemdUserUnit::forThisUser(ProcessRunner::system());
    auto launching = launchThroughUnit(
        unit, {QCoreApplication::applicationFilePath(), SystemdUserUnit::runsThisProcess(),
               SingleInstance::linkIn(arguments), SingleInstance::defaultName(),
               QProcessEnvironment::systemEnvironment()});
    return QCoro::waitFor(std::move(launching));
#endif
}

bool quitRunningBridge()
{
    // Finding no bridge to quit is as good as having ended one: the caller wants to know that none
    // is left running.
    switch (SingleInstance::askToQuit()) {
    case SingleInstance::QuitAnswer::noneRunning:
        debugLog(QStringLiteral("[bridge] no bridge of this user is running"));
        return true;
    case SingleInstance::QuitAnswer::ended:
        debugLog(QStringLiteral("[bridge] the running bridge quit"));
        return true;
    case SingleInstance::QuitAnswer::stillRunning:
        break;
    }
    debugLog(QStringLiteral("[bridge] the running bridge was asked to quit and is still running"));
    return false;
}

bool unpairStoredPairing()
{
    return QCoro::waitFor(unpairStored());
}

bool main(QQuickWindow &window, const QStringList &arguments)
{
    // One bridge per user: a later launch hands its link (or a request to
    // show the window) to the running one.
    auto *instance = new SingleInstance(SingleInstance::defaultName(), qApp);
    if (!instance->claim(SingleInstance::linkIn(arguments))) {
        // Handed over to the running bridge, or refused for want of a private
        // channel (said above): either way this launch is not a second bridge.
        debugLog(QStringLiteral("[bridge] this launch ends: one bridge per user"));
        return false;
    }
    // Set only after the claim, so a launch that ends above does not attach the log file here.
    setDebugLogFile(std::make_shared<LogFile>(LogFile::defaultFolder()));
    debugLog(QStringLiteral("[bridge] started"));
    debugLog(QStringLiteral("[bridge] version %1").arg(QCoreApplication::applicationVersion()));
    QGuiApplication::setQuitOnLastWindowClosed(false); // the tray keeps the bridge
    // Qt Quick Controls takes its style before the first QML that imports it is loaded, so this
    // has to come before the start-up that leads to showScreens.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    DesktopIntegration &desktop =
        DesktopIntegration::instance(std::make_unique<QtWindowFacility>(window));
    QObject::connect(instance, &SingleInstance::showRequested, &desktop, [&desktop] {
        startDetached(desktop.showWindow(), QStringLiteral("[bridge] show"));
    });
    // The flag is shared because the lambda is copied into both the termination handler and the
    // quit connection. With a flag per copy, a termination signal followed by a quit request would
    // run quitBridge twice.
    const auto stop = [stopping = std::make_shared<bool>(false)] {
        if (std::exchange(*stopping, true))
            return; // a second request while quitting changes nothing
        debugLog(QStringLiteral("[bridge] stopping"));
        startDetached(quitBridge(), QStringLiteral("[bridge] quit"));
    };
    onTerminationRequest(stop);
    QObject::connect(instance, &SingleInstance::quitRequested, qApp, [stop] {
        // Noted before stop() and outside its guard, so a request that arrives while already
        // quitting is noted too.
        BridgeRuntime::instance().note(
            QStringLiteral("Quit at the request of another launch (--quit)."));
        stop();
    });

    StartUpParts parts{BridgeRuntime::instance(),
                       Daemon::instance(),
                       UpdateService::instance(),
                       &WindowsUrlScheme::registerIfNeeded,
                       [](std::function<void()> onResumed) {
#ifdef Q_OS_WIN
                           // Qt keeps only a pointer to a native event filter, so the filter must
                           // outlive this call. It gets a copy of the callback, because the
                           // original is moved into the connection below.
                           static ResumeFilter resume(onResumed);
                           qGuiApp->installNativeEventFilter(&resume);
#endif
                           QObject::connect(
                               qGuiApp, &QGuiApplication::applicationStateChanged, qGuiApp,
                               [onResumed = std::move(onResumed)](Qt::ApplicationState state) {
                                   // Only the change to active counts as a resume. On Windows the
                                   // filter above holds the same callback, so it has to bear being
                                   // called from both sources.
                                   if (state == Qt::ApplicationActive)
                                       onResumed();
                               });
                       },
                       [instance, &window, &desktop](bool paired) {
                           showScreens(window, *instance, desktop, paired);
                       },
                       [&desktop](std::function<void()> quit) {
                           BridgeApp *app = shownApp();
                           // Without loaded screens there is nobody to ask: false says so, and the
                           // quit callback is dropped without being called.
                           if (!app)
                               return false;
                           startDetached(desktop.showWindow(), QStringLiteral("[bridge] show"));
                           app->askToQuit(std::move(quit));
                           return true;
                       }};
    // Start-up runs detached, so the true below means that this launch is the bridge, not that
    // start-up has finished or succeeded.
    startDetached(startUp(std::move(parts)), QStringLiteral("[bridge] start-up"));
    return true;
}

} // namespace bridge
