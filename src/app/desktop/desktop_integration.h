#pragma once

#include "app_export.h"
#include "platform/tray_facility.h"
#include "platform/window_facility.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace bridge {

class LaunchAtLogin;

// The program's presence on the desktop: the tray icon with its tooltip and
// menu, close-to-hide, showing the window, the taskbar button and the
// launch-at-login entry. Every facility call is guarded: a failure is one
// debug line and never reaches the caller.
class APP_EXPORT DesktopIntegration : public QObject
{
    Q_OBJECT
public:
    using Action = std::function<void()>;
    using PersistenceChange = std::function<QCoro::Task<>(bool enabled)>;
    using PersistenceQuery = std::function<QCoro::Task<bool>()>;
    using ExitProcess = std::function<void(int code)>;

    struct PackageInfo
    {
        QString displayName;
        QString packageName;
        QString executablePath;
    };

    DesktopIntegration(std::unique_ptr<TrayFacility> tray, std::unique_ptr<WindowFacility> window,
                       std::unique_ptr<LaunchAtLogin> launchAtLogin, PackageInfo package,
                       ExitProcess exitProcess, QObject *parent = nullptr);
    ~DesktopIntegration() override;
    Q_DISABLE_COPY_MOVE(DesktopIntegration)

    // The process-wide instance on the real tray, the given window and the
    // real launch-at-login entry; made by the first call with a window.
    static DesktopIntegration &instance(std::unique_ptr<WindowFacility> window = {});

    QCoro::Task<> init(Action onStart, Action onStop, Action onQuit,
                       PersistenceChange onPersistenceChanged,
                       PersistenceQuery isPersistenceEnabled);
    // The tray's tooltip says `statusText`; Start is offered only when
    // stopped and `paired`; `warning` marks the icon. What is not given stays.
    QCoro::Task<> setRunning(bool running, std::optional<QString> statusText = std::nullopt,
                             std::optional<bool> paired = std::nullopt,
                             std::optional<bool> warning = std::nullopt);
    // A desktop notification from the tray icon.
    void showMessage(const QString &title, const QString &text);
    void setKeepRunningLabel(QString label) { m_keepRunningLabel = std::move(label); }
    QCoro::Task<> showWindow();
    QCoro::Task<> setSkipTaskbar(bool skip);
    QCoro::Task<bool> isLaunchAtStartupEnabled();
    QCoro::Task<> setLaunchAtStartup(bool enabled);
    QCoro::Task<> destroy();

    [[nodiscard]] bool isRunning() const { return m_running; }
    [[nodiscard]] const QList<TrayMenuItem> &menu() const { return m_menu; }

    // Event handlers.
    void onTrayIconMouseDown();
    void onTrayIconRightMouseDown();
    void onTrayMenuItemClick(const TrayMenuItem &item);
    void onWindowClose();

private:
    QCoro::Task<> buildTray();
    QCoro::Task<> refreshMenu();
    // Said the first time the window closes to the tray, once per user.
    QCoro::Task<> tellWhereItGoesOn();
    // Runs one facility call; a failure is logged as "DesktopIntegration {what} failed: …".
    bool guarded(const QString &what, const std::function<void()> &call);

    std::unique_ptr<TrayFacility> m_tray;
    std::unique_ptr<WindowFacility> m_window;
    std::unique_ptr<LaunchAtLogin> m_launchAtLogin;
    PackageInfo m_package;
    ExitProcess m_exitProcess;
    Action m_onStart;
    Action m_onStop;
    Action m_onQuit;
    PersistenceChange m_onPersistenceChanged;
    PersistenceQuery m_isPersistenceEnabled;
    QList<TrayMenuItem> m_menu;
    QString m_keepRunningLabel = QStringLiteral("Keep Running (start at login)");
    bool m_initialized = false;
    bool m_running = false;
    bool m_paired = false;
    bool m_warning = false;
    bool m_toldNoTray = false;
    bool m_closeNoticeAsked = false;
};

} // namespace bridge
