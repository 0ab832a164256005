#pragma once

#include "app_export.h"
#include "platform/tcp_connect.h"
#include "printing/printer_identity.h"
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

// Writing a job to a printer that did accept the connection failed, or the
// printer did not show that it has the whole ticket: bytes may have gone
// out, so the ticket may have printed in part. `status` is the printer's
// word on its state behind the ticket, where it gave one.
class APP_EXPORT PrinterWriteError : public std::runtime_error
{
public:
    explicit PrinterWriteError(const QString &message,
                               std::optional<PrinterStatus> status = std::nullopt,
                               bool gaveState = false);
    [[nodiscard]] const std::optional<PrinterStatus> &status() const { return m_status; }
    // It answered a status request on this connection, before the ticket or after.
    [[nodiscard]] bool gaveState() const { return m_gaveState; }

private:
    std::optional<PrinterStatus> m_status;
    bool m_gaveState = false;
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

// A printer that answers status gave no answer, or one that is no status;
// no job byte went out.
class APP_EXPORT PrinterNoAnswer : public std::runtime_error
{
public:
    PrinterNoAnswer(QString host, bool garbled);
    [[nodiscard]] bool garbled() const { return m_garbled; }

private:
    bool m_garbled;
};

// What a printer said to the status requests of a connection of their own.
struct StatusAnswer
{
    enum class Kind { status, silent, garbled };
    Kind kind = Kind::silent;
    PrinterStatus status;  // with Kind::status
    bool confirms = false; // it answered the print confirmation request too
};

// How one job goes to its printer: what it is asked, and what it must answer.
struct SendPlan
{
    // Its state, before the bytes and after them.
    bool askStatus = false;
    // It answered that before: silence is no answer, not "no paper sensor".
    bool statusExpected = false;
    // With askStatus: a confirmation asked for with this process ID, when not empty.
    QByteArray confirmId;
    // It confirmed before: the job is printed only once it confirms this one.
    bool confirmExpected = false;
};

// What a printer reported on a job's connection: before the bytes and after
// them; none where no request was made. `confirmed`: it sent back the job's
// own process ID.
struct PrintOutcome
{
    std::optional<PrinterStatus> before;
    std::optional<PrinterStatus> after;
    bool confirmed = false;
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
    // With `plan.askStatus`, the printer is asked its state on the same
    // connection before the bytes (a state that blocks printing fails with
    // PrinterNotReady, an answer expected and missing or garbled with
    // PrinterNoAnswer; no job byte sent), and again after them, behind the
    // confirmation request. Completes only once the printer has shown it has
    // the whole ticket (its state after it, or its close) and, where
    // expected, confirmed it; else fails with PrinterWriteError. Fails with
    // PrinterUnreachable when the printer could not be reached. The call may
    // outlive the transport. No job byte goes out before the task
    // `clearance` starts has completed; the connection and the status
    // request go ahead meanwhile. A printer that is not reached may never
    // start it.
    virtual QCoro::Task<PrintOutcome> send(QByteArray bytes, SendPlan plan,
                                           Clearance clearance) const = 0;
    // A connection with the status and confirmation requests only; fails
    // with PrinterUnreachable when the printer cannot be reached.
    virtual QCoro::Task<StatusAnswer> queryStatus() const = 0;
    // Who the printer says it is (GS I), on a connection without job bytes;
    // none when it cannot be reached or does not say. Never fails. A
    // transport whose printers cannot be asked says none.
    virtual QCoro::Task<std::optional<PrinterIdentity>> askIdentity() const;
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
    // How long the closing side waits for the printer to close its end, on top
    // of the time it may take to read what is still on its way.
    static constexpr std::chrono::milliseconds closeWait{std::chrono::seconds(1)};
    // How long a status reply may take; a printer silent for this long has no status to give.
    static constexpr std::chrono::milliseconds statusDeadline{500};
    // How long a question of its own waits for the confirmation, once the
    // state is in: with nothing to print, a printer that confirms does so at once.
    static constexpr std::chrono::milliseconds confirmGrace{100};
    // How long a confirming printer may take to print, on top of reading the
    // ticket, before it is asked whether it still can; while it says so, it
    // is asked again this often, up to the job's deadline.
    static constexpr std::chrono::milliseconds confirmWait{std::chrono::seconds(10)};
    static constexpr std::chrono::milliseconds confirmRecheck{std::chrono::seconds(5)};
    // The least a printer is expected to read a second; waits grow by the
    // time a ticket takes at this pace.
    static constexpr qint64 slowestPace = 16 * 1024;
    // The whole conversation of one job, on top of twice that time.
    static constexpr std::chrono::milliseconds jobDeadline{std::chrono::seconds(60)};
    // What a ticket of `size` bytes takes at the slowest pace.
    [[nodiscard]] static std::chrono::milliseconds readingTime(qint64 size);

    // `dialable` judges what a name resolves to; empty: anything.
    LanPrinterService(QString host, quint16 port, std::optional<QHostAddress> sourceAddress,
                      Clock &clock, DialRule dialable = {});

    [[nodiscard]] const QString &host() const { return m_host; }
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] const std::optional<QHostAddress> &sourceAddress() const
    {
        return m_sourceAddress;
    }

    // The calls keep their own copy of what they need, so the service may be
    // dropped while they run.
    QCoro::Task<PrintOutcome> send(QByteArray bytes, SendPlan plan,
                                   Clearance clearance) const override;
    QCoro::Task<StatusAnswer> queryStatus() const override;
    QCoro::Task<std::optional<PrinterIdentity>> askIdentity() const override;

private:
    QString m_host;
    quint16 m_port;
    std::optional<QHostAddress> m_sourceAddress;
    Clock *m_clock;
    DialRule m_dialable;
};

} // namespace bridge
