#pragma once

#include "app_export.h"
#include "engine/bridge_status.h"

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
// window closes; and mirrors the engine's status into the tray. The truth lies
// in the login entry and, on Windows, the scheduled task; the daemon only
// remembers what it last learned of them, so its guarantees can be read at once.
// The keep-alive layer, not a process of its own.
class APP_EXPORT Daemon
{
public:
    using Action = std::function<void()>;

    virtual ~Daemon() = default;

    // The process-wide keep-alive object for this platform.
    static Daemon &instance();

    virtual QCoro::Task<> init(Action onQuit, Action onStart, Action onStop) = 0;
    virtual QCoro::Task<> engage() = 0;
    virtual QCoro::Task<> disengage() = 0;
    // Mirrors the engine into the tray: its status, or `attention` (why
    // nothing can print) instead; the icon takes its warning form whenever
    // nothing prints (stopped, not paired, offline, or `attention`).
    virtual QCoro::Task<> publish(BridgeStatus status,
                                  std::optional<QString> attention = std::nullopt) = 0;
    // A desktop notification, for what the shop should hear of at once.
    virtual void notify(const QString &title, const QString &text) = 0;
    virtual QCoro::Task<> setDockIconVisible(bool show) = 0;
    virtual QCoro::Task<> quitApplication() = 0;
    virtual QCoro::Task<bool> isPersistenceEnabled() = 0;
    virtual QCoro::Task<bool> enablePersistence() = 0;
    virtual QCoro::Task<> disablePersistence() = 0;
    [[nodiscard]] virtual DaemonGuarantees guarantees() const = 0;

    // Called whenever what guarantees() says may have changed.
    void setOnGuaranteesChanged(std::function<void()> callback)
    {
        m_onGuaranteesChanged = std::move(callback);
    }
    // Takes the activity-log line for what someone chose in the tray's Keep
    // Running; without it the line goes to the debug log only.
    void setOnUserAction(std::function<void(const QString &line)> callback)
    {
        m_onUserAction = std::move(callback);
    }

protected:
    void guaranteesChanged() const
    {
        if (m_onGuaranteesChanged)
            m_onGuaranteesChanged();
    }
    void userAction(const QString &line) const;

private:
    std::function<void()> m_onGuaranteesChanged;
    std::function<void(const QString &line)> m_onUserAction;
};

// The desktop behaviour: tray mirroring, window, taskbar and the login
// entry, which is the whole of keep-running where there is no task scheduler.
class APP_EXPORT DesktopDaemon : public Daemon
{
public:
    explicit DesktopDaemon(DesktopIntegration &desktop);

    QCoro::Task<> init(Action onQuit, Action onStart, Action onStop) override;
    QCoro::Task<> engage() override;
    QCoro::Task<> disengage() override;
    QCoro::Task<> publish(BridgeStatus status,
                          std::optional<QString> attention = std::nullopt) override;
    void notify(const QString &title, const QString &text) override;
    QCoro::Task<> setDockIconVisible(bool show) override;
    QCoro::Task<> quitApplication() override;
    // Each also learns whether keep-running is on now.
    QCoro::Task<bool> isPersistenceEnabled() final;
    QCoro::Task<bool> enablePersistence() final;
    QCoro::Task<> disablePersistence() final;
    [[nodiscard]] DaemonGuarantees guarantees() const override;

protected:
    // What keep-running is on this platform.
    virtual QCoro::Task<bool> queryKeepRunning();
    virtual QCoro::Task<bool> turnOnKeepRunning();
    virtual QCoro::Task<> turnOffKeepRunning();
    // Whether keep-running brings this run back after a crash, and whether it
    // can on this system at all (the menu's label).
    [[nodiscard]] virtual bool restartsAfterCrashWhenKept() const { return false; }
    [[nodiscard]] virtual bool offersRestartAfterCrash() const
    {
        return restartsAfterCrashWhenKept();
    }
    [[nodiscard]] virtual QString keptNote() const;

    QCoro::Task<bool> enableLoginItem();
    QCoro::Task<> disableLoginItem();
    void learnKeepRunning(bool on);

    DesktopIntegration &m_desktop;
    bool m_keepRunning = false;
};

// Adds the per-user scheduled task that starts the bridge at logon and
// restarts it after a failure.
class APP_EXPORT WindowsDaemon : public DesktopDaemon
{
public:
    static const QString taskName;

    // `systemFolder`: where schtasks is (ProcessRunner::windowsSystemFolder).
    WindowsDaemon(DesktopIntegration &desktop, ProcessRunner &runner, QString tempFolder,
                  QString executablePath, QString systemFolder);

    // Runs schtasks; true exactly when it exited with 0.
    QCoro::Task<bool> runSchtasks(QStringList arguments);
    QCoro::Task<bool> installScheduledTask();

protected:
    QCoro::Task<bool> queryKeepRunning() override;
    QCoro::Task<bool> turnOnKeepRunning() override;
    QCoro::Task<> turnOffKeepRunning() override;
    [[nodiscard]] bool restartsAfterCrashWhenKept() const override { return true; }
    [[nodiscard]] QString keptNote() const override;

private:
    ProcessRunner &m_runner;
    QString m_tempFolder;
    QString m_executablePath;
    QString m_systemFolder;
};

// The warning for phone makers that stop background apps; none here, where
// the maker is never known.
[[nodiscard]] APP_EXPORT std::optional<QString> batteryWarningFor();

} // namespace bridge
