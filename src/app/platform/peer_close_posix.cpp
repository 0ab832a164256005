#include "platform/peer_close.h"

#include "platform/clock.h"
#include "async/latch.h"

#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace bridge {

namespace {

// Reads what is there; none while the peer is still open.
std::optional<PeerClose> readPeer(int descriptor)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            continue; // printers may talk back; nothing is read from them
        if (n == 0)
            return PeerClose::closed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::nullopt;
        return errno == ECONNRESET ? PeerClose::reset : PeerClose::closed;
    }
}

} // namespace

bool peerHasReset(const QTcpSocket &socket)
{
    const auto descriptor = static_cast<int>(socket.socketDescriptor());
    if (descriptor < 0)
        return false;
    char byte = 0;
    // A peek leaves whatever is there for Qt.
    return ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

QCoro::Task<PeerClose> closeAndAwaitPeer(Clock &clock, QTcpSocket &socket,
                                         std::chrono::milliseconds wait)
{
    // Our own handle on the connection, and Qt's dropped: Qt would read the
    // reset first and report it as an orderly close.
    const int descriptor = socket.state() == QAbstractSocket::ConnectedState
                               ? ::dup(static_cast<int>(socket.socketDescriptor()))
                               : -1;
    socket.abort(); // closes only Qt's handle: nothing is sent
    if (descriptor < 0)
        co_return PeerClose::closed;
    ::shutdown(descriptor, SHUT_WR);

    std::optional<PeerClose> outcome = readPeer(descriptor);
    if (!outcome) {
        Latch answered;
        QSocketNotifier readable(descriptor, QSocketNotifier::Read);
        QObject::connect(&readable, &QSocketNotifier::activated, &readable, [&] {
            if (!outcome && (outcome = readPeer(descriptor)))
                answered.openLater(&readable);
        });
        auto timer = clock.singleShot(wait, [&] { answered.open(); });
        co_await answered.wait();
        readable.setEnabled(false);
    }
    ::close(descriptor);
    co_return outcome.value_or(PeerClose::silent);
}

} // namespace bridge
