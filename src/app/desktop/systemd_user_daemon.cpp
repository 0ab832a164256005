#include "desktop/systemd_user_daemon.h"

#include "platform/debug_log.h"
#include "platform/local_channel.h"
#include "platform/single_instance.h"
#include "desktop/desktop_integration.h"

#include <utility>

namespace bridge {

SystemdUserDaemon::SystemdUserDaemon(DesktopIntegration &desktop, SystemdUserUnit unit,
                                     QString executablePath, bool runsUnderUnit)
    : DesktopDaemon(desktop), m_unit(std::move(unit)), m_executablePath(std::move(executablePath)),
      m_runsUnderUnit(runsUnderUnit)
{
}

QCoro::Task<> SystemdUserDaemon::init(Action onQuit, Action onStart, Action onStop)
{
    m_managerRuns = co_await m_unit.managerRuns();
    auto initialising =
        DesktopDaemon::init(std::move(onQuit), std::move(onStart), std::move(onStop));
    co_await std::move(initialising);
    if (!m_keepRunning) {
        // The login entry was removed by hand: its service goes with it.
        if (m_unit.isInstalled())
            co_await m_unit.remove();
        co_return;
    }
    // Kept running from before the service existed, by an older version or
    // another copy of the program, or before systemd ran for this user.
    if (m_managerRuns && !m_unitInstalled) {
        auto installing = m_unit.install(m_executablePath);
        const bool installed = co_await std::move(installing);
        if (installed)
            debugLog(QStringLiteral("daemon: Keep Running now also restarts the bridge after a "
                                    "crash, as a systemd user service"));
        learnUnitInstalled(installed);
    }
}

QCoro::Task<bool> SystemdUserDaemon::queryKeepRunning()
{
    // The login entry is what starts the bridge, through the service or not.
    const bool login = co_await m_desktop.isLaunchAtStartupEnabled();
    learnUnitInstalled(login && m_unit.runs(m_executablePath));
    co_return login;
}

QCoro::Task<bool> SystemdUserDaemon::turnOnKeepRunning()
{
    const bool login = co_await enableLoginItem();
    if (!login)
        co_return false;
    if (!m_managerRuns)
        m_managerRuns = co_await m_unit.managerRuns();
    bool installed = false;
    if (m_managerRuns) {
        auto installing = m_unit.install(m_executablePath);
        installed = co_await std::move(installing);
    }
    learnUnitInstalled(installed);
    co_return true;
}

QCoro::Task<> SystemdUserDaemon::turnOffKeepRunning()
{
    co_await disableLoginItem();
    co_await m_unit.remove();
    learnUnitInstalled(false);
}

void SystemdUserDaemon::learnUnitInstalled(bool installed)
{
    if (std::exchange(m_unitInstalled, installed) != installed)
        guaranteesChanged();
}

bool SystemdUserDaemon::restartsAfterCrashWhenKept() const
{
    return m_unitInstalled && m_runsUnderUnit;
}

QString SystemdUserDaemon::keptNote() const
{
    if (!m_unitInstalled)
        return DesktopDaemon::keptNote();
    if (m_runsUnderUnit)
        return QStringLiteral("The bridge runs as a systemd user service, which brings it back "
                              "within seconds after a crash.");
    return QStringLiteral("This run began outside the systemd user service; from its next start "
                          "the service brings the bridge back within seconds after a crash.");
}

QCoro::Task<bool> launchThroughUnit(SystemdUserUnit &unit, ServiceLaunch launch)
{
    // A unit for another copy of the program is not this launch's to use;
    // without a channel nothing could tell the service's bridge from this one.
    if (launch.runsUnderUnit || !unit.runs(launch.executablePath) ||
        !localChannel::address(launch.channel))
        co_return false;
    if (SingleInstance::handOver(launch.link, 0, launch.channel))
        co_return true; // a bridge runs already, in the service or not
    auto starting = unit.start(std::move(launch.session));
    if (!co_await std::move(starting)) {
        debugLog(QStringLiteral("[bridge] the systemd user service did not start; running "
                                "without it"));
        co_return false;
    }
    if (SingleInstance::handOver(launch.link, launch.waitMs, launch.channel)) {
        debugLog(QStringLiteral("[bridge] started as a systemd user service"));
        co_return true;
    }
    // Stopped, so that a late start cannot make a second bridge beside this one.
    debugLog(
        QStringLiteral("[bridge] the systemd user service did not answer; running without it"));
    co_await unit.stop();
    co_return false;
}

} // namespace bridge
