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

QCoro::Task<> deliver(Clock &clock, QString host, quint16 port,
                      std::optional<QHostAddress> sourceAddress, QByteArray bytes)
{
    std::unique_ptr<QTcpSocket> socket;
    try {
        socket = co_await connectTcp(clock, host, port, sourceAddress,
                                     LanPrinterService::connectTimeout);
    } catch (const TcpConnectError &e) {
        throw PrinterUnreachable(host, QString::fromStdString(e.what()));
    }
    try {
        co_await writeAll(clock, *socket, bytes);
    } catch (const PrinterWriteError &) {
        socket->abort();
        throw;
    }
    // Our close waits a moment for the printer's own, so the tail of the
    // ticket is not lost to our close; a printer that resets instead threw
    // away bytes it had not read.
    const PeerClose answer =
        co_await closeAndAwaitPeer(clock, *socket, LanPrinterService::closeWait);
    if (answer == PeerClose::reset)
        throw PrinterWriteError("The printer reset the connection before taking every byte");
}

} // namespace

LanPrinterService::LanPrinterService(QString host, quint16 port,
                                     std::optional<QHostAddress> sourceAddress, Clock &clock)
    : m_host(std::move(host)), m_port(port), m_sourceAddress(std::move(sourceAddress)),
      m_clock(&clock)
{
}

QCoro::Task<> LanPrinterService::send(QByteArray bytes) const
{
    return deliver(*m_clock, m_host, m_port, m_sourceAddress, std::move(bytes));
}

} // namespace bridge
