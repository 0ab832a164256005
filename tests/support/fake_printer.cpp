/*
 * Plays a raw-port receipt printer on loopback sockets, along with helpers for ports that hang or
 * refuse. Each accepted socket gets a Connection whose StatusResponder splits the incoming bytes
 * into requests and job; read() writes the replies, and the disconnect handler files the job and
 * the counts. Confirmation requests are only noted as they arrive, and confirm() answers them when
 * the printer's mode and state allow, either after a read or when the test changes the state. A
 * stalled printer takes the requests at the head and leaves the first job byte in the socket.
 */
#include "fake_printer.h"

#include <QPointer>
#include <QTcpSocket>

#include <algorithm>
#include <utility>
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

namespace {

// `partial` means that all bytes so far fit but more are needed; an empty view is partial too.
enum class Match { no, partial, whole };

constexpr qsizetype statusRequestSize = 3;   // DLE EOT n
constexpr qsizetype confirmRequestSize = 11; // GS ( H 6 0 '0' '0' d1 d2 d3 d4
constexpr char confirmHeader[] = "\x1d\x28\x48\x06\x00\x30\x30";
constexpr qsizetype confirmHeaderSize = sizeof confirmHeader - 1;
constexpr char garbageByte = 'G'; // bit 0 set: no status byte has it

// Whether `bytes` begin with a status request, or with the first part of one.
Match statusRequestAt(QByteArrayView bytes)
{
    const qsizetype have = std::min(bytes.size(), statusRequestSize);
    if ((have > 0 && bytes[0] != '\x10') || (have > 1 && bytes[1] != '\x04') ||
        (have > 2 && (bytes[2] < 1 || bytes[2] > 4)))
        return Match::no;
    return have == statusRequestSize ? Match::whole : Match::partial;
}

// The same for an identity request, GS I n.
constexpr qsizetype identityRequestSize = 3;
// The third byte is not checked, so any n makes a whole request; identityAnswer() decides which
// ones get a reply. A lone GS is partial both here and in confirmRequestAt().
Match identityRequestAt(QByteArrayView bytes)
{
    const qsizetype have = std::min(bytes.size(), identityRequestSize);
    if ((have > 0 && bytes[0] != '\x1d') || (have > 1 && bytes[1] != 'I'))
        return Match::no;
    return have == identityRequestSize ? Match::whole : Match::partial;
}

// What a printer with `identity` answers to GS I n; nothing to a question it
// has no answer for.
QByteArray identityAnswer(const PrinterIdentity &identity, quint8 n)
{
    // The model id is the switch for the whole identity: without it the text questions stay
    // unanswered too, even where their fields are set.
    if (!identity.modelId)
        return {};
    if (n == 1)
        return QByteArray(1, char(*identity.modelId));
    const std::optional<QString> *text = n == 65   ? &identity.firmware
                                         : n == 66 ? &identity.maker
                                         : n == 67 ? &identity.model
                                         : n == 68 ? &identity.serial
                                                   : nullptr;
    if (!text || !*text)
        return {};
    // A text answer is framed by '_' and a NUL, so the maker "ACME" goes out as 6 bytes.
    return '_' + (*text)->toLatin1() + '\0';
}

// The same for a confirmation request: its ID bytes are printable ASCII.
Match confirmRequestAt(QByteArrayView bytes)
{
    const qsizetype have = std::min(bytes.size(), confirmRequestSize);
    for (qsizetype i = 0; i < have; ++i) {
        const char byte = bytes[i];
        if (i < confirmHeaderSize ? byte != confirmHeader[i] : (byte < 0x20 || byte > 0x7e))
            return Match::no;
    }
    return have == confirmRequestSize ? Match::whole : Match::partial;
}

bool isStatusRequest(QByteArrayView bytes, qsizetype at)
{
    return at >= 0 && statusRequestAt(bytes.sliced(at)) == Match::whole;
}

bool isConfirmRequest(QByteArrayView bytes, qsizetype at)
{
    return at >= 0 && confirmRequestAt(bytes.sliced(at)) == Match::whole;
}

// How many of the last bytes, from `from` on, may begin a request still arriving.
qsizetype partialRequest(QByteArrayView bytes, qsizetype from)
{
    // Tries the longest ending first, up to 10 bytes, one short of a whole confirmation request.
    // Data ending in DLE EOT gives 2, and those two bytes wait for the third. Identity requests
    // are left out because they count only at the head of the stream.
    for (qsizetype size = std::min(confirmRequestSize - 1, bytes.size() - from); size > 0; --size) {
        const QByteArrayView last = bytes.last(size);
        if (confirmRequestAt(last) == Match::partial || statusRequestAt(last) == Match::partial)
            return size;
    }
    return 0;
}

} // namespace

