#include "platform/raw_connection.h"

#include <QTcpSocket>
#include <QTimer>

#include <winsock2.h>

#include <algorithm>

namespace bridge {

namespace {

// Windows posts no reliable notice of a reset, so the socket is looked at on
// this cadence instead. Real time: it watches the operating system.
constexpr std::chrono::milliseconds pollInterval{5};

bool isReset(int error)
{
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENETRESET;
}

// A handle of our own on the connection, so Qt's can be dropped.
SOCKET duplicate(SOCKET s)
{
    WSAPROTOCOL_INFOW info;
    if (::WSADuplicateSocketW(s, ::GetCurrentProcessId(), &info) != 0)
        return INVALID_SOCKET;
    // Not inherited: a program the bridge starts must not hold a printer's connection.
    return ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

} // namespace

struct RawConnection::Watch
{
    QTimer poll;
};

std::unique_ptr<RawConnection> RawConnection::adopt(QTcpSocket &socket)
{
    const SOCKET own = socket.state() == QAbstractSocket::ConnectedState
                           ? duplicate(static_cast<SOCKET>(socket.socketDescriptor()))
                           : INVALID_SOCKET;
    socket.abort(); // closes only Qt's handle: nothing is sent
    if (own == INVALID_SOCKET)
        return nullptr;
    u_long nonBlocking = 1;
    if (::ioctlsocket(own, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(own); // a blocking read would hold the whole bridge
        return nullptr;
    }
    return std::unique_ptr<RawConnection>(new RawConnection(qintptr(own)));
}

RawConnection::RawConnection(qintptr descriptor) : m_descriptor(descriptor)
{
    m_watch = std::make_unique<Watch>();
    m_watch->poll.setInterval(pollInterval);
    connect(&m_watch->poll, &QTimer::timeout, this, [this] {
        const auto s = static_cast<SOCKET>(m_descriptor);
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        if (m_peer == Peer::open)
            FD_SET(s, &readable);
        if (m_wantWritable)
            FD_SET(s, &writable);
        timeval zero{0, 0};
        if (::select(0, &readable, &writable, nullptr, &zero) > 0) {
            m_watch->poll.stop(); // until the next receive
            QMetaObject::invokeMethod(this, &RawConnection::activity, Qt::QueuedConnection);
        }
    });
    watch();
}

RawConnection::~RawConnection()
{
    m_watch.reset();
    ::closesocket(static_cast<SOCKET>(m_descriptor));
}

void RawConnection::watch()
{
    if (m_peer == Peer::reset || (m_peer == Peer::closed && !m_wantWritable))
        m_watch->poll.stop();
    else if (!m_watch->poll.isActive())
        m_watch->poll.start();
}

void RawConnection::wantWritable(bool want)
{
    m_wantWritable = want;
    watch();
}

void RawConnection::fail(int error)
{
    m_peer = Peer::reset;
    m_error = isReset(error) ? QStringLiteral("The printer reset the connection")
                             : QStringLiteral("Socket error %1").arg(error);
    m_watch->poll.stop();
}

qint64 RawConnection::send(QByteArrayView bytes)
{
    if (m_peer == Peer::reset)
        return -1;
    if (bytes.isEmpty())
        return 0;
    const int n = ::send(static_cast<SOCKET>(m_descriptor), bytes.data(),
                         int(std::min<qsizetype>(bytes.size(), 1 << 20)), 0);
    if (n >= 0)
        return n;
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK)
        return 0;
    fail(error);
    return -1;
}

RawConnection::Peer RawConnection::receive(const std::function<void(QByteArrayView)> &sink)
{
    // A reset may follow the peer's close: bytes that reached it after its
    // close were thrown away.
    if (m_peer == Peer::closed) {
        char byte = 0;
        if (::recv(static_cast<SOCKET>(m_descriptor), &byte, 1, 0) == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            if (error != WSAEWOULDBLOCK)
                fail(error);
        }
        return m_peer;
    }
    char buffer[4096];
    // A bounded number of reads per call: a peer that talks endlessly is read
    // on, turn by turn, without holding the thread.
    for (int reads = 0; m_peer == Peer::open && reads < 64; ++reads) {
        const int n = ::recv(static_cast<SOCKET>(m_descriptor), buffer, sizeof buffer, 0);
        if (n > 0) {
            sink(QByteArrayView(buffer, n));
            continue;
        }
        if (n == 0) {
            m_peer = Peer::closed;
            break;
        }
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK)
            fail(error);
        break;
    }
    watch();
    return m_peer;
}

qint64 RawConnection::unacknowledged() const
{
    return 0; // Windows keeps no count of it that older versions can read
}

void RawConnection::shutdownWrite()
{
    if (m_peer != Peer::reset)
        ::shutdown(static_cast<SOCKET>(m_descriptor), SD_SEND);
}

} // namespace bridge
