#include "printing/printer_service.h"

#include "platform/clock.h"
#include "async/latch.h"
#include "platform/peer_close.h"
#include "platform/tcp_connect.h"
#include "printing/printer_unreachable.h"

#include <QTimer>

namespace bridge {

namespace {

// How often a write that waits for room looks for a reset the platform did not
// report. Real time: it watches the operating system, not a deadline.
constexpr std::chrono::milliseconds resetPollInterval{100};

// Hands every byte to the operating system; throws PrinterWriteError.
QCoro::Task<> writeAll(Clock &clock, QTcpSocket &socket, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        co_return;
    Latch done;
    QString failure;
    qint64 written = 0; // handed to the operating system
    std::unique_ptr<ClockTimer> stall;
    const auto armStall = [&] {
        stall = clock.singleShot(LanPrinterService::stallTimeout, [&] {
            if (failure.isEmpty())
                failure = QStringLiteral("The printer took no data for %1 seconds")
                              .arg(LanPrinterService::stallTimeout.count() / 1000);
            done.open();
        });
    };
    QObject::connect(&socket, &QAbstractSocket::bytesWritten, &socket, [&](qint64 n) {
        written += n;
        if (written >= bytes.size())
            done.openLater(&socket);
        else
            armStall(); // a slow printer is fine as long as it keeps taking bytes
    });
    // An error after the last byte went out (the printer closing at once) is no write failure.
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &socket, [&] {
        if (written < bytes.size() && failure.isEmpty())
            failure = socket.errorString();
        done.openLater(&socket);
    });
    QTimer resetWatch;
    resetWatch.setInterval(resetPollInterval);
    QObject::connect(&resetWatch, &QTimer::timeout, &socket, [&] {
        if (!done.isOpen() && peerHasReset(socket)) {
            if (failure.isEmpty())
                failure = QStringLiteral("The printer reset the connection");
            done.openLater(&socket);
        }
    });
    armStall();
    resetWatch.start();
    if (socket.write(bytes) != bytes.size())
        failure = socket.errorString();
    else
        co_await done.wait();
    stall.reset();
    resetWatch.stop();
    socket.disconnect();
    if (failure.isEmpty() && written < bytes.size())
        failure = QStringLiteral("The connection closed before every byte was written");
    if (!failure.isEmpty())
        throw PrinterWriteError(failure.toStdString());
}

// Nothing to do while the printer is asked; named, so that no call makes a
// temporary of it inside its co_await.
const std::function<void()> askOnly;

// Asks for the printer's state and reads the replies: until all of them
// arrived, the connection ended or the deadline passed. `whileAsked` runs
// once the request is on its way, before the wait for the answer.
QCoro::Task<std::optional<PrinterStatus>>
readStatus(Clock &clock, QTcpSocket &socket, const std::function<void()> &whileAsked = askOnly)
{
    socket.readAll(); // what a chatty printer said before is no answer
    QByteArray reply;
    Latch done;
    QObject context; // its connections end with this call
    QObject::connect(&socket, &QIODevice::readyRead, &context, [&] {
        reply += socket.read(escpos::statusReplySize - reply.size());
        if (reply.size() >= escpos::statusReplySize)
            done.openLater(&context);
    });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &context,
                     [&] { done.openLater(&context); });
    const auto deadline = clock.singleShot(LanPrinterService::statusDeadline, [&] { done.open(); });
    if (socket.write(escpos::statusRequest()) < 0)
        done.open();
    else
        socket.flush(); // handed to the system now, not when the thread is free again
    if (whileAsked)
        whileAsked();
    co_await done.wait();
    co_return escpos::decodeStatus(reply);
}

QCoro::Task<std::unique_ptr<QTcpSocket>> connectTo(Clock &clock, QString host, quint16 port,
                                                   std::optional<QHostAddress> sourceAddress)
{
    try {
        std::unique_ptr<QTcpSocket> socket = co_await connectTcp(clock, host, port, sourceAddress,
                                                                 LanPrinterService::connectTimeout);
        co_return socket;
    } catch (const TcpConnectError &e) {
        throw PrinterUnreachable(host, QString::fromStdString(e.what()));
    }
}

