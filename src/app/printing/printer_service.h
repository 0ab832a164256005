#pragma once

#include "app_export.h"
#include "printing/printer_status.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace bridge {

class Clock;

// Writing a job to a printer that did accept the connection failed.
class APP_EXPORT PrinterWriteError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The printer reported that it cannot print now; no job byte went out.
class APP_EXPORT PrinterNotReady : public std::runtime_error
{
public:
    PrinterNotReady(QString host, PrinterStatus status);
    [[nodiscard]] const QString &host() const { return m_host; }
    [[nodiscard]] const PrinterStatus &status() const { return m_status; }

private:
    QString m_host;
    PrinterStatus m_status;
};

// What a printer reported on a job's connection: before the bytes and after them; none where
// no request was made or it answered none within the deadline.
struct PrintOutcome
{
    std::optional<PrinterStatus> before;
    std::optional<PrinterStatus> after;
};

// Starts what must be done before the first job byte goes out; the transport
// starts it where the wait costs least.
using Clearance = std::function<QCoro::Task<>()>;

// Clearance that waits for nothing.
APP_EXPORT Clearance clearedNow();

// Delivers one job's bytes to one printer.
class APP_EXPORT PrinterTransport
{
public:
    virtual ~PrinterTransport() = default;
    // With `askStatus`, the printer is asked its state on the same connection before the bytes
    // (a state that blocks printing fails with PrinterNotReady, no job byte sent), and, when it
    // answered that, again after the bytes. Without, exactly today's send.
    // Fails with PrinterUnreachable when the printer could not be reached,
    // with any other error when the bytes could not be delivered. The call
    // may outlive the transport. No job byte goes out before the task
    // `clearance` starts has completed; the connection and the status request
    // go ahead meanwhile. A printer that is not reached may never start it.
    virtual QCoro::Task<PrintOutcome> send(QByteArray bytes, bool askStatus,
                                           Clearance clearance) const = 0;
    // A connection with the status requests only. None when the printer answers none within the
    // deadline; fails with PrinterUnreachable when it cannot be reached.
    virtual QCoro::Task<std::optional<PrinterStatus>> queryStatus() const = 0;
};

// Sends one job's bytes to a network printer over one TCP connection.
class APP_EXPORT LanPrinterService final : public PrinterTransport
{
public:
    static constexpr quint16 rawPort = 9100;
    static constexpr std::chrono::milliseconds connectTimeout{std::chrono::seconds(5)};
    // A printer that takes no byte for this long (paper out, jammed) fails the
    // job instead of holding the queue forever.
    static constexpr std::chrono::milliseconds stallTimeout{std::chrono::seconds(30)};
    // How long the closing side waits for the printer to close its end.
    static constexpr std::chrono::milliseconds closeWait{std::chrono::seconds(1)};
    // How long a status reply may take; a printer silent for this long has no status to give.
    static constexpr std::chrono::milliseconds statusDeadline{500};

    LanPrinterService(QString host, quint16 port, std::optional<QHostAddress> sourceAddress,
                      Clock &clock);

    [[nodiscard]] const QString &host() const { return m_host; }
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] const std::optional<QHostAddress> &sourceAddress() const
    {
        return m_sourceAddress;
    }

    // Completes once every byte is written and the connection closed. Fails
    // with PrinterUnreachable when no connection could be made, with
    // PrinterWriteError when writing failed, with PrinterNotReady as above.
    // The calls keep their own copy of what they need, so the service may be
    // dropped while they run.
    QCoro::Task<PrintOutcome> send(QByteArray bytes, bool askStatus,
                                   Clearance clearance) const override;
    QCoro::Task<std::optional<PrinterStatus>> queryStatus() const override;

private:
    QString m_host;
    quint16 m_port;
    std::optional<QHostAddress> m_sourceAddress;
    Clock *m_clock;
};

} // namespace bridge
