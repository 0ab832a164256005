/*
 * Listening sockets that stand in for a raw-port printer, for one that hangs and for a port nobody
 * serves. FakePrinter gives each connection its own StatusResponder, feeds it the bytes that
 * arrive and writes back the replies it returns; the job is taken from it when the connection
 * ends. StatusResponder keeps the whole stream and marks off requests by offset. BlackHole works
 * on plain sockets because it depends on a connection that is never accepted.
 */
#include "fake_printer.h"

#include <QTcpSocket>

#include <algorithm>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
namespace {
using socklen_t = int;
// Windows sockets are not file descriptors and need their own close call; both variants take the
// qintptr that BlackHole stores.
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

namespace {

constexpr qsizetype requestSize = 3; // DLE EOT n

// The reply byte to a whole request; none for other bytes.
std::optional<char> answerTo(QByteArrayView bytes, const QByteArray &reply)
{
    // The size test comes first, as it guards the indexing after it.
    if (bytes.size() < requestSize || bytes[0] != '\x10' || bytes[1] != '\x04' || bytes[2] < 1 ||
        bytes[2] > 4)
        return std::nullopt;
    // The third byte, 1 to 4, picks the reply, so `reply` must hold at least four bytes: 10 04 02
    // gives reply[1].
    return reply[bytes[2] - 1];
}

// How many of the last bytes may begin a request still arriving.
qsizetype partialRequest(QByteArrayView bytes)
{
    if (bytes.endsWith("\x10\x04"))
        return 2;
    return bytes.endsWith('\x10') ? 1 : 0;
}

} // namespace

// Requests at the head are consumed one by one until another byte starts the job; from then on
// only the end of what has arrived so far is searched. For 10 04 01 'A' 10 04 04 in one piece,
// m_head becomes 3, the tail request at offset 4 is answered, and job() gives "A".
QByteArray StatusResponder::take(QByteArrayView bytes, const std::optional<PrinterStatus> &status)
{
    m_data += bytes;
    // Without a status these bytes are never sent; they only let answerTo recognise requests,
    // which still count as asked.
    const QByteArray replies = escpos::statusReply(status.value_or(PrinterStatus{}));
    QByteArray out;
    const auto answer = [&](qsizetype at) {
        m_asked = true;
        if (status)
            out += *answerTo(QByteArrayView(m_data).sliced(at), replies);
    };
    while (!m_jobStarted && m_head < m_data.size()) {
        const QByteArrayView rest = QByteArrayView(m_data).sliced(m_head);
        if (answerTo(rest, replies)) {
            answer(m_head);
            m_head += requestSize;
        } else if (rest.size() < requestSize && partialRequest(rest) == rest.size()) {
            break; // the rest of a request is on its way
        } else {
            m_jobStarted = true;
        }
    }
    m_answered = std::max(m_answered, m_head);
    if (m_jobStarted) {
        // An unfinished request is left beyond `end`, so the next call can complete it.
        qsizetype tail = m_data.size() - partialRequest(m_data);
        const qsizetype end = tail;
        // Stopping at m_answered keeps a request from being answered twice.
        while (tail - requestSize >= m_answered &&
               answerTo(QByteArrayView(m_data).sliced(tail - requestSize), replies))
            tail -= requestSize;
        // The scan ran backwards, but the replies go out in the order the requests came.
        for (qsizetype at = tail; at < end; at += requestSize)
            answer(at);
        m_answered = end;
    }
    return out;
}

QByteArray StatusResponder::job() const
{
    QByteArrayView job = QByteArrayView(m_data).sliced(m_head);
    // Only the length matters here: answerTo indexes up to the fourth byte.
    const QByteArray anyReply(4, '\0');
    while (job.size() >= requestSize && answerTo(job.last(requestSize), anyReply))
        job.chop(requestSize);
    return job.toByteArray();
}

FakePrinter::FakePrinter(QHostAddress address, quint16 port)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++m_connections;
            m_peers.append(socket->peerAddress());
            socket->setParent(this);
            struct Connection
            {
                // Shared by the two handlers below, which keep it alive as long as either is
                // connected.
                StatusResponder responder;
                qint64 received = 0;
                bool full = false; // a stalled printer's buffer
                bool wasReset = false;
            };
            auto connection = std::make_shared<Connection>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, connection] {
                // Unread bytes stay in the socket, which is what makes a stalled printer's buffers
                // fill.
                if (connection->full || connection->wasReset)
                    return;
                const QByteArray bytes = socket->readAll();
                connection->received += bytes.size();
                // Set before the responder runs, so a request in this same chunk already gets the
                // new status. It belongs to the printer, so later connections see it too.
                if (m_paperEndAfter >= 0 && connection->received >= m_paperEndAfter) {
                    m_status.paperOut = true;
                    m_status.offline = true;
                }
                const QByteArray replies = connection->responder.take(
                    bytes, m_answersStatus ? std::optional(m_status) : std::nullopt);
                // The peer may be gone by now; its bytes are already with the responder.
                if (socket->state() != QAbstractSocket::ConnectedState)
                    return;
                socket->write(replies);
                if (!m_talkBack.isEmpty())
                    socket->write(m_talkBack);
                if (m_stalled && connection->responder.jobStarted()) {
                    connection->full = true;
                    socket->setReadBufferSize(1); // Qt stops draining the kernel buffer
                }
                if (m_resetAfter >= 0 && connection->received >= m_resetAfter) {
                    // The flag must be set before abort(), which emits disconnected at once;
                    // otherwise that handler would record the job a second time.
                    connection->wasReset = true;
                    m_jobs.append(connection->responder.job());
                    socket->abort(); // RST: the client sees a reset mid-write
                }
            });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket, connection] {
                // Bytes still unread at the close belong to the job, but nobody is left to receive
                // a reply.
                if (!connection->full && !connection->wasReset)
                    connection->responder.take(socket->readAll(), std::nullopt);
                const StatusResponder &responder = connection->responder;
                if (responder.asked())
                    ++m_statusQueries;
                // A connection that sent nothing counts as an empty job; one that sent only
                // requests does not count.
                if (!connection->wasReset && (!responder.asked() || responder.jobStarted()))
                    m_jobs.append(responder.job());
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
    // Checked before a socket is opened, because a constructor that throws does not run the
    // destructor that would close it.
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
    // getsockname has put the real port into addr. With port 0 requested, the filler's connect
    // below depends on that too.
    m_port = ntohs(addr.sin_port);
    // With a backlog of 0, one unaccepted connection fills the queue; the
    // kernel then drops further handshakes, so later connects hang.
    m_filler = qintptr(::socket(AF_INET, SOCK_STREAM, 0));
    // This blocking connect succeeds without an accept, since the kernel completes the handshake
    // itself.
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
    // Read before close(), after which serverPort() is 0. Nothing reserves the port afterwards, so
    // use it promptly.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace bridge::test
