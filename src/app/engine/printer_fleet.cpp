// The printers' records: what a pull may name, why one is held, the rows the
// console shows, and what a job's printer said.
#include "engine/printer_fleet.h"

#include "engine/printer_follower.h"
#include "engine/waiting_tickets.h"
#include "models/print_job.h"
#include "platform/clock.h"
#include "printing/network_monitor.h"
#include "printing/printer_address.h"

#include <algorithm>

namespace bridge {

namespace {

// routeFor takes a source address equal to this one as no route at all.
const QHostAddress anyIPv4(QHostAddress::AnyIPv4);

// The transport for an address no printer has: nothing is dialled.
class RefusedAddress final : public PrinterTransport
{
public:
    explicit RefusedAddress(QString host) : m_host(std::move(host)) {}
    QCoro::Task<PrintOutcome> send(QByteArray, SendPlan, Clearance) const override
    {
        // With no co_await or co_return this is a plain function, so the exception leaves at the
        // call itself and not when the task is awaited. A caller's try block has to cover the call
        // too.
        throw NotAPrinterAddress(m_host);
    }
    QCoro::Task<StatusAnswer> queryStatus() const override { throw NotAPrinterAddress(m_host); }

private:
    QString m_host;
};

} // namespace

// The clock is read from m_context because the parameter has been moved from by then, which relies
// on m_context being declared before m_clock.
PrinterFleet::PrinterFleet(EngineContext context, Hooks hooks, const WaitingTickets &waiting,
                           Reach reach)
    : m_context(std::move(context)), m_clock(*m_context.clock), m_hooks(std::move(hooks)),
      m_waiting(waiting),
      m_probe(probeTimeout, reach.port, m_clock, std::move(reach.lister), reach.connector),
      m_networkMonitor(std::make_unique<NetworkMonitor>(m_clock, std::move(reach.networkPlatform))),
      m_transports(std::move(reach.transports)),
      m_queues(reach.queues ? reach.queues : &PrintQueues::system())
{
    // What may be dialled is decided here, for jobs, questions, test tickets
    // and probes alike, and again for what a name resolves to; the flag
    // outlives the fleet for calls still running.
    const DialRule dialable = [serverIsLocal = m_serverIsLocal](const QString &address) {
        // The flag is read on each call, so a rule handed out earlier follows a later change of
        // it.
        return isPrinterAddress(address, *serverIsLocal);
    };
    if (!m_transports) {
        m_transports = [clock = &m_clock, port = reach.port,
                        dialable](const QString &host, const std::optional<QHostAddress> &source) {
            return std::make_unique<LanPrinterService>(host, port, source, *clock, dialable);
        };
    }
    // Wraps whichever factory is in place, so the rule also covers one that came in through
    // `reach`. The capture moves the old factory into `inner` before the assignment happens, so
    // the wrapper calls that one and not itself.
    m_transports =
        [dialable, inner = std::move(m_transports)](
            const QString &host,
            const std::optional<QHostAddress> &source) -> std::unique_ptr<PrinterTransport> {
        if (!dialable(host))
            return std::make_unique<RefusedAddress>(host);
        return inner(host, source);
    };
    m_probe.setDialable(dialable);
    // By now the lister, the network platform and the transports have been moved out of `reach`,
    // so the follower cannot count on those.
    m_follower = makeFollower(reach);
}

PrinterFleet::~PrinterFleet() = default;

// The first flag that is set wins, so the order is a ranking: a status with both paperOut and
// offline gives paperOut, and paperLow shows only when none of the other four is set.
PrinterCondition PrinterFleet::conditionOf(const PrinterStatus &status)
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

// Looks up without creating an entry, unlike m_states[id]. Null means nothing has been noted about
// the printer yet, so callers have to test for it.
const PrinterFleet::State *PrinterFleet::stateOf(qint64 id) const
{
    const auto found = m_states.find(id);
    return found == m_states.end() ? nullptr : &found->second;
}

bool PrinterFleet::isDark(qint64 id) const
{
    const State *state = stateOf(id);
    return state && state->dark;
}

// A printer that has no state, or has reported nothing and is not mute, does not count as not
// ready: jobs may still be pulled for it.
bool PrinterFleet::reportsNotReady(qint64 id) const
{
    const State *state = stateOf(id);
    return state && (state->mute || (state->said && state->said->blocksPrinting()));
}

// Longest reachable first. The pairs sort by the counter value given in setReachable: with printer
// 9 at 1 and printer 4 at 2 the result is 9, 4.
QList<qint64> PrinterFleet::reachablePrinterIds() const
{
    std::vector<std::pair<qint64, qint64>> reachable; // since, id
    for (const auto &[id, state] : m_states) {
        if (state.reachableSince > 0)
            reachable.emplace_back(state.reachableSince, id);
    }
    std::sort(reachable.begin(), reachable.end());
    QList<qint64> ids;
    for (const auto &[since, id] : reachable)
        ids.append(id);
    return ids;
}

// Only the step from unreachable (0) to reachable takes a new number. A printer found reachable
// again and again keeps its place, while one that dropped out and came back goes to the end.
void PrinterFleet::setReachable(qint64 id, bool reachable)
{
    State &state = m_states[id];
    if (!reachable)
        state.reachableSince = 0;
    else if (state.reachableSince == 0)
        state.reachableSince = ++m_reachableOrder;
}

void PrinterFleet::clearReachable()
{
    for (auto &[id, state] : m_states)
        state.reachableSince = 0;
}

bool PrinterFleet::someDark() const
{
    return std::any_of(m_states.begin(), m_states.end(),
                       [](const auto &entry) { return entry.second.dark; });
}

bool PrinterFleet::isAsking() const
{
    return std::any_of(m_states.begin(), m_states.end(),
                       [](const auto &entry) { return entry.second.asking; });
}

// Returns a copy, which stays good when m_printers is replaced later.
std::optional<BridgePrinter> PrinterFleet::printerWithId(qint64 id) const
{
    for (const BridgePrinter &printer : m_printers) {
        if (printer.id == id)
            return printer;
    }
    return std::nullopt;
}

// A blank name counts as none, so that holdFor falls back to the job's address.
std::optional<QString> PrinterFleet::nameOf(std::optional<qint64> printerId) const
{
    for (const BridgePrinter &printer : m_printers) {
        if (printerId && printer.id == *printerId && !printer.name.trimmed().isEmpty())
            return printer.name;
    }
    return std::nullopt;
}

// An equal map ends here, so repeating an assignment neither invalidates nor announces anything.
// The new map is stored before changed() is called, so whoever reacts to it already reads the new
// queues.
void PrinterFleet::setAssignments(QHash<qint64, QString> queueByPrinter)
{
    if (queueByPrinter == m_assignments)
        return;
    m_assignments = std::move(queueByPrinter);
    invalidate();
    m_context.changed();
}

// None means the printer is reached at its address; transportFor chooses between the two on this.
std::optional<QString> PrinterFleet::queueOf(std::optional<qint64> printerId) const
{
    if (!printerId || !m_assignments.contains(*printerId))
        return std::nullopt;
    return m_assignments.value(*printerId);
}

// An id that is not in the list changes nothing; the record is not added.
void PrinterFleet::replacePrinter(qint64 id, const BridgePrinter &printer)
{
    QList<BridgePrinter> printers = m_printers;
    for (BridgePrinter &known : printers) {
        if (known.id == id)
            known = printer;
    }
    m_printers = std::move(printers);
}

// The first reason that applies wins: held, trouble with the queue, mute, then a reported state
// that blocks printing. A job without a printer id, or whose printer has no state yet, is not
// held.
std::optional<PrinterFleet::Hold> PrinterFleet::holdFor(const PrintJob &job) const
{
    if (!job.printerId)
        return std::nullopt;
    const QString name = nameOf(job.printerId).value_or(job.ip.value_or(QString()));
    const State *state = stateOf(*job.printerId);
    if (!state)
        return std::nullopt;
    if (state->held) {
        return Hold{QStringLiteral("Printer unreachable from this device."),
                    QStringLiteral("%1 did not answer.").arg(name)};
    }
    // Trouble counts only while the printer is assigned to a queue, so a note left from an ended
    // assignment holds nothing.
    if (!state->queueTrouble.isEmpty() && queueOf(job.printerId))
        return Hold{state->queueTrouble, state->queueTrouble};
    // Has to come before reportsNotReady(), which is true for a mute printer as well. From there
    // the sentence would be built from `said`, which may be unset or tell of no trouble.
    if (state->mute) {
        const QString why = conditionSentence(name, PrinterCondition::unknownState);
        return Hold{why, why};
    }
    if (reportsNotReady(*job.printerId)) {
        const QString why =
            conditionSentence(name, conditionOf(state->said.value_or(PrinterStatus{})));
        return Hold{why, why};
    }
    return std::nullopt;
}

// Has a side effect although it is const: a reachable printer that is being asked sets
// m_pullPassedAsking. Call it for a real pull, not just to look.
QList<qint64> PrinterFleet::pullablePrinterIds(const QSet<qint64> &busy) const
{
    QList<qint64> ids;
    for (const qint64 id : reachablePrinterIds()) {
        // One being asked its state is left for the pass after its answer.
        const State *state = stateOf(id);
        if (state && state->asking)
            m_pullPassedAsking = true;
        else if (!busy.contains(id) && !reportsNotReady(id))
            ids.append(id);
    }
    return ids;
}

// With `named` taken from pullablePrinterIds() and the same `busy`, what remains are the printers
// that are unreachable or not ready. Of printers 1 to 4, with 1 named, 2 busy and 3 being asked,
// only 4 is returned.
QSet<qint64> PrinterFleet::leftOutOfPull(const QList<qint64> &named, const QSet<qint64> &busy) const
{
    QSet<qint64> out;
    for (const BridgePrinter &printer : m_printers) {
        const State *state = stateOf(printer.id);
        if (!named.contains(printer.id) && !busy.contains(printer.id) && !(state && state->asking))
            out.insert(printer.id);
    }
    return out;
}

// With an id the id alone decides and `host` is ignored; the address is compared only when there
// is no id. A match without a usable source address does not end the search, so another record
// with the same address may still give the route.
std::optional<QHostAddress> PrinterFleet::routeFor(std::optional<qint64> printerId,
                                                   const QString &host) const
{
    for (const BridgePrinter &printer : m_printers) {
        const bool matches = printerId ? printer.id == *printerId : printer.ip == host;
        if (matches && printer.sourceAddress && *printer.sourceAddress != anyIPv4)
            return printer.sourceAddress;
    }
    return std::nullopt;
}

// An assigned queue comes before the address: `host` and the route then play no part.
std::unique_ptr<PrinterTransport> PrinterFleet::transportFor(std::optional<qint64> printerId,
                                                             const QString &host) const
{
    if (const std::optional<QString> queue = queueOf(printerId))
        return queueTransport(*queue, QStringLiteral("Quorvelin Bridge"));
    return m_transports(host, routeFor(printerId, host));
}

SendPlan PrinterFleet::planFor(const QString &host, QByteArray confirmId) const
{
    return m_answers.planFor(host, std::move(confirmId), m_clock.now());
}

void PrinterFleet::takeJobWord(qint64 printerId, const QString &host, const SendPlan &plan,
                               const JobWord &word)
{
    // delivered() reads a missing first status as a miss, so it hears only of jobs that went
    // through. Otherwise a failure on the way could push a printer towards being sent to without
    // asking.
    if (!word.failed && !word.notReady && !word.mute)
        m_answers.delivered(host, plan, word.outcome, m_clock.now());
    // A job that went wrong still proves that the printer gives its state, and one such answer is
    // enough to end its being statusless.
    if (word.notReady || word.gaveState)
        m_answers.gaveState(host);
    // The later reading is the newer news.
    const std::optional<PrinterStatus> said =
        word.notReady     ? word.notReady
        : word.failedWith ? word.failedWith
                          : (word.outcome.after ? word.outcome.after : word.outcome.before);
    // With no reading at all, the status known before is left as it was.
    if (said)
        applyStatus(printerId, *said);
    if (word.mute)
        markMute(printerId, *word.mute);
}

// Asks nothing of a printer that never gave its state at this address, or that has left the list.
// `found` is a copy that lives across the wait, so m_printers may be replaced meanwhile. `host` is
// a reference and is read only before the wait; using it afterwards would need a copy.
QCoro::Task<> PrinterFleet::askAfterFailure(qint64 printerId, const QString &host, Ticket ticket)
{
    if (!m_answers.answersStatus(host))
        co_return;
    if (const std::optional<BridgePrinter> found = printerWithId(printerId)) {
        auto asking = askState(*found, ticket);
        co_await std::move(asking);
    }
}

void PrinterFleet::printed(qint64 printerId, const QString &host)
{
    m_states[printerId].lastPrintedAt = m_clock.now();
    m_follower->printedAt(printerId, host);
}

void PrinterFleet::markUnreachable(std::optional<qint64> printerId)
{
    if (!printerId)
        return;
    // Held until a re-check finds it answering: a probe of its listed address
    // may answer at once (the job named an old address, or the printer takes
    // a bare connect and not the job), and the job would come straight back.
    State &state = m_states[*printerId];
    state.held = true;
    state.heldUntil = m_clock.now().addMSecs(heldRecheckEvery.count());
    // A re-check timer set before this hold must not stand when watchDarkPrinters() runs below.
    m_recheckTimer.reset();
    QList<BridgePrinter> printers;
    for (const BridgePrinter &printer : m_printers)
        printers.append(printer.id == *printerId ? printer.copyWith(true, false) : printer);
    m_printers = std::move(printers);
    // Looks up the same entry, which exists by now, so `state` stays a valid reference.
    setReachable(*printerId, false);
    state.dark = true;
    // Announced only once the hold, the list, the reachability and `dark` agree, so that a
    // listener calling rows() does not see a half-made change.
    m_context.changed();
    watchDarkPrinters();
}

// Lifts the hold alone. `dark` and the lost reachability stay, so the printer is not named in a
// pull again until setReachable() is told that it answers.
void PrinterFleet::releaseHeld()
{
    for (auto &[id, state] : m_states)
        state.held = false;
}

QList<PrinterRow> PrinterFleet::rows() const
{
    // Asked once, so that all rows are built from the same set of busy printers.
    const QSet<qint64> busy = m_hooks.busyPrinters();
    QList<PrinterRow> rows;
    for (const BridgePrinter &printer : m_printers) {
        PrinterRow row;
        row.id = printer.id;
        row.name = printer.name;
        row.address = printer.ip.value_or(QString()).trimmed();
        const State *state = stateOf(printer.id);
        const std::optional<PrinterStatus> said = state ? state->said : std::nullopt;
        const bool dark = state && state->dark;
        // From strongest to weakest the condition is: not a printer address, not answering,
        // unknown state, a status that blocks printing, printing, any other status. The first and
        // the third are set after this chain because they override it. With none of them the row
        // keeps its default.
        if (dark)
            row.condition = PrinterCondition::notAnswering;
        else if (said && said->blocksPrinting())
            row.condition = conditionOf(*said);
        else if (busy.contains(printer.id))
            row.condition = PrinterCondition::printing;
        else if (said)
            row.condition = conditionOf(*said);
        if (state && state->mute && !dark)
            row.condition = PrinterCondition::unknownState;
        // This check and the two lookups after it use the printer's own ip, so they must run
        // before row.address is replaced by the listed address; m_answers would otherwise be
        // searched under a different key.
        if (!row.address.isEmpty() && !isPrinterAddress(row.address, *m_serverIsLocal))
            row.condition = PrinterCondition::notAPrinterAddress;
        row.noPaperSensor = !row.address.isEmpty() && m_answers.isStatusless(row.address);
        row.confirmsPrinting = !row.address.isEmpty() && m_answers.confirms(row.address);
        if (state)
            row.lastPrintedAt = state->lastPrintedAt;
        row.queue = m_assignments.value(printer.id);
        if (state)
            row.queueTrouble = state->queueTrouble;
        // The card shows the address the web app has, and where it answers now.
        if (const std::optional<QString> listed = m_follower->listedAddress(printer.id))
            row.address = *listed;
        row.answersAt = m_follower->followedAddress(printer.id);
        row.following = m_follower->noteFor(printer.id);
        const WaitingTickets::Count waiting = m_waiting.forPrinter(printer.id);
        row.waitingTickets = waiting.tickets;
        row.waitingSince = waiting.since;
        rows.append(row);
    }
    return rows;
}

// Drops what the printers said and why they were held, but keeps the list, the reachability and
// the time of the last print. `asking` is left alone here and in forget(), so isAsking() goes on
// counting a question that is still out.
void PrinterFleet::forgetStates()
{
    for (auto &[id, state] : m_states) {
        state.dark = false;
        state.held = false;
        state.said.reset();
        state.mute.reset();
        state.queueTrouble.clear();
    }
    m_answers.forget(); // a printer that starts answering is heard after a start
    m_follower->forgetAsked();
    invalidate();
}

void PrinterFleet::forget()
{
    forgetStates();
    m_printers = {};
    m_follower->forget();
    // The entries are reset and not erased, since a question still out has its `asking` mark in
    // one of them.
    for (auto &[id, state] : m_states) {
        state.reachableSince = 0;
        state.lastPrintedAt.reset();
    }
}

} // namespace bridge
