#pragma once

#include "app_export.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace bridge {

// One push socket as the push client sees it: incoming frames in order of
// arrival, then either one failure or the end of the socket.
class APP_EXPORT PushSocket : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~PushSocket() override = default;

    virtual void send(const QString &text) = 0;
    // Closes the socket; completes once it is closed.
    virtual QCoro::Task<> close() = 0;

Q_SIGNALS:
    void textFrame(const QString &text);
    void binaryFrame(const QByteArray &bytes);
    // The connection failed (handshake, refusal, name look-up, a broken socket).
    void failed(const QString &error);
    // The socket closed.
    void ended();
};

// Makes the socket for one attempt; the opening handshake proceeds in the
// background and its failure arrives as `failed`. May throw.
using PushSocketFactory = std::function<std::unique_ptr<PushSocket>(const QUrl &url)>;

// A QWebSocket with no subprotocol and no extra headers, through the proxy
// that ProxyChooser::process() picks for `url`.
std::unique_ptr<PushSocket> openWebSocket(const QUrl &url);

} // namespace bridge
