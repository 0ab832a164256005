#pragma once

#include "app_export.h"
#include "platform/print_queues.h"
#include "printing/printer_service.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace bridge {

class Clock;

// No job byte went out: the queue cannot take the job now (gone, paused, in
// error), or it confirmed the job cancelled before any byte left it. The
// job waits, held, until the queue takes jobs again; `reason` says why.
class APP_EXPORT QueueNotTaking : public std::runtime_error
{
public:
    QueueNotTaking(QString queue, QString reason, std::optional<PrinterStatus> status = {});
    [[nodiscard]] const QString &queue() const { return m_queue; }
    [[nodiscard]] const QString &reason() const { return m_reason; }
    // Its printer's conditions, where the system named one.
    [[nodiscard]] const std::optional<PrinterStatus> &status() const { return m_status; }

private:
    QString m_queue;
    QString m_reason;
    std::optional<PrinterStatus> m_status;
};

// Gives one job's bytes to one of this computer's print queues as a raw
// document, then waits for the queue's verdict: printed when it says the job
// went to the printer; while it holds the job with an error it is told and
// waited for, up to `holdLimit`, when the job is cancelled.
class APP_EXPORT QueuePrinterService final : public PrinterTransport
{
public:
    // How long a job may stay in the queue without going to the printer.
    static constexpr std::chrono::milliseconds holdLimit{std::chrono::minutes(15)};
    // The queue is asked again after half the time the job has been in it,
    // within these bounds: soon while a receipt normally prints, rarely
    // while it waits.
    static constexpr std::chrono::milliseconds firstPoll{20};
    static constexpr std::chrono::milliseconds slowPoll{std::chrono::seconds(1)};
    // A print service silent this long on one question has no answer to it;
    // one that takes a job's bytes for longer may have taken them or not.
    static constexpr std::chrono::milliseconds callLimit{std::chrono::seconds(30)};
    // A job going to a printer that says why it waits for this long is
    // held, as a printer switched off holds it: a receipt takes far less.
    static constexpr std::chrono::milliseconds troubledPrinting{std::chrono::seconds(10)};
    static constexpr std::chrono::milliseconds submitLimit{std::chrono::seconds(60)};

    struct Hooks
    {
        // The job is in the queue with this id; the verdict is waited for
        // once the returned task completes, so the id can be kept first.
        std::function<QCoro::Task<>(qint64)> submitted;
        // What the queue says of the job, each time that changes.
        std::function<void(const QueueJob &)> progress;
    };

    // `queues` and `clock` outlive every call; `title` names the job in the queue.
    QueuePrinterService(PrintQueues &queues, QString queue, QString title, Clock &clock,
                        Hooks hooks = {});

    [[nodiscard]] const QString &queue() const { return m_queue; }

    // The queue's state is its status: one that is paused, not taking jobs or
    // reporting a condition fails with QueueNotTaking, one that is gone too,
    // and a print service that cannot be asked with PrinterUnreachable; no
    // job byte goes out then. `plan` asks nothing of a queue. A job the
    // queue aborts, or cancels when it had begun, fails with PrinterWriteError.
    QCoro::Task<PrintOutcome> send(QByteArray bytes, SendPlan plan,
                                   Clearance clearance) const override;
    // The queue's conditions as a printer's status (a paused queue is offline).
    QCoro::Task<StatusAnswer> queryStatus() const override;
    // Waits for the verdict on a job already in the queue, kept from an earlier
    // run: the same rules as `send`'s, and a job the queue no longer knows
    // fails, since it may have printed.
    QCoro::Task<PrintOutcome> follow(qint64 jobId) const;

    // The queue's printer conditions, in the terms a network printer reports them.
    [[nodiscard]] static PrinterStatus statusOf(const PrintQueue &queue);
    // Why `queue` takes no job now, for people; empty when it takes jobs.
    [[nodiscard]] static QString whyNotTaking(const PrintQueue &queue);
    [[nodiscard]] static QString goneText(const QString &queue);

private:
    PrintQueues *m_queues;
    QString m_queue;
    QString m_title;
    Clock *m_clock;
    Hooks m_hooks;
};

} // namespace bridge
