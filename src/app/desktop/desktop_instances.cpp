// The process-wide desktop integration on the real tray and login entry.
#include "platform/launch_at_login.h"
#include "platform/qt_tray_facility.h"
#include "platform/window_facility.h"
#include "desktop/desktop_integration.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdlib>
#include <stdexcept>

namespace bridge {

namespace {
// Until the host hands over its window.
class NoWindow final : public WindowFacility
{
public:
    // Throwing lets the integration's guarded calls turn a missing window into a log line. Its
    // destroy() then takes the exit path, as no window can be closed.
    [[noreturn]] static void missing() { throw std::runtime_error("there is no main window"); }
    void ensureInitialized() override { missing(); }
    void waitUntilReadyToShow() override { missing(); }
    void setPreventClose(bool) override { missing(); }
    void show() override { missing(); }
    void focus() override { missing(); }
    void hide() override { missing(); }
    void minimize() override { missing(); }
    void setSkipTaskbar(bool) override { missing(); }
    void destroy() override { missing(); }
};
} // namespace

DesktopIntegration &DesktopIntegration::instance(std::unique_ptr<WindowFacility> window)
{
    // Built once, by whichever call comes first, so the host has to pass its window in that call;
    // a window given later is dropped. The application's names must be set by then too:
    // organisation "Acme" and application "Desk" give the package name "acme-desk". The object is
    // never deleted, so it outlives static destruction.
    static DesktopIntegration *integration = new DesktopIntegration(
        std::make_unique<QtTrayFacility>(),
        window ? std::move(window) : std::make_unique<NoWindow>(), LaunchAtLogin::create(),
        PackageInfo{QGuiApplication::applicationDisplayName(),
                    QCoreApplication::organizationName().toLower() + u'-' +
                        QCoreApplication::applicationName().toLower(),
                    QCoreApplication::applicationFilePath()},
        [](int code) { std::exit(code); });
    return *integration;
}

} // namespace bridge
