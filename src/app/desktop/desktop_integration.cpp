#include "desktop/desktop_integration.h"

#include "platform/debug_log.h"
#include "async/detached.h"
#include "platform/launch_at_login.h"
#include "platform/window_facility.h"
#include "pairing/settings_store.h"

#include <QPointer>

namespace bridge {

namespace {
const QString baseToolTip = QStringLiteral("Quorvelin Bridge");
const QString toolTipPrefix = QStringLiteral("Quorvelin Bridge — ");
} // namespace

DesktopIntegration::DesktopIntegration(std::unique_ptr<TrayFacility> tray,
                                       std::unique_ptr<WindowFacility> window,
                                       std::unique_ptr<LaunchAtLogin> launchAtLogin,
                                       PackageInfo package, ExitProcess exitProcess,
                                       QObject *parent)
    : QObject(parent), m_tray(std::move(tray)), m_window(std::move(window)),
      m_launchAtLogin(std::move(launchAtLogin)), m_package(std::move(package)),
      m_exitProcess(std::move(exitProcess))
{
}

DesktopIntegration::~DesktopIntegration() = default;

// Catches whatever the call throws, of any type, and reports it as false, so callers can choose a
// fallback. It covers synchronous work only: a task started inside the call and failing later is
// not caught here.
bool DesktopIntegration::guarded(const QString &what, const std::function<void()> &call)
{
    try {
        call();
        return true;
    } catch (...) {
        debugLog(QStringLiteral("DesktopIntegration %1 failed: %2")
                     .arg(what, describeError(std::current_exception())));
        return false;
    }
}

QCoro::Task<> DesktopIntegration::init(Action onStart, Action onStop, Action onQuit,
                                       PersistenceChange onPersistenceChanged,
                                       PersistenceQuery isPersistenceEnabled)
{
    // A second call returns at once and drops its callbacks; the signals would otherwise be
    // connected twice and each click handled twice.
    if (m_initialized)
        co_return;
    m_initialized = true;
    m_onStart = std::move(onStart);
    m_onStop = std::move(onStop);
    m_onQuit = std::move(onQuit);
    m_onPersistenceChanged = std::move(onPersistenceChanged);
    m_isPersistenceEnabled = std::move(isPersistenceEnabled);

    guarded(QStringLiteral("launch-at-startup setup"), [this] {
        m_launchAtLogin->setup(m_package.displayName, m_package.executablePath,
                               m_package.packageName);
    });
    // The three steps count as one: if any throws, closeRequested stays unconnected, so closing is
    // not turned into hiding for a window that was not fully set up.
    if (guarded(QStringLiteral("window setup"), [this] {
            m_window->ensureInitialized();
            m_window->waitUntilReadyToShow();
            m_window->setPreventClose(true);
        })) {
        connect(m_window.get(), &WindowFacility::closeRequested, this,
                &DesktopIntegration::onWindowClose);
    }
    connect(m_tray.get(), &TrayFacility::mouseDown, this, &DesktopIntegration::onTrayIconMouseDown);
    connect(m_tray.get(), &TrayFacility::rightMouseDown, this,
            &DesktopIntegration::onTrayIconRightMouseDown);
    connect(m_tray.get(), &TrayFacility::menuItemClicked, this, [this](int id) {
        // The search has to stop at the match, because handling a click can rebuild m_menu while
        // this loop still walks it. An id from a replaced menu matches nothing and is ignored.
        for (const TrayMenuItem &item : m_menu) {
            if (item.id == id) {
                onTrayMenuItemClick(item);
                return;
            }
        }
    });
    try {
        co_await buildTray();
    } catch (...) {
        debugLog(QStringLiteral("DesktopIntegration tray setup failed: %1")
                     .arg(describeError(std::current_exception())));
    }
}

QCoro::Task<> DesktopIntegration::buildTray()
{
    if (!m_tray->isAvailable() && !std::exchange(m_toldNoTray, true))
        debugLog(QStringLiteral("DesktopIntegration: this desktop has no system tray; closing "
                                "the window minimises it instead"));
    m_tray->setIcon(m_warning);
    m_tray->setToolTip(baseToolTip);
    co_await refreshMenu();
}

QCoro::Task<> DesktopIntegration::setRunning(bool running, std::optional<QString> statusText,
                                             std::optional<bool> paired,
                                             std::optional<bool> warning)
{
    // Compared before the members are overwritten. Only these two values affect the menu entries
    // here: going from stopped to running rebuilds it, while a new status text or warning alone
    // changes just the tooltip or icon. Leaving out `paired` counts as no change.
    const bool changed = running != m_running || (paired && *paired != m_paired);
    m_running = running;
    m_paired = paired.value_or(m_paired);
    if (warning && *warning != m_warning) {
        m_warning = *warning;
        guarded(QStringLiteral("icon"), [&] { m_tray->setIcon(m_warning); });
    }
    if (statusText)
        guarded(QStringLiteral("tooltip"),
                [&] { m_tray->setToolTip(toolTipPrefix + *statusText); });
    if (changed)
        co_await refreshMenu();
}

void DesktopIntegration::showMessage(const QString &title, const QString &text)
{
    guarded(QStringLiteral("message"), [&] { m_tray->showMessage(title, text); });
}

QCoro::Task<> DesktopIntegration::refreshMenu()
{
    // The object may be destroyed while the query below is suspended, so members are touched again
    // only after this pointer has been checked.
    QPointer<DesktopIntegration> self(this);
    bool keepRunning = false;
    // Without a query from the owner, the login entry alone decides the checkbox.
    if (m_isPersistenceEnabled) {
        auto asking = m_isPersistenceEnabled();
        keepRunning = co_await std::move(asking);
    } else {
        keepRunning = co_await isLaunchAtStartupEnabled();
    }
    if (!self)
        co_return;
    guarded(QStringLiteral("menu build"), [&] {
        using Type = TrayMenuItem::Type;
        const auto item = [this](QString key, Type type, QString label, bool enabled,
                                 bool checked = false) {
            return TrayMenuItem{m_tray->newItemId(), std::move(key), type,
                                std::move(label),    checked,        enabled};
        };
        // Every item gets a fresh id on each rebuild. When stopped and unpaired with keep-running
        // still on, Start and Stop are both disabled, but the checkbox is enabled and ticked so
        // that it can be cleared.
        const QList<TrayMenuItem> items{
            item(QStringLiteral("show"), Type::normal, QStringLiteral("Show Quorvelin Bridge"),
                 true),
            item({}, Type::separator, {}, false),
            item(QStringLiteral("start"), Type::normal, QStringLiteral("Start"),
                 !m_running && m_paired),
            item(QStringLiteral("stop"), Type::normal, QStringLiteral("Stop"), m_running),
            item({}, Type::separator, {}, false),
            // Nothing to keep running before pairing; an entry left on can
            // still be turned off.
            item(QStringLiteral("launch_at_startup"), Type::checkbox, m_keepRunningLabel,
                 m_paired || keepRunning, keepRunning),
            item({}, Type::separator, {}, false),
            item(QStringLiteral("quit"), Type::normal, QStringLiteral("Quit"), true)};
        m_tray->setContextMenu(items);
        // Stored only once the tray has accepted the menu. If building or setting it throws,
        // clicks are still matched against the previous items.
        m_menu = items;
    });
}

QCoro::Task<> DesktopIntegration::showWindow()
{
    guarded(QStringLiteral("showWindow"), [this] {
        m_window->show();
        m_window->focus();
    });
    co_return;
}

QCoro::Task<> DesktopIntegration::setSkipTaskbar(bool skip)
{
    guarded(QStringLiteral("setSkipTaskbar"), [&] { m_window->setSkipTaskbar(skip); });
    co_return;
}

QCoro::Task<bool> DesktopIntegration::isLaunchAtStartupEnabled()
{
    // Stays false when the check throws, so an unreadable entry counts as off.
    bool enabled = false;
    guarded(QStringLiteral("isEnabled"), [&] { enabled = m_launchAtLogin->isEnabled(); });
    co_return enabled;
}

QCoro::Task<> DesktopIntegration::setLaunchAtStartup(bool enabled)
{
    guarded(QStringLiteral("setLaunchAtStartup"), [&] {
        if (enabled)
            m_launchAtLogin->enable();
        else
            m_launchAtLogin->disable();
    });
    // Runs even if the change failed, so the checkbox shows the state read back rather than the
    // one asked for.
    co_await refreshMenu();
}

QCoro::Task<> DesktopIntegration::destroy()
{
    guarded(QStringLiteral("tray destroy"), [this] { m_tray->destroy(); });
    // Close prevention is lifted before the window is destroyed, or it could hold up the quit. If
    // either step throws, the process is ended directly with code 0, so quitting does not depend
    // on a working window.
    if (!guarded(QStringLiteral("quit"), [this] {
            m_window->setPreventClose(false);
            m_window->destroy();
        }))
        m_exitProcess(0);
    co_return;
}

void DesktopIntegration::onTrayIconMouseDown()
{
    startDetached(showWindow(), QStringLiteral("DesktopIntegration show"));
}

void DesktopIntegration::onTrayIconRightMouseDown()
{
    guarded(QStringLiteral("popUpContextMenu"), [this] { m_tray->popUpContextMenu(); });
}

void DesktopIntegration::onTrayMenuItemClick(const TrayMenuItem &item)
{
    if (item.key == QLatin1String("show")) {
        startDetached(showWindow(), QStringLiteral("DesktopIntegration show"));
    } else if (item.key == QLatin1String("start")) {
        if (m_onStart)
            m_onStart();
    } else if (item.key == QLatin1String("stop")) {
        if (m_onStop)
            m_onStop();
    } else if (item.key == QLatin1String("launch_at_startup")) {
        // The click asks for the opposite of what the menu showed when it was built. Unpaired, a
        // ticked box gives false and goes through, while an unticked one gives true and is refused
        // below.
        const bool wanted = !item.checked;
        if (wanted && !m_paired)
            return;
        if (m_onPersistenceChanged) {
            // The lambda captures nothing and takes its values as parameters, which are copied
            // into the coroutine and so outlive the lambda object. The callback may outlast this
            // integration, hence the check before the menu is refreshed.
            startDetached(
                [](DesktopIntegration *self, PersistenceChange change,
                   bool wanted) -> QCoro::Task<> {
                    QPointer<DesktopIntegration> alive(self);
                    auto changing = change(wanted);
                    co_await std::move(changing);
                    if (alive)
                        co_await alive->refreshMenu();
                }(this, m_onPersistenceChanged, wanted),
                QStringLiteral("DesktopIntegration keep running"));
        } else {
            startDetached(setLaunchAtStartup(wanted),
                          QStringLiteral("DesktopIntegration keep running"));
        }
    } else if (item.key == QLatin1String("quit")) {
        if (m_onQuit)
            m_onQuit();
    }
}

void DesktopIntegration::onWindowClose()
{
    // Without a tray a hidden window could not be reached again.
    if (!m_tray->isAvailable()) {
        guarded(QStringLiteral("minimize"), [this] { m_window->minimize(); });
        return;
    }
    // Told as the window goes; before pairing nothing prints to speak of.
    if (m_paired && !std::exchange(m_closeNoticeAsked, true))
        startDetached(tellWhereItGoesOn(), QStringLiteral("DesktopIntegration close notice"));
    guarded(QStringLiteral("hide"), [this] { m_window->hide(); });
}

QCoro::Task<> DesktopIntegration::tellWhereItGoesOn()
{
    // Once per user: a shop that closed the window once knows the tray.
    QPointer<DesktopIntegration> self(this);
    const bool told = co_await SettingsStore::trayNoticeShown();
    if (told || !self)
        co_return;
    showMessage(QStringLiteral("The bridge keeps printing from the tray"),
                QStringLiteral("Click its icon to open this window again. Quit there stops "
                               "printing."));
    co_await SettingsStore::setTrayNoticeShown(true);
}

} // namespace bridge
