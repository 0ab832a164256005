/*
 * Opens a TCP connection as a coroutine that waits for the first of three outcomes: connected,
 * socket error or time-out. Each outcome's handler claims the shared `decided` flag before opening
 * the latch, so later ones change nothing. The coroutine then resumes, drops the timer and
 * handlers, and either hands the socket over or throws.
 */
#include "platform/tcp_connect.h"

#include "platform/clock.h"
#include "async/latch.h"

namespace bridge {

QCoro::Task<std::unique_ptr<QTcpSocket>> connectTcp(Clock &clock, QString host, quint16 port,
                                                    std::optional<QHostAddress> localAddress,
                                                    std::chrono::milliseconds timeout)
{
    auto socket = std::make_unique<QTcpSocket>();
    // Port 0 lets the system pick the local port; only the address is fixed.
    if (localAddress && !socket->bind(*localAddress, 0))
        throw TcpConnectError(socket->errorString().toStdString());

    Latch settled;
    QString failure;
    bool decided = false;
    QObject::connect(socket.get(), &QAbstractSocket::connected, socket.get(),
                     [&settled, &decided, s = socket.get()] {
                         if (!std::exchange(decided, true))
                             settled.openLater(s);
                     });
    QObject::connect(
        socket.get(), &QAbstractSocket::errorOccurred, socket.get(),
        [&settled, &decided, &failure, s = socket.get()](QAbstractSocket::SocketError) {
            if (std::exchange(decided, true))
                return;
            failure = s->errorString();
            settled.openLater(s);
        });
    auto timer = clock.singleShot(timeout, [&settled, &decided, &failure] {
        if (std::exchange(decided, true))
            return;
        failure = QStringLiteral("Connection timed out");
        settled.open();
    });

    socket->connectToHost(host, port);
    co_await settled.wait();
    timer.reset();
    // The handlers refer to locals of this coroutine, so none may stay connected to the socket the
    // caller receives.
    socket->disconnect();
    // A connection can drop after `connected` has claimed the outcome; `failure` is then empty and
    // only the state shows it.
    if (!failure.isEmpty() || socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        throw TcpConnectError((failure.isEmpty() ? socket->errorString() : failure).toStdString());
    }
    co_return socket;
}

} // namespace bridge
