#include "fake_printer.h"

#include <QTcpSocket>

#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
namespace {
using socklen_t = int;
int closeSocket(qintptr socket)
{
    return ::closesocket(SOCKET(socket));
}
} // namespace
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
namespace {
int closeSocket(qintptr socket)
{
    return ::close(int(socket));
}
} // namespace
#endif

namespace bridge::test {

FakePrinter::FakePrinter(QHostAddress address, quint16 port)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++m_connections;
            m_peers.append(socket->peerAddress());
            socket->setParent(this);
            if (m_stalled) {
                socket->setReadBufferSize(1); // Qt stops draining the kernel buffer
                continue;
            }
            auto received = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] {
                *received += socket->readAll();
                if (!m_talkBack.isEmpty() && socket->state() == QAbstractSocket::ConnectedState)
                    socket->write(m_talkBack);
                if (m_resetAfter >= 0 && received->size() >= m_resetAfter) {
                    m_jobs.append(*received);
                    socket->abort(); // RST: the client sees a reset mid-write
                }
            });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket, received] {
                *received += socket->readAll();
                if (m_resetAfter < 0)
                    m_jobs.append(*received);
                socket->deleteLater();
            });
        }
    });
    if (!m_server.listen(address, port))
        qFatal("FakePrinter cannot listen: %s", qPrintable(m_server.errorString()));
}

namespace {
sockaddr_in socketAddress(const QString &host, quint16 port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.toLatin1().constData(), &addr.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address");
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error("test listeners stay on loopback");
    return addr;
}
} // namespace

BlackHole::BlackHole(const QString &address, quint16 port) : m_host(address)
{
    sockaddr_in addr = socketAddress(address, port);
    QTcpServer winsock; // makes sure the socket layer is set up, on Windows too
    m_listener = qintptr(::socket(AF_INET, SOCK_STREAM, 0));
    // A printer that goes dark takes over its own port at once.
    const int reuse = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&reuse),
                 sizeof reuse);
    socklen_t len = sizeof addr;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        qFatal("BlackHole cannot listen");
    m_port = ntohs(addr.sin_port);
    // With a backlog of 0, one unaccepted connection fills the queue; the
    // kernel then drops further handshakes, so later connects hang.
    m_filler = qintptr(::socket(AF_INET, SOCK_STREAM, 0));
    if (::connect(m_filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        qFatal("BlackHole cannot fill its queue");
}

BlackHole::~BlackHole()
{
    closeSocket(m_filler);
    closeSocket(m_listener);
}

quint16 closedPort(const QHostAddress &address)
{
    QTcpServer probe;
    probe.listen(address, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace bridge::test
