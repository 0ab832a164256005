// What the printers say of themselves: holding one that cannot print, asking
// it again until it can, the rows the console shows, and the test ticket.
#include "engine/bridge_runtime.h"

#include "async/detached.h"
#include "async/shared_operation.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "printing/printer_address.h"
#include "printing/printer_service.h"
#include "printing/printer_unreachable.h"
#include "printing/test_ticket.h"

#include <QScopeGuard>

#include <vector>

namespace bridge {

// The order of the checks is the ranking: the first flag set wins. A status with both coverOpen
// and paperLow gives coverOpen, and one with paperOut and offline gives paperOut. Moving a check
// changes what the log, the holds and the rows say.
PrinterCondition BridgeRuntime::conditionOf(const PrinterStatus &status)
{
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

// A mute printer counts as not ready whatever its last stored status says. One with neither a mute
// mark nor a stored status counts as ready, so a printer not heard from yet still gets tickets.
bool BridgeRuntime::reportsNotReady(qint64 printerId) const
{
    if (m_mutePrinterIds.contains(printerId))
        return true;
    const auto found = m_printerStatus.constFind(printerId);
    return found != m_printerStatus.constEnd() && found->blocksPrinting();
}

// Hands out a copy, which stays good if m_printers changes afterwards.
std::optional<BridgePrinter> BridgeRuntime::printerWithId(qint64 printerId) const
{
    for (const BridgePrinter &printer : m_printers) {
        if (printer.id == printerId)
            return printer;
    }
    return std::nullopt;
}

QString BridgeRuntime::UnprintedTicket::text() const
{
    return QStringLiteral("Ticket %1 did not print on %2: print it again from the web app")
        .arg(QString::number(jobId), printerName);
}

void BridgeRuntime::addUnprinted(const PrintJob &job, const QString &printerName)
{
    // Put in front, so the list runs from newest to oldest.
    m_unprinted.prepend(UnprintedTicket{job.id, job.printerId, printerName});
    notify();
}

void BridgeRuntime::dismissUnprinted(qint64 jobId)
{
    // Removes each entry with this job id, should there be more than one. An unknown id changes
    // nothing and notifies nobody.
    const auto gone = m_unprinted.removeIf(
        [jobId](const UnprintedTicket &ticket) { return ticket.jobId == jobId; });
    if (gone > 0)
        notify();
}

// Holds a printer whose state cannot be told. The map's value keeps the kind: true for garbled
// bytes, false for silence. The mark stays until applyStatus takes it away, and the stored status
// is left as it was.
void BridgeRuntime::markMute(qint64 printerId, bool garbled)
{
    const bool known = m_mutePrinterIds.contains(printerId);
    // The same finding at each re-check would fill the log, so a repeat ends here. A change of
    // kind, say from silent to garbled, goes on and is logged.
    if (known && m_mutePrinterIds.value(printerId) == garbled)
        return;
    m_mutePrinterIds.insert(printerId, garbled);
    const QString name = nameOfPrinter(printerId).value_or(QString::number(printerId));
    addLog((garbled ? QStringLiteral("%1 answers with bytes that are no status.")
                    : QStringLiteral("%1 does not say whether it can print."))
               .arg(name) +
           QStringLiteral(" Its tickets wait until it answers."));
    notify();
    // The mark was set above, so the re-check timer starts if the engine is running. Without it
    // nothing here would ask the printer again.
    watchNotReadyPrinters();
}

// Gives the reason a job must wait, or nothing when it may go ahead. The checks run from
// unreachable over mute to a blocking status, and the first that fits names the reason. A job
// without a printer id is not held here.
std::optional<BridgeRuntime::Hold> BridgeRuntime::holdFor(const PrintJob &job) const
{
    if (!job.printerId)
        return std::nullopt;
    // Falls back from the printer's name to the job's own address, and to an empty name when it
    // has neither.
    const QString name = nameOfPrinter(job.printerId).value_or(job.ip.value_or(QString()));
    if (m_heldPrinterIds.contains(*job.printerId)) {
        return Hold{QStringLiteral("Printer unreachable from this device."),
                    QStringLiteral("%1 did not answer.").arg(name)};
    }
    // Must come before the reportsNotReady check, which is true for mute printers as well. There,
    // a mute printer without a stored status would be described from a default PrinterStatus
    // instead of as unknown.
    if (m_mutePrinterIds.contains(*job.printerId)) {
        const QString why = conditionSentence(name, PrinterCondition::unknownState);
        return Hold{why, why};
    }
    if (reportsNotReady(*job.printerId)) {
        const QString why =
            conditionSentence(name, conditionOf(m_printerStatus.value(*job.printerId)));
        return Hold{why, why};
    }
    return std::nullopt;
}

// Reachable printers that are neither busy, being asked, nor reporting not ready. With 1, 2 and 3
// reachable, 2 being asked and 3 busy, the result is just 1. Though const, it also sets
// m_pullPassedAsking, which tells checkIdlePrinters that a pull went past a printer and must be
// made up for.
QList<qint64> BridgeRuntime::pullablePrinterIds(const PrintLanes &lanes) const
{
    const QSet<qint64> busy = lanes.busyPrinters();
    QList<qint64> ids;
    for (const qint64 id : m_reachablePrinterIds) {
        // One being asked its state is left for the pass after its answer.
        if (m_askingPrinterIds.contains(id))
            m_pullPassedAsking = true;
        else if (!busy.contains(id) && !reportsNotReady(id))
            ids.append(id);
    }
    return ids;
}

// The known printers a pull does not name for a lasting reason: busy ones and those being asked
// are not counted as left out. With printers 1 to 4, 1 named, 2 busy and 3 being asked, the result
// is just 4.
QSet<qint64> BridgeRuntime::leftOutOfPull(const QList<qint64> &named, const PrintLanes &lanes) const
{
    const QSet<qint64> busy = lanes.busyPrinters();
    QSet<qint64> out;
    for (const BridgePrinter &printer : m_printers) {
        if (!named.contains(printer.id) && !busy.contains(printer.id) &&
            !m_askingPrinterIds.contains(printer.id))
            out.insert(printer.id);
    }
    return out;
}

void BridgeRuntime::applyStatus(qint64 printerId, const PrinterStatus &status)
{
    // A printer not heard from yet reads as ready with nothing to say.
    const bool known = m_printerStatus.contains(printerId);
    // A readable status ends muteness. The removal also tells whether there was any, which the
    // checks below need, since the stored status may be unchanged.
    const bool wasMute = m_mutePrinterIds.remove(printerId);
    const PrinterStatus before = m_printerStatus.value(printerId);
    m_printerStatus.insert(printerId, status);
    // An unchanged status ends here unless it lifts a mute mark. The known flag matters for a
    // first answer: one equal to the default status would otherwise look unchanged and no screen
    // would be told.
    if (known && before == status && !wasMute)
        return;
    const QString name = nameOfPrinter(printerId).value_or(QString::number(printerId));
    const bool wasHeld = before.blocksPrinting() || wasMute;
    if (status.blocksPrinting()) {
        // Logged when the hold begins or its leading reason changes. Paper out followed by cover
        // open gives two lines; paper out reported again with another, lower-ranked flag gives no
        // second one.
        if (!wasHeld || conditionOf(before) != conditionOf(status))
            addLog(conditionSentence(name, conditionOf(status)) +
                   QStringLiteral(" Its tickets wait until it is ready."));
    } else if (wasHeld) {
        // Said only when tickets are known to wait: often none did.
        addLog(m_waiting.forPrinter(printerId).tickets > 0
                   ? QStringLiteral("%1 is ready again — printing what waited for it.").arg(name)
                   : QStringLiteral("%1 is ready again.").arg(name));
        // The new status is stored and the mute mark gone by now, so reportsNotReady no longer
        // keeps this printer out of the drain. Started before those changes, the drain could pass
        // it by again.
        startDetached(drainQueue(), QStringLiteral("[bridge] printer ready"));
    }
    // Warns when low paper first shows, not at each later status that still has it. With paper out
    // as well, the message above has already said the worse.
    if (status.paperLow && !status.paperOut && !before.paperLow)
        addLog(conditionSentence(name, PrinterCondition::paperLow));
    notify();
    watchNotReadyPrinters();
}

// Brings the re-check timer in line with the state: it exists while the engine runs and at least
// one printer is mute or blocked. Call it after each change to either map. A timer already there
// is kept, so repeated calls do not push the next re-check back.
void BridgeRuntime::watchNotReadyPrinters()
{
    bool someHeld = !m_mutePrinterIds.isEmpty();
    for (auto it = m_printerStatus.cbegin(); it != m_printerStatus.cend(); ++it)
        someHeld = someHeld || it->blocksPrinting();
    if (!m_running || !someHeld) {
        m_statusTimer.reset();
        return;
    }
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
    // All at once, so a slow printer holds up no other; one still answering
    // the last question is not asked over it.
    QList<BridgePrinter> asked;
    // One printing or taking a test ticket is left be: some printers take
    // one connection at a time, and that job says its state anyway.
    const QSet<qint64> busy = m_lanes ? m_lanes->busyPrinters() : QSet<qint64>();
    // The printers are picked first and asked afterwards, from a copy, because an answer may reach
    // applyStatus and its listeners before the loop is over.
    for (const BridgePrinter &printer : std::as_const(m_printers)) {
        if (reportsNotReady(printer.id) && printer.isNetworked() && !busy.contains(printer.id) &&
            !m_testingPrinterIds.contains(printer.id))
            asked.append(printer);
    }
    // A question may end at once and change the printers: none is read meanwhile.
    std::vector<QCoro::Task<>> questions;
    for (const BridgePrinter &printer : std::as_const(asked)) {
        StateQuestion &question = m_stateQuestions[printer.id];
        questions.push_back(
            joinOrStartIn(question.operation, question.epoch, ticket,
                          [this, printer, ticket] { return askState(printer, ticket); }));
    }
    // The questions are already under way, so waiting for them in turn takes about as long as the
    // slowest: three of 2 s each take about 2 s, not 6. After each wait the engine may have
    // stopped or moved on, which ends the round.
    for (QCoro::Task<> &question : questions) {
        co_await std::move(question);
        if (!ticket || !m_running)
            co_return;
    }
}

// Takes the printer by value, since the caller's list may be gone before the answer comes. There
// are three ends: an answer goes to takeAnswer, an unreachable printer is marked dark, and any
// other failure is written to the debug log and leaves the printer's state alone.
QCoro::Task<> BridgeRuntime::askState(BridgePrinter printer, Ticket ticket)
{
    const QString host = printer.ip.value_or(QString()).trimmed();
    if (host.isEmpty())
        co_return;
    std::optional<StatusAnswer> answer;
    bool unreachable = false;
    try {
        // The transport lives inside the try block, so it is destroyed before the answer is
        // applied. Applying it may start a drain that dials the same printer, and some take one
        // connection at a time.
        std::unique_ptr<PrinterTransport> transport =
            m_printerFactory(host, routeFor(printer.id, host));
        auto asking = transport->queryStatus();
        answer = co_await std::move(asking);
    } catch (const PrinterUnreachable &) {
        unreachable = true;
    } catch (...) {
        debugLog(QStringLiteral("[bridge] asking %1 its state failed: %2")
                     .arg(host, describeError(std::current_exception())));
    }
    // The wait may have outlasted this run of the engine. The ticket is tested before any member
    // is touched, and a late answer is dropped rather than applied to the printers of a later run.
    if (!ticket || !m_running)
        co_return;
    // A printer already known to be dark is skipped, so its silence is logged once and not at each
    // question.
    if (unreachable && !m_darkPrinterIds.contains(printer.id)) {
        // Gone dark between tickets: its next ones go back until it answers.
        addLog(conditionSentence(printer.name, PrinterCondition::notAnswering) +
               QStringLiteral(" Its tickets go back to the queue until it answers."));
        markUnreachable(printer.id);
        invalidateReachability();
    }
    if (answer)
        takeAnswer(printer, *answer);
}

// Records what kind of answerer the printer is, then turns the answer into a status or a mute
// mark.
void BridgeRuntime::takeAnswer(const BridgePrinter &printer, const StatusAnswer &answer)
{
    const QString host = printer.ip.value_or(QString()).trimmed();
    // These three are read before asked() records the new answer. Read afterwards, they could
    // already include it, and neither the change on the card nor the rule for silence below would
    // work.
    const bool gaveStateBefore = m_answers.answersStatus(host);
    const bool statuslessBefore = m_answers.isStatusless(host);
    const bool confirmedBefore = m_answers.confirms(host);
    m_answers.asked(host, answer, m_clock.now());
    // The card says what kind of word the printer gives.
    if (m_answers.isStatusless(host) != statuslessBefore ||
        m_answers.confirms(host) != confirmedBefore)
        notify();
    switch (answer.kind) {
    case StatusAnswer::Kind::status:
        applyStatus(printer.id, answer.status);
        break;
    // Garbled bytes hold the printer even if it has never given a readable status, unlike silence.
    case StatusAnswer::Kind::garbled:
        markMute(printer.id, true);
        break;
    // The default status given here lifts an earlier hold: a printer marked for garbled bytes that
    // has never given a state and is now silent loses its mark and is drained again. With nothing
    // stored and no mark there is nothing to lift, so nothing happens.
    case StatusAnswer::Kind::silent:
        // One that never answered is not held for it; one that did is
        // held, since its state is unknown.
        if (gaveStateBefore)
            markMute(printer.id, false);
        else if (m_printerStatus.contains(printer.id) || m_mutePrinterIds.contains(printer.id))
            applyStatus(printer.id, PrinterStatus{});
        break;
    }
}

// Unlike the re-check timer, this one depends on the engine running and not on any printer's
// state. Calling it again while the timer exists changes nothing.
void BridgeRuntime::watchIdlePrinters()
{
    if (!m_running) {
        m_idleCheckTimer.reset();
        return;
    }
    if (!m_idleCheckTimer) {
        m_idleCheckTimer = m_clock.periodic(idleCheckEvery, [this] {
            startDetached(checkIdlePrinters(), QStringLiteral("[bridge] check idle printers"));
        });
    }
}

// Asks printers that seem fine whether they still are, one after another. Each is kept out of
// pulls just while its own question runs, so a slow one does not block the rest.
QCoro::Task<> BridgeRuntime::checkIdlePrinters()
{
    if (!m_running || m_checkingIdle)
        co_return; // the last round is still asking: a printer is asked once at a time
    const Ticket ticket = m_lifeCycle.ticket();
    m_checkingIdle = true;
    // Clears the flag on each way out, early returns and exceptions included; left set, it would
    // end all later rounds at once. The guard may run after the engine is gone, so it asks the
    // ticket before touching a member.
    auto done = qScopeGuard([this, ticket] {
        if (ticket.ownerAlive())
            m_checkingIdle = false;
    });
    // Dark and held ones have re-checks of their own.
    QList<BridgePrinter> idle;
    for (const BridgePrinter &printer : std::as_const(m_printers)) {
        if (printer.isNetworked() && !m_darkPrinterIds.contains(printer.id) &&
            !m_heldPrinterIds.contains(printer.id) && !reportsNotReady(printer.id))
            idle.append(printer);
    }
    for (const BridgePrinter &printer : std::as_const(idle)) {
        const QString host = printer.ip->trimmed();
        // Looked up anew for each printer, because a job may have started on it while the ones
        // before it were being asked.
        const bool busy = m_lanes && m_lanes->busyPrinters().contains(printer.id);
        if (busy || !m_answers.planFor(host, {}, m_clock.now()).askStatus)
            continue;
        // No job dials it meanwhile: a printer may serve one connection at a time.
        m_askingPrinterIds.insert(printer.id);
        auto asking = askState(printer, ticket);
        co_await std::move(asking);
        // Tests that the engine still exists, not that the ticket is current. After a stop or
        // restart the id must still come out of m_askingPrinterIds, or pullablePrinterIds would go
        // on skipping that printer.
        if (!ticket.ownerAlive())
            co_return;
        m_askingPrinterIds.remove(printer.id);
        // If a pull passed a printer by during the question, its tickets have had no turn, so a
        // drain is started now that the id is out of the set. The exchange comes first in the
        // condition, so the flag is cleared even when the ticket is stale.
        if (std::exchange(m_pullPassedAsking, false) && ticket && m_running)
            startDetached(drainQueue(), QStringLiteral("[bridge] after an idle question"));
        if (!ticket || !m_running)
            co_return;
    }
}

// Builds a row for each known printer from the separate maps and sets, without asking the printers
// anything.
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
        // The first match wins. A dark printer that last reported paper out shows as not
        // answering, and a busy one low on paper shows as printing. One neither dark, busy nor
        // heard from keeps the row's default condition.
        if (m_darkPrinterIds.contains(printer.id))
            row.condition = PrinterCondition::notAnswering;
        else if (statusKnown && status->blocksPrinting())
            row.condition = conditionOf(*status);
        else if (busy.contains(printer.id))
            row.condition = PrinterCondition::printing;
        else if (statusKnown)
            row.condition = conditionOf(*status);
        // Overrides the choice above, because a stored status is out of date once the printer has
        // gone mute. Darkness still ranks higher.
        if (m_mutePrinterIds.contains(printer.id) && !m_darkPrinterIds.contains(printer.id))
            row.condition = PrinterCondition::unknownState;
        // Comes last and so outranks the rest, darkness included: an address that is not allowed
        // needs correcting before any other state matters.
        if (!row.address.isEmpty() && !isPrinterAddress(row.address, *m_serverIsLocal))
            row.condition = PrinterCondition::notAPrinterAddress;
        row.noPaperSensor = !row.address.isEmpty() && m_answers.isStatusless(row.address);
        row.confirmsPrinting = !row.address.isEmpty() && m_answers.confirms(row.address);
        if (m_lastPrintedAt.contains(printer.id))
            row.lastPrintedAt = m_lastPrintedAt.value(printer.id);
        const WaitingTickets::Count waiting = m_waiting.forPrinter(printer.id);
        row.waitingTickets = waiting.tickets;
        row.waitingSince = waiting.since;
        rows.append(row);
    }
    return rows;
}

