/*
 * Passes a QWebSocket's text and binary messages on as PushSocket signals and reports its end
 * once, as failed() or ended(). The error and disconnected handlers share `m_ended`, so the first
 * to run decides which. close() waits on a latch in its own frame, which the destructor can reach
 * through `m_closing`.
 */
#include "platform/web_socket_push_socket.h"

#include "async/latch.h"
#include "platform/network_proxy.h"

namespace bridge {

WebSocketPushSocket::WebSocketPushSocket(const QUrl &url)
{
    connect(&m_channel, &QWebSocket::textMessageReceived, this, &PushSocket::textFrame);
    connect(&m_channel, &QWebSocket::binaryMessageReceived, this, &PushSocket::binaryFrame);
    // Qt 6.4 names the signal error(); later versions errorOccurred().
    connect(&m_channel, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this] {
        if (!std::exchange(m_ended, true))
            Q_EMIT failed(m_channel.errorString());
    });
    connect(&m_channel, &QWebSocket::disconnected, this, [this] {
        if (std::exchange(m_ended, true))
            return;
        // Qt closes the socket itself over a message too large: a protocol
        // error, not the server's own close.
        if (m_channel.closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
            Q_EMIT failed(QStringLiteral("a push message over %1 bytes").arg(maxMessageBytes));
        else
            Q_EMIT ended();
    });
    // Both limits are needed: two frames of 40000 bytes each pass the frame limit of 65536, but
    // their message of 80000 does not.
    m_channel.setMaxAllowedIncomingFrameSize(maxMessageBytes);
    m_channel.setMaxAllowedIncomingMessageSize(maxMessageBytes);
    m_channel.setProxy(ProxyChooser::process().proxyFor(url));
    m_channel.open(url);
}

WebSocketPushSocket::~WebSocketPushSocket()
{
    // Comes before abort(), which may emit disconnected into an object being destroyed. It also
    // cuts close()'s own connection, so the latch has to be opened by hand below.
    m_channel.disconnect(this);
    m_channel.abort();
    if (m_closing)
        m_closing->open(); // a close still waiting ends with the socket
}

void WebSocketPushSocket::send(const QString &text)
{
    m_channel.sendTextMessage(text);
}

QCoro::Task<> WebSocketPushSocket::close()
{
    if (m_channel.state() == QAbstractSocket::UnconnectedState)
        co_return;
    Latch closed;
    m_closing = &closed;
    // Connected before close() is called, since the socket may disconnect during that call; the
    // state is then checked again to avoid waiting for a signal already gone.
    const auto connection = connect(&m_channel, &QWebSocket::disconnected, this,
                                    [&closed, this] { closed.openLater(this); });
    m_channel.close();
    if (m_channel.state() != QAbstractSocket::UnconnectedState)
        co_await closed.wait();
    // The latch dies with this frame, so the destructor must not find it afterwards.
    m_closing = nullptr;
    disconnect(connection);
}

std::unique_ptr<PushSocket> openWebSocket(const QUrl &url)
{
    return std::make_unique<WebSocketPushSocket>(url);
}

} // namespace bridge
