#include "platform/raw_connection.h"

#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bridge {

struct RawConnection::Watch
{
    QSocketNotifier readable;
    QSocketNotifier writable;
    Watch(int descriptor)
        : readable(descriptor, QSocketNotifier::Read), writable(descriptor, QSocketNotifier::Write)
    {
    }
};

std::unique_ptr<RawConnection> RawConnection::adopt(QTcpSocket &socket)
{
    // Not inherited: a program the bridge starts must not hold a printer's connection.
    const int descriptor =
        socket.state() == QAbstractSocket::ConnectedState
            ? ::fcntl(static_cast<int>(socket.socketDescriptor()), F_DUPFD_CLOEXEC, 0)
            : -1;
    socket.abort(); // closes only Qt's handle: nothing is sent
    if (descriptor < 0)
        return nullptr;
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<RawConnection>(new RawConnection(descriptor));
}

RawConnection::RawConnection(qintptr descriptor) : m_descriptor(descriptor)
{
    m_watch = std::make_unique<Watch>(int(descriptor));
    // The notifiers stay quiet until the next receive, so a peer that talks
    // endlessly still leaves the event loop its other work; the news goes out
    // on a later turn, since its listener may drop this connection.
    const auto later = [this] {
        m_watch->readable.setEnabled(false);
        m_watch->writable.setEnabled(false);
        QMetaObject::invokeMethod(this, &RawConnection::activity, Qt::QueuedConnection);
    };
    connect(&m_watch->readable, &QSocketNotifier::activated, this, later);
    connect(&m_watch->writable, &QSocketNotifier::activated, this, later);
    watch();
}

RawConnection::~RawConnection()
{
    m_watch.reset();
    ::close(int(m_descriptor));
}

void RawConnection::watch()
{
    if (m_peer == Peer::reset)
        return;
    m_watch->readable.setEnabled(m_peer == Peer::open);
    m_watch->writable.setEnabled(m_wantWritable);
}

void RawConnection::wantWritable(bool want)
{
    m_wantWritable = want;
    watch();
}

void RawConnection::fail(int error)
{
    m_peer = Peer::reset;
    m_error = error == ECONNRESET || error == EPIPE
                  ? QStringLiteral("The printer reset the connection")
                  : QString::fromLocal8Bit(std::strerror(error));
    m_watch->readable.setEnabled(false);
    m_watch->writable.setEnabled(false);
}

qint64 RawConnection::send(QByteArrayView bytes)
{
    if (m_peer == Peer::reset)
        return -1;
    if (bytes.isEmpty())
        return 0;
    for (;;) {
        const ssize_t n = ::send(int(m_descriptor), bytes.data(), size_t(bytes.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        fail(errno);
        return -1;
    }
}

RawConnection::Peer RawConnection::receive(const std::function<void(QByteArrayView)> &sink)
{
    // A reset may follow the peer's close: bytes that reached it after its
    // close were thrown away.
    if (m_peer == Peer::closed) {
        char byte = 0;
        if (::recv(int(m_descriptor), &byte, 1, MSG_DONTWAIT) < 0 && errno != EAGAIN &&
            errno != EWOULDBLOCK && errno != EINTR)
            fail(errno);
#ifdef TCP_INFO
        // Past the close, a read no longer reports the reset; the connection
        // ending with bytes of ours unacknowledged does.
        tcp_info info{};
        socklen_t size = sizeof info;
        if (m_peer == Peer::closed &&
            ::getsockopt(int(m_descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
            info.tcpi_state == TCP_CLOSE && unacknowledged() > 0)
            fail(ECONNRESET);
#endif
        return m_peer;
    }
    char buffer[4096];
    // A bounded number of reads per call: a peer that talks endlessly is read
    // on, turn by turn, without holding the thread.
    for (int reads = 0; m_peer == Peer::open && reads < 64; ++reads) {
        const ssize_t n = ::recv(int(m_descriptor), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            sink(QByteArrayView(buffer, n));
            continue;
        }
        if (n == 0) {
            m_peer = Peer::closed;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            fail(errno);
        break;
    }
    watch();
    return m_peer;
}

qint64 RawConnection::unacknowledged() const
{
    int queued = 0;
    if (m_peer == Peer::reset || ::ioctl(int(m_descriptor), TIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

void RawConnection::shutdownWrite()
{
    if (m_peer != Peer::reset)
        ::shutdown(int(m_descriptor), SHUT_WR);
}

} // namespace bridge
