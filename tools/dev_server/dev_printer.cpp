/*
 * Plays a network receipt printer whose troubles can be switched while connections are open. Each
 * accepted socket gets a Connection; read passes its bytes to the responder, which tells status
 * requests from job bytes, and writes back what the current state would answer. When the
 * connection ends or is cut off, delivered gives the job to the hook and, if saving is on, to
 * disk. Changes of state or confirmation mode go back over the open connections, so replies and
 * jobs that were waiting can move on. listen has to succeed before anything connects, and it fixes
 * the port that later moves and dark spells reuse.
 */
#include "dev_printer.h"

#include "escpos_preview.h"
#include "fake_printer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
using SocketHandle = SOCKET;
#else
#include <sys/socket.h>
using SocketHandle = int;
#endif

namespace bridge::dev {

namespace {

// What a cut-off connection reads before it resets.
constexpr qint64 cutOffAfter = 1024;

// Ends the connection with a reset whatever was read: a plain close after
// reading everything would be an orderly end, telling the sender it all arrived.
void resetConnection(QTcpSocket &socket)
{
    // Linger switched on with a time of 0 makes closing the socket drop unsent data and send a
    // reset. It must be set before abort, which gives up the descriptor.
    const linger abortive{1, 0};
    ::setsockopt(static_cast<SocketHandle>(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char *>(&abortive), sizeof abortive);
    socket.abort();
}

// What a printer in `state` answers; none: it answers nothing. Paper out and
// an open cover take a printer offline, as real ones report.
std::optional<PrinterStatus> statusOf(DevPrinter::State state)
{
    // Stall and garbage get the same status as ready, because what sets them apart happens in
    // read.
    switch (state) {
    case DevPrinter::State::paperOut:
        return PrinterStatus{.offline = true, .paperOut = true};
    case DevPrinter::State::paperLow:
        return PrinterStatus{.paperLow = true};
    case DevPrinter::State::coverOpen:
        return PrinterStatus{.offline = true, .coverOpen = true};
    case DevPrinter::State::offline:
        return PrinterStatus{.offline = true};
    case DevPrinter::State::silent:
        return std::nullopt;
    case DevPrinter::State::ready:
    case DevPrinter::State::stall:
    case DevPrinter::State::garbage:
        break;
    }
    return PrinterStatus{};
}

// The bridge's "Print test" goes straight to the printer, past the queue:
// its first line says what it is.
bool isTestTicket(const QByteArray &bytes)
{
    const QStringList lines = escposPreview(bytes);
    return !lines.isEmpty() && lines.first() == QLatin1String("Test ticket");
}

} // namespace

// Owned by the handlers connected to its socket, while m_open and m_held only hold weak pointers,
// so it goes away with the socket. confirmDue runs parallel to the responder's confirmIds, and
// confirmed counts how many of them, from the front, were answered.
struct DevPrinter::Connection
{
    QPointer<QTcpSocket> socket;
    test::StatusResponder responder;
    bool cutOff = false; // reset once job bytes arrived
    bool held = false;   // its buffer full in the stall
    // Set before the job is handed on, so a later signal cannot deliver it twice.
    bool ended = false;
    bool flooding = false;
    qsizetype confirmed = 0; // of the responder's confirmation requests
    std::vector<QDeadlineTimer> confirmDue;
};

// m_listed copies the member, since the parameter has been moved from by then. Nothing listens
// until listen is called.
DevPrinter::DevPrinter(QHostAddress address, quint16 port, QDir jobsDir, bool save)
    : m_address(std::move(address)), m_listed(m_address), m_port(port),
      m_jobsDir(std::move(jobsDir)), m_save(save)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal can stand for several pending sockets.
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            accept(socket);
    });
}

