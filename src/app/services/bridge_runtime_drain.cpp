// Draining the server's queue: pull for the reachable printers, print each
// job, acknowledge every one.
#include "services/bridge_runtime.h"

#include "models/print_job.h"
#include "platform/debug_log.h"
#include "platform/detached.h"
#include "platform/shared_operation.h"
#include "services/bridge_api_client.h"
#include "services/bridge_api_exception.h"
#include "services/printer_service.h"
#include "services/printer_unreachable.h"

namespace bridge {

namespace {
const QHostAddress anyIPv4(QHostAddress::AnyIPv4);

// A refusal other than of the pairing: the server does not expect this
// acknowledgement (the job is unknown or no longer ours), so sending it again
// cannot help.
bool refusedForGood(const BridgeApiException &error)
{
    // 404 and 409 give true. 408 and 429 are passing conditions worth another try, and 401 and 403
    // concern the pairing, which fail handles. A 500, or an error without a code, gives false, so
    // the acknowledgement is kept.
    const std::optional<int> code = error.statusCode();
    return code && *code >= 400 && *code <= 499 && *code != 401 && *code != 403 && *code != 408 &&
           *code != 429;
}
} // namespace

// Callers share one drain: the first starts it, the others wait for the same end. The flag is set
// only for a caller that joins after the pull went out; one that joins earlier is served by the
// pull still to come.
QCoro::Task<> BridgeRuntime::drainQueue()
{
    // Jobs announced during a drain may be past its pull: one more pass takes them.
    if (m_drainInFlight && m_pullSent)
        m_joinedAfterPull = true;
    std::shared_ptr<SharedOperation> drain =
        SharedOperation::joinOrStart(m_drainInFlight, this, [this] { return drainPasses(); });
    co_await drain->wait();
}

QCoro::Task<> BridgeRuntime::drainPasses()
{
    QPointer<BridgeRuntime> self(this);
    // One pass at a time; another follows at once while the last pull was
    // full or a trigger arrived after it was sent.
    for (;;) {
        // Cleared for each pass, so a trigger buys one further pass and not an endless row of
        // them.
        m_pullSent = false;
        m_joinedAfterPull = false;
        const bool again = co_await drainOnce();
        if (!self || !again)
            co_return;
    }
}

// The result says whether another pass should follow at once. Every failure gives false, which
// ends the drain and leaves the rest to a later trigger.
QCoro::Task<bool> BridgeRuntime::drainOnce()
{
    std::shared_ptr<BridgeApiClient> client = m_apiClient;
    if (!client)
        co_return false;
    QPointer<BridgeRuntime> self(this);
    co_await ensureFreshReachability();
    if (!self || m_reachablePrinterIds.isEmpty())
        co_return false; // no printer answers here, so this bridge takes no jobs
    // Kept acknowledgements go out before new jobs are taken. If the server still refuses them,
    // nothing is pulled, so the backlog of claimed jobs does not grow.
    if (!m_pendingAcks.isEmpty()) {
        const bool sent = co_await sendPendingAcks(client);
        if (!self || !sent)
            co_return false;
    }
    QList<PrintJob> jobs;
    // Counts the jobs that print has finished with, and so is also the index of the job being
    // worked on when an exception arrives.
    qsizetype done = 0;
    try {
        // Set before the request and not after the answer: a job announced while the request is on
        // its way may be missing from the answer.
        m_pullSent = true;
        auto pulling = client->pull(m_reachablePrinterIds);
        jobs = co_await std::move(pulling);
        if (!self)
            co_return false;
        markSuccess();
        if (jobs.isEmpty()) {
            setStatus(BridgeStatus::idle);
            // Even an empty answer is followed by another pass if a trigger came in after the pull
            // was sent.
            co_return m_joinedAfterPull;
        }
        setStatus(BridgeStatus::printing);
        for (const PrintJob &job : std::as_const(jobs)) {
            co_await print(client, job);
            if (!self)
                co_return false;
            ++done;
        }
        setStatus(BridgeStatus::idle);
        // A full batch suggests that more is waiting, so the next pass starts without a new
        // trigger.
        co_return jobs.size() >= BridgeApiClient::pullLimit || m_joinedAfterPull;
    } catch (const BridgeApiException &error) {
        if (!self)
            co_return false;
        // The jobs after the one whose acknowledgement failed were not
        // printed: they go back to the queue before the next pull.
        for (qsizetype i = done + 1; i < jobs.size(); ++i) {
            m_pendingAcks.append({jobs[i].id, false,
                                  QStringLiteral("Not printed: the server could not be reached."),
                                  true});
        }
        // Comes after the loop because a 401 or 403 clears the kept acknowledgements; in the other
        // order, jobs of an ended pairing would be added to the emptied list.
        fail(error);
    }
    co_return false;
}

// A printer's failure stays inside this job and is reported to the server, so the next job still
// runs. An API error from acknowledge does leave this method, and drainOnce then ends the pass.
QCoro::Task<> BridgeRuntime::print(std::shared_ptr<BridgeApiClient> client, PrintJob job)
{
    QPointer<BridgeRuntime> self(this);
    // A missing address and one made only of spaces both end up empty, and the job is refused
    // without trying a printer.
    const QString host = job.ip.value_or(QString()).trimmed();
    if (host.isEmpty()) {
        auto acking =
            acknowledge(client, {job.id, false,
                                 QStringLiteral("No reachable address for this printer."), false});
        co_await std::move(acking);
        if (self)
            addLog(QStringLiteral("Job %1 has no printer address").arg(job.id));
        co_return;
    }

    // The outcome is noted here and acted on after the handlers, because C++ does not allow
    // co_await inside a catch block.
    bool unreachable = false;
    QString failure;
    try {
        const std::optional<QHostAddress> route = routeFor(job.printerId, host);
        std::unique_ptr<PrinterTransport> printer = m_printerFactory(host, route);
        const QByteArray bytes = job.bytes();
        auto sending = printer->send(bytes);
        co_await std::move(sending);
        auto acking = client->ackJob(job.id, true);
        co_await std::move(acking);
        if (self)
            addLog(QStringLiteral("Printed job %1").arg(job.id));
        co_return;
    } catch (const PrinterUnreachable &) {
        unreachable = true;
    } catch (...) {
        failure = describeError(std::current_exception());
    }
    if (!self)
        co_return;

    if (unreachable) {
        // Handed back, so a bridge that can reach the printer takes it.
        auto acking = acknowledge(
            client, {job.id, false, QStringLiteral("Printer unreachable from this device."), true});
        co_await std::move(acking);
        if (!self)
            co_return;
        markUnreachable(job.printerId);
        addLog(QStringLiteral("Job %1: printer unreachable — handing it back.").arg(job.id));
        // The next drain must not rely on the old result. The new probe runs detached, so the
        // remaining jobs of this batch do not wait for it.
        invalidateReachability();
        startDetached(reprobe(), QStringLiteral("[bridge] re-probe"));
        co_return;
    }
    auto acking = acknowledge(client, {job.id, false, failure, false});
    co_await std::move(acking);
    if (self)
        addLog(QStringLiteral("Job %1 failed: %2").arg(QString::number(job.id), failure));
}

// Throws again in both cases, so the caller's pass ends; only an acknowledgement that may still be
// accepted is kept.
QCoro::Task<> BridgeRuntime::acknowledge(std::shared_ptr<BridgeApiClient> client, PendingAck ack)
{
    QPointer<BridgeRuntime> self(this);
    try {
        auto acking = client->ackJob(ack.id, ack.success, ack.error, ack.unreachable);
        co_await std::move(acking);
    } catch (const BridgeApiException &error) {
        if (self && !refusedForGood(error))
            m_pendingAcks.append(ack);
        throw;
    }
}

QCoro::Task<bool> BridgeRuntime::sendPendingAcks(std::shared_ptr<BridgeApiClient> client)
{
    QPointer<BridgeRuntime> self(this);
    while (!m_pendingAcks.isEmpty()) {
        // A copy, since the list may change while the call is under way.
        const PendingAck ack = m_pendingAcks.first();
        try {
            auto acking = client->ackJob(ack.id, ack.success, ack.error, ack.unreachable);
            co_await std::move(acking);
        } catch (const BridgeApiException &error) {
            if (!self)
                co_return false;
            if (!refusedForGood(error)) {
                fail(error);
                co_return false;
            }
            // A final refusal is not an error here: control falls through to the removal, so one
            // outdated entry cannot block the queue.
            debugLog(QStringLiteral("[bridge] job %1: the server no longer expects its "
                                    "acknowledgement")
                         .arg(ack.id));
        }
        if (!self)
            co_return false;
        // Removed by value and not by position, because the list may have been cleared during the
        // await; then this does nothing. It comes after the call, so an entry is not lost when
        // sending fails.
        m_pendingAcks.removeOne(ack);
    }
    co_return true;
}

// Matches by id when the job has one, otherwise by address. A match without a usable source
// address does not end the search, and with no result the transport gets no source address.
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

// Updates the printer list and the reachable ids together, so the console shows the change before
// the new probe is done. A job without a printer id changes nothing.
void BridgeRuntime::markUnreachable(std::optional<qint64> printerId)
{
    if (!printerId)
        return;
    QList<BridgePrinter> printers;
    for (const BridgePrinter &printer : m_printers)
        printers.append(printer.id == *printerId ? printer.copyWith(true, false) : printer);
    m_printers = std::move(printers);
    QList<qint64> ids = m_reachablePrinterIds;
    ids.removeAll(*printerId);
    m_reachablePrinterIds = std::move(ids);
    notify();
}

} // namespace bridge