// Works in two phases over everything received so far. Until the first job byte it consumes whole
// requests from the front, moving m_head; after that it looks only at the end of the data on each
// call, since request bytes in the middle may belong to the job. The views point into m_data,
// which must not change before the return.
QByteArray StatusResponder::take(QByteArrayView bytes, const std::optional<PrinterStatus> &status)
{
    m_data += bytes;
    const QByteArrayView data(m_data);
    const QByteArray replies = escpos::statusReply(status.value_or(PrinterStatus{}));
    QByteArray out;
    const auto answer = [&](qsizetype at) {
        // Counts as asked even when the printer stays silent, so statusQueries() includes queries
        // that got no answer.
        m_asked = true;
        if (status)
            out += replies[data[at + 2] - 1];
    };
    const auto note = [&](qsizetype at) {
        // The four ID bytes follow the 7-byte header and complete the 11-byte request.
        m_confirmIds.append(data.sliced(at + confirmHeaderSize, 4).toByteArray());
        m_confirmEnd = at + confirmRequestSize;
    };
    while (!m_jobStarted && m_head < data.size()) {
        const QByteArrayView rest = data.sliced(m_head);
        if (statusRequestAt(rest) == Match::whole) {
            answer(m_head);
            m_head += statusRequestSize;
        } else if (confirmRequestAt(rest) == Match::whole) {
            note(m_head);
            m_head += confirmRequestSize;
        } else if (identityRequestAt(rest) == Match::whole) {
            m_identityAsked = true;
            // The exchange leaves an empty array in a still-set optional: the first question gets
            // the bytes, and later ones add nothing and do not fall through to m_identity.
            if (m_identityReply)
                out += std::exchange(*m_identityReply, QByteArray());
            else if (m_identity)
                out += identityAnswer(*m_identity, quint8(rest[2]));
            m_head += identityRequestSize;
        } else if (statusRequestAt(rest) == Match::partial ||
                   confirmRequestAt(rest) == Match::partial ||
                   identityRequestAt(rest) == Match::partial) {
            // m_head stays at the start of the unfinished request, so the next call examines it
            // again. DLE EOT waits; a following 1 completes a request, while a 9 makes all three
            // bytes the start of the job.
            break; // the rest of a request is on its way
        } else {
            m_jobStarted = true;
        }
    }
    // Requests consumed at the head must not be answered again by the search at the end.
    m_answered = std::max(m_answered, m_head);
    if (!m_jobStarted)
        return out;
    // Bytes that may begin a request are left beyond `end`, and so beyond m_answered, to be
    // examined once more data arrives.
    const qsizetype end = data.size() - partialRequest(data, m_answered);
    qsizetype tail = end;
    // Steps back over the status requests at the end, then answers them forwards so that replies
    // keep the order of the questions. With 5 job bytes and two requests, `end` is 11, `tail` goes
    // to 8 and then 5, and the answers are for offsets 5 and 8.
    while (tail - statusRequestSize >= m_answered &&
           isStatusRequest(data.first(end), tail - statusRequestSize))
        tail -= statusRequestSize;
    for (qsizetype at = tail; at < end; at += statusRequestSize)
        answer(at);
    const qsizetype confirmAt = tail - confirmRequestSize;
    // A confirmation request already noted still sits right before `tail` when a status request
    // follows in a later read. m_confirmEnd keeps it from being noted twice.
    if (confirmAt >= std::max(m_head, m_confirmEnd) &&
        isConfirmRequest(data.first(tail), confirmAt))
        note(confirmAt);
    m_answered = end;
    return out;
}

