// What the printers say of themselves: holding one that cannot print, asking
// it again until it can, asking idle ones now and then, and the test ticket.
#include "engine/printer_fleet.h"

#include "async/detached.h"
#include "engine/waiting_tickets.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "printing/printer_address.h"
#include "printing/printer_unreachable.h"
#include "printing/test_ticket.h"
#include "server/bridge_api_exception.h"

#include <QScopeGuard>

#include <vector>

namespace bridge {

void PrinterFleet::applyStatus(qint64 printerId, const PrinterStatus &status)
{
    // A printer not heard from yet reads as ready with nothing to say.
    State &state = m_states[printerId];
    const bool known = state.said.has_value();
    const bool wasMute = std::exchange(state.mute, std::nullopt).has_value();
    const PrinterStatus before = state.said.value_or(PrinterStatus{});
    state.said = status;
    if (known && before == status && !wasMute)
        return;
    const QString name = nameOf(printerId).value_or(QString::number(printerId));
    const bool wasHeld = before.blocksPrinting() || wasMute;
    if (status.blocksPrinting()) {
        if (!wasHeld || conditionOf(before) != conditionOf(status))
            m_context.say(conditionSentence(name, conditionOf(status)) +
                          QStringLiteral(" Its tickets wait until it is ready."));
    } else if (wasHeld) {
        // Said only when tickets are known to wait: often none did.
        m_context.say(
            m_waiting.forPrinter(printerId).tickets > 0
                ? QStringLiteral("%1 is ready again — printing what waited for it.").arg(name)
                : QStringLiteral("%1 is ready again.").arg(name));
        drainSoon(QStringLiteral("[bridge] printer ready"));
    }
    if (status.paperLow && !status.paperOut && !before.paperLow)
        m_context.say(conditionSentence(name, PrinterCondition::paperLow));
    m_context.changed();
    watchNotReadyPrinters();
}

void PrinterFleet::markMute(qint64 printerId, bool garbled)
{
    State &state = m_states[printerId];
    if (state.mute == garbled)
        return;
    state.mute = garbled;
    const QString name = nameOf(printerId).value_or(QString::number(printerId));
    m_context.say((garbled ? QStringLiteral("%1 answers with bytes that are no status.")
                           : QStringLiteral("%1 does not say whether it can print."))
                      .arg(name) +
                  QStringLiteral(" Its tickets wait until it answers."));
    m_context.changed();
    watchNotReadyPrinters();
}

void PrinterFleet::watchNotReadyPrinters()
{
    const bool someHeld = std::any_of(m_states.begin(), m_states.end(), [](const auto &entry) {
        const State &state = entry.second;
        return state.mute || (state.said && state.said->blocksPrinting());
    });
    if (!m_context.running() || !someHeld) {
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

QCoro::Task<> PrinterFleet::recheckNotReadyPrinters()
{
    if (!m_context.running())
        co_return;
    const Ticket ticket = m_context.ticket();
    // All at once, so a slow printer holds up no other; one still answering
    // the last question is not asked over it.
    QList<BridgePrinter> asked;
    // One printing or taking a test ticket is left be: some printers take
    // one connection at a time, and that job says its state anyway.
    const QSet<qint64> busy = m_hooks.busyPrinters();
    for (const BridgePrinter &printer : std::as_const(m_printers)) {
        const State *state = stateOf(printer.id);
        const bool askable = printer.isNetworked() || queueOf(printer.id);
        if (reportsNotReady(printer.id) && askable && !busy.contains(printer.id) &&
            !(state && state->testing))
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
    for (QCoro::Task<> &question : questions) {
        co_await std::move(question);
        if (!ticket || !m_context.running())
            co_return;
    }
}

QCoro::Task<> PrinterFleet::askState(BridgePrinter printer, Ticket ticket)
{
    if (queueOf(printer.id)) {
        auto asking = askQueue(printer, ticket);
        co_await std::move(asking);
        co_return;
    }
    const QString host = printer.ip.value_or(QString()).trimmed();
    if (host.isEmpty())
        co_return;
    std::optional<StatusAnswer> answer;
    bool unreachable = false;
    try {
        std::unique_ptr<PrinterTransport> transport = transportFor(printer.id, host);
        auto asking = transport->queryStatus();
        answer = co_await std::move(asking);
    } catch (const PrinterUnreachable &) {
        unreachable = true;
    } catch (...) {
        debugLog(QStringLiteral("[bridge] asking %1 its state failed: %2")
                     .arg(host, describeError(std::current_exception())));
    }
    if (!ticket || !m_context.running())
        co_return;
    if (unreachable && !isDark(printer.id)) {
        // Gone dark between tickets: its next ones go back until it answers.
        m_context.say(conditionSentence(printer.name, PrinterCondition::notAnswering) +
                      QStringLiteral(" Its tickets go back to the queue until it answers."));
        markUnreachable(printer.id);
        invalidate();
    }
    if (answer)
        takeAnswer(printer, *answer);
}

void PrinterFleet::takeAnswer(const BridgePrinter &printer, const StatusAnswer &answer)
{
    const QString host = printer.ip.value_or(QString()).trimmed();
    const bool gaveStateBefore = m_answers.answersStatus(host);
    const bool statuslessBefore = m_answers.isStatusless(host);
    const bool confirmedBefore = m_answers.confirms(host);
    m_answers.asked(host, answer, m_clock.now());
    // The card says what kind of word the printer gives.
    if (m_answers.isStatusless(host) != statuslessBefore ||
        m_answers.confirms(host) != confirmedBefore)
        m_context.changed();
    switch (answer.kind) {
    case StatusAnswer::Kind::status:
        applyStatus(printer.id, answer.status);
        break;
    case StatusAnswer::Kind::garbled:
        markMute(printer.id, true);
        break;
    case StatusAnswer::Kind::silent: {
        // One that never answered is not held for it; one that did is
        // held, since its state is unknown.
        const State *state = stateOf(printer.id);
        if (gaveStateBefore)
            markMute(printer.id, false);
        else if (state && (state->said || state->mute))
            applyStatus(printer.id, PrinterStatus{});
        break;
    }
    }
}

void PrinterFleet::startWatching()
{
    // A printer still held from the last run (a refusal stopped it) is asked
    // again, or it would stay out of pulls for good.
    watchNotReadyPrinters();
    watchIdlePrinters();
}

void PrinterFleet::stopWatching()
{
    m_recheckTimer.reset();
    m_statusTimer.reset();
    m_idleCheckTimer.reset();
}

void PrinterFleet::watchIdlePrinters()
{
    if (!m_context.running()) {
        m_idleCheckTimer.reset();
        return;
    }
    if (!m_idleCheckTimer) {
        m_idleCheckTimer = m_clock.periodic(idleCheckEvery, [this] {
            startDetached(checkIdlePrinters(), QStringLiteral("[bridge] check idle printers"));
        });
    }
}

QCoro::Task<> PrinterFleet::checkIdlePrinters()
{
    if (!m_context.running() || m_checkingIdle)
        co_return; // the last round is still asking: a printer is asked once at a time
    const Ticket ticket = m_context.ticket();
    m_checkingIdle = true;
    auto done = qScopeGuard([this, ticket] {
        if (ticket.ownerAlive())
            m_checkingIdle = false;
    });
    // Dark and held ones have re-checks of their own.
    QList<BridgePrinter> idle;
    for (const BridgePrinter &printer : std::as_const(m_printers)) {
        const State *state = stateOf(printer.id);
        const bool askable = printer.isNetworked() || queueOf(printer.id);
        if (askable && !(state && (state->dark || state->held)) && !reportsNotReady(printer.id))
            idle.append(printer);
    }
    for (const BridgePrinter &printer : std::as_const(idle)) {
        const bool busy = m_hooks.busyPrinters().contains(printer.id);
        // A queue always says how it is; a printer that never did is not asked.
        if (busy || (!queueOf(printer.id) && !planFor(answersKey(printer), {}).askStatus))
            continue;
        // No job dials it meanwhile: a printer may serve one connection at a time.
        m_states[printer.id].asking = true;
        auto asking = askState(printer, ticket);
        co_await std::move(asking);
        if (!ticket.ownerAlive())
            co_return;
        if (ticket && m_context.running() && !isDark(printer.id)) {
            auto askingWho = askWhoItIs(printer, ticket);
            co_await std::move(askingWho);
            if (!ticket.ownerAlive())
                co_return;
        }
        m_states[printer.id].asking = false;
        if (std::exchange(m_pullPassedAsking, false) && ticket && m_context.running())
            drainSoon(QStringLiteral("[bridge] after an idle question"));
        if (!ticket || !m_context.running())
            co_return;
    }
}

QCoro::Task<PrinterFleet::TestOutcome> PrinterFleet::printTest(qint64 printerId)
{
    const Ticket ticket = m_context.ticket();
    const std::optional<BridgePrinter> found = printerWithId(printerId);
    if (!found)
        co_return TestOutcome{};
    const BridgePrinter printer = *found;
    const std::optional<QString> queue = queueOf(printer.id);
    if (!printer.isNetworked() && !queue) {
        const TestOutcome outcome{
            false, QStringLiteral("Test ticket not printed: %1 has no network address.")
                       .arg(printer.name)};
        m_context.say(outcome.line);
        m_context.changed();
        co_return outcome;
    }
    // A question to it still under way goes first, for the same reason.
    const auto asking = m_stateQuestions.find(printerId);
    if (asking != m_stateQuestions.end() && asking->second.operation &&
        !asking->second.operation->isDone()) {
        const std::shared_ptr<SharedOperation> question = asking->second.operation;
        co_await question->wait();
        if (!ticket.ownerAlive())
            co_return TestOutcome{};
    }
    m_states[printerId].testing = true;
    auto tested = qScopeGuard([this, ticket, printerId] {
        if (ticket.ownerAlive())
            m_states[printerId].testing = false;
    });
    // Where it goes: its queue, which the ticket names, or its address.
    const QString host = queue ? *queue : printer.ip->trimmed();
    const QDateTime now = m_clock.now();
    const SendPlan plan = planFor(host, escpos::processIdForOther(now));
    const QByteArray bytes = testTicket(printer.name, host, now);
    std::unique_ptr<PrinterTransport> transport = transportFor(printer.id, host);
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
        mute = error.garbled();
        line = QStringLiteral("Test ticket not printed: ") +
               conditionSentence(printer.name, PrinterCondition::unknownState);
    } catch (const PrinterWriteError &error) {
        said = error.status();
        gaveState = error.gaveState();
        line = QStringLiteral("Test ticket not printed on %1: %2")
                   .arg(printer.name, QString::fromStdString(error.what()));
    } catch (...) {
        line = QStringLiteral("Test ticket not printed on %1: %2")
                   .arg(printer.name, messageForPeople(std::current_exception()));
    }
    const TestOutcome outcome{printed.has_value(), line};
    if (!ticket.ownerAlive())
        co_return outcome;
    m_context.say(line);
    m_context.changed();
    if (!ticket)
        co_return outcome; // the printers it speaks of are an earlier epoch's
    if (printed) {
        m_states[printer.id].lastPrintedAt = m_clock.now();
        m_answers.delivered(host, plan, *printed, m_clock.now());
    }
    if (gaveState)
        m_answers.gaveState(host);
    // The card shows at once what the test found.
    if (said)
        applyStatus(printer.id, *said);
    if (mute)
        markMute(printer.id, *mute);
    if (unreachable && m_context.running() && !isDark(printer.id)) {
        markUnreachable(printer.id);
        invalidate();
    }
    co_return outcome;
}

} // namespace bridge
