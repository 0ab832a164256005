#pragma once

#include <QCoro/QCoroTask>

#include <chrono>

class QTcpSocket;

namespace bridge {

class Clock;

// How the far end answered our close.
enum class PeerClose {
    closed, // it closed too: it took every byte
    reset,  // it reset the connection: bytes it had not read were thrown away
    silent, // nothing within the wait
};

// Closes our sending side of a connected socket, drops whatever the peer
// says, and waits up to `wait` for its close; the socket is closed after.
// Qt reports a reset like an orderly close, so where the platform allows it
// the native socket is read directly.
QCoro::Task<PeerClose> closeAndAwaitPeer(Clock &clock, QTcpSocket &socket,
                                         std::chrono::milliseconds wait);

// Whether the peer has reset the connection, looked at without taking what
// Qt would read. Qt on Windows may never report a reset that lands while its
// writes wait for room, so a writer asks now and then.
bool peerHasReset(const QTcpSocket &socket);

} // namespace bridge
