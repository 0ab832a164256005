#pragma once

#include "app_export.h"

#include <QProcessEnvironment>
#include <QString>

#include <QCoro/QCoroTask>

namespace bridge {

class ProcessRunner;

// The per-user systemd service that runs the bridge and brings it back
// within seconds after a crash. The login entry stays the trigger: the
// bridge it starts asks systemd to run this service instead, with the
// session's environment, so a display and a session bus are there
// whichever desktop the user has.
class APP_EXPORT SystemdUserUnit
{
public:
    static const QString name; // quorvelin-bridge.service

    // `unitFolder`: where user units live ($XDG_CONFIG_HOME/systemd/user);
    // `runtimeFolder`: systemd's %t, for the environment; none when empty;
    // `systemctl`: the program's full path.
    SystemdUserUnit(ProcessRunner &runner, QString unitFolder, QString runtimeFolder,
                    QString systemctl);

    // This user's folders; no runtime folder unless the session's is logind's.
    // systemctl as PATH's absolute folders or the system's own have it.
    static SystemdUserUnit forThisUser(ProcessRunner &runner);

    [[nodiscard]] QString unitPath() const;
    [[nodiscard]] QString environmentPath() const;
    [[nodiscard]] bool isInstalled() const;
    // Installed, as this version writes it, for `executablePath`.
    [[nodiscard]] bool runs(const QString &executablePath) const;

    // True when this user's systemd instance answers.
    QCoro::Task<bool> managerRuns();
    // Writes the unit for `executablePath` and has systemd read it; on any
    // failure nothing is left installed.
    QCoro::Task<bool> install(QString executablePath);
    // Removes the unit and the environment it was last started with.
    QCoro::Task<> remove();
    // Runs the service with `session` as its environment: true once systemd
    // has started the program.
    QCoro::Task<bool> start(QProcessEnvironment session);
    QCoro::Task<> stop();

    // This process is the service's, as opposed to one opened by hand.
    [[nodiscard]] static bool runsThisProcess();

private:
    QCoro::Task<bool> systemctl(QStringList arguments);

    ProcessRunner &m_runner;
    QString m_unitFolder;
    QString m_runtimeFolder;
    QString m_systemctl;
};

// The unit's text for `executablePath`; std::invalid_argument for a path
// that a unit file cannot carry.
[[nodiscard]] APP_EXPORT QString systemdUnitText(const QString &executablePath);

// `session` as a systemd environment file: only what the service needs of
// the desktop session (display, bus, XDG_*, locale, Qt's settings, PATH),
// each value quoted.
[[nodiscard]] APP_EXPORT QString systemdEnvironmentText(const QProcessEnvironment &session);

} // namespace bridge
