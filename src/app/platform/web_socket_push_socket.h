#pragma once

#include "platform/push_socket.h"

#include <QWebSocket>

namespace bridge {
class Latch;
}

namespace bridge {

// PushSocket over one QWebSocket.
class WebSocketPushSocket final : public PushSocket
{
    Q_OBJECT
public:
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
