// What the printers say of themselves: holding one that cannot print, asking
// it again until it can, the rows the console shows, and the test ticket.
#include "engine/bridge_runtime.h"

#include "async/detached.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "printing/printer_service.h"
#include "printing/printer_unreachable.h"
#include "printing/test_ticket.h"

namespace bridge {

// Keeps the last status heard from each printer and lets it decide what may print. Statuses come
// in through applyStatus, from the periodic re-check and from test tickets here; it stores them,
// logs a change, wakes the queue when a printer is ready again and starts or stops the re-check
// timer. The hold for a job, the list of printers to pull for and the console rows are all read
// from that stored state. Coroutines take a ticket before they wait and test it before they touch
// members again.
PrinterCondition BridgeRuntime::conditionOf(const PrinterStatus &status)
{
    // The first match wins, so a status with both paperOut and paperLow set reads as paperOut. Low
    // paper comes last because it must not mask a condition that stops the printer.
    if (status.paperOut)
        return PrinterCondition::paperOut;
    if (status.coverOpen)
        return PrinterCondition::coverOpen;
    if (status.error)
        return PrinterCondition::error;
    if (status.offline)
        return PrinterCondition::offline;
    if (status.paperLow)
        return PrinterCondition::paperLow;
    return PrinterCondition::ready;
}

// A printer without a stored status counts as not blocked, so it gets jobs until it reports
// otherwise.
bool BridgeRuntime::reportsNotReady(qint64 printerId) const
{
    const auto found = m_printerStatus.constFind(printerId);
    return found != m_printerStatus.constEnd() && found->blocksPrinting();
}

// Gives the reason a job must wait, or nothing when it may go. A job without a printer id is never
// held here. Being unreachable is tested before the stored status, since that status may date from
// before the printer went silent.
std::optional<BridgeRuntime::Hold> BridgeRuntime::holdFor(const PrintJob &job) const
{
    if (!job.printerId)
        return std::nullopt;
    const QString name = nameOfPrinter(job.printerId).value_or(job.ip.value_or(QString()));
    if (m_heldPrinterIds.contains(*job.printerId)) {
        return Hold{QStringLiteral("Printer unreachable from this device."),
                    QStringLiteral("%1 did not answer.").arg(name)};
    }
    if (reportsNotReady(*job.printerId)) {
        const QString why =
            conditionSentence(name, conditionOf(m_printerStatus.value(*job.printerId)));
        return Hold{why, why};
    }
    return std::nullopt;
}

// Busy printers are left out so that no further work is pulled for a lane still printing, and
// blocked ones because their tickets would just wait here. With 1, 2 and 3 reachable, 2 busy and 3
// out of paper, the result is 1.
QList<qint64> BridgeRuntime::pullablePrinterIds(const PrintLanes &lanes) const
{
    const QSet<qint64> busy = lanes.busyPrinters();
    QList<qint64> ids;
    for (const qint64 id : m_reachablePrinterIds) {
        if (!busy.contains(id) && !reportsNotReady(id))
            ids.append(id);
    }
    return ids;
}

void BridgeRuntime::applyStatus(qint64 printerId, const PrinterStatus &status)
{
    // A printer not heard from yet reads as ready with nothing to say.
    const bool known = m_printerStatus.contains(printerId);
    const PrinterStatus before = m_printerStatus.value(printerId);
    m_printerStatus.insert(printerId, status);
    // A first status goes on even if it equals the default one, because the console row now has a
    // known status to show.
    if (known && before == status)
        return;
    const QString name = nameOfPrinter(printerId).value_or(QString::number(printerId));
    const bool wasHeld = before.blocksPrinting();
    if (status.blocksPrinting()) {
        // A blocked printer is logged again when its cause changes, such as from paper out to
        // cover open, but not when a detail changes that leaves the condition the same.
        if (!wasHeld || conditionOf(before) != conditionOf(status))
            addLog(conditionSentence(name, conditionOf(status)) +
                   QStringLiteral(" Its tickets wait until it is ready."));
    } else if (wasHeld) {
        addLog(QStringLiteral("%1 is ready again — printing what waited for it.").arg(name));
        // The new status is already stored at this point, so the drain no longer finds this
        // printer blocked.
        startDetached(drainQueue(), QStringLiteral("[bridge] printer ready"));
    }
    // Logged on the change to low paper, not on later reports that repeat it, and left out when
    // the paper has run out altogether.
    if (status.paperLow && !status.paperOut && !before.paperLow)
        addLog(conditionSentence(name, PrinterCondition::paperLow));
    notify();
    watchNotReadyPrinters();
}

void BridgeRuntime::watchNotReadyPrinters()
{
    bool someHeld = false;
    for (auto it = m_printerStatus.cbegin(); it != m_printerStatus.cend(); ++it)
        someHeld = someHeld || it->blocksPrinting();
    if (!m_running || !someHeld) {
        m_statusTimer.reset();
        return;
    }
    // An existing timer is kept. Making a new one on each status change would restart the period
    // and could put the re-check off again and again.
    if (!m_statusTimer) {
        m_statusTimer = m_clock.periodic(recheckEvery, [this] {
            startDetached(recheckNotReadyPrinters(),
                          QStringLiteral("[bridge] ask printers their state"));
        });
    }
}

QCoro::Task<> BridgeRuntime::recheckNotReadyPrinters()
{
    if (!m_running)
        co_return;
    const Ticket ticket = m_lifeCycle.ticket();
    // The printers are copied out before the first wait, because m_printers can be replaced while
    // this coroutine is suspended.
    QList<BridgePrinter> asked;
    for (const BridgePrinter &printer : std::as_const(m_printers)) {
        if (reportsNotReady(printer.id) && printer.isNetworked())
            asked.append(printer);
    }
    for (const BridgePrinter &printer : std::as_const(asked)) {
        const QString host = printer.ip->trimmed();
        std::optional<PrinterStatus> status;
        // Tells a failed call from one that returned without a status. The first leaves the
        // printer held; the second applies a default status, which releases it.
        bool answered = true;
        try {
            std::unique_ptr<PrinterTransport> transport =
                m_printerFactory(host, routeFor(printer.id, host));
            auto asking = transport->queryStatus();
            status = co_await std::move(asking);
        } catch (...) {
            // Unreachable now: it stays held, and is asked again.
            answered = false;
            debugLog(QStringLiteral("[bridge] asking %1 its state failed: %2")
                         .arg(host, describeError(std::current_exception())));
        }
        if (!ticket || !m_running)
            co_return;
        // The stored status may have been removed during the wait, and applying one now would
        // bring the entry back.
        if (!answered || !m_printerStatus.contains(printer.id))
            continue;
        // One that no longer answers is let go: its next job asks it itself.
        applyStatus(printer.id, status.value_or(PrinterStatus{}));
    }
}

QList<PrinterRow> BridgeRuntime::printerRows() const
{
    const QSet<qint64> busy = m_lanes ? m_lanes->busyPrinters() : QSet<qint64>();
    QList<PrinterRow> rows;
    for (const BridgePrinter &printer : m_printers) {
        PrinterRow row;
        row.id = printer.id;
        row.name = printer.name;
        row.address = printer.ip.value_or(QString()).trimmed();
        const auto status = m_printerStatus.constFind(printer.id);
        const bool statusKnown = status != m_printerStatus.constEnd();
        // The order decides what the row shows: silence outweighs the stored status, and a
        // blocking status outweighs a running job. A busy printer with low paper therefore shows
        // as printing until its job ends. Without any of these the row keeps its default
        // condition.
        if (m_darkPrinterIds.contains(printer.id))
            row.condition = PrinterCondition::notAnswering;
        else if (statusKnown && status->blocksPrinting())
            row.condition = conditionOf(*status);
        else if (busy.contains(printer.id))
            row.condition = PrinterCondition::printing;
        else if (statusKnown)
            row.condition = conditionOf(*status);
        row.noPaperSensor = !row.address.isEmpty() && m_statuslessHosts.contains(row.address);
        if (m_lastPrintedAt.contains(printer.id))
            row.lastPrintedAt = m_lastPrintedAt.value(printer.id);
        rows.append(row);
    }
    return rows;
}

// Sends straight to the printer rather than through the queue, and tells the outcome in one note
// whether it worked or not. An unknown id ends without a word.
QCoro::Task<> BridgeRuntime::printTest(qint64 printerId)
{
    const Ticket ticket = m_lifeCycle.ticket();
    const auto found =
        std::find_if(m_printers.cbegin(), m_printers.cend(),
                     [printerId](const BridgePrinter &p) { return p.id == printerId; });
    if (found == m_printers.cend())
        co_return;
    // A copy, since the list that found points into may be replaced during the send.
    const BridgePrinter printer = *found;
    if (!printer.isNetworked()) {
        note(QStringLiteral("Test ticket not printed: %1 has no network address.")
                 .arg(printer.name));
        co_return;
    }
    const QString host = printer.ip->trimmed();
    const bool askStatus = !m_statuslessHosts.contains(host);
    const QByteArray bytes = testTicket(printer.name, host, m_clock.now());
    std::unique_ptr<PrinterTransport> transport =
        m_printerFactory(host, routeFor(printer.id, host));
    QString line;
    std::optional<PrinterStatus> said;
    bool printed = false;
    try {
        auto cleared = clearedNow();
        auto sending = transport->send(bytes, askStatus, std::move(cleared));
        const PrintOutcome outcome = co_await std::move(sending);
        printed = true;
        // The status after printing is the newer one; the one from before is used when none
        // followed.
        said = outcome.after ? outcome.after : outcome.before;
        line = QStringLiteral("Test ticket printed on %1.").arg(printer.name);
    } catch (const PrinterNotReady &error) {
        // A refusal carries the printer's status as well, so a failed test also starts the hold
        // and its re-checks.
        said = error.status();
        line = QStringLiteral("Test ticket not printed: ") +
               conditionSentence(printer.name, conditionOf(error.status()));
    } catch (const PrinterUnreachable &) {
        line = QStringLiteral("Test ticket not printed: %1 did not answer at %2.")
                   .arg(printer.name, host);
    } catch (...) {
        line = QStringLiteral("Test ticket not printed on %1: %2")
                   .arg(printer.name, messageForPeople(std::current_exception()));
    }
    // Asks just whether the runtime still exists, which the member accesses below need, and not
    // whether the ticket still holds.
    if (!ticket.ownerAlive())
        co_return;
    if (printed)
        m_lastPrintedAt.insert(printer.id, m_clock.now());
    note(line);
    // Comes last because it may log, notify and start a drain, which should follow the note on the
    // test itself.
    if (said)
        applyStatus(printer.id, *said);
}

} // namespace bridge
