#pragma once

#include "app_export.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace bridge {

class BridgeRuntime;
class Daemon;
class PairingService;
class UpdateService;

// The root of what the window shows: the stack of screens (pairing screens
// and the console), pairing codes from links, and the hand-over after a
// successful pairing. The QML mirrors the stack through the signals.
class APP_EXPORT BridgeApp : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(int depth READ depth NOTIFY stackChanged)

public:
    struct Parts
    {
        BridgeRuntime &runtime;
        UpdateService &updates;
        Daemon &daemon;
        std::shared_ptr<PairingService> pairing;
        std::function<void()> unpairBridge;
        std::function<void()> stopBridge;
        std::function<void()> quitBridge;
    };

    BridgeApp(bool isPaired, Parts parts, QObject *parent = nullptr);
    ~BridgeApp() override;

    [[nodiscard]] QString title() const { return QStringLiteral("Quorvelin Bridge"); }
    [[nodiscard]] int depth() const { return int(m_stack.size()); }
    [[nodiscard]] QObject *top() const { return m_stack.isEmpty() ? nullptr : m_stack.last(); }

    // The stack exists from now on: it gets its first screen.
    Q_INVOKABLE void showLanding();
    // A code from a pairing link: a pairing screen over whatever is shown.
    void onPairingCode(const QString &code);
    // Starts the engine and keep-alive, then leaves the console alone on the stack.
    QCoro::Task<> onPaired();
    Q_INVOKABLE void goBack();
    // The tray's Quit: the window asks as its own Quit does, whatever
    // screen it shows, and `quit` runs only on yes.
    void askToQuit(std::function<void()> quit);
    Q_INVOKABLE void answerQuit(bool quit);

Q_SIGNALS:
    void stackChanged();
    // `kind` is "pairing" or "console".
    void pushed(QObject *screen, const QString &kind);
    void replacedAll(QObject *screen, const QString &kind);
    void popped();
    void quitConfirmationRequested();

private:
    QObject *makePairing(const QString &code, bool canGoBack);
    QObject *makeConsole();
    void push(QObject *screen, const QString &kind);
    void replaceAll(QObject *screen, const QString &kind);

    bool m_isPaired;
    Parts m_parts;
    bool m_stackExists = false;
    QList<QPointer<QObject>> m_stack;
    std::function<void()> m_quitAsked;
};

} // namespace bridge