void DevPrinter::accept(QTcpSocket *socket)
{
    socket->setParent(this);
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    connection->responder.setIdentity(m_identity);
    // Drawn once per connection. The generator yields values from 0 up to but excluding 1, so a
    // rate of 1 cuts every connection and 0.25 about one in four.
    connection->cutOff = m_resetRate > 0 && m_random.generateDouble() < m_resetRate;
    std::erase_if(m_open, [](const std::weak_ptr<Connection> &open) { return open.expired(); });
    m_open.push_back(connection);
    // A cut-off connection takes only a first part of the job, so the reset
    // lands mid-write as a jam's would.
    if (connection->cutOff)
        socket->setReadBufferSize(cutOffAfter);
    else if (m_state == State::stall)
        socket->setReadBufferSize(1); // Qt takes from the kernel only what it is asked for
    connect(socket, &QTcpSocket::readyRead, this, [this, connection] { read(connection); });
    connect(socket, &QTcpSocket::disconnected, this, [this, connection] {
        if (connection->ended)
            return;
        connection->ended = true;
        QTcpSocket *socket = connection->socket;
        // Bytes of a held connection stay unread, as the stalled printer never took them.
        // Otherwise the last buffered bytes join the job before it is delivered; with the peer
        // gone, the replies are dropped.
        if (!connection->held)
            connection->responder.take(socket->readAll(), std::nullopt);
        delivered(connection->responder, false);
        socket->deleteLater();
    });
}

void DevPrinter::read(const std::shared_ptr<Connection> &connection)
{
    QTcpSocket *socket = connection->socket;
    if (!socket || connection->held || connection->ended)
        return;
    const std::optional<PrinterStatus> status = statusOf(m_state);
    test::StatusResponder &responder = connection->responder;
    QByteArray replies;
    if (m_state == State::stall && !connection->cutOff) {
        // Takes only the status requests at the front, so a stalled printer still answers them
        // until the first job byte arrives. From then on the connection is held and read returns
        // at its first check.
        replies = responder.takeHeadRequests(*socket, status);
        if (socket->bytesAvailable() > 0) { // a job byte: it stays where it is
            connection->held = true;
            test::setReceiveBuffer(socket->socketDescriptor(), test::stalledReceiveBuffer);
            socket->setReadBufferSize(1); // Qt stops draining the kernel buffer
            m_held.push_back(connection);
        }
    } else {
        replies = responder.take(socket->readAll(), status);
    }
    // Replies need a live connection. What was just taken stays in the responder for the
    // disconnected handler to deliver.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (m_state != State::garbage) {
        socket->write(replies);
    } else if (!replies.isEmpty() && !std::exchange(connection->flooding, true)) {
        test::sendGarbage(socket, [this] { return m_state == State::garbage; });
    }
    // Status requests alone do not trigger the cut. The handlers are disconnected before the
    // reset, because abort would otherwise signal the end and deliver the job a second time; that
    // is also why deleteLater is called here.
    if (connection->cutOff && responder.jobStarted()) {
        connection->ended = true;
        socket->disconnect();
        resetConnection(*socket);
        delivered(responder, true);
        socket->deleteLater();
        return;
    }
    // Gives each new request its own deadline: with 1 deadline and 3 ids, two are added. Requests
    // from the same read share the delay, so one timer serves them all. The timer belongs to the
    // socket and holds a weak pointer, so it does not keep the connection alive.
    const size_t asked = connection->confirmDue.size();
    while (connection->confirmDue.size() < size_t(responder.confirmIds().size()))
        connection->confirmDue.emplace_back(m_confirmDelay);
    if (m_confirm == Confirm::late && connection->confirmDue.size() > asked) {
        const std::weak_ptr<Connection> later = connection;
        QTimer::singleShot(m_confirmDelay, socket, [this, later] {
            if (const std::shared_ptr<Connection> waiting = later.lock())
                confirmWaiting(*waiting);
        });
    }
    confirmWaiting(*connection);
}

// A printer that gives no status counts as not printing. Stall is excluded by hand because
// statusOf reports it like ready.
bool DevPrinter::printing() const
{
    const std::optional<PrinterStatus> status = statusOf(m_state);
    return status && !status->blocksPrinting() && m_state != State::stall;
}

