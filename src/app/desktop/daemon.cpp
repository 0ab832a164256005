#include "desktop/daemon.h"

#include "platform/debug_log.h"
#include "platform/process_runner.h"
#include "platform/win32/task_xml.h"
#include "desktop/desktop_integration.h"
#include "desktop/device_manufacturer.h"
#include "pairing/settings_store.h"

#include <QFile>

namespace bridge {

void Daemon::userAction(const QString &line) const
{
    if (m_onUserAction)
        m_onUserAction(line);
    else
        debugLog(QStringLiteral("[bridge] ") + line);
}

DesktopDaemon::DesktopDaemon(DesktopIntegration &desktop) : m_desktop(desktop) {}

QCoro::Task<> DesktopDaemon::init(Action onQuit, Action onStart, Action onStop)
{
    // The menu says only what keep-running does here.
    m_desktop.setKeepRunningLabel(
        offersRestartAfterCrash()
            ? QStringLiteral("Keep Running (start at login, restart on crash)")
            : QStringLiteral("Keep Running (start at login)"));
    // The order of the actions changes here: this method takes quit, start, stop, and the desktop
    // takes start, stop, quit. The two lambdas capture this daemon, so it must exist for as long
    // as the desktop may call them.
    auto initialising = m_desktop.init(
        std::move(onStart), std::move(onStop), std::move(onQuit),
        [this](bool enabled) -> QCoro::Task<> {
            if (!enabled) {
                co_await disablePersistence();
                userAction(QStringLiteral("Keep Running turned off from the tray."));
            } else if (co_await enablePersistence()) {
                userAction(QStringLiteral("Keep Running turned on from the tray."));
            } else {
                userAction(QStringLiteral("Keep Running could not be turned on from the tray."));
            }
        },
        [this] { return isPersistenceEnabled(); });
    co_await std::move(initialising);
    const bool showInDock = co_await SettingsStore::showInDock();
    co_await m_desktop.setSkipTaskbar(!showInDock);
    // Only the tooltip: the engine has said nothing yet, and a paired bridge
    // about to start should not flash the warning badge.
    co_await m_desktop.setRunning(false, statusLabel(BridgeStatus::notPaired), false);
}

QCoro::Task<> DesktopDaemon::engage()
{
    return m_desktop.setRunning(true);
}

QCoro::Task<> DesktopDaemon::disengage()
{
    return m_desktop.setRunning(false);
}

QCoro::Task<> DesktopDaemon::publish(BridgeStatus status, std::optional<QString> attention)
{
    const bool running = status != BridgeStatus::notPaired && status != BridgeStatus::stopped;
    // Marked whenever nothing prints, whatever the reason: stopped, never
    // paired or refused by the server, offline or the server in trouble, or
    // no printer answering. A shop with the window closed sees only the icon.
    const bool warning = !running || attention.has_value() || status == BridgeStatus::offline ||
                         status == BridgeStatus::serverTrouble;
    return m_desktop.setRunning(running, attention.value_or(statusLabel(status)),
                                status != BridgeStatus::notPaired, warning);
}

void DesktopDaemon::notify(const QString &title, const QString &text)
{
    m_desktop.showMessage(title, text);
}

QCoro::Task<> DesktopDaemon::setDockIconVisible(bool show)
{
    // Stored before it is applied, and init() reads it back on the next start. The desktop's flag
    // has the opposite sense: showing the icon means not skipping the taskbar.
    co_await SettingsStore::setShowInDock(show);
    co_await m_desktop.setSkipTaskbar(!show);
}

QCoro::Task<> DesktopDaemon::quitApplication()
{
    return m_desktop.destroy();
}

QCoro::Task<bool> DesktopDaemon::enableLoginItem()
{
    co_await m_desktop.setLaunchAtStartup(true);
    // The desktop is asked again instead of taking the request as done, so an entry that did not
    // take effect is reported as false.
    const bool enabled = co_await m_desktop.isLaunchAtStartupEnabled();
    co_return enabled;
}

QCoro::Task<> DesktopDaemon::disableLoginItem()
{
    return m_desktop.setLaunchAtStartup(false);
}

QCoro::Task<bool> DesktopDaemon::isPersistenceEnabled()
{
    const bool on = co_await queryKeepRunning();
    // guarantees() is not a coroutine and cannot ask the system, so the answer is kept for it
    // here. A change made outside the program shows there after the next query.
    learnKeepRunning(on);
    co_return on;
}

QCoro::Task<bool> DesktopDaemon::enablePersistence()
{
    const bool on = co_await turnOnKeepRunning();
    learnKeepRunning(on);
    co_return on;
}

QCoro::Task<> DesktopDaemon::disablePersistence()
{
    co_await turnOffKeepRunning();
    learnKeepRunning(false); // the menu's refresh that follows asks again
}

QCoro::Task<bool> DesktopDaemon::queryKeepRunning()
{
    return m_desktop.isLaunchAtStartupEnabled();
}

QCoro::Task<bool> DesktopDaemon::turnOnKeepRunning()
{
    return enableLoginItem();
}

QCoro::Task<> DesktopDaemon::turnOffKeepRunning()
{
    return disableLoginItem();
}

void DesktopDaemon::learnKeepRunning(bool on)
{
    // The new value is stored before guaranteesChanged() runs, so a guarantees() call made from
    // there already sees it. Learning the same value again is silent: with true stored, another
    // true does nothing and a false reports once.
    if (std::exchange(m_keepRunning, on) != on)
        guaranteesChanged();
}

QString DesktopDaemon::keptNote() const
{
    return QStringLiteral("The login entry starts the bridge when you log in; nothing restarts "
                          "it after a crash on this system.");
}

DaemonGuarantees DesktopDaemon::guarantees() const
{
    // The first two fields are true either way. The third follows the flag, and the fourth can be
    // true only while keep-running is on.
    if (!m_keepRunning)
        return {true, true, false, false,
                QStringLiteral("Keep Running is off: the bridge starts only when you open it.")};
    return {true, true, true, restartsAfterCrashWhenKept(), keptNote()};
}

// Creating, querying and deleting all go by this name. After a change of name, a task registered
// under the old one would no longer be found or removed.
const QString WindowsDaemon::taskName = QStringLiteral("QuorvelinBridgeKeepAlive");

WindowsDaemon::WindowsDaemon(DesktopIntegration &desktop, ProcessRunner &runner, QString tempFolder,
                             QString executablePath, QString systemFolder)
    : DesktopDaemon(desktop), m_runner(runner), m_tempFolder(std::move(tempFolder)),
      m_executablePath(std::move(executablePath)), m_systemFolder(std::move(systemFolder))
{
}

QCoro::Task<bool> WindowsDaemon::runSchtasks(QStringList arguments)
{
    // The program is given by its path in the system folder, so the search path has no say in
    // which schtasks runs.
    return m_runner.succeeds(QStringLiteral("daemon"),
                             m_systemFolder + QStringLiteral("\\schtasks.exe"),
                             std::move(arguments));
}

QCoro::Task<bool> WindowsDaemon::queryKeepRunning()
{
    // Either half counts as on, matching turnOnKeepRunning(), which reports success when just one
    // of them worked. The login entry is asked first, which spares a process run when it is there.
    if (co_await m_desktop.isLaunchAtStartupEnabled())
        co_return true;
    const QStringList query{QStringLiteral("/Query"), QStringLiteral("/TN"), taskName};
    const bool task = co_await runSchtasks(query);
    co_return task;
}

QCoro::Task<bool> WindowsDaemon::turnOnKeepRunning()
{
    // Both results are fetched before they are combined. With the waits written inside the ||
    // expression, a successful login entry would skip the scheduled task, and with it the restart
    // after a crash.
    const bool login = co_await enableLoginItem();
    const bool task = co_await installScheduledTask();
    co_return login || task;
}

QCoro::Task<> WindowsDaemon::turnOffKeepRunning()
{
    co_await disableLoginItem();
    const QStringList deletion{QStringLiteral("/Delete"), QStringLiteral("/TN"), taskName,
                               QStringLiteral("/F")};
    // The result is dropped, since schtasks also fails when there is no such task to delete. The
    // /F switch keeps it from asking for a confirmation.
    co_await runSchtasks(deletion);
}

QCoro::Task<bool> WindowsDaemon::installScheduledTask()
{
    const QString path = m_tempFolder + QStringLiteral("\\quorvelin_bridge_task.xml");
    const std::string bytes = win32::utf16le(win32::taskXml(m_executablePath.toStdU16String()));
    QFile file(path);
    // Opened without QIODevice::Text, so no 0x0A byte is widened to two bytes, which would shift
    // the two-byte units of the UTF-16 text. The flush is part of the test because write() may
    // only have filled a buffer, and a full disk would show up here.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !file.flush()) {
        debugLog(QStringLiteral("WindowsDaemon: could not write the task definition: %1")
                     .arg(file.errorString()));
        file.close();
        co_return false;
    }
    // Closed before schtasks runs, so that it reads a complete file that this process no longer
    // holds open.
    file.close();
    // With /F an existing task of this name is replaced, so turning keep-running on again also
    // renews the executable path in it.
    const QStringList creation{
        QStringLiteral("/Create"), QStringLiteral("/TN"), taskName, QStringLiteral("/XML"), path,
        QStringLiteral("/F")};
    const bool created = co_await runSchtasks(creation);
    QFile::remove(path); // whatever schtasks made of it
    co_return created;
}

QString WindowsDaemon::keptNote() const
{
    return QStringLiteral("Restart-after-crash uses a Scheduled Task, which retries about a minute "
                          "after a failure rather than instantly. A Windows Service would be "
                          "immediate but needs an administrator to install.");
}

std::optional<QString> batteryWarningFor()
{
    static const QStringList brands{"xiaomi",  "redmi", "poco",   "oppo",   "realme",
                                    "vivo",    "iqoo",  "huawei", "honor",  "samsung",
                                    "oneplus", "meizu", "tecno",  "infinix"};
    // contains() is case-sensitive and the brands are listed in lower case, so the maker is
    // lowered first. A brand anywhere inside a longer maker name is enough for a match; an unknown
    // or empty maker gives no warning.
    const QString maker = DeviceManufacturer::manufacturer().trimmed().toLower();
    if (maker.isEmpty())
        return std::nullopt;
    for (const QString &brand : brands) {
        if (maker.contains(brand))
            return QStringLiteral(
                "Your phone brand stops background apps to save battery, which will silence "
                "printing. Open Settings, find this app, and allow autostart and unrestricted "
                "battery use.");
    }
    return std::nullopt;
}

} // namespace bridge