bool StatusResponder::continuesHeadRequest(char byte) const
{
    if (m_jobStarted)
        return false;
    // Bytes of an unfinished request are already in m_data, so the new byte is judged together
    // with them.
    const QByteArray pending = m_data.sliced(m_head) + byte;
    return statusRequestAt(pending) != Match::no || confirmRequestAt(pending) != Match::no ||
           identityRequestAt(pending) != Match::no;
}

QByteArray StatusResponder::takeHeadRequests(QIODevice &device,
                                             const std::optional<PrinterStatus> &status)
{
    QByteArray replies;
    char next = 0;
    // Peeks before taking, and feeds one byte at a time, so that the byte that fits no request is
    // still in the device when the loop ends.
    while (device.peek(&next, 1) == 1 && continuesHeadRequest(next)) {
        device.getChar(&next);
        replies += take(QByteArrayView(&next, 1), status);
    }
    return replies;
}

QByteArray StatusResponder::job() const
{
    QByteArrayView job = QByteArrayView(m_data).sliced(m_head);
    // Strips in reverse order of sending: first the status requests at the very end, then the
    // single confirmation request before them.
    while (job.size() >= statusRequestSize && isStatusRequest(job, job.size() - statusRequestSize))
        job.chop(statusRequestSize);
    if (job.size() >= confirmRequestSize && isConfirmRequest(job, job.size() - confirmRequestSize))
        job.chop(confirmRequestSize);
    return job.toByteArray();
}

QByteArray StatusResponder::confirmReply(QByteArrayView id)
{
    // The ID "0001" gives the 7 bytes 37 22 30 30 30 31 00.
    return QByteArray("\x37\x22", 2) + id.toByteArray() + QByteArray(1, '\0');
}

// State of one accepted socket. The socket's signal handlers share ownership of it while m_open
// holds weak pointers, so it goes when the socket is deleted. `full` is never cleared: a
// connection that filled up during a stall is not read again. confirmsNoted is how many IDs were
// already added to the printer's total, confirmsAnswered the index of the next ID to answer.
struct FakePrinter::Connection
{
    QPointer<QTcpSocket> socket;
    StatusResponder responder;
    qint64 received = 0;
    bool full = false; // a stalled printer's buffer
    bool wasReset = false;
    bool flooding = false;
    qsizetype confirmsNoted = 0;
    qsizetype confirmsAnswered = 0;
};

FakePrinter::FakePrinter(QHostAddress address, quint16 port)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal may stand for several waiting sockets, so the queue is emptied
        // each time.
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            accept(socket);
    });
    if (!m_server.listen(address, port))
        qFatal("FakePrinter cannot listen: %s", qPrintable(m_server.errorString()));
}

FakePrinter::~FakePrinter() = default;

void FakePrinter::accept(QTcpSocket *socket)
{
    ++m_connections;
    m_peers.append(socket->peerAddress());
    socket->setParent(this);
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    // The identity is copied here, so a later setIdentity() or setIdentityReply() reaches new
    // connections only. Status and confirmation mode are read from the printer as they are needed
    // and apply to open connections too.
    connection->responder.setIdentity(m_identity, m_identityReply);
    std::erase_if(m_open, [](const std::weak_ptr<Connection> &open) { return open.expired(); });
    m_open.push_back(connection);
    if (m_stalled) {
        setReceiveBuffer(socket->socketDescriptor(), stalledReceiveBuffer);
        socket->setReadBufferSize(1); // Qt takes from the kernel only what it is asked for
    }
    connect(socket, &QTcpSocket::readyRead, this, [this, connection] { read(*connection); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket, connection] {
        // Picks up bytes that arrived just before the close, with no status since nobody is left
        // to answer. A full connection's unread bytes count as never taken, and a reset one has
        // already filed its job.
        if (!connection->full && !connection->wasReset) {
            connection->responder.take(socket->readAll(), std::nullopt);
            m_confirmRequests += int(connection->responder.confirmIds().size() -
                                     std::exchange(connection->confirmsNoted,
                                                   connection->responder.confirmIds().size()));
        }
        const StatusResponder &responder = connection->responder;
        if (responder.asked())
            ++m_statusQueries;
        if (responder.identityAsked())
            ++m_identityQueries;
        // A connection that asked for status or identity is a job only if job bytes followed. One
        // that sent nothing at all is filed as an empty job.
        if (!connection->wasReset &&
            (!(responder.asked() || responder.identityAsked()) || responder.jobStarted()))
            m_jobs.append(responder.job());
        socket->deleteLater();
    });
}

