#include "app.h"

#include "async/detached.h"
#include "screens/console_screen.h"
#include "screens/pairing_screen.h"
#include "engine/bridge_runtime.h"
#include "desktop/daemon.h"

namespace bridge {

BridgeApp::BridgeApp(bool isPaired, Parts parts, QObject *parent)
    : QObject(parent), m_isPaired(isPaired), m_parts(std::move(parts))
{
}

BridgeApp::~BridgeApp() = default;

QObject *BridgeApp::makePairing(const QString &code, bool canGoBack)
{
    auto *screen = new PairingScreen(
        code, [this]() { return onPaired(); }, canGoBack, m_parts.pairing, this);
    // Runs on its own, so the screen can be shown before it ends.
    startDetached(screen->restore(), QStringLiteral("[bridge] pairing screen"));
    return screen;
}

QObject *BridgeApp::makeConsole()
{
    BridgeRuntime &runtime = m_parts.runtime;
    ConsoleScreen::Actions actions{
        [&runtime] { return runtime.checkAgain(); },
        [&runtime] { startDetached(runtime.start(), QStringLiteral("[bridge] start")); },
        m_parts.stopBridge,
        m_parts.quitBridge,
        [this] {
            // The action may be unset; the screen changes either way.
            if (m_parts.unpairBridge)
                m_parts.unpairBridge();
            replaceAll(makePairing(QString(), false), QStringLiteral("pairing"));
        },
        [this](bool visible) { return m_parts.daemon.setDockIconVisible(visible); }};
    auto *screen =
        new ConsoleScreen(runtime, m_parts.updates, m_parts.daemon, std::move(actions), this);
    startDetached(screen->readDockIconVisible(), QStringLiteral("[bridge] taskbar switch"));
    return screen;
}

void BridgeApp::showLanding()
{
    // A repeated call keeps the screens already there.
    if (m_stackExists)
        return;
    m_stackExists = true;
    if (m_isPaired)
        push(makeConsole(), QStringLiteral("console"));
    else
        push(makePairing(QString(), false), QStringLiteral("pairing"));
}

void BridgeApp::onPairingCode(const QString &code)
{
    if (!m_stackExists)
        return; // too early: dropped
    // With no pairing in use, the pairing screen shown takes the code: one
    // over it would offer a way back to an empty one, and speak of a
    // pairing it replaces.
    auto *shown = qobject_cast<PairingScreen *>(top());
    if (shown && !shown->canGoBack()) {
        shown->takeLinkCode(code);
        return;
    }
    push(makePairing(code, true), QStringLiteral("pairing"));
}

QCoro::Task<> BridgeApp::onPaired()
{
    // The object can be destroyed while the coroutine waits, so it is checked before any member is
    // used again.
    QPointer<BridgeApp> self(this);
    // A pairing that replaces one in use takes over from it, running or not.
    co_await m_parts.runtime.switchPairing();
    if (!self)
        co_return;
    // The daemon is a parameter, not a capture: captures would go with the temporary lambda while
    // the coroutine still runs.
    startDetached([](Daemon &daemon) -> QCoro::Task<> { co_await daemon.enablePersistence(); }(
                                         m_parts.daemon),
                  QStringLiteral("daemon: keep running"));
    startDetached(m_parts.daemon.engage(), QStringLiteral("daemon: engage"));
    if (m_stackExists)
        replaceAll(makeConsole(), QStringLiteral("console"));
}

void BridgeApp::goBack()
{
    // The last screen always stays.
    if (m_stack.size() < 2)
        return;
    QPointer<QObject> screen = m_stack.takeLast();
    Q_EMIT popped(); // the page goes before its controller
    Q_EMIT stackChanged();
    if (screen)
        screen->deleteLater();
}

void BridgeApp::askToQuit(std::function<void()> quit)
{
    m_quitAsked = std::move(quit);
    Q_EMIT quitConfirmationRequested();
}

void BridgeApp::answerQuit(bool quit)
{
    // One question, one answer: a second Quit asks again.
    std::function<void()> asked = std::exchange(m_quitAsked, {});
    if (quit && asked)
        asked();
}

void BridgeApp::push(QObject *screen, const QString &kind)
{
    m_stack.append(screen);
    Q_EMIT pushed(screen, kind);
    Q_EMIT stackChanged();
}

void BridgeApp::replaceAll(QObject *screen, const QString &kind)
{
    // The new stack is in place before the signals, so receivers already see the new top.
    const QList<QPointer<QObject>> old = std::exchange(m_stack, {screen});
    Q_EMIT replacedAll(screen, kind); // the pages go before their controllers
    Q_EMIT stackChanged();
    for (const QPointer<QObject> &gone : old) {
        // Deletion is deferred because the call may come from an action of the very screen being
        // removed.
        if (gone)
            gone->deleteLater();
    }
}

} // namespace bridge
