#include "platform/peer_close.h"

#include "platform/clock.h"
#include "async/latch.h"

#include <QTcpSocket>
#include <QTimer>

#include <optional>

#include <winsock2.h>

namespace bridge {

namespace {

// Windows posts no reliable notice of a reset, so the socket is looked at on
// this cadence instead.
constexpr std::chrono::milliseconds pollInterval{10};

bool readableNow(SOCKET s)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval zero{0, 0};
    return ::select(0, &set, nullptr, nullptr, &zero) == 1;
}

bool isReset(int error)
{
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}

// Reads what is there; none while the peer is still open.
std::optional<PeerClose> readPeer(SOCKET s)
{
    char buffer[4096];
    while (readableNow(s)) {
        const int n = ::recv(s, buffer, sizeof buffer, 0);
        if (n > 0)
            continue; // printers may talk back; nothing is read from them
        if (n == 0)
            return PeerClose::closed;
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK)
            return std::nullopt;
        return isReset(error) ? PeerClose::reset : PeerClose::closed;
    }
    return std::nullopt;
}

// A handle of our own on the connection, so Qt's can be dropped.
SOCKET duplicate(SOCKET s)
{
    WSAPROTOCOL_INFOW info;
    if (::WSADuplicateSocketW(s, ::GetCurrentProcessId(), &info) != 0)
        return INVALID_SOCKET;
    return ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                        WSA_FLAG_OVERLAPPED);
}

} // namespace

bool peerHasReset(const QTcpSocket &socket)
{
    const auto s = static_cast<SOCKET>(socket.socketDescriptor());
    if (s == INVALID_SOCKET || !readableNow(s))
        return false;
    char byte = 0;
    // A peek leaves whatever is there for Qt.
    return ::recv(s, &byte, 1, MSG_PEEK) == SOCKET_ERROR && isReset(::WSAGetLastError());
}

QCoro::Task<PeerClose> closeAndAwaitPeer(Clock &clock, QTcpSocket &socket,
                                         std::chrono::milliseconds wait)
{
    // Qt would read the reset first and report it as an orderly close.
    const SOCKET own = socket.state() == QAbstractSocket::ConnectedState
                           ? duplicate(static_cast<SOCKET>(socket.socketDescriptor()))
                           : INVALID_SOCKET;
    socket.abort(); // closes only Qt's handle: nothing is sent
    if (own == INVALID_SOCKET)
        co_return PeerClose::closed;
    ::shutdown(own, SD_SEND);

    std::optional<PeerClose> outcome = readPeer(own);
    if (!outcome) {
        Latch answered;
        QTimer poll;
        poll.setInterval(pollInterval);
        QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
            if (!outcome && (outcome = readPeer(own)))
                answered.openLater(&poll);
        });
        poll.start();
        auto timer = clock.singleShot(wait, [&] { answered.open(); });
        co_await answered.wait();
        poll.stop();
    }
    ::closesocket(own);
    co_return outcome.value_or(PeerClose::silent);
}

} // namespace bridge
