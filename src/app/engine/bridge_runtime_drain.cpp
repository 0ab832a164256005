// Draining the server's queue: pull for the reachable printers, print each
// job, acknowledge every one.
#include "engine/bridge_runtime.h"

#include "models/json_fields.h"
#include "models/print_job.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "async/detached.h"
#include "async/shared_operation.h"
#include "server/bridge_api_client.h"
#include "server/bridge_api_exception.h"
#include "engine/job_ledger.h"
#include "printing/printer_address.h"
#include "printing/printer_service.h"
#include "printing/printer_unreachable.h"

#include <QScopeGuard>

namespace bridge {

namespace {
const QHostAddress anyIPv4(QHostAddress::AnyIPv4);

bool isRefusal(const BridgeApiException &error)
{
    return error.statusCode() == 401 || error.statusCode() == 403;
}
std::optional<BridgeApiException> refusalIn(const std::optional<BridgeApiException> &failure)
{
    return failure && isRefusal(*failure) ? failure : std::nullopt;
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
// "312 bytes", "2.1 KB", "1.4 MB".
QString sizeForPeople(qsizetype bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}
} // namespace

QCoro::Task<> BridgeRuntime::drainQueue()
{
    const Ticket ticket = m_lifeCycle.ticket();
    // Jobs announced during a drain may be past its pull: one more pass takes
    // them, at once for the printers whose lanes are free.
    if (m_drainInFlight && m_drainEpoch == ticket.epoch() && m_pullSent) {
        m_joinedAfterPull = true;
        if (m_lanes)
            m_lanes->wantPass();
    }
    auto joining = joinOrStartIn(m_drainInFlight, m_drainEpoch, ticket,
                                 [this, ticket] { return drainPasses(ticket); });
    co_await std::move(joining);
}

QCoro::Task<> BridgeRuntime::joinOrStartIn(std::shared_ptr<SharedOperation> &slot,
                                           qint64 &slotEpoch, Ticket ticket,
                                           std::function<QCoro::Task<>()> make)
{
    if (!ticket)
        co_return;
    while (slot && slotEpoch != ticket.epoch()) {
        std::shared_ptr<SharedOperation> earlier = slot;
        try {
            co_await earlier->wait();
        } catch (...) {
            // its own callers hear of it
        }
        if (!ticket)
            co_return;
    }
    if (!slot)
        slotEpoch = ticket.epoch();
    std::shared_ptr<SharedOperation> operation = SharedOperation::joinOrStart(slot, this, make);
    co_await operation->wait();
}

QCoro::Task<> BridgeRuntime::drainPasses(Ticket ticket)
{
    // Passes one at a time; another follows at once while the last pull was
    // full or a trigger arrived after it was sent, and when a printer's lane
    // ends that a pull passed by. None starts once the epoch has ended. The
    // drain ends when every lane has.
    auto cutOff = std::make_shared<bool>(false);
    auto lanes = std::make_shared<PrintLanes>();
    m_drainCutOff = cutOff;
    m_lanes = lanes;
    std::shared_ptr<BridgeApiClient> client = m_apiClient;
    std::shared_ptr<JobLedger> ledger = m_ledger;
    while (ticket && !lanes->refused()) {
        m_pullSent = false;
        m_joinedAfterPull = false;
        lanes->clearPassWanted();
        auto pass = drainOnce(ticket, cutOff, lanes);
        const bool again = co_await std::move(pass);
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
        if (ticket && !m_refused)
            fail(*refused);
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
    if (m_status == BridgeStatus::printing)
        setStatus(BridgeStatus::idle);
    scheduleReports();
}

QCoro::Task<bool> BridgeRuntime::drainOnce(Ticket ticket, std::shared_ptr<bool> cutOff,
                                           std::shared_ptr<PrintLanes> lanes)
{
    std::shared_ptr<BridgeApiClient> client = m_apiClient;
    std::shared_ptr<JobLedger> ledger = m_ledger;
    // A refused engine takes nothing until it is started again.
    if (!client || !m_running)
        co_return false;
    co_await ensureFreshReachability();
    if (!ticket)
        co_return false;
    // Hand-backs and kept outcomes go out whenever the server can be
    // reached, printers or not: until then the server keeps those jobs
    // claimed. One it does not take waits for its next try and holds up
    // nothing else.
    if (!ledger->dueAt(m_clock.now()).isEmpty()) {
        auto reporting = reportDue(client, ledger, ticket);
        const std::optional<BridgeApiException> refused = co_await std::move(reporting);
        if (!ticket)
            co_return false;
        if (refused) {
            lanes->refuse(*refused);
            co_return false;
        }
    }
    // A busy printer's later jobs stay on the server, where another bridge
    // may take them; this one asks again when its lane ends.
    const QList<qint64> printerIds = pullablePrinterIds(*lanes);
    const bool passedBusy = !lanes->busyPrinters().isEmpty() || !m_askingPrinterIds.isEmpty();
    lanes->passedBy(lanes->busyPrinters());
    // What was announced until now is for the printers this pull names, or
    // else waits for those it leaves out.
    const int answered = m_waiting.announcedCount();
    if (printerIds.isEmpty()) {
        // No printer here can take work now. A trigger from here on (a held
        // printer ready again) wants another pass, as one after a pull does.
        m_pullSent = true;
        m_waiting.pulled(answered, 0, {}, leftOutOfPull({}, *lanes), m_clock.now(), passedBusy);
        notify();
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
            failPull(error);
        co_return false;
    } catch (const JsonTypeError &) {
        // Jobs the server may have handed out cannot be named: it frees them.
        if (ticket)
            failPull(BridgeApiException::unreadable(std::current_exception()));
        co_return false;
    }
    ledger->pulled(jobs);
    if (ticket) {
        m_waiting.pulled(answered, int(jobs.size()), printerIds, leftOutOfPull(printerIds, *lanes),
                         m_clock.now(), passedBusy);
        m_retryAttempt = 0;
        markSuccess();
        if (jobs.isEmpty()) {
            if (lanes->running() == 0)
                setStatus(BridgeStatus::idle);
            co_return m_joinedAfterPull;
        }
        setStatus(BridgeStatus::printing);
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
                const std::optional<BridgeApiException> failure = co_await std::move(reporting);
                if (const std::optional<BridgeApiException> refused = refusalIn(failure)) {
                    lanes->refuse(*refused);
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

QCoro::Task<> BridgeRuntime::runLane(std::shared_ptr<PrintLanes> lanes, PrintLanes::Key key,
                                     std::shared_ptr<BridgeApiClient> client,
                                     std::shared_ptr<JobLedger> ledger,
                                     std::shared_ptr<bool> cutOff, Ticket ticket)
{
    // Jobs already claimed finish first: a stop waits for them, and only
    // what is left when its wait runs out goes back.
    while (!*cutOff && ticket.ownerAlive() && !lanes->refused()) {
        const std::optional<PrintJob> job = lanes->next(key);
        if (!job)
            break;
        std::optional<BridgeApiException> refused;
        if (const std::optional<Hold> hold = holdFor(*job)) {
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
            notify();
    }
    lanes->finish(key);
    if (ticket.ownerAlive())
        notify(); // no longer printing
}

QCoro::Task<std::optional<BridgeApiException>>
BridgeRuntime::handBackHeld(std::shared_ptr<BridgeApiClient> client,
                            std::shared_ptr<JobLedger> ledger, PrintJob job, QString error,
                            QString why, Clock &clock, Ticket ticket)
{
    ledger->handBack(job.id, error);
    if (ticket && job.printerId)
        m_waiting.handedBack(*job.printerId, job.id, clock.now());
    if (ticket.ownerAlive())
        addLog(QStringLiteral("Job %1 not printed: %2 It goes back to the queue.")
                   .arg(QString::number(job.id), why));
    auto reporting = report(client, ledger, job.id, clock, this, ticket);
    const std::optional<BridgeApiException> reported = co_await std::move(reporting);
    co_return refusalIn(reported);
}

void BridgeRuntime::failPull(const BridgeApiException &error)
{
    fail(error);
    // Tickets wait on the server: they are asked for again on the retry
    // ladder rather than at the next poll. A retry already armed keeps its
    // time, unless it is further off than a ticket known to wait may wait.
    const bool tooFarForWaiting =
        m_retryDueAt && m_waiting.onServer().tickets > 0 &&
        m_clock.now().msecsTo(*m_retryDueAt) >
            qint64(double(retryWhileWaiting.count()) * (1 + Jitter::maxShare));
    if (!m_retryTimer || tooFarForWaiting)
        scheduleRetry();
}

QCoro::Task<std::optional<BridgeApiException>>
BridgeRuntime::print(std::shared_ptr<BridgeApiClient> client, std::shared_ptr<JobLedger> ledger,
                     PrintJob job, Ticket ticket)
{
    Clock &clock = m_clock; // outlives the engine, which a stop may not wait for
    const QString host = job.ip.value_or(QString()).trimmed();
    if (host.isEmpty()) {
        ledger->failed(job.id, QStringLiteral("No reachable address for this printer."));
        if (ticket.ownerAlive())
            addLog(QStringLiteral("Job %1 has no printer address").arg(job.id));
        auto reporting = report(client, ledger, job.id, clock, this, ticket);
        const std::optional<BridgeApiException> failure = co_await std::move(reporting);
        co_return refusalIn(failure);
    }

    bool unreachable = false;
    std::optional<PrinterStatus> notReady;
    std::optional<bool> mute; // no byte went out: no answer (true: garbage)
    QString failure;
    std::optional<PrinterStatus> failedWith;
    bool gaveState = false; // on a job that went wrong
    bool wentOut = false;   // the bytes may have reached the printer
    qsizetype size = 0;
    PrintOutcome outcome;
    const QString printerName = nameOfPrinter(job.printerId).value_or(host);
    const SendPlan plan = m_answers.planFor(host, escpos::processIdForJob(job.id), clock.now());
    try {
        const std::optional<QHostAddress> route = routeFor(job.printerId, host);
        std::unique_ptr<PrinterTransport> printer = m_printerFactory(host, route);
        const QByteArray bytes = job.bytes();
        size = bytes.size();
        ledger->sending(job.id);
        // No byte goes out before the record of its sending is on the disk;
        // the printer is reached and asked its state while the disk works.
        auto sending = printer->send(bytes, plan, ledger->durability());
        outcome = co_await std::move(sending);
    } catch (const PrinterUnreachable &) {
        unreachable = true;
    } catch (const PrinterNotReady &error) {
        notReady = error.status();
    } catch (const PrinterNoAnswer &error) {
        mute = error.garbled();
    } catch (const NotAPrinterAddress &) {
        failure = notAPrinterAddressText(printerName, host); // never dialled
    } catch (const PrinterWriteError &error) {
        failure = QString::fromStdString(error.what());
        failedWith = error.status();
        gaveState = error.gaveState();
        wentOut = true;
    } catch (...) {
        failure = messageForPeople(std::current_exception());
    }
    // What it said of itself belongs to this epoch's printers only.
    if (ticket && !unreachable && job.printerId) {
        if (failure.isEmpty() && !notReady && !mute)
            m_answers.delivered(host, plan, outcome, clock.now());
        if (notReady || gaveState)
            m_answers.gaveState(host);
        // The later reading is the newer news.
        const std::optional<PrinterStatus> said =
            notReady     ? notReady
            : failedWith ? failedWith
                         : (outcome.after ? outcome.after : outcome.before);
        if (said)
            applyStatus(*job.printerId, *said);
        if (mute)
            markMute(*job.printerId, *mute);
    }
    // A printer that gives its state but did not say it after the ticket is
    // asked now, in its lane, so what went wrong shows before its next one.
    if (ticket && job.printerId && !failure.isEmpty() && !failedWith &&
        m_answers.answersStatus(host)) {
        if (const std::optional<BridgePrinter> found = printerWithId(*job.printerId)) {
            auto asking = askState(*found, ticket);
            co_await std::move(asking);
        }
    }

    if (mute) {
        const QString why =
            *mute ? QStringLiteral("%1 answers with bytes that are no status.").arg(printerName)
                  : QStringLiteral("%1 does not say whether it can print.").arg(printerName);
        auto handing = handBackHeld(client, ledger, job, why, why, clock, ticket);
        const std::optional<BridgeApiException> refused = co_await std::move(handing);
        co_return refused;
    }
    if (notReady) {
        // Not one byte went out: the job waits on the server until the
        // printer is ready, and the shop has been told why.
        const QString why = conditionSentence(printerName, conditionOf(*notReady));
        auto handing = handBackHeld(client, ledger, job, why, why, clock, ticket);
        const std::optional<BridgeApiException> refused = co_await std::move(handing);
        co_return refused;
    }
    if (!unreachable && failure.isEmpty()) {
        // It printed: it is acknowledged as printed and only so. An
        // acknowledgement the server cannot take now is kept and sent again.
        ledger->sent(job.id);
        if (ticket.ownerAlive() && job.printerId)
            m_lastPrintedAt.insert(*job.printerId, clock.now());
        if (ticket && job.printerId)
            m_waiting.printed(*job.printerId);
        // Said also by a drain that a stop waits for: the user learns what printed.
        if (ticket.ownerAlive())
            addLog(QStringLiteral("Printed job %1 on %2 (%3)")
                       .arg(job.id)
                       .arg(printerName, sizeForPeople(size)));
        auto reporting = report(client, ledger, job.id, clock, this, ticket);
        const std::optional<BridgeApiException> failure = co_await std::move(reporting);
        co_return refusalIn(failure);
    }
    if (unreachable) {
        // Handed back, so a bridge that can reach the printer takes it.
        ledger->handBack(job.id, QStringLiteral("Printer unreachable from this device."));
        if (ticket && job.printerId)
            m_waiting.handedBack(*job.printerId, job.id, clock.now());
        auto reporting = report(client, ledger, job.id, clock, this, ticket);
        const std::optional<BridgeApiException> reported = co_await std::move(reporting);
        const std::optional<BridgeApiException> refused = refusalIn(reported);
        if (ticket) {
            markUnreachable(job.printerId);
            addLog(
                QStringLiteral("Job %1 not printed: %2 did not answer. It goes back to the queue.")
                    .arg(QString::number(job.id), printerName));
            invalidateReachability();
            startDetached(reprobe(), QStringLiteral("[bridge] re-probe"));
        }
        co_return refused;
    }
    // The web app hears that the bytes went out, so a reprint may repeat a part.
    ledger->failed(job.id,
                   wentOut ? failure + QStringLiteral("; it may have printed in part.") : failure);
    if (ticket.ownerAlive()) {
        addLog(QStringLiteral("Job %1 failed: %2").arg(QString::number(job.id), failure));
        // Also from a drain a stop waits for, but never into another pairing's list.
        if (ledger == m_ledger)
            addUnprinted(job, printerName);
    }
    auto reporting = report(client, ledger, job.id, clock, this, ticket);
    const std::optional<BridgeApiException> reported = co_await std::move(reporting);
    co_return refusalIn(reported);
}

QCoro::Task<std::optional<BridgeApiException>>
BridgeRuntime::report(std::shared_ptr<BridgeApiClient> client, std::shared_ptr<JobLedger> ledger,
                      qint64 id, Clock &clock, BridgeRuntime *engine, Ticket ticket)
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
            engine->markSuccess();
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
        engine->markServerFailure(*failure); // the header says so from this failure on
    debugLog(QStringLiteral("[bridge] job %1: the server did not take its acknowledgement: %2")
                 .arg(QString::number(id), failure->message()));
    if (ticket.ownerAlive()) {
        if (givenUp)
            engine->addLog(
                QStringLiteral("Gave up telling the server what became of job %1 after a day "
                               "of tries.")
                    .arg(id));
        else if (record->reportAttempts == 0)
            engine->addLog(
                QStringLiteral("Job %1: the server did not take its report — sending it again "
                               "later.")
                    .arg(id));
    }
    co_return failure;
}

QCoro::Task<std::optional<BridgeApiException>>
BridgeRuntime::reportDue(std::shared_ptr<BridgeApiClient> client, std::shared_ptr<JobLedger> ledger,
                         Ticket ticket)
{
    Clock &clock = m_clock;
    for (const JobRecord &record : ledger->dueAt(clock.now())) {
        auto reporting = report(client, ledger, record.id, clock, this, ticket);
        const std::optional<BridgeApiException> failure = co_await std::move(reporting);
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

void BridgeRuntime::scheduleReports()
{
    m_reportTimer.reset();
    const std::optional<QDateTime> next = m_ledger->nextReportAt();
    // Without a client (a rebuild under way) the drain could not send them.
    if (!m_running || !m_apiClient || !next)
        return;
    const std::chrono::milliseconds wait(std::max<qint64>(1000, m_clock.now().msecsTo(*next)));
    m_reportTimer = m_clock.singleShot(
        wait, [this] { startDetached(drainQueue(), QStringLiteral("[bridge] report again")); });
}

QCoro::Task<std::optional<BridgeApiException>>
BridgeRuntime::sendSettled(std::shared_ptr<BridgeApiClient> client,
                           std::shared_ptr<JobLedger> ledger)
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

std::optional<QHostAddress> BridgeRuntime::routeFor(std::optional<qint64> printerId,
                                                    const QString &host) const
{
    for (const BridgePrinter &printer : m_printers) {
        const bool matches = printerId ? printer.id == *printerId : printer.ip == host;
        if (matches && printer.sourceAddress && *printer.sourceAddress != anyIPv4)
            return printer.sourceAddress;
    }
    return std::nullopt;
}

std::optional<QString> BridgeRuntime::nameOfPrinter(std::optional<qint64> printerId) const
{
    for (const BridgePrinter &printer : m_printers) {
        if (printerId && printer.id == *printerId && !printer.name.trimmed().isEmpty())
            return printer.name;
    }
    return std::nullopt;
}

void BridgeRuntime::markUnreachable(std::optional<qint64> printerId)
{
    if (!printerId)
        return;
    // Held until a re-check finds it answering: a probe of its listed address
    // may answer at once (the job named an old address, or the printer takes
    // a bare connect and not the job), and the job would come straight back.
    m_heldPrinterIds.insert(*printerId);
    m_heldUntil.insert(*printerId, m_clock.now().addMSecs(heldRecheckEvery.count()));
    m_recheckTimer.reset();
    QList<BridgePrinter> printers;
    for (const BridgePrinter &printer : m_printers)
        printers.append(printer.id == *printerId ? printer.copyWith(true, false) : printer);
    m_printers = std::move(printers);
    QList<qint64> ids = m_reachablePrinterIds;
    ids.removeAll(*printerId);
    m_reachablePrinterIds = std::move(ids);
    m_darkPrinterIds.insert(*printerId);
    notify();
    watchDarkPrinters();
}

} // namespace bridge
