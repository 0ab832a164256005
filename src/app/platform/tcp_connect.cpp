/*
 * Opens a TCP socket as a coroutine that suspends instead of blocking the event loop. When a rule
 * is given and the host is a name, it is resolved first and replaced by an accepted address. Then
 * the socket's connected signal, its error signal and a timer race to settle one latch, and the
 * first of them decides the outcome. The caller gets a connected socket or a TcpConnectError.
 */
#include "platform/tcp_connect.h"

#include "platform/clock.h"
#include "async/latch.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QNetworkProxy>

namespace bridge {

namespace {

// The first address of `host` that `dialable` takes; throws when there is none.
QCoro::Task<QHostAddress> lookUp(Clock &clock, QString host, const DialRule &dialable,
                                 std::chrono::milliseconds timeout)
{
    // Shared with the answer, which may come after the time-out and this frame.
    struct Lookup
    {
        Latch done;
        std::optional<QHostInfo> found;
    };
    auto lookup = std::make_shared<Lookup>();
    // A free-standing receiver for the answer: destroying it cancels delivery, which the time-out
    // path relies on.
    auto *context = new QObject;
    QHostInfo::lookupHost(host, context, [lookup](const QHostInfo &info) {
        lookup->found = info;
        lookup->done.openLater(QCoreApplication::instance());
    });
    auto timer = clock.singleShot(timeout, [lookup] { lookup->done.open(); });
    co_await lookup->done.wait();
    context->deleteLater(); // an answer still to come is dropped with it
    // The timer opens the latch without filling `found`, so an empty value here means the time ran
    // out.
    if (!lookup->found)
        throw TcpConnectError("Host lookup timed out");
    for (const QHostAddress &address : lookup->found->addresses()) {
        if (dialable(address.toString()))
            co_return address;
    }
    // A failed lookup lists no addresses, so the loop falls through to here; without an error, the
    // rule refused what was found.
    if (lookup->found->error() != QHostInfo::NoError)
        throw TcpConnectError(lookup->found->errorString().toStdString());
    throw TcpConnectError(
        QStringLiteral("%1 has no address that may be dialled").arg(host).toStdString());
}

} // namespace

QCoro::Task<std::unique_ptr<QTcpSocket>> connectTcp(Clock &clock, QString host, quint16 port,
                                                    std::optional<QHostAddress> localAddress,
                                                    std::chrono::milliseconds timeout,
                                                    DialRule dialable)
{
    // A literal address needs no lookup and is dialled as given.
    if (dialable && QHostAddress(host).isNull()) {
        const QHostAddress address = co_await lookUp(clock, host, dialable, timeout);
        host = address.toString();
    }
    auto socket = std::make_unique<QTcpSocket>();
    // Printers are on the local network: a proxy to the internet must not
    // carry their jobs, whatever the system or the application sets.
    socket->setProxy(QNetworkProxy::NoProxy);
    // Port 0 lets the system pick the local port; binding has to come before connecting.
    if (localAddress && !socket->bind(*localAddress, 0))
        throw TcpConnectError(socket->errorString().toStdString());

    Latch settled;
    QString failure;
    // Set by whichever handler runs first, so a late error cannot overwrite a success, nor a
    // time-out an earlier error.
    bool decided = false;
    QObject::connect(socket.get(), &QAbstractSocket::connected, socket.get(),
                     [&settled, &decided, s = socket.get()] {
                         if (!std::exchange(decided, true))
                             settled.openLater(s);
                     });
    QObject::connect(
        socket.get(), &QAbstractSocket::errorOccurred, socket.get(),
        [&settled, &decided, &failure, s = socket.get()](QAbstractSocket::SocketError) {
            if (std::exchange(decided, true))
                return;
            failure = s->errorString();
            settled.openLater(s);
        });
    auto timer = clock.singleShot(timeout, [&settled, &decided, &failure] {
        if (std::exchange(decided, true))
            return;
        failure = QStringLiteral("Connection timed out");
        settled.open();
    });

    socket->connectToHost(host, port);
    co_await settled.wait();
    // The timer and the socket's handlers refer to locals of this frame, so both are detached
    // before it ends.
    timer.reset();
    socket->disconnect();
    // The peer may have hung up between the connected signal and this resumption, leaving
    // `failure` empty on a dead socket.
    if (!failure.isEmpty() || socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        throw TcpConnectError((failure.isEmpty() ? socket->errorString() : failure).toStdString());
    }
    co_return socket;
}

} // namespace bridge