void FakePrinter::read(Connection &connection)
{
    QTcpSocket *socket = connection.socket;
    if (!socket || connection.full || connection.wasReset)
        return;
    QByteArray replies;
    const std::optional<PrinterStatus> status =
        m_answersStatus ? std::optional(m_status) : std::nullopt;
    if (m_stalled) {
        // `received` does not grow in this branch, so bytes taken during a stall do not count
        // towards the paper end or reset limits.
        replies = connection.responder.takeHeadRequests(*socket, status);
        if (socket->bytesAvailable() > 0) { // a job byte: it stays where it is
            connection.full = true;
            setReceiveBuffer(socket->socketDescriptor(), stalledReceiveBuffer);
            socket->setReadBufferSize(1); // Qt stops draining the kernel buffer
        }
    } else {
        const QByteArray bytes = socket->readAll();
        connection.received += bytes.size();
        // Checked before the requests are answered, so a status request in the very read that
        // crosses the limit already reports the paper end. With a limit of 100 and two reads of
        // 60, the second one does. The count is per connection and includes request bytes, but the
        // changed status holds for the whole printer.
        if (m_paperEndAfter >= 0 && connection.received >= m_paperEndAfter) {
            m_status.paperOut = true;
            m_status.offline = true;
        }
        // The status is built again here because the lines above may just have changed it.
        replies = connection.responder.take(bytes, m_answersStatus ? std::optional(m_status)
                                                                   : std::nullopt);
    }
    const qsizetype noted = connection.responder.confirmIds().size();
    // Adds only the IDs that are new since the last count.
    m_confirmRequests += int(noted - std::exchange(connection.confirmsNoted, noted));
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Garbage takes the place of real replies, so it needs a printer that would have answered. One
    // run of it replaces all the replies of this read, identity answers included.
    if (replies.isEmpty() || m_statusGarbage == 0) {
        socket->write(replies);
    } else if (m_statusGarbage > 0) {
        // Sent again for each read that has replies, unlike the endless flood, which must start
        // only once per connection because every sendGarbage() call adds another handler.
        socket->write(QByteArray(m_statusGarbage, garbageByte));
    } else if (!std::exchange(connection.flooding, true)) {
        sendGarbage(socket, [] { return true; });
    }
    if (!m_talkBack.isEmpty())
        socket->write(m_talkBack);
    confirm(connection, false);
    if (m_resetAfter >= 0 && connection.received >= m_resetAfter) {
        // Set before abort(), which emits disconnected while it runs; the handler would otherwise
        // file the job a second time.
        connection.wasReset = true;
        m_jobs.append(connection.responder.job());
        // A close with nothing left unread would be an orderly end: linger
        // off makes it a reset whatever was read.
        const linger abortive{1, 0};
        ::setsockopt(socket->socketDescriptor(), SOL_SOCKET, SO_LINGER,
                     reinterpret_cast<const char *>(&abortive), sizeof abortive);
        socket->abort();
    }
}

// Answers the noted IDs not answered yet, if the mode allows. `release` matters only for
// Confirm::held, which ignores whether the printer is blocked; Confirm::atOnce waits until it is
// not. IDs held back stay in the list, so a later change of mode or status can still have them
// answered, each one once.
void FakePrinter::confirm(Connection &connection, bool release)
{
    QTcpSocket *socket = connection.socket;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || connection.wasReset)
        return;
    if (m_confirms == Confirm::never || (m_confirms == Confirm::atOnce && blocked()) ||
        (m_confirms == Confirm::held && !release))
        return;
    const QList<QByteArray> &ids = connection.responder.confirmIds();
    for (; connection.confirmsAnswered < ids.size(); ++connection.confirmsAnswered) {
        const QByteArray &asked = ids[connection.confirmsAnswered];
        socket->write(
            StatusResponder::confirmReply(m_confirmWith.isEmpty() ? asked : m_confirmWith));
    }
}

