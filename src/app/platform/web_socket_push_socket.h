#pragma once

#include "platform/push_socket.h"

#include <QWebSocket>

namespace bridge {
class Latch;
}

namespace bridge {

// PushSocket over one QWebSocket. A frame or message larger than
// `maxMessageBytes` fails the socket at its header, before its bytes are kept.
class WebSocketPushSocket final : public PushSocket
{
    Q_OBJECT
public:
    // The events are a few hundred bytes; Qt's own limit is about 2 GiB.
    static constexpr quint64 maxMessageBytes = 64 * 1024;

    explicit WebSocketPushSocket(const QUrl &url);
    ~WebSocketPushSocket() override;

    void send(const QString &text) override;
    QCoro::Task<> close() override;

private:
    QWebSocket m_channel;
    bool m_ended = false;
    Latch *m_closing = nullptr;
};

} // namespace bridge
