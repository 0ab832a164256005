// One job to its printer, and what the server hears of it.
#include "engine/job_drain.h"

#include "async/detached.h"
#include "engine/job_ledger.h"
#include "engine/printer_fleet.h"
#include "engine/waiting_tickets.h"
#include "models/print_job.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "printing/printer_address.h"
#include "printing/printer_service.h"
#include "printing/printer_unreachable.h"

namespace bridge {

namespace {
// Lets a failure through only where its status is 401 or 403. Any other, a 500 say, comes back as
// none, just as success does, so a none from the methods below does not prove that the server took
// the report.
std::optional<BridgeApiException> refusalIn(const std::optional<BridgeApiException> &failure)
{
    return failure && (failure->statusCode() == 401 || failure->statusCode() == 403) ? failure
                                                                                     : std::nullopt;
}
// "312 bytes", "2.1 KB", "1.4 MB".
QString sizeForPeople(qsizetype bytes)
{
    // The unit is picked before rounding: 1023 gives "1023 bytes" and 2150 gives "2.1 KB", but
    // 1048575 is still below the last step and reads "1024.0 KB".
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}
// The queue's job id is in the journal, on the disk, before its verdict is
// waited for: the queue may print it whatever becomes of the bridge.
QCoro::Task<> keepQueued(std::shared_ptr<JobLedger> ledger, qint64 id, QString queue,
                         qint64 queueJob)
{
    ledger->queued(id, queue, queueJob);
    // Asked for after queued(): the journal's wait covers the lines appended up to this call, so
    // one taken earlier could end before the queue's job id is on the disk.
    auto keeping = ledger->durability()();
    co_await std::move(keeping);
}
// The reason goes in brackets only if there is one, so an empty one leaves no "()" at the end of
// the sentence.
QString heldText(const QString &queue, const QString &reason)
{
    return reason.isEmpty()
               ? QStringLiteral("The print queue %1 holds a ticket until its printer is seen to.")
                     .arg(queue)
               : QStringLiteral("The print queue %1 holds a ticket until its printer is seen "
                                "to (%2).")
                     .arg(queue, reason);
}
} // namespace

// Settles a job of which nothing was sent. The ledger gets the stage and `error` first, because
// report() is passed no more than the job's id; `why` is what the user reads. After the wait for
// the report no member is touched, so this may finish after the drain's owner is gone.
QCoro::Task<JobDrain::Refusal> JobDrain::handBackHeld(std::shared_ptr<BridgeApiClient> client,
                                                      std::shared_ptr<JobLedger> ledger,
                                                      PrintJob job, QString error, QString why,
                                                      Clock &clock, Ticket ticket)
{
    ledger->handBack(job.id, error);
    // The waiting list belongs to the current epoch, hence the full ticket here; the message below
    // needs no more than a living owner.
    if (ticket && job.printerId)
        m_waiting.handedBack(*job.printerId, job.id, clock.now());
    if (ticket.ownerAlive())
        m_context.say(QStringLiteral("Job %1 not printed: %2 It goes back to the queue.")
                          .arg(QString::number(job.id), why));
    auto reporting = report(client, ledger, job.id, clock, this, ticket);
    const Refusal reported = co_await std::move(reporting);
    co_return refusalIn(reported);
}

// Sends the job through the print queue its printer is set to, or else straight to the printer's
// address. What the send returned or threw is first noted in locals, then shown to the fleet, and
// last settled in one of four ways: held, printed, unreachable or failed. The result is the
// server's refusal, if it gave one.
QCoro::Task<JobDrain::Refusal> JobDrain::print(std::shared_ptr<BridgeApiClient> client,
                                               std::shared_ptr<JobLedger> ledger, PrintJob job,
                                               Ticket ticket)
{
    Clock &clock = m_clock; // outlives the engine, which a stop may not wait for
    if (const std::optional<QString> queue = m_fleet.queueOf(job.printerId)) {
        auto printing = printThroughQueue(client, ledger, job, *queue, ticket);
        co_return co_await std::move(printing);
    }
    const QString host = m_fleet.addressFor(job.printerId, job.ip.value_or(QString()).trimmed());
    if (host.isEmpty()) {
        // With no address there is nothing to try, so the job is settled as failed rather than
        // handed back, and the server is told in the same way as for any other outcome.
        ledger->failed(job.id, QStringLiteral("No reachable address for this printer."));
        if (ticket.ownerAlive())
            m_context.say(QStringLiteral("Job %1 has no printer address").arg(job.id));
        auto reporting = report(client, ledger, job.id, clock, this, ticket);
        const Refusal failure = co_await std::move(reporting);
        co_return refusalIn(failure);
    }

    // A catch handler cannot co_await, so the handlers below only note what happened in these
    // locals, and all that has to wait comes after them.
    bool unreachable = false;
    PrinterFleet::JobWord word;
    QString failure;
    bool wentOut = false; // the bytes may have reached the printer
    qsizetype size = 0;
    const QString printerName = m_fleet.nameOf(job.printerId).value_or(host);
    const SendPlan plan = m_fleet.planFor(host, escpos::processIdForJob(job.id));
    try {
        // Made inside the try, so that an error in creating it or in building the bytes also
        // settles the job. It is destroyed at the end of the block, before the wait for the
        // server's answer.
        std::unique_ptr<PrinterTransport> printer = m_fleet.transportFor(job.printerId, host);
        const QByteArray bytes = job.bytes();
        size = bytes.size();
        // Must come before durability() is called below: that wait covers only what has been
        // recorded by then, and bytes could otherwise go out with no trace of it on the disk.
        ledger->sending(job.id);
        // No byte goes out before the record of its sending is on the disk;
        // the printer is reached and asked its state while the disk works.
        auto sending = printer->send(bytes, plan, ledger->durability());
        word.outcome = co_await std::move(sending);
    } catch (const PrinterUnreachable &) {
        // Leaves `failure` empty on purpose: the job is handed back, not failed.
        unreachable = true;
    } catch (const PrinterNotReady &error) {
        word.notReady = error.status();
    } catch (const PrinterNoAnswer &error) {
        // Holds two facts: being set means that the printer gave no usable answer, and its value
        // tells garbled bytes (true) from silence (false). Test it for presence before reading it.
        word.mute = error.garbled();
    } catch (const NotAPrinterAddress &) {
        failure = notAPrinterAddressText(printerName, host); // never dialled
    } catch (const PrinterWriteError &error) {
        // The one handler that sets `wentOut`, since here the write itself broke off. If the
        // printer gave its state along with the error, `failedWith` has it and no further question
        // is needed.
        failure = QString::fromStdString(error.what());
        word.failedWith = error.status();
        word.gaveState = error.gaveState();
        wentOut = true;
    } catch (...) {
        failure = messageForPeople(std::current_exception());
    }
    // An empty text stands for "no failure", here and in the test for success below, so a new
    // handler that fails the job has to leave a text.
    word.failed = !failure.isEmpty();
    // What it said of itself belongs to this epoch's printers only.
    if (ticket && !unreachable && job.printerId)
        m_fleet.takeJobWord(*job.printerId, host, plan, word);
    // Asks only where the send failed without bringing a state back. The epoch may end during this
    // wait, which is why the settling methods test the ticket again instead of relying on this
    // check.
    if (ticket && job.printerId && !failure.isEmpty() && !word.failedWith) {
        auto asking = m_fleet.askAfterFailure(*job.printerId, host, ticket);
        co_await std::move(asking);
    }

    if (word.mute) {
        const QString why =
            *word.mute
                ? QStringLiteral("%1 answers with bytes that are no status.").arg(printerName)
                : QStringLiteral("%1 does not say whether it can print.").arg(printerName);
        // The same sentence serves twice, as the reason kept in the ledger and as what the user is
        // told.
        auto handing = handBackHeld(client, ledger, job, why, why, clock, ticket);
        co_return co_await std::move(handing);
    }
    if (word.notReady) {
        // Not one byte went out: the job waits on the server until the
        // printer is ready, and the shop has been told why.
        const QString why =
            conditionSentence(printerName, PrinterFleet::conditionOf(*word.notReady));
        auto handing = handBackHeld(client, ledger, job, why, why, clock, ticket);
        co_return co_await std::move(handing);
    }
    // Mute and not ready have returned by now, so no failure text and no unreachable printer
    // leaves only a send that ended well.
    if (!unreachable && failure.isEmpty()) {
        auto settling = settlePrinted(client, ledger, job, printerName, host, size, clock, ticket);
        co_return co_await std::move(settling);
    }
    if (unreachable) {
        auto settling = settleUnreachable(client, ledger, job, printerName, clock, ticket);
        co_return co_await std::move(settling);
    }
    // The web app hears that the bytes went out, so a reprint may repeat a part.
    auto settling =
        settleFailed(client, ledger, job, printerName,
                     wentOut ? failure + QStringLiteral("; it may have printed in part.") : failure,
                     failure, clock, ticket);
    co_return co_await std::move(settling);
}

// The counterpart of print() for a printer behind a queue. While the send runs, its hooks record
// the queue's job id and show a held ticket; once it is over, the outcome is settled by the same
// methods as for a direct send.
QCoro::Task<JobDrain::Refusal> JobDrain::printThroughQueue(std::shared_ptr<BridgeApiClient> client,
                                                           std::shared_ptr<JobLedger> ledger,
                                                           PrintJob job, QString queue,
                                                           Ticket ticket)
{
    Clock &clock = m_clock; // outlives the engine, which a stop may not wait for
    const QString printerName = m_fleet.nameOf(job.printerId).value_or(queue);
    QueuePrinterService::Hooks hooks = queueHooks(job.printerId, queue, ticket);
    // Captures copies and the shared ledger, not `this`, so it does not depend on the drain. It is
    // a plain lambda that calls a coroutine: keepQueued() takes its arguments by value into its
    // own frame, whereas a coroutine lambda would go on reading captures that may be gone with the
    // hook.
    hooks.submitted = [ledger, id = job.id, queue](qint64 queueJob) {
        return keepQueued(ledger, id, queue, queueJob);
    };
    std::unique_ptr<QueuePrinterService> transport =
        m_fleet.queueTransport(queue, QStringLiteral("Job %1").arg(job.id), std::move(hooks));
    const QByteArray bytes = job.bytes();
    // A copy of the error, since the caught one does not outlive its handler and its reason and
    // status are needed below.
    std::optional<QueueNotTaking> notTaking;
    bool unreachable = false;
    QString failure;
    ledger->sending(job.id);
    try {
        // A default plan, because planFor() works from a host and a queue is known by its name.
        auto sending = transport->send(bytes, SendPlan{}, ledger->durability());
        co_await std::move(sending);
    } catch (const QueueNotTaking &error) {
        notTaking = error;
    } catch (const PrinterUnreachable &) {
        unreachable = true;
    } catch (const PrinterWriteError &error) {
        failure = QString::fromStdString(error.what()); // says when it may have printed in part
    } catch (...) {
        failure = messageForPeople(std::current_exception());
    }
    if (ticket && job.printerId)
        m_fleet.queueHoldsJob(*job.printerId, QString()); // whatever became of it, it is over
    if (notTaking) {
        // Not one byte went out: it waits on the server until the queue takes jobs.
        if (ticket && job.printerId) {
            // A removed queue is told from a refusing one by its text alone, so the reason must
            // stay word for word what goneText() builds. If it is gone, no status is passed;
            // otherwise one always is, a default PrinterStatus if the error carried none.
            const bool gone = notTaking->reason() == QueuePrinterService::goneText(queue);
            m_fleet.queueSaid(*job.printerId, notTaking->reason(),
                              gone ? std::nullopt
                                   : std::optional(notTaking->status().value_or(PrinterStatus{})));
        }
        auto handing = handBackHeld(client, ledger, job, notTaking->reason(), notTaking->reason(),
                                    clock, ticket);
        co_return co_await std::move(handing);
    }
    if (unreachable) {
        auto settling = settleUnreachable(client, ledger, job, printerName, clock, ticket);
        co_return co_await std::move(settling);
    }
    if (!failure.isEmpty()) {
        auto settling =
            settleFailed(client, ledger, job, printerName, failure, failure, clock, ticket);
        co_return co_await std::move(settling);
    }
    // The host is empty, as the ticket went through a queue and not to an address.
    auto settling =
        settlePrinted(client, ledger, job, printerName, QString(), bytes.size(), clock, ticket);
    co_return co_await std::move(settling);
}

// Builds the hook that follows a job through the queue. It holds a bare pointer to the fleet, so
// the ticket has to be tested before that pointer is used.
QueuePrinterService::Hooks JobDrain::queueHooks(std::optional<qint64> printerId,
                                                const QString &queue, Ticket ticket)
{
    QueuePrinterService::Hooks hooks;
    hooks.progress = [fleet = &m_fleet, ticket, printerId, queue](const QueueJob &state) {
        if (!ticket || !printerId)
            return;
        // Held shows the notice, printing or completed takes it away, and any other state leaves
        // what is shown as it is.
        if (state.state == QueueJobState::held)
            fleet->queueHoldsJob(*printerId, heldText(queue, state.reason));
        else if (state.state == QueueJobState::printing || state.state == QueueJobState::completed)
            fleet->queueHoldsJob(*printerId, QString());
    };
    return hooks;
}

QCoro::Task<JobDrain::Refusal> JobDrain::settlePrinted(std::shared_ptr<BridgeApiClient> client,
                                                       std::shared_ptr<JobLedger> ledger,
                                                       PrintJob job, QString printerName,
                                                       QString host, qsizetype size, Clock &clock,
                                                       Ticket ticket)
{
    // It printed: it is acknowledged as printed and only so. An
    // acknowledgement the server cannot take now is kept and sent again.
    ledger->sent(job.id);
    // The fleet also hears of a ticket printed while a stop waits, but the waiting list changes
    // only within the current epoch.
    if (ticket.ownerAlive() && job.printerId)
        m_fleet.printed(*job.printerId, host);
    if (ticket && job.printerId)
        m_waiting.printed(*job.printerId);
    // Said also by a drain that a stop waits for: the user learns what printed.
    if (ticket.ownerAlive())
        m_context.say(QStringLiteral("Printed job %1 on %2 (%3)")
                          .arg(job.id)
                          .arg(printerName, sizeForPeople(size)));
    auto reporting = report(client, ledger, job.id, clock, this, ticket);
    const Refusal reported = co_await std::move(reporting);
    co_return refusalIn(reported);
}

QCoro::Task<JobDrain::Refusal> JobDrain::settleUnreachable(std::shared_ptr<BridgeApiClient> client,
                                                           std::shared_ptr<JobLedger> ledger,
                                                           PrintJob job, QString printerName,
                                                           Clock &clock, Ticket ticket)
{
    // Handed back, so a bridge that can reach the printer takes it.
    ledger->handBack(job.id, QStringLiteral("Printer unreachable from this device."));
    if (ticket && job.printerId)
        m_waiting.handedBack(*job.printerId, job.id, clock.now());
    auto reporting = report(client, ledger, job.id, clock, this, ticket);
    // Reduced to a refusal now and returned last, so that the steps between run whether or not the
    // server took the report.
    const Refusal refused = refusalIn(co_await std::move(reporting));
    // Tested anew after the wait for the report: the epoch may have ended meanwhile, and the fleet
    // and the context are used below.
    if (ticket) {
        m_fleet.markUnreachable(job.printerId);
        m_context.say(
            QStringLiteral("Job %1 not printed: %2 did not answer. It goes back to the queue.")
                .arg(QString::number(job.id), printerName));
        m_fleet.invalidate();
        // Not waited for, so a slow probe does not hold up this job's result.
        startDetached(m_fleet.reprobe(), QStringLiteral("[bridge] re-probe"));
    }
    co_return refused;
}

// Takes two texts: `error` goes to the ledger and may end in "; it may have printed in part.",
// while `why` is the plain cause for the user. For a queue both are the same.
QCoro::Task<JobDrain::Refusal> JobDrain::settleFailed(std::shared_ptr<BridgeApiClient> client,
                                                      std::shared_ptr<JobLedger> ledger,
                                                      PrintJob job, QString printerName,
                                                      QString error, QString why, Clock &clock,
                                                      Ticket ticket)
{
    ledger->failed(job.id, error);
    if (ticket.ownerAlive()) {
        m_context.say(QStringLiteral("Job %1 failed: %2").arg(QString::number(job.id), why));
        // Also from a drain a stop waits for, but never into another pairing's list.
        if (ledger == m_ledger) {
            // Put in front, so the latest failure comes first in the list; changed() follows once
            // the list is complete.
            m_unprinted.prepend(UnprintedTicket{job.id, job.printerId, printerName});
            m_context.changed();
        }
    }
    auto reporting = report(client, ledger, job.id, clock, this, ticket);
    const Refusal reported = co_await std::move(reporting);
    co_return refusalIn(reported);
}

} // namespace bridge