// Prints one test ticket and turns each way it can end into a line of text. What was learned is
// collected in local variables and applied after the send, once the ticket shows whether it still
// concerns this run.
QCoro::Task<BridgeRuntime::TestOutcome> BridgeRuntime::printTest(qint64 printerId)
{
    const Ticket ticket = m_lifeCycle.ticket();
    const auto found =
        std::find_if(m_printers.cbegin(), m_printers.cend(),
                     [printerId](const BridgePrinter &p) { return p.id == printerId; });
    if (found == m_printers.cend())
        co_return TestOutcome{};
    // A copy, since the list may change during the waits below and leave the iterator dangling.
    const BridgePrinter printer = *found;
    if (!printer.isNetworked()) {
        const TestOutcome outcome{
            false, QStringLiteral("Test ticket not printed: %1 has no network address.")
                       .arg(printer.name)};
        note(outcome.line);
        co_return outcome;
    }
    // A question to it still under way goes first, for the same reason.
    const auto asking = m_stateQuestions.find(printerId);
    if (asking != m_stateQuestions.end() && asking->second.operation &&
        !asking->second.operation->isDone()) {
        // Holding its own share keeps the operation alive during the wait, even if the entry in
        // m_stateQuestions is replaced or removed.
        const std::shared_ptr<SharedOperation> question = asking->second.operation;
        co_await question->wait();
        if (!ticket.ownerAlive())
            co_return TestOutcome{};
    }
    // Keeps recheckNotReadyPrinters from dialling the printer during the test. The guard takes the
    // id out again on each way out, as long as the engine exists.
    m_testingPrinterIds.insert(printerId);
    auto tested = qScopeGuard([this, ticket, printerId] {
        if (ticket.ownerAlive())
            m_testingPrinterIds.remove(printerId);
    });
    const QString host = printer.ip->trimmed();
    const QDateTime now = m_clock.now();
    const SendPlan plan = m_answers.planFor(host, escpos::processIdForOther(now), now);
    const QByteArray bytes = testTicket(printer.name, host, now);
    std::unique_ptr<PrinterTransport> transport =
        m_printerFactory(host, routeFor(printer.id, host));
    QString line;
    std::optional<PrinterStatus> said;
    std::optional<PrintOutcome> printed;
    bool unreachable = false;
    bool gaveState = false; // on a test that went wrong
    std::optional<bool> mute;
    try {
        auto cleared = clearedNow();
        auto sending = transport->send(bytes, plan, std::move(cleared));
        printed = co_await std::move(sending);
        // The status read after printing is the newer one, so it is preferred; the one from before
        // serves when there is none.
        said = printed->after ? printed->after : printed->before;
        line = QStringLiteral("Test ticket printed on %1.").arg(printer.name);
    } catch (const PrinterNotReady &error) {
        said = error.status();
        gaveState = true;
        line = QStringLiteral("Test ticket not printed: ") +
               conditionSentence(printer.name, conditionOf(error.status()));
    } catch (const NotAPrinterAddress &) {
        line = QStringLiteral("Test ticket not printed: ") +
               notAPrinterAddressText(printer.name, host);
    } catch (const PrinterUnreachable &) {
        unreachable = true;
        line = QStringLiteral("Test ticket not printed: %1 did not answer at %2.")
                   .arg(printer.name, host);
    } catch (const PrinterNoAnswer &error) {
        // Left unset, mute means this failure did not occur. When set, its value is the kind
        // markMute expects: true for garbled, false for silence.
        mute = error.garbled();
        line = QStringLiteral("Test ticket not printed: ") +
               conditionSentence(printer.name, PrinterCondition::unknownState);
    } catch (const PrinterWriteError &error) {
        // The error may carry a status, and gaveState says separately whether the printer itself
        // gave one. The two are applied independently below.
        said = error.status();
        gaveState = error.gaveState();
        line = QStringLiteral("Test ticket not printed on %1: %2")
                   .arg(printer.name, QString::fromStdString(error.what()));
    } catch (...) {
        line = QStringLiteral("Test ticket not printed on %1: %2")
                   .arg(printer.name, messageForPeople(std::current_exception()));
    }
    // Success means that send returned without throwing. Each catch leaves printed empty, so a
    // failure carries its line and false.
    const TestOutcome outcome{printed.has_value(), line};
    if (!ticket.ownerAlive())
        co_return outcome;
    note(line);
    // The person still gets the line noted above after a restart, but from here on printer state
    // is changed, which needs a current ticket.
    if (!ticket)
        co_return outcome; // the printers it speaks of are an earlier epoch's
    if (printed) {
        m_lastPrintedAt.insert(printer.id, m_clock.now());
        m_answers.delivered(host, plan, *printed, m_clock.now());
    }
    if (gaveState)
        m_answers.gaveState(host);
    // The card shows at once what the test found.
    if (said)
        applyStatus(printer.id, *said);
    if (mute)
        markMute(printer.id, *mute);
    // As in askState, a printer already dark is not marked again. A stopped engine leaves
    // reachability alone.
    if (unreachable && m_running && !m_darkPrinterIds.contains(printer.id)) {
        markUnreachable(printer.id);
        invalidateReachability();
    }
    co_return outcome;
}

} // namespace bridge