void FakePrinter::confirmWaiting()
{
    for (const std::weak_ptr<Connection> &open : m_open) {
        // A lock fails when the socket and its state are already gone.
        if (const std::shared_ptr<Connection> connection = open.lock())
            confirm(*connection, false);
    }
}

void FakePrinter::setStatus(PrinterStatus status)
{
    m_status = status;
    confirmWaiting();
}

void FakePrinter::setConfirms(Confirm mode)
{
    m_confirms = mode;
    confirmWaiting();
}

void FakePrinter::releaseConfirmations()
{
    for (const std::weak_ptr<Connection> &open : m_open) {
        if (const std::shared_ptr<Connection> connection = open.lock())
            confirm(*connection, true);
    }
}

void FakePrinter::setStalled(bool stalled)
{
    if (stalled == m_stalled)
        return;
    // Changed first, because confirmWaiting() below goes through blocked(), which reads it.
    m_stalled = stalled;
    const qintptr listener = m_server.socketDescriptor();
    if (stalled) {
        // Read only before the first stall. Linux reports twice the size that was set, so reading
        // it again after a restore could give a larger value each time.
        if (!m_ordinaryReceiveBuffer)
            m_ordinaryReceiveBuffer = receiveBuffer(listener);
        setReceiveBuffer(listener, stalledReceiveBuffer);
    } else if (m_ordinaryReceiveBuffer) {
        setReceiveBuffer(listener, *m_ordinaryReceiveBuffer);
        confirmWaiting();
    }
}

int receiveBuffer(qintptr socket)
{
    // Stays 0 if the size cannot be read.
    int bytes = 0;
    socklen_t size = sizeof bytes;
    ::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&bytes), &size);
    return bytes;
}

void setReceiveBuffer(qintptr socket, int bytes)
{
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes),
                 sizeof bytes);
}

void sendGarbage(QTcpSocket *socket, std::function<bool()> going)
{
    constexpr qint64 chunk = 64 * 1024;
    const auto more = [socket, going = std::move(going)] {
        // Tops up only while less than one chunk is queued, so Qt's buffer stays under 128 KiB.
        // Once `going` turns false nothing more is written, the queue drains, and the signals that
        // drive this stop.
        if (socket->state() == QAbstractSocket::ConnectedState && going() &&
            socket->bytesToWrite() < chunk)
            socket->write(QByteArray(chunk, garbageByte));
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
    // Writes the first chunk; the later ones follow from bytesWritten.
    more();
}

void shutdownWrite(QAbstractSocket &socket)
{
    // Hands Qt's buffered bytes to the kernel first, as nothing can be sent after the shutdown.
    // Qt's own disconnect would close the reading side too.
    socket.flush();
#ifdef _WIN32
    ::shutdown(SOCKET(socket.socketDescriptor()), SD_SEND);
#else
    ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
#endif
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
    // getsockname() has filled in the port the system chose when 0 was asked for; the connect
    // below uses the same address.
    m_port = ntohs(addr.sin_port);
    // With a backlog of 0, one unaccepted connection fills the queue; the
    // kernel then drops further handshakes, so later connects hang.
    m_filler = qintptr(::socket(AF_INET, SOCK_STREAM, 0));
    // The kernel completes this handshake without an accept(), so the blocking connect returns and
    // the queue is full before the constructor ends.
    if (::connect(m_filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        qFatal("BlackHole cannot fill its queue");
}

BlackHole::~BlackHole()
{
    // Both are plain descriptors with no Qt object to close them.
    closeSocket(m_filler);
    closeSocket(m_listener);
}

// Lets the system pick a free port by listening on port 0, then gives it up. Nothing reserves the
// port afterwards, so use it soon, before another listener takes it.
quint16 closedPort(const QHostAddress &address)
{
    QTcpServer probe;
    probe.listen(address, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace bridge::test