// Sends the outstanding confirmations in the order they were asked for, resuming at confirmed:
// with 3 ids and confirmed at 1, ids 1 and 2 go out. Whenever it returns early the rest stay
// queued, so it can be called after any change.
void DevPrinter::confirmWaiting(Connection &connection)
{
    QTcpSocket *socket = connection.socket;
    if (m_confirm == Confirm::off || !printing() || !socket || connection.ended ||
        connection.held || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const QList<QByteArray> &ids = connection.responder.confirmIds();
    for (; connection.confirmed < ids.size(); ++connection.confirmed) {
        if (m_confirm == Confirm::late &&
            !connection.confirmDue[size_t(connection.confirmed)].hasExpired())
            return; // its own timer comes back for it
        socket->write(test::StatusResponder::confirmReply(ids[connection.confirmed]));
    }
}

void DevPrinter::confirmAllWaiting()
{
    for (const std::weak_ptr<Connection> &open : m_open) {
        if (const std::shared_ptr<Connection> connection = open.lock())
            confirmWaiting(*connection);
    }
}

// Deadlines already set keep their old delay. Switching from late to on ignores them and answers
// at once wherever the printer can print.
void DevPrinter::setConfirm(Confirm confirm, std::chrono::milliseconds delay)
{
    m_confirm = confirm;
    m_confirmDelay = delay;
    confirmAllWaiting();
}

// The hook also hears of jobs that were cut off, and whether or not saving is on; only a job that
// was not reset is written to disk.
void DevPrinter::delivered(const test::StatusResponder &responder, bool reset)
{
    if (!responder.jobStarted()) // the bridge's probe, or a status query
        return;
    const QByteArray bytes = responder.job();
    if (m_hook)
        m_hook(bytes, reset);
    if (!m_save)
        return;
    if (!reset) {
        save(bytes);
        return;
    }
    std::printf("[printer %s] reset the connection after %lld bytes: nothing printed\n",
                qPrintable(host()), static_cast<long long>(bytes.size()));
    std::fflush(stdout);
}

// Entering the stall touches only the listener; an open connection is held when its next job byte
// comes. On leaving, m_state must already be the new one when read is called below, or read would
// hold the connection again.
void DevPrinter::setState(State state)
{
    const bool wasStalled = m_state == State::stall;
    m_state = state;
    const qintptr listener = m_server.socketDescriptor();
    if (state == State::stall) {
        if (!wasStalled)
            shrinkListener();
        return;
    }
    if (wasStalled && m_ordinaryReceiveBuffer && listener != -1)
        test::setReceiveBuffer(listener, *m_ordinaryReceiveBuffer);
    // The list is taken out of m_held first, so nothing called from read can change it during the
    // loop.
    for (const std::weak_ptr<Connection> &held : std::exchange(m_held, {})) {
        const std::shared_ptr<Connection> connection = held.lock();
        if (!connection || !connection->socket || connection->ended)
            continue;
        connection->held = false;
        if (m_ordinaryReceiveBuffer)
            test::setReceiveBuffer(connection->socket->socketDescriptor(),
                                   *m_ordinaryReceiveBuffer);
        // In Qt a read buffer size of 0 means unlimited.
        connection->socket->setReadBufferSize(0);
        read(connection); // what Qt holds already signals nothing more
    }
    confirmAllWaiting(); // what waited for the paper, the cover or the buffer
}

// Searches through nameOf, so each name is written only once. A new state must be added to this
// list too, or its name is not found.
std::optional<DevPrinter::State> DevPrinter::stateNamed(const QString &name)
{
    for (const State state : {State::ready, State::paperOut, State::paperLow, State::coverOpen,
                              State::offline, State::stall, State::silent, State::garbage}) {
        if (nameOf(state) == name)
            return state;
    }
    return std::nullopt;
}

QString DevPrinter::nameOf(State state)
{
    switch (state) {
    case State::ready:
        return QStringLiteral("ready");
    case State::paperOut:
        return QStringLiteral("paper-out");
    case State::paperLow:
        return QStringLiteral("paper-low");
    case State::coverOpen:
        return QStringLiteral("cover-open");
    case State::offline:
        return QStringLiteral("offline");
    case State::stall:
        return QStringLiteral("stall");
    case State::silent:
        return QStringLiteral("silent");
    case State::garbage:
        return QStringLiteral("garbage");
    }
    return {};
}

std::optional<DevPrinter::Confirm> DevPrinter::confirmNamed(const QString &name)
{
    for (const Confirm confirm : {Confirm::off, Confirm::on, Confirm::late}) {
        if (nameOf(confirm) == name)
            return confirm;
    }
    return std::nullopt;
}

QString DevPrinter::nameOf(Confirm confirm)
{
    switch (confirm) {
    case Confirm::off:
        return QStringLiteral("off");
    case Confirm::on:
        return QStringLiteral("on");
    case Confirm::late:
        return QStringLiteral("late");
    }
    return {};
}

DevPrinter::~DevPrinter() = default;

// The listener and the black hole use the same address and port, so one is closed before the other
// opens. If listening fails on the way back, the hole is already gone and the result is false.
bool DevPrinter::setDark(bool dark)
{
    if (dark == isDark())
        return true;
    if (dark) {
        m_server.close();
        m_hole = std::make_unique<test::BlackHole>(host(), m_port);
        return true;
    }
    m_hole.reset();
    if (!m_server.listen(m_address, m_port))
        return false;
    // The listener is a new socket with an ordinary receive buffer, so the stall has to be applied
    // to it again.
    if (m_state == State::stall)
        shrinkListener();
    return true;
}

// Moves the listener and leaves a black hole at the address it left. The previous hole is released
// before listening, because the target may be that very address: after A to B, a move back to A
// needs A free. m_listed keeps the first address. On failure the printer tries its old address
// again, and the message is built before that, as a second listen can replace errorString.
bool DevPrinter::moveTo(const QHostAddress &address, QString *error)
{
    if (address == m_address)
        return true;
    if (isDark()) {
        *error = QStringLiteral("A dark printer does not move.");
        return false;
    }
    const QHostAddress left = m_address;
    m_vacated.reset(); // moving back to where it was
    m_server.close();
    m_address = address;
    if (!m_server.listen(m_address, m_port)) {
        *error = QStringLiteral("The printer cannot listen at %1: %2")
                     .arg(address.toString(), m_server.errorString());
        m_address = left;
        m_server.listen(m_address, m_port);
        return false;
    }
    if (m_state == State::stall)
        shrinkListener();
    m_vacated = std::make_unique<test::BlackHole>(left.toString(), m_port);
    return true;
}

// Connections take their receive buffer size from the listener they arrive on, so shrinking it
// makes new senders block early. The ordinary size is recorded only once; a later call could
// otherwise record the small one as ordinary.
void DevPrinter::shrinkListener()
{
    const qintptr listener = m_server.socketDescriptor();
    if (listener == -1)
        return; // dark: its listener comes back small
    if (!m_ordinaryReceiveBuffer)
        m_ordinaryReceiveBuffer = test::receiveBuffer(listener);
    test::setReceiveBuffer(listener, test::stalledReceiveBuffer);
}

bool DevPrinter::listen(QString *error)
{
    if (m_server.listen(m_address, m_port)) {
        // With port 0 the system picks a free one. Storing it lets setDark and moveTo listen on
        // the same port again.
        m_port = m_server.serverPort();
        if (m_state == State::stall)
            shrinkListener();
        return true;
    }
    *error = QStringLiteral("printer %1:%2 cannot listen: %3")
                 .arg(m_address.toString())
                 .arg(m_port)
                 .arg(m_server.errorString());
    return false;
}

// A job found by m_findJob is named by its id, so saving the same id again at the same host
// overwrites the file. Other names use m_saved, which counts every save: an unrecognised third one
// becomes unknown-3. The lookup goes by listedHost(), the file name by host().
void DevPrinter::save(const QByteArray &bytes)
{
    const std::optional<qint64> job = m_findJob ? m_findJob(listedHost(), bytes) : std::nullopt;
    ++m_saved;
    const QString name = job ? QStringLiteral("job-%1-on-%2.bin").arg(*job).arg(host())
                         : isTestTicket(bytes)
                             ? QStringLiteral("test-ticket-%1-on-%2.bin").arg(m_saved).arg(host())
                             : QStringLiteral("unknown-%1-on-%2.bin").arg(m_saved).arg(host());
    QFile file(m_jobsDir.filePath(name));
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    std::printf("[printer %s] %lld bytes, saved to %s\n", qPrintable(host()),
                static_cast<long long>(bytes.size()), qPrintable(file.fileName()));
    for (const QString &line : escposPreview(bytes))
        std::printf("    | %s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace bridge::dev
