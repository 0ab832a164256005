// Which printers answer from here: probing, freshness, the re-check of dark
// printers and the reaction to network changes.
#include "engine/printer_fleet.h"

#include "async/detached.h"
#include "engine/printer_follower.h"
#include "engine/waiting_tickets.h"
#include "models/network_snapshot.h"
#include "platform/clock.h"
#include "printing/network_monitor.h"

#include <QScopeGuard>

#include <array>

namespace bridge {

namespace {
using namespace std::chrono_literals;
// Before each attempt to find the printers on a new network.
constexpr std::array<std::chrono::milliseconds, 4> settleDelays{0ms, 1200ms, 4000ms, 10000ms};
} // namespace

const NetworkSnapshot &PrinterFleet::network() const
{
    return m_networkMonitor->current();
}

void PrinterFleet::invalidate()
{
    m_checkedAt.reset();
    m_fingerprint.reset();
}

// Fresh needs a stored probe, the same network and an age under freshFor; at exactly freshFor it
// is stale. An empty fingerprint matches no network.
bool PrinterFleet::isFresh() const
{
    return m_checkedAt && m_fingerprint == m_networkMonitor->current().fingerprint() &&
           m_checkedAt->msecsTo(m_clock.now()) < freshFor.count();
}

std::optional<std::chrono::milliseconds> PrinterFleet::age() const
{
    if (!m_checkedAt)
        return std::nullopt;
    return std::chrono::milliseconds(m_checkedAt->msecsTo(m_clock.now()));
}

QCoro::Task<> PrinterFleet::ensureFresh()
{
    if (!isFresh())
        co_await reprobe();
}

// A caller that joins a probe under way shares its outcome, and its own timeout then has no
// effect, since only the starting lambda uses it.
QCoro::Task<> PrinterFleet::reprobe(std::optional<std::chrono::milliseconds> timeout)
{
    const Ticket ticket = m_context.ticket();
    auto joining = joinOrStartIn(m_probeInFlight, m_probeEpoch, ticket,
                                 [this, timeout, ticket] { return runProbe(timeout, ticket); });
    co_await std::move(joining);
}

QCoro::Task<> PrinterFleet::runProbe(std::optional<std::chrono::milliseconds> timeout,
                                     Ticket ticket)
{
    if (m_printers.isEmpty()) {
        auto fetching = m_hooks.fetchPrinters(ticket);
        // A failed fetch leaves the earlier results as they are; a fetch that brings no printers
        // clears reachability. Neither stores a probe time.
        if (!co_await std::move(fetching))
            co_return;
        if (m_printers.isEmpty()) {
            clearReachable();
            m_context.changed();
            co_return;
        }
    }

    // Numbers the probes so that only the newest stores results: if this one is 6 and another
    // starts during the wait, the count is 7 and this one returns without writing. Re-checks
    // compare the same count.
    const qint64 generation = ++m_probeGeneration;
    // Taken before the wait: if the network changes meanwhile, the stored value no longer matches
    // the current one and isFresh() stays false although m_checkedAt is new.
    const QString fingerprint = m_networkMonitor->current().fingerprint();
    const ReachabilityProbe probe = timeout ? m_probe.withTimeout(*timeout) : m_probe;
    auto reaching = reach(m_printers, probe);
    const Reached reached = co_await std::move(reaching);
    if (!ticket || generation != m_probeGeneration)
        co_return; // a later probe stores its own results
    QList<BridgePrinter> results = reached.printers;
    QList<qint64> reachable;
    QList<qint64> back;
    QSet<qint64> dark;
    for (BridgePrinter &printer : results) {
        State &state = m_states[printer.id];
        if (state.held) {
            // Only its re-check brings it back, at once when this found it dark.
            if (!answers(printer))
                state.heldUntil = m_clock.now();
            printer = printer.copyWith(true, false);
            dark.insert(printer.id);
            continue;
        }
        if (answers(printer)) {
            reachable.append(printer.id);
            if (state.dark)
                back.append(printer.id);
        } else {
            dark.insert(printer.id);
        }
    }
    // A printer that stops answering is news; one still dark is not.
    for (const BridgePrinter &printer : std::as_const(results)) {
        const State &state = m_states[printer.id];
        // A queue that is gone says so itself.
        if (dark.contains(printer.id) && !state.dark && !state.held &&
            !reached.queues.contains(printer.id))
            m_context.say(conditionSentence(printer.name, PrinterCondition::notAnswering) +
                          QStringLiteral(" Its tickets wait until it answers."));
    }
    m_printers = std::move(results);
    clearReachable();
    for (const qint64 id : std::as_const(reachable))
        setReachable(id, true);
    // Rewritten only now: both loops above need the old flags to tell a change from a lasting
    // state. A state whose printer is not in the results ends up not dark.
    for (auto &[id, state] : m_states)
        state.dark = dark.contains(id);
    m_checkedAt = m_clock.now();
    m_fingerprint = fingerprint;
    // Needs the new list and flags in place, because a missing queue goes to markDark(), which
    // works on both and returns early for a printer already dark.
    takeQueues(reached);
    m_context.changed();
    watchDarkPrinters();
    onPrintersBack(back);
}

void PrinterFleet::drainSoon(const QString &why)
{
    startDetached(m_hooks.drain(), why);
}

// Starts or stops the timer to suit the current state, so callers run it after they change a dark
// flag or the network. A running timer is kept, so repeated calls do not postpone the next round.
void PrinterFleet::watchDarkPrinters()
{
    // Without a network there is nothing to ask; its return is settled anyway.
    if (!m_context.running() || !someDark() || !m_networkMonitor->current().isOnline()) {
        m_recheckTimer.reset();
        return;
    }
    if (!m_recheckTimer)
        m_recheckTimer = m_clock.periodic(recheckEvery, [this] { recheckDarkPrinters(); });
}

void PrinterFleet::recheckDarkPrinters()
{
    // A full probe under way answers for every printer itself.
    if (!m_context.running())
        return;
    followMissing();
    if (m_probeInFlight)
        return;
    const Ticket ticket = m_context.ticket();
    QList<BridgePrinter> dark;
    for (const BridgePrinter &printer : std::as_const(m_printers)) {
        // One still waiting out its time-out from the last round is not asked over it.
        const State *state = stateOf(printer.id);
        if (state && state->dark && !state->rechecking)
            dark.append(printer);
    }
    // Each on its own, so one that takes its full time-out holds up no
    // other; those that answer at once are named together.
    auto together = std::make_shared<std::optional<QList<qint64>>>(QList<qint64>());
    // A task runs up to its first real wait inside this call, and those done by then add to the
    // shared list. If 3 and 4 answer so and 5 later, one message names 3 and 4, and 5 finds the
    // list gone and reports itself.
    for (const BridgePrinter &printer : std::as_const(dark)) {
        startDetached(recheckDarkPrinter(printer, together, ticket),
                      QStringLiteral("[bridge] re-check printers"));
    }
    // The list is moved out before the reset, which tells the tasks still waiting that the round's
    // shared message is over.
    QList<qint64> back = std::move(**together);
    together->reset();
    onPrintersBack(back);
}

QCoro::Task<> PrinterFleet::recheckDarkPrinter(
    BridgePrinter printer, std::shared_ptr<std::optional<QList<qint64>>> together, Ticket ticket)
{
    const qint64 id = printer.id;
    m_states[id].rechecking = true;
    // Clears the mark on each way out, or the printer would be skipped in later rounds. It asks
    // for a living owner rather than a valid ticket, because the mark must go even when the
    // results no longer count.
    auto done = qScopeGuard([this, ticket, id] {
        if (ticket.ownerAlive())
            m_states[id].rechecking = false;
    });
    // Read but not raised: a re-check yields to a full probe started during its wait, but does not
    // make other re-checks outdated.
    const qint64 generation = m_probeGeneration;
    auto reaching = reach({printer}, m_probe);
    const Reached reached = co_await std::move(reaching);
    if (!ticket || generation != m_probeGeneration || reached.printers.size() != 1)
        co_return; // a full probe since then holds newer results
    const BridgePrinter &result = reached.printers.first();
    State &state = m_states[id];
    if (!state.dark)
        co_return;
    const QDateTime now = m_clock.now();
    if (!answers(result)) {
        // Dark indeed: its next answer is its return.
        if (state.held)
            state.heldUntil = now;
        co_return;
    }
    // A held printer that answers still waits out its hold. With a hold until 12:05, an answer at
    // 12:03 changes nothing; silence at 12:03 moves the end to 12:03, so an answer at 12:04 brings
    // it back.
    if (state.held && now < state.heldUntil.value_or(QDateTime()))
        co_return;
    replacePrinter(id, result);
    state.dark = false;
    state.held = false;
    setReachable(id, true);
    takeQueues(reached);
    m_context.changed();
    watchDarkPrinters();
    if (*together)
        (*together)->append(id);
    else
        onPrintersBack({id});
}

void PrinterFleet::onPrintersBack(const QList<qint64> &ids)
{
    if (ids.isEmpty() || !m_context.running())
        return;
    m_follower->answered(ids);
    QStringList names;
    bool waited = false; // said only when tickets are known to wait for them
    for (const BridgePrinter &printer : std::as_const(m_printers)) {
        if (ids.contains(printer.id)) {
            names.append(printer.name);
            waited = waited || m_waiting.forPrinter(printer.id).tickets > 0;
        }
    }
    const QString list = names.join(QStringLiteral(", "));
    if (!waited)
        m_context.say((names.size() == 1 ? QStringLiteral("%1 answers again.")
                                         : QStringLiteral("%1 answer again."))
                          .arg(list));
    else
        m_context.say((names.size() == 1
                           ? QStringLiteral("%1 answers again — printing what waited for it.")
                           : QStringLiteral("%1 answer again — printing what waited for them."))
                          .arg(list));
    m_context.changed();
    // Runs even when no waiting tickets were counted; waited only picks the wording above.
    drainSoon(QStringLiteral("[bridge] printer back"));
}

QCoro::Task<> PrinterFleet::watchNetwork()
{
    if (m_networkSubscription)
        co_return; // once for the fleet's whole life
    // Connected before start(), so that a change reported while the monitor starts is not missed.
    m_networkSubscription =
        QObject::connect(m_networkMonitor.get(), &NetworkMonitor::changes, m_networkMonitor.get(),
                         [this](const NetworkSnapshot &snapshot) { onNetworkChanged(snapshot); });
    co_await m_networkMonitor->start();
}

QCoro::Task<> PrinterFleet::refreshNetwork()
{
    co_await m_networkMonitor->refresh();
}

QCoro::Task<> PrinterFleet::dispose()
{
    // Disconnected first: the slot captures this, and a change reported while the monitor shuts
    // down must not reach the fleet.
    QObject::disconnect(m_networkSubscription);
    m_networkSubscription = {};
    co_await m_networkMonitor->dispose();
}

void PrinterFleet::onNetworkChanged(const NetworkSnapshot &snapshot)
{
    if (!m_context.running())
        return;
    invalidate();
    releaseHeld(); // a printer that failed a job may answer on this network
    if (!snapshot.addresses().isEmpty()) {
        m_context.say(QStringLiteral("Network changed (%1) — re-checking printers.")
                          .arg(snapshot.transports().join(QStringLiteral(", "))));
    } else {
        m_context.say(QStringLiteral("Network lost — no printer can be reached."));
    }
    if (snapshot.isOnline()) {
        startDetached(settle(snapshot), QStringLiteral("[bridge] settle"));
        return;
    }
    clearReachable();
    // No probe is needed without a network: networked printers go dark at once and the others keep
    // their entry.
    QList<BridgePrinter> printers;
    for (const BridgePrinter &printer : m_printers) {
        printers.append(printer.isNetworked() ? printer.copyWith(true, false) : printer);
        if (printer.isNetworked())
            m_states[printer.id].dark = true;
    }
    m_printers = std::move(printers);
    m_hooks.offline();
    m_context.changed();
    watchDarkPrinters();
}

// Takes the snapshot by value, as the signal's argument may be gone after the first wait.
QCoro::Task<> PrinterFleet::settle(NetworkSnapshot snapshot)
{
    const Ticket ticket = m_context.ticket();
    // A newer change has its own settle.
    const auto stillThisNetwork = [this, &snapshot, &ticket] {
        return ticket && m_context.running() &&
               m_networkMonitor->current().fingerprint() == snapshot.fingerprint();
    };
    // The delays add up: attempts start after 0, 1.2, 5.2 and 15.2 seconds, plus the time the
    // earlier probes took. The first one that finds a printer ends the series.
    for (const std::chrono::milliseconds delay : settleDelays) {
        if (delay.count() > 0)
            co_await m_clock.sleep(delay);
        if (!stillThisNetwork())
            co_return;
        auto probing = reprobe(settleProbeTimeout);
        co_await std::move(probing);
        // The probe is a wait too: without this second check, an outdated settle could drain or
        // say that nothing answered on a network already left.
        if (!stillThisNetwork())
            co_return;
        if (!reachablePrinterIds().isEmpty()) {
            co_await m_hooks.drain();
            co_return;
        }
    }
    m_context.say(QStringLiteral("No printer answered on this network."));
}

} // namespace bridge
