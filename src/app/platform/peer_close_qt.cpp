/*
 * Shuts down the sending side and waits, on Qt's signals alone, for a close, an error or the
 * timer. The result is therefore closed or silent, never reset.
 */
#include "platform/peer_close.h"

#include "platform/clock.h"
#include "platform/latch.h"
#include "platform/tcp_connect.h"

#include <QTcpSocket>

namespace bridge {

// Through Qt alone a reset cannot be told from a close.
QCoro::Task<PeerClose> closeAndAwaitPeer(Clock &clock, QTcpSocket &socket,
                                         std::chrono::milliseconds wait)
{
    Latch closed;
    bool silent = false;
    QObject::connect(&socket, &QIODevice::readyRead, &socket, [&] { socket.readAll(); });
    QObject::connect(&socket, &QAbstractSocket::disconnected, &socket,
                     [&] { closed.openLater(&socket); });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &socket,
                     [&] { closed.openLater(&socket); });
    auto timer = clock.singleShot(wait, [&] {
        silent = true;
        closed.open();
    });
    socket.readAll();
    halfCloseTcp(socket);
    // If the socket has already left this state, its signal may be past and only the timer would
    // end the wait.
    if (socket.state() == QAbstractSocket::ConnectedState)
        co_await closed.wait();
    timer.reset();
    // The lambdas refer to locals of this coroutine, and the socket outlives them. This also cuts
    // connections the caller made from the socket.
    socket.disconnect();
    socket.readAll();
    socket.close();
    co_return silent ? PeerClose::silent : PeerClose::closed;
}

} // namespace bridge
