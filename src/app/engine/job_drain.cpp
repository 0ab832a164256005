// Draining the server's queue: the passes, a lane per printer, and the
// acknowledgements that every job gets.
#include "engine/job_drain.h"

#include "async/detached.h"
#include "engine/job_journal.h"
#include "engine/job_ledger.h"
#include "engine/printer_fleet.h"
#include "engine/waiting_tickets.h"
#include "models/json_fields.h"
#include "models/print_job.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "server/bridge_api_client.h"

#include <QScopeGuard>

namespace bridge {

namespace {
bool isRefusal(const BridgeApiException &error)
{
    return error.statusCode() == 401 || error.statusCode() == 403;
}
// A refusal other than of the pairing: the server does not expect this
// acknowledgement (the job is unknown or no longer ours), so sending it again
// cannot help.
bool refusedForGood(const BridgeApiException &error)
{
    const std::optional<int> code = error.statusCode();
    return code && *code >= 400 && *code <= 499 && *code != 401 && *code != 403 && *code != 408 &&
           *code != 429;
}
} // namespace

QString UnprintedTicket::text() const
{
    return QStringLiteral("Ticket %1 did not print on %2: print it again from the web app")
        .arg(QString::number(jobId), printerName);
}

JobDrain::JobDrain(EngineContext context, Hooks hooks, PrinterFleet &fleet, WaitingTickets &waiting,
                   const QString &journalPath)
    : m_context(std::move(context)), m_clock(*m_context.clock), m_hooks(std::move(hooks)),
      m_fleet(fleet), m_waiting(waiting), m_ledger(std::make_shared<JobLedger>())
{
    if (!journalPath.isEmpty())
        m_journal = std::make_shared<JobJournal>(journalPath);
}

JobDrain::~JobDrain() = default;

QSet<qint64> JobDrain::busyPrinters() const
{
    return m_lanes ? m_lanes->busyPrinters() : QSet<qint64>();
}

void JobDrain::dismissUnprinted(qint64 jobId)
{
    const auto gone = m_unprinted.removeIf(
        [jobId](const UnprintedTicket &ticket) { return ticket.jobId == jobId; });
    if (gone > 0)
        m_context.changed();
}

QCoro::Task<> JobDrain::drain()
{
    const Ticket ticket = m_context.ticket();
    // Jobs announced during a drain may be past its pull: one more pass takes
    // them, at once for the printers whose lanes are free.
    if (m_inFlight && m_epoch == ticket.epoch() && m_pullSent) {
        m_joinedAfterPull = true;
        if (m_lanes)
            m_lanes->wantPass();
    }
    auto joining =
        joinOrStartIn(m_inFlight, m_epoch, ticket, [this, ticket] { return passes(ticket); });
    co_await std::move(joining);
}

QCoro::Task<> JobDrain::passes(Ticket ticket)
{
    // Passes one at a time; another follows at once while the last pull was
    // full or a trigger arrived after it was sent, and when a printer's lane
    // ends that a pull passed by. None starts once the epoch has ended. The
    // drain ends when every lane has.
    auto cutOff = std::make_shared<bool>(false);
    auto lanes = std::make_shared<PrintLanes>();
    m_cutOff = cutOff;
    m_lanes = lanes;
    std::shared_ptr<BridgeApiClient> client = m_hooks.client();
    std::shared_ptr<JobLedger> ledger = m_ledger;
    while (ticket && !lanes->refused()) {
        m_pullSent = false;
        m_joinedAfterPull = false;
        lanes->clearPassWanted();
        auto passing = pass(ticket, cutOff, lanes);
        const bool again = co_await std::move(passing);
        if (ticket)
            scheduleReports();
        if (again)
            continue;
        while (lanes->running() > 0 && !lanes->passWanted() && !lanes->refused())
            co_await lanes->changed();
        if (!lanes->passWanted() || *cutOff)
            break;
    }
    // Jobs already claimed finish first: a stop waits for them.
    while (lanes->running() > 0)
        co_await lanes->changed();
    if (ticket.ownerAlive() && m_lanes == lanes)
        m_lanes.reset();

    if (const std::optional<BridgeApiException> refused = lanes->refused()) {
        // The server no longer takes anything from this pairing.
        ledger->handBackUnstarted(QStringLiteral("Not printed: the server could not be reached."));
        if (ticket)
            m_hooks.refused(*refused);
        co_return;
    }
    if (!ticket) {
        // Handed back now, before the stop closes this client.
        ledger->handBackUnstarted(
            QStringLiteral("Not printed: the bridge stopped before printing it."));
        if (client) {
            auto settling = sendSettled(client, ledger);
            co_await std::move(settling);
        }
        co_return;
    }
    if (m_hooks.status() == BridgeStatus::printing)
        m_hooks.setStatus(BridgeStatus::idle);
    scheduleReports();
}

QCoro::Task<bool> JobDrain::pass(Ticket ticket, std::shared_ptr<bool> cutOff,
                                 std::shared_ptr<PrintLanes> lanes)
{
    std::shared_ptr<BridgeApiClient> client = m_hooks.client();
    std::shared_ptr<JobLedger> ledger = m_ledger;
    // A refused engine takes nothing until it is started again.
    if (!client || !m_context.running())
        co_return false;
    co_await m_fleet.ensureFresh();
    if (!ticket)
        co_return false;
    // Hand-backs and kept outcomes go out whenever the server can be
    // reached, printers or not: until then the server keeps those jobs
    // claimed. One it does not take waits for its next try and holds up
    // nothing else.
    if (!ledger->dueAt(m_clock.now()).isEmpty()) {
        auto reporting = reportDue(client, ledger, ticket);
        const Refusal refused = co_await std::move(reporting);
        if (!ticket)
            co_return false;
        if (refused) {
            lanes->refuse(*refused);
            co_return false;
        }
    }
    // A busy printer's later jobs stay on the server, where another bridge
    // may take them; this one asks again when its lane ends.
    const QList<qint64> printerIds = m_fleet.pullablePrinterIds(lanes->busyPrinters());
    const bool passedBusy = !lanes->busyPrinters().isEmpty() || m_fleet.isAsking();
    lanes->passedBy(lanes->busyPrinters());
    // What was announced until now is for the printers this pull names, or
    // else waits for those it leaves out.
    const int answered = m_waiting.announcedCount();
    if (printerIds.isEmpty()) {
        // No printer here can take work now. A trigger from here on (a held
        // printer ready again) wants another pass, as one after a pull does.
        m_pullSent = true;
        m_waiting.pulled(answered, 0, {}, m_fleet.leftOutOfPull({}, lanes->busyPrinters()),
                         m_clock.now(), passedBusy);
        m_context.changed();
        co_return false;
    }

    QList<PrintJob> jobs;
    try {
        m_pullSent = true;
        auto pulling = client->pull(printerIds);
        jobs = co_await std::move(pulling);
    } catch (const BridgeApiException &error) {
        // A refusal stops the lanes too: said here, and not again as they end.
        if (isRefusal(error))
            lanes->refuse(error);
        if (ticket)
            m_hooks.pullFailed(error);
        co_return false;
    } catch (const JsonTypeError &) {
        // Jobs the server may have handed out cannot be named: it frees them.
        if (ticket)
            m_hooks.pullFailed(BridgeApiException::unreadable(std::current_exception()));
        co_return false;
    }
    ledger->pulled(jobs);
    if (ticket) {
        m_waiting.pulled(answered, int(jobs.size()), printerIds,
                         m_fleet.leftOutOfPull(printerIds, lanes->busyPrinters()), m_clock.now(),
                         passedBusy);
        m_hooks.pulled();
        if (jobs.isEmpty()) {
            if (lanes->running() == 0)
                m_hooks.setStatus(BridgeStatus::idle);
            co_return m_joinedAfterPull;
        }
        m_hooks.setStatus(BridgeStatus::printing);
    }

    for (const PrintJob &job : std::as_const(jobs)) {
        if (*cutOff || !ticket.ownerAlive())
            break;
        const std::optional<JobRecord> record = ledger->find(job.id);
        if (record && record->stage != JobRecord::Stage::pulled) {
            // Handed out again after this bridge had begun it: its outcome is
            // reported, and it is not printed twice.
            if (record->isSettled()) {
                auto reporting = report(client, ledger, job.id, m_clock, this, ticket);
                const Refusal failure = co_await std::move(reporting);
                if (failure && isRefusal(*failure)) {
                    lanes->refuse(*failure);
                    co_return false;
                }
            }
            continue;
        }
        if (lanes->enqueue(job)) {
            startDetached(runLane(lanes, PrintLanes::keyFor(job), client, ledger, cutOff, ticket),
                          QStringLiteral("[bridge] printer lane"));
        }
    }
    co_return ticket && (jobs.size() >= BridgeApiClient::pullLimit || m_joinedAfterPull);
}

QCoro::Task<> JobDrain::runLane(std::shared_ptr<PrintLanes> lanes, PrintLanes::Key key,
                                std::shared_ptr<BridgeApiClient> client,
                                std::shared_ptr<JobLedger> ledger, std::shared_ptr<bool> cutOff,
                                Ticket ticket)
{
    // Jobs already claimed finish first: a stop waits for them, and only
    // what is left when its wait runs out goes back.
    while (!*cutOff && ticket.ownerAlive() && !lanes->refused()) {
        const std::optional<PrintJob> job = lanes->next(key);
        if (!job)
            break;
        Refusal refused;
        if (const std::optional<PrinterFleet::Hold> hold = m_fleet.holdFor(*job)) {
            auto handing =
                handBackHeld(client, ledger, *job, hold->error, hold->why, m_clock, ticket);
            refused = co_await std::move(handing);
        } else {
            auto printing = print(client, ledger, *job, ticket);
            refused = co_await std::move(printing);
        }
        if (refused)
            lanes->refuse(*refused);
        // The console shows when each printer last printed.
        if (ticket.ownerAlive())
            m_context.changed();
    }
    lanes->finish(key);
    if (ticket.ownerAlive())
        m_context.changed(); // no longer printing
}

QCoro::Task<JobDrain::Refusal> JobDrain::report(std::shared_ptr<BridgeApiClient> client,
                                                std::shared_ptr<JobLedger> ledger, qint64 id,
                                                Clock &clock, JobDrain *drain, Ticket ticket)
{
    const std::optional<JobRecord> record = ledger->find(id);
    // Lanes and passes run side by side: one acknowledgement at a time.
    if (!record || !record->isSettled() || ledger->isReporting(id))
        co_return std::nullopt;
    ledger->setReporting(id, true);
    auto reported = qScopeGuard([ledger, id] { ledger->setReporting(id, false); });
    std::optional<BridgeApiException> failure;
    try {
        auto acking =
            client->ackJob(id, record->success(),
                           record->success() ? std::nullopt : std::optional<QString>(record->error),
                           record->unreachable());
        co_await std::move(acking);
    } catch (const BridgeApiException &error) {
        failure = error;
    }
    reported.dismiss();
    ledger->setReporting(id, false);
    if (!failure) {
        ledger->acknowledged(id);
        if (ticket)
            drain->m_hooks.succeeded();
        co_return std::nullopt;
    }
    if (isRefusal(*failure))
        co_return failure;
    if (refusedForGood(*failure)) {
        ledger->acknowledged(id);
        debugLog(QStringLiteral("[bridge] job %1: the server no longer expects its "
                                "acknowledgement")
                     .arg(id));
        co_return std::nullopt;
    }
    const bool givenUp = ledger->reportFailed(id, clock.now(), failure->statusCode().has_value());
    if (ticket)
        drain->m_hooks.reportFailed(*failure); // the header says so from this failure on
    debugLog(QStringLiteral("[bridge] job %1: the server did not take its acknowledgement: %2")
                 .arg(QString::number(id), failure->message()));
    if (ticket.ownerAlive()) {
        if (givenUp)
            drain->m_context.say(
                QStringLiteral("Gave up telling the server what became of job %1 after a day "
                               "of tries.")
                    .arg(id));
        else if (record->reportAttempts == 0)
            drain->m_context.say(
                QStringLiteral("Job %1: the server did not take its report — sending it again "
                               "later.")
                    .arg(id));
    }
    co_return failure;
}

QCoro::Task<JobDrain::Refusal> JobDrain::reportDue(std::shared_ptr<BridgeApiClient> client,
                                                   std::shared_ptr<JobLedger> ledger, Ticket ticket)
{
    Clock &clock = m_clock;
    for (const JobRecord &record : ledger->dueAt(clock.now())) {
        auto reporting = report(client, ledger, record.id, clock, this, ticket);
        const Refusal failure = co_await std::move(reporting);
        if (failure && isRefusal(*failure))
            co_return failure;
        // A server that does not answer at all will not answer the others
        // either; they keep their turn for the next drain.
        if (failure && !failure->statusCode())
            break;
        if (!ticket)
            break;
    }
    co_return std::nullopt;
}

void JobDrain::scheduleReports()
{
    m_reportTimer.reset();
    const std::optional<QDateTime> next = m_ledger->nextReportAt();
    // Without a client (a rebuild under way) the drain could not send them.
    if (!m_context.running() || !m_hooks.client() || !next)
        return;
    const std::chrono::milliseconds wait(std::max<qint64>(1000, m_clock.now().msecsTo(*next)));
    m_reportTimer = m_clock.singleShot(
        wait, [this] { startDetached(drain(), QStringLiteral("[bridge] report again")); });
}

void JobDrain::stopWatching()
{
    m_reportTimer.reset();
}

QCoro::Task<std::optional<BridgeApiException>>
JobDrain::sendSettled(std::shared_ptr<BridgeApiClient> client, std::shared_ptr<JobLedger> ledger)
{
    for (const JobRecord &record : ledger->settled()) {
        try {
            auto acking = client->ackJob(record.id, record.success(),
                                         record.success() ? std::nullopt
                                                          : std::optional<QString>(record.error),
                                         record.unreachable());
            co_await std::move(acking);
        } catch (const BridgeApiException &error) {
            if (!refusedForGood(error))
                co_return error;
            debugLog(QStringLiteral("[bridge] job %1: the server no longer expects its "
                                    "acknowledgement")
                         .arg(record.id));
        }
        ledger->acknowledged(record.id);
    }
    co_return std::nullopt;
}

} // namespace bridge
