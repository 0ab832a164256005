// The ledger across runs and pairings: what the last run left, what a stop
// waits for, and what a pairing that ends takes with it.
#include "engine/job_drain.h"

#include "engine/job_journal.h"
#include "engine/job_ledger.h"
#include "engine/printer_fleet.h"
#include "engine/waiting_tickets.h"
#include "async/detached.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "server/bridge_api_client.h"

namespace bridge {

bool JobDrain::Handover::running() const
{
    return drain && !drain->isDone();
}

JobDrain::Handover JobDrain::handOver() const
{
    return Handover{m_inFlight, m_cutOff, m_ledger, &m_clock};
}

QCoro::Task<QString> JobDrain::finish(Handover handover, std::shared_ptr<BridgeApiClient> client)
{
    // The drain belongs to an earlier epoch now: it prints what it pulled,
    // starts no new pass, and ends.
    if (!handover.running())
        co_return QString();
    try {
        auto waiting = handover.drain->wait();
        auto bounded = handover.clock->withTimeout(std::move(waiting), stopWait);
        if (co_await std::move(bounded))
            co_return QString();
        // What it has not begun goes back to the server now, while the
        // client is open, so another bridge can print it tonight.
        if (handover.cutOff)
            *handover.cutOff = true;
        handover.ledger->handBackUnstarted(
            QStringLiteral("Not printed: the bridge stopped before printing it."));
        if (client) {
            auto settling = sendSettled(client, handover.ledger);
            auto settlingBounded = handover.clock->withTimeout(std::move(settling), handBackWait);
            co_await std::move(settlingBounded);
        }
        co_return QStringLiteral("the print queue did not finish within %1 seconds")
            .arg(stopWait.count() / 1000);
    } catch (...) {
        co_return messageForPeople(std::current_exception());
    }
}

void JobDrain::resume(const QString &url, const QString &token)
{
    adoptJournal(url, token);
    m_ledger->reportNow(); // a new start tries what the last one kept at once
    // Only what the file held: a job this run still watches is its watcher's.
    for (const JobRecord &record : std::exchange(m_leftInQueues, {}))
        startDetached(followQueued(record, m_context.ticket()),
                      QStringLiteral("[bridge] ask a print queue"));
}

QCoro::Task<> JobDrain::followQueued(JobRecord record, Ticket ticket)
{
    // The queue may have printed it since: what it says is the outcome, and
    // it is never sent again. The ledger hears it whatever the epoch, as a
    // lane's does; only this epoch's printers and log hear of it.
    std::shared_ptr<JobLedger> ledger = m_ledger;
    Clock &clock = m_clock;
    std::unique_ptr<QueuePrinterService> queue =
        m_fleet.queueTransport(record.queue, QStringLiteral("Job %1").arg(record.id),
                               queueHooks(record.printerId, record.queue, ticket));
    std::optional<QueueNotTaking> unprinted;
    QString failure;
    try {
        auto following = queue->follow(*record.queueJobId);
        co_await std::move(following);
    } catch (const QueueNotTaking &error) {
        unprinted = error; // cancelled before any byte went out
    } catch (...) {
        failure = messageForPeople(std::current_exception());
    }
    if (ticket && record.printerId)
        m_fleet.queueHoldsJob(*record.printerId, QString()); // whatever became of it, it is over
    if (unprinted) {
        ledger->handBack(record.id, unprinted->reason());
        if (ticket && record.printerId)
            m_waiting.handedBack(*record.printerId, record.id, clock.now());
    } else if (failure.isEmpty()) {
        ledger->sent(record.id);
    } else {
        ledger->failed(record.id, failure);
    }
    if (!ticket.ownerAlive())
        co_return;
    const QString printerName = m_fleet.nameOf(record.printerId).value_or(record.queue);
    if (unprinted) {
        m_context.say(QStringLiteral("Job %1 not printed: %2 It goes back to the queue.")
                          .arg(QString::number(record.id), unprinted->reason()));
    } else if (failure.isEmpty()) {
        m_context.say(QStringLiteral("Job %1 was printed by the print queue %2 while the bridge "
                                     "was away.")
                          .arg(QString::number(record.id), record.queue));
    } else {
        m_context.say(QStringLiteral("Job %1 failed: %2").arg(QString::number(record.id), failure));
        if (ledger == m_ledger) {
            m_unprinted.prepend(UnprintedTicket{record.id, record.printerId, printerName});
            m_context.changed();
        }
    }
    if (ticket && m_context.running())
        startDetached(drain(), QStringLiteral("[bridge] report what a queue did"));
}

void JobDrain::forgetJobs()
{
    m_ledger->setObserver({}); // a drain of the pairing that ended may still write to it
    m_ledger->setDurability({});
    m_ledger = std::make_shared<JobLedger>();
    m_journalPairing.clear();
    if (m_journal)
        m_journal->clear();
}

void JobDrain::forget()
{
    forgetJobs();
    m_unprinted.clear();
}

void JobDrain::adoptJournal(const QString &url, const QString &token)
{
    if (!m_journal)
        return;
    const QString pairing = JobJournal::pairingOf(url, token);
    if (pairing == m_journalPairing)
        return; // started again in the same run: what is in memory is newer than any file
    QList<JobRecord> left = m_journal->takeFor(pairing);
    int printed = 0, handedBack = 0, failed = 0, queued = 0;
    for (JobRecord &record : left) {
        switch (record.stage) {
        case JobRecord::Stage::pulled:
            // Never begun: back to the queue, to print on the next pull.
            record.stage = JobRecord::Stage::handedBack;
            record.error = QStringLiteral("Not printed: the bridge stopped before printing it.");
            break;
        case JobRecord::Stage::sending:
            // In a print queue: the queue is asked what became of it.
            if (record.queueJobId) {
                m_leftInQueues.append(record);
                ++queued;
                break;
            }
            // Printing twice is worse than reporting: it is never sent again.
            record.stage = JobRecord::Stage::failed;
            record.error = QStringLiteral(
                "The bridge stopped while sending this job to the printer; it may have printed "
                "in part.");
            break;
        case JobRecord::Stage::sent:
        case JobRecord::Stage::failed:
        case JobRecord::Stage::handedBack:
            break;
        }
        printed += record.stage == JobRecord::Stage::sent ? 1 : 0;
        handedBack += record.stage == JobRecord::Stage::handedBack ? 1 : 0;
        failed += record.stage == JobRecord::Stage::failed ? 1 : 0;
    }
    m_ledger->setObserver({});
    m_ledger->setDurability({});
    m_ledger = std::make_shared<JobLedger>();
    m_ledger->setObserver([journal = m_journal, pairing](const QList<JobRecord> &touched,
                                                         const QList<qint64> &dropped, bool whole) {
        if (whole)
            journal->replace(pairing, touched);
        else
            journal->record(pairing, touched, dropped);
    });
    m_ledger->setDurability([journal = m_journal] { return JobJournal::durability(journal); });
    m_ledger->restore(std::move(left));
    m_journalPairing = pairing;
    if (queued > 0)
        m_context.say(QStringLiteral("The last run left %1 jobs in this computer's print queues: "
                                     "asking the queues what became of them.")
                          .arg(queued));
    if (printed + handedBack + failed > 0)
        m_context.say(QStringLiteral("The last run left %1 jobs unreported: reporting %2 printed, "
                                     "%3 handed back, %4 failed.")
                          .arg(printed + handedBack + failed)
                          .arg(printed)
                          .arg(handedBack)
                          .arg(failed));
}

} // namespace bridge
