/*
 * Prints tickets through a print queue of this computer instead of a connection to the printer. A
 * send looks the queue up, refuses one that takes no jobs, waits for the clearance, hands over the
 * bytes and then polls the job until its outcome is clear or the hold limit passes; following an
 * earlier job enters at the polling. PrinterWriteError means that the queue had the job or may
 * have had it. The coroutines are free functions with their own copies of texts and hooks, but
 * they refer to the print queues and the clock, so those two must outlive the calls.
 */
#include "printing/queue_printer_service.h"

#include "platform/clock.h"
#include "printing/printer_unreachable.h"

#include <algorithm>
#include <utility>

namespace bridge {

namespace {

QString partlyText(const QString &what)
{
    return QStringLiteral("%1 It may have printed in part.").arg(what);
}

// The name must match exactly, case included. A timeout and a PrintQueueError both end as
// PrinterUnreachable, a list without the name as QueueNotTaking.
QCoro::Task<PrintQueue> queueNamed(PrintQueues &queues, Clock &clock, QString name)
{
    std::optional<QList<PrintQueue>> listed;
    std::optional<QString> unreachable;
    try {
        auto listing = clock.withTimeout(queues.queues(), QueuePrinterService::callLimit);
        listed = co_await std::move(listing);
        if (!listed)
            unreachable = QStringLiteral("this computer's print service does not answer");
    } catch (const PrintQueueError &error) {
        unreachable = QString::fromStdString(error.what());
    }
    if (unreachable)
        throw PrinterUnreachable(name, *unreachable);
    for (const PrintQueue &queue : *listed) {
        if (queue.name == name)
            co_return queue;
    }
    throw QueueNotTaking(name, QueuePrinterService::goneText(name));
}

// A status goes along only when it blocks printing: a queue that is merely paused has no such
// flag, so its error carries a reason and no status.
void refuseUnlessTaking(const PrintQueue &queue)
{
    if (queue.takesJobs())
        return;
    const PrinterStatus status = QueuePrinterService::statusOf(queue);
    throw QueueNotTaking(queue.name, QueuePrinterService::whyNotTaking(queue),
                         status.blocksPrinting() ? std::optional(status) : std::nullopt);
}

// The verdict on job `id`, under the rules of QueuePrinterService. Holds
// copies only: the transport may be gone.
QCoro::Task<PrintOutcome> watch(PrintQueues &queues, QString queue, qint64 id, Clock &clock,
                                std::function<void(const QueueJob &)> progress, bool recovered)
{
    // The hold limit counts from here, so a job that is followed anew gets the whole limit again.
    const QDateTime start = clock.now();
    const QDateTime deadline = start.addMSecs(QueuePrinterService::holdLimit.count());
    std::optional<QueueJob> last;
    bool sawPrinting = false; // it went to the printer while watched
    bool sawHeld = false;
    std::optional<QDateTime> troubledSince; // its printer has said why it waits since
    for (;;) {
        std::optional<QueueJob> asked;
        try {
            // No answer within callLimit leaves `asked` empty, just as the caught error does; the
            // round then goes on to the deadline check with `last` and the flags as they were.
            auto asking = clock.withTimeout(queues.job(queue, id), QueuePrinterService::callLimit);
            asked = co_await std::move(asking);
        } catch (const PrintQueueError &) {
            // A print service that does not answer now is asked again; the
            // job stays the queue's meanwhile.
        }
        if (asked) {
            // Going to a printer that says why it waits for longer than a
            // receipt takes (a device that does not answer, say): held, as
            // a printer switched off holds it.
            if (asked->state == QueueJobState::printing && !asked->printerSays.isEmpty()) {
                // Set at the first such poll and kept while more follow. An answer with another
                // state, or without a word from the printer, starts the count over; a poll without
                // an answer leaves it alone.
                if (!troubledSince)
                    troubledSince = clock.now();
                if (troubledSince->msecsTo(clock.now()) >=
                    QueuePrinterService::troubledPrinting.count()) {
                    // Changes this copy, not the queue's job. It must come before the comparison
                    // below, so that the progress hook hears of the hold and the printer's words
                    // end up in the reason given at the deadline.
                    asked->state = QueueJobState::held;
                    asked->reason = asked->printerSays;
                }
            } else {
                troubledSince.reset();
            }
            // The hook hears the first answer and then changes only: waiting, waiting, printing
            // makes two calls.
            if (!last || *asked != *last) {
                last = asked;
                if (progress)
                    progress(*asked);
            }
            switch (asked->state) {
            case QueueJobState::completed:
                // A queue gives neither a status around the ticket nor a confirmation, so success
                // is an empty outcome.
                co_return PrintOutcome{};
            case QueueJobState::printing:
                sawPrinting = true;
                break;
            // Where the spooler forgets printed jobs, waiting and then unknown counts as printed,
            // but waiting, held, unknown does not. A followed job that is unknown at the first
            // poll fails, as nobody saw what became of it.
            case QueueJobState::unknown:
                // A spooler that forgets a job once printed: gone after it
                // was seen going to the printer, or, while watched since it
                // was given, gone without being held, it printed.
                if (sawPrinting || (!recovered && queues.forgetsPrintedJobs() && !sawHeld))
                    co_return PrintOutcome{};
                throw PrinterWriteError(partlyText(
                    recovered
                        ? QStringLiteral("The print queue %1 no longer knows the job.").arg(queue)
                        : QStringLiteral("The print queue %1 lost the job.").arg(queue)));
            case QueueJobState::aborted: {
                const QString what =
                    asked->reason.isEmpty()
                        ? QStringLiteral("The print queue %1 gave up on the job.").arg(queue)
                        : QStringLiteral("The print queue %1 gave up on the job (%2).")
                              .arg(queue, asked->reason);
                throw PrinterWriteError(asked->begun ? partlyText(what) : what);
            }
            case QueueJobState::cancelled: {
                const QString what =
                    QStringLiteral("The job was cancelled in the print queue %1.").arg(queue);
                // Either sign is enough for the warning: the queue's own `begun`, or an earlier
                // poll that found the job printing.
                throw PrinterWriteError(asked->begun || sawPrinting ? partlyText(what) : what);
            }
            case QueueJobState::held:
                sawHeld = true;
                break;
            case QueueJobState::waiting:
                break;
            }
        }
        // This stands outside the branch above, so a print service that stays silent runs into the
        // deadline too. It comes after the poll, so a job that finished by the last round still
        // counts as printed.
        if (clock.now() >= deadline) {
            QueueJob ended;
            try {
                auto cancelling =
                    clock.withTimeout(queues.cancel(queue, id), QueuePrinterService::callLimit);
                ended = (co_await std::move(cancelling)).value_or(QueueJob{});
            } catch (const PrintQueueError &) {
            }
            // The job may have finished before the cancel reached it; the ticket is out then, and
            // the send succeeds.
            if (ended.state == QueueJobState::completed)
                co_return PrintOutcome{};
            const QString why =
                last && !last->reason.isEmpty()
                    ? QStringLiteral("The print queue %1 held the ticket too long (%2).")
                          .arg(queue, last->reason)
                    : QStringLiteral("The print queue %1 held the ticket too long.").arg(queue);
            // Just a cancel that the queue confirms, on a job that had not begun and was not seen
            // printing, is reported as a ticket not taken. In every other case part of it may be
            // on paper.
            if (ended.state == QueueJobState::cancelled && !ended.begun && !sawPrinting)
                throw QueueNotTaking(queue, why);
            throw PrinterWriteError(partlyText(why));
        }
        // The pause is half the time watched so far, kept between firstPoll and slowPoll: 8
        // seconds in, it is 4 seconds if the bounds allow that. A quick job is noticed soon, and
        // one held for long is asked about less often.
        const std::chrono::milliseconds waited{start.msecsTo(clock.now())};
        co_await clock.sleep(
            std::clamp(waited / 2, QueuePrinterService::firstPoll, QueuePrinterService::slowPoll));
    }
}

QCoro::Task<PrintOutcome> sendToQueue(PrintQueues &queues, QString queue, QString title,
                                      Clock &clock, QueuePrinterService::Hooks hooks,
                                      QByteArray bytes, Clearance clearance)
{
    // This comes before the clearance is started: with a missing or refusing queue the call ends
    // here, the clearance does not run and no bytes are handed over.
    auto finding = queueNamed(queues, clock, queue);
    refuseUnlessTaking(co_await std::move(finding));
    // Calling an empty std::function would throw, so an empty clearance counts as nothing to wait
    // for.
    if (clearance) {
        auto clearing = clearance();
        co_await std::move(clearing);
    }
    std::optional<qint64> id;
    // Carries the failure out of the try block, so that a timeout and an error from submit() go
    // through the same decision below.
    std::optional<PrintQueueError> refused;
    try {
        auto submitting = clock.withTimeout(queues.submit(queue, title, std::move(bytes)),
                                            QueuePrinterService::submitLimit);
        id = co_await std::move(submitting);
        // Whether the job was made is not known then.
        if (!id)
            refused = PrintQueueError(
                QStringLiteral("The print queue %1 did not answer while taking the job.")
                    .arg(queue),
                true);
    } catch (const PrintQueueError &error) {
        refused = error;
    }
    if (refused) {
        const QString what = QString::fromStdString(refused->what());
        // A job that was made, or may have been after a timeout, must not look like a plain
        // refusal, because sending the ticket again could print it twice.
        if (refused->jobCreated())
            throw PrinterWriteError(partlyText(what));
        throw QueueNotTaking(queue, what);
    }
    // Awaited before the first poll, so what the hook does with the job's id is done before the
    // progress hook hears of the job.
    if (hooks.submitted) {
        auto keeping = hooks.submitted(*id);
        co_await std::move(keeping);
    }
    // The last argument says that the job is watched from its submission on, which lets watch()
    // take a vanished job as printed where the spooler forgets such jobs.
    auto watching = watch(queues, queue, *id, clock, std::move(hooks.progress), false);
    co_return co_await std::move(watching);
}

QCoro::Task<StatusAnswer> queueStatus(PrintQueues &queues, Clock &clock, QString queue)
{
    PrintQueue found;
    std::optional<QString> gone;
    try {
        auto finding = queueNamed(queues, clock, queue);
        found = co_await std::move(finding);
    } catch (const QueueNotTaking &error) {
        gone = error.reason();
    }
    // PrinterUnreachable is the failure queryStatus() promises, so a queue that is gone is turned
    // into it, with the same text as its cause.
    if (gone)
        throw PrinterUnreachable(queue, *gone);
    StatusAnswer answer;
    answer.kind = StatusAnswer::Kind::status;
    answer.status = QueuePrinterService::statusOf(found);
    // A paused queue, or one taking no jobs, prints nothing, as an offline printer.
    if (found.paused || !found.accepting)
        answer.status.offline = true;
    co_return answer;
}

} // namespace

// The base class is initialised before the members, so `reason` is read for what() before it is
// moved into m_reason.
QueueNotTaking::QueueNotTaking(QString queue, QString reason, std::optional<PrinterStatus> status)
    : std::runtime_error(reason.toStdString()), m_queue(std::move(queue)),
      m_reason(std::move(reason)), m_status(status)
{
}

QueuePrinterService::QueuePrinterService(PrintQueues &queues, QString queue, QString title,
                                         Clock &clock, Hooks hooks)
    : m_queues(&queues), m_queue(std::move(queue)), m_title(std::move(title)), m_clock(&clock),
      m_hooks(std::move(hooks))
{
}

// The plan goes unread, as a queue is not asked for status or confirmation on the way. This is no
// coroutine itself: it passes copies to a free function, so the task does not refer to this object
// and may outlive it.
QCoro::Task<PrintOutcome> QueuePrinterService::send(QByteArray bytes, SendPlan,
                                                    Clearance clearance) const
{
    return sendToQueue(*m_queues, m_queue, m_title, *m_clock, m_hooks, std::move(bytes),
                       std::move(clearance));
}

QCoro::Task<StatusAnswer> QueuePrinterService::queryStatus() const
{
    return queueStatus(*m_queues, *m_clock, m_queue);
}

// Neither looks the queue up nor submits anything, and the submitted hook is not called. The
// `true` makes watch() stricter about a job that the queue no longer knows.
QCoro::Task<PrintOutcome> QueuePrinterService::follow(qint64 jobId) const
{
    return watch(*m_queues, m_queue, jobId, *m_clock, m_hooks.progress, true);
}

// paperLow stays false. Paused and not accepting are left out here: queueStatus() adds them as
// offline, and whyNotTaking() has words for them.
PrinterStatus QueuePrinterService::statusOf(const PrintQueue &queue)
{
    PrinterStatus status;
    status.offline = queue.offline;
    status.coverOpen = queue.doorOpen;
    status.paperOut = queue.paperOut;
    status.error = queue.error;
    return status;
}

QString QueuePrinterService::goneText(const QString &queue)
{
    return QStringLiteral("The print queue %1 is not on this computer any more. Choose another "
                          "printer for it on the Printers card.")
        .arg(queue);
}

// The first condition that holds wins, with the queue's own settings ahead of the printer's
// troubles: a paused queue that is also out of paper is reported as paused. The text is empty when
// none holds.
QString QueuePrinterService::whyNotTaking(const PrintQueue &queue)
{
    if (queue.paused)
        return QStringLiteral("The print queue %1 is paused. Resume it in this computer's printer "
                              "settings.")
            .arg(queue.name);
    if (!queue.accepting)
        return QStringLiteral("The print queue %1 does not take jobs. Let it take them in this "
                              "computer's printer settings.")
            .arg(queue.name);
    // The system's own words, where it gave some, after ours.
    const QString said =
        queue.message.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(queue.message);
    // Both places are filled in one step, so a "%2" within a queue name stays plain text. Queue
    // "Bar" with the message "Load roll" gives "The printer of queue Bar is out of paper (Load
    // roll)."
    if (queue.paperOut)
        return QStringLiteral("The printer of queue %1 is out of paper%2.").arg(queue.name, said);
    if (queue.doorOpen)
        return QStringLiteral("The printer of queue %1 has its cover open%2.")
            .arg(queue.name, said);
    if (queue.offline)
        return QStringLiteral("The printer of queue %1 is offline%2. Check that it is on and "
                              "connected.")
            .arg(queue.name, said);
    if (queue.error)
        return QStringLiteral("The printer of queue %1 reports an error%2.").arg(queue.name, said);
    return {};
}

} // namespace bridge
