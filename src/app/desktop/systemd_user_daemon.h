#pragma once

#include "app_export.h"
#include "platform/systemd_user_unit.h"
#include "desktop/daemon.h"

#include <QProcessEnvironment>

#include <optional>

namespace bridge {

// Keep-running on Linux: the login entry starts the bridge at login and,
// where this user's systemd instance runs, a user service keeps it running,
// bringing it back within seconds after a crash.
class APP_EXPORT SystemdUserDaemon : public DesktopDaemon
{
public:
    // `runsUnderUnit`: this process is the service's.
    SystemdUserDaemon(DesktopIntegration &desktop, SystemdUserUnit unit, QString executablePath,
                      bool runsUnderUnit);

    QCoro::Task<> init(Action onQuit, Action onStart, Action onStop) override;

protected:
    QCoro::Task<bool> queryKeepRunning() override;
    QCoro::Task<bool> turnOnKeepRunning() override;
    QCoro::Task<> turnOffKeepRunning() override;
    [[nodiscard]] bool offersRestartAfterCrash() const override { return m_managerRuns; }
    [[nodiscard]] bool restartsAfterCrashWhenKept() const override;
    [[nodiscard]] QString keptNote() const override;

private:
    void learnUnitInstalled(bool installed);

    SystemdUserUnit m_unit;
    QString m_executablePath;
    bool m_runsUnderUnit;
    bool m_managerRuns = false;
    bool m_unitInstalled = false;
};

// A launch of `executablePath` outside the service while keep-running has
// one for this program: starts the service with this launch's environment
// and hands `link` (or a request to show the window) to the bridge it runs,
// waiting up to `waitMs`. True when the launch is done; false when it
// should run the bridge itself.
struct ServiceLaunch
{
    QString executablePath;
    bool runsUnderUnit = false;
    std::optional<QString> link;
    QString channel;
    QProcessEnvironment session;
    int waitMs = 15000;
};
APP_EXPORT QCoro::Task<bool> launchThroughUnit(SystemdUserUnit &unit, ServiceLaunch launch);

} // namespace bridge
