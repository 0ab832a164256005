#pragma once

#include "services/bridge_status.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace bridge {

class DesktopIntegration;
class ProcessRunner;

// What the keep-alive mechanism promises, one console line per flag.
struct DaemonGuarantees
{
    bool startsWithApp = false;
    bool survivesWindowClose = false;
    bool startsAtLogin = false;
    bool restartsAfterCrash = false;
    QString note;
};

// Keeps the bridge running: at login, after a crash, in the tray when the
// window closes; and mirrors the engine's status into the tray. Holds no
// state: the truth lies in the login entry and, on Windows, the scheduled task.
class Daemon
{
public:
    using Action = std::function<void()>;

    virtual ~Daemon() = default;

    // The process-wide keep-alive object for this platform.
    static Daemon &instance();

    virtual QCoro::Task<> init(Action onQuit, Action onStart, Action onStop) = 0;
    virtual QCoro::Task<> engage() = 0;
    virtual QCoro::Task<> disengage() = 0;
    virtual QCoro::Task<> publish(BridgeStatus status) = 0;
    virtual QCoro::Task<> setDockIconVisible(bool show) = 0;
    virtual QCoro::Task<> quitApplication() = 0;
    virtual QCoro::Task<bool> isPersistenceEnabled() = 0;
    virtual QCoro::Task<bool> enablePersistence() = 0;
    virtual QCoro::Task<> disablePersistence() = 0;
    [[nodiscard]] virtual DaemonGuarantees guarantees() const = 0;
};

// The desktop behaviour: tray mirroring, window, taskbar and the login
// entry, which is the whole of keep-running where there is no task scheduler.
class DesktopDaemon : public Daemon
{
public:
    explicit DesktopDaemon(DesktopIntegration &desktop);

    QCoro::Task<> init(Action onQuit, Action onStart, Action onStop) override;
    QCoro::Task<> engage() override;
    QCoro::Task<> disengage() override;
    QCoro::Task<> publish(BridgeStatus status) override;
    QCoro::Task<> setDockIconVisible(bool show) override;
    QCoro::Task<> quitApplication() override;
    QCoro::Task<bool> isPersistenceEnabled() override;
    QCoro::Task<bool> enablePersistence() override;
    QCoro::Task<> disablePersistence() override;
    [[nodiscard]] DaemonGuarantees guarantees() const override;

protected:
    QCoro::Task<bool> enableLoginItem();
    QCoro::Task<> disableLoginItem();

    DesktopIntegration &m_desktop;
};

// Adds the per-user scheduled task that starts the bridge at logon and
// restarts it after a failure.
class WindowsDaemon : public DesktopDaemon
{
public:
    static const QString taskName;

    WindowsDaemon(DesktopIntegration &desktop, ProcessRunner &runner, QString tempFolder,
                  QString executablePath);

    QCoro::Task<bool> isPersistenceEnabled() override;
    QCoro::Task<bool> enablePersistence() override;
    QCoro::Task<> disablePersistence() override;
    [[nodiscard]] DaemonGuarantees guarantees() const override;

    // Runs schtasks; true exactly when it exited with 0.
    QCoro::Task<bool> runSchtasks(QStringList arguments);
    QCoro::Task<bool> installScheduledTask();

private:
    ProcessRunner &m_runner;
    QString m_tempFolder;
    QString m_executablePath;
};

// The warning for phone makers that stop background apps; none here, where
// the maker is never known.
[[nodiscard]] std::optional<QString> batteryWarningFor();

} // namespace bridge