QString describe(const PrinterStatus &status)
{
    QStringList causes;
    if (status.paperOut)
        causes << QStringLiteral("out of paper");
    if (status.coverOpen)
        causes << QStringLiteral("cover open");
    if (status.error)
        causes << QStringLiteral("error");
    if (status.offline)
        causes << QStringLiteral("offline");
    return causes.join(QStringLiteral(", "));
}

QCoro::Task<PrintOutcome> deliver(Clock &clock, QString host, quint16 port,
                                  std::optional<QHostAddress> sourceAddress, QByteArray bytes,
                                  bool askStatus, Clearance clearance)
{
    // The clearance may hold the thread (a disk sync): it runs while the
    // printer is dialled or, when asked its state, while the printer answers.
    std::optional<QCoro::Task<>> cleared;
    if (!askStatus)
        cleared.emplace(clearance());
    std::unique_ptr<QTcpSocket> socket = co_await connectTo(clock, host, port, sourceAddress);
    PrintOutcome outcome;
    if (askStatus) {
        // A request written behind bytes not yet acknowledged would otherwise
        // wait for the printer's delayed acknowledgement, some 40 ms a job.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const std::function<void()> startClearance = [&] { cleared.emplace(clearance()); };
        outcome.before = co_await readStatus(clock, *socket, startClearance);
        if (outcome.before && outcome.before->blocksPrinting()) {
            co_await closeAndAwaitPeer(clock, *socket, LanPrinterService::closeWait);
            throw PrinterNotReady(host, *outcome.before);
        }
    }
    co_await std::move(*cleared);
    try {
        co_await writeAll(clock, *socket, bytes);
    } catch (const PrinterWriteError &) {
        socket->abort();
        throw;
    }
    // Real-time requests are answered as they arrive, so this tells what the
    // printer knew once it had our bytes: paper that ran out during the job.
    if (outcome.before)
        outcome.after = co_await readStatus(clock, *socket);
    // Our close waits a moment for the printer's own, so the tail of the
    // ticket is not lost to our close; a printer that resets instead threw
    // away bytes it had not read.
    const PeerClose answer =
        co_await closeAndAwaitPeer(clock, *socket, LanPrinterService::closeWait);
    if (answer == PeerClose::reset)
        throw PrinterWriteError("The printer reset the connection before taking every byte");
    co_return outcome;
}

QCoro::Task<std::optional<PrinterStatus>> query(Clock &clock, QString host, quint16 port,
                                                std::optional<QHostAddress> sourceAddress)
{
    std::unique_ptr<QTcpSocket> socket = co_await connectTo(clock, host, port, sourceAddress);
    const std::optional<PrinterStatus> status = co_await readStatus(clock, *socket);
    co_await closeAndAwaitPeer(clock, *socket, LanPrinterService::closeWait);
    co_return status;
}

} // namespace

Clearance clearedNow()
{
    return []() -> QCoro::Task<> { co_return; };
}

PrinterNotReady::PrinterNotReady(QString host, PrinterStatus status)
    : std::runtime_error(QStringLiteral("The printer at %1 cannot print now (%2)")
                             .arg(host, describe(status))
                             .toStdString()),
      m_host(std::move(host)), m_status(status)
{
}

LanPrinterService::LanPrinterService(QString host, quint16 port,
                                     std::optional<QHostAddress> sourceAddress, Clock &clock)
    : m_host(std::move(host)), m_port(port), m_sourceAddress(std::move(sourceAddress)),
      m_clock(&clock)
{
}

QCoro::Task<PrintOutcome> LanPrinterService::send(QByteArray bytes, bool askStatus,
                                                  Clearance clearance) const
{
    return deliver(*m_clock, m_host, m_port, m_sourceAddress, std::move(bytes), askStatus,
                   std::move(clearance));
}

QCoro::Task<std::optional<PrinterStatus>> LanPrinterService::queryStatus() const
{
    return query(*m_clock, m_host, m_port, m_sourceAddress);
}

} // namespace bridge
