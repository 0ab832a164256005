#include "launch.h"
#include "main.h"
#include "memory_trim.h"
#include "platform/debug_log.h"
#include "platform/qt_messages.h"
#include "platform/rendering.h"
#include "version.h"
#include "window_geometry.h"

#include <QApplication>
#include <QCoreApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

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

namespace {

// The arguments after the program's path, read before Qt or anything else
// sees them. Windows splits and converts the command line itself, so an
// argument that is not valid UTF-16 arrives empty.
QStringList entryArguments(int argc, char *argv[])
{
    QStringList arguments;
#ifdef Q_OS_WIN
    Q_UNUSED(argc)
    Q_UNUSED(argv)
    for (const std::string &argument : bridge::host::entryArguments(GetCommandLineW()))
        arguments.append(QString::fromStdString(argument));
#else
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
#endif
    return arguments;
}

} // namespace

int main(int argc, char *argv[])
{
#ifdef Q_OS_WIN
    bridge::host::attachConsole();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
#endif
    const bridge::host::Launch launch = bridge::host::readLaunch(entryArguments(argc, argv));
    // Qt keeps both for the application's life.
    char *programOnly[] = {argv[0], nullptr};
    int qtArgc = launch.argumentsToQt ? argc : 1;
    char **qtArgv = launch.argumentsToQt ? argv : programOnly;
    if (!launch.argumentsToQt)
        bridge::host::clearArguments(argc, argv); // a pairing link's code is a secret
    bridge::prepareEnvironment();
    bridge::routeQtMessages();
    QApplication::setOrganizationName(QStringLiteral("Quorvelin"));
    QApplication::setApplicationName(QStringLiteral("Bridge"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvelin Bridge"));
    QApplication::setApplicationVersion(QStringLiteral(BRIDGE_VERSION));
    // Ending the running bridge and unpairing open no window: the uninstaller
    // runs them, and may do so where no window can open.
    if (launch.kind == bridge::host::Launch::Kind::quit) {
        QCoreApplication application(qtArgc, qtArgv);
        return bridge::quitRunningBridge() ? 0 : 1;
    }
    if (launch.kind == bridge::host::Launch::Kind::unpair) {
        QCoreApplication application(qtArgc, qtArgv);
        return bridge::unpairStoredPairing() ? 0 : 1;
    }
    const QStringList input = launch.link ? QStringList{*launch.link} : QStringList();
    {
        // A launch that only hands over opens no window system: where none
        // can start (a service session, wine without a display) it must
        // still hand over.
        QCoreApplication handingOver(qtArgc, qtArgv);
        if (bridge::handOverToRunningBridge(input))
            return 0;
    }
    QApplication application(qtArgc, qtArgv);
    if (bridge::handOverToService(input))
        return 0;

    // Qt picks how it draws once, before the first window.
    const QString renderingFolder = bridge::defaultRenderingFolder();
    const bridge::RenderingChoice rendering = bridge::chooseRendering(renderingFolder);
    QQuickWindow window;
    bridge::fallBackToSoftwareRendering(window, renderingFolder);
    window.setTitle(QStringLiteral("Quorvelin Bridge"));
    const bridge::host::WindowRect logical = bridge::host::kMainWindowLogical;
    // Logical pixels: Qt scales them by the monitor's DPI.
    window.setGeometry(logical.x, logical.y, logical.width, logical.height);
    window.setColor(QColor(0x1e, 0x1f, 0x22));
    // The bridge spends most of its life hidden in the tray: let Qt drop the
    // graphics context and scene graph while no one can see them.
    window.setPersistentGraphics(false);
    window.setPersistentSceneGraph(false);
    const QMetaObject::Connection release =
        QObject::connect(&window, &QWindow::visibleChanged, &window, [&window](bool visible) {
            if (!visible) {
                window.releaseResources();
                QTimer::singleShot(0, &window, [] { bridge::host::returnFreeMemory(); });
            }
        });
    // The window hides itself again as it is destroyed, when it is no longer
    // a Quick window.
    const auto releaseOnlyWhileAlive = qScopeGuard([&release] { QObject::disconnect(release); });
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
#ifndef Q_OS_WIN
    // A window manager frames the window outside its geometry, so (10, 10)
    // would put the title bar off the top: the frame is centred on the
    // screen's free area and kept inside it instead.
    if (QScreen *screen = window.screen(); screen && QGuiApplication::platformName() == "xcb") {
        const QRect free = screen->availableGeometry();
        const QPoint centred = free.center() - QPoint(window.width() / 2, window.height() / 2);
        window.setFramePosition(
            QPoint(std::max(free.left(), centred.x()), std::max(free.top(), centred.y())));
    }
#endif
    window.show();
#ifdef Q_OS_WIN
    // Qt rounds the scaled geometry; the window's place on its monitor is
    // the logical one scaled and truncated. Only the windows platform has a
    // native window to place.
    TitleBarFollower titleBar;
    if (QGuiApplication::platformName() == QLatin1String("windows")) {
        bridge::host::placeWindow(reinterpret_cast<void *>(window.winId()), logical);
        bridge::host::applyTitleBarTheme(reinterpret_cast<void *>(window.winId()));
        application.installNativeEventFilter(&titleBar);
    }
#endif

    // Windows' entry point renames every `main` in this file to qMain; the
    // library's entry point keeps its name.
#pragma push_macro("main")
#undef main
    const bool first = bridge::main(window, input);
#pragma pop_macro("main")
    if (!first)
        return 0; // another bridge of this user took over
    if (!rendering.why.isEmpty())
        bridge::debugLog(rendering.why); // now that the log file is open
    const int code = application.exec();
#ifdef Q_OS_WIN
    CoUninitialize();
#endif
    return code == 0 ? 0 : 1;
}
