#include "main.h"

#include <QApplication>
#include <QQuickWindow>

#ifdef Q_OS_WIN
#include "win32/host_win32.h"

#include <QAbstractNativeEventFilter>

#include <objbase.h>
#include <windows.h>

namespace {
// Re-applies the title bar's theme when the user's colours change.
class TitleBarFollower final : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        const auto *msg = static_cast<const MSG *>(message);
        if (type == "windows_generic_MSG" && msg->message == WM_DWMCOLORIZATIONCOLORCHANGED)
            bridge::host::applyTitleBarTheme(msg->hwnd);
        return false;
    }
};
} // namespace
#endif

int main(int argc, char *argv[])
{
#ifdef Q_OS_WIN
    bridge::host::attachConsole();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
#endif
    QApplication::setOrganizationName(QStringLiteral("Quorvelin"));
    QApplication::setApplicationName(QStringLiteral("Bridge"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvelin Bridge"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    QApplication application(argc, argv);

    QQuickWindow window;
    window.setTitle(QStringLiteral("Quorvelin Bridge"));
    // Logical pixels: Qt scales them by the monitor's DPI.
    window.setGeometry(10, 10, 1280, 720);
    window.setColor(QColor(0x1e, 0x1f, 0x22));
    // Shown transparent and revealed with the first frame, so nothing half-drawn
    // appears; windowless platforms have no opacity and nothing to hide.
    QMetaObject::Connection reveal;
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        window.setOpacity(0);
        reveal =
            QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&window, &reveal] {
                QObject::disconnect(reveal);
                window.setOpacity(1);
            });
    }
    window.show();
#ifdef Q_OS_WIN
    bridge::host::applyTitleBarTheme(reinterpret_cast<void *>(window.winId()));
    TitleBarFollower titleBar;
    application.installNativeEventFilter(&titleBar);
#endif

    if (!bridge::main(window))
        return 0; // another bridge of this user took over
    const int code = application.exec();
#ifdef Q_OS_WIN
    CoUninitialize();
#endif
    return code == 0 ? 0 : 1;
}
