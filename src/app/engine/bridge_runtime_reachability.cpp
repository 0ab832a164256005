// Which printers answer from here: probing, freshness, and the reaction to
// network changes.
#include "engine/bridge_runtime.h"

#include "models/json_fields.h"
#include "models/network_snapshot.h"
#include "platform/clock.h"
#include "async/detached.h"
#include "async/shared_operation.h"
#include "server/bridge_api_client.h"
#include "server/bridge_api_exception.h"
#include "printing/network_monitor.h"

#include <QScopeGuard>

#include <array>

namespace bridge {

namespace {
using namespace std::chrono_literals;
// Before each attempt to find the printers on a new network.
constexpr std::array<std::chrono::milliseconds, 4> settleDelays{0ms, 1200ms, 4000ms, 10000ms};
} // namespace

// Either empty field is enough to make reachabilityIsFresh false, so the next
// ensureFreshReachability probes again.
void BridgeRuntime::invalidateReachability()
{
    m_reachabilityCheckedAt.reset();
    m_reachabilityFingerprint.reset();
}

// Fresh means probed on the network we are on now and less than freshFor ago; an age of exactly
// freshFor is already stale.
bool BridgeRuntime::reachabilityIsFresh() const
{
    return m_reachabilityCheckedAt &&
           m_reachabilityFingerprint == m_networkMonitor->current().fingerprint() &&
           m_reachabilityCheckedAt->msecsTo(m_clock.now()) < freshFor.count();
}

QCoro::Task<> BridgeRuntime::ensureFreshReachability()
{
    if (!reachabilityIsFresh())
        co_await reprobe();
}

// A probe left from an earlier epoch is waited out before a new one starts, and a stale ticket
// returns without probing.
QCoro::Task<> BridgeRuntime::reprobe(std::optional<std::chrono::milliseconds> timeout)
{
    // A caller during a probe joins it, whatever time-out it asked for.
    const Ticket ticket = m_lifeCycle.ticket();
    auto joining = joinOrStartIn(m_probeInFlight, m_probeEpoch, ticket,
                                 [this, timeout, ticket] { return runProbe(timeout, ticket); });
    co_await std::move(joining);
}

// Fetches the printer list first when there is none, then probes it and replaces the printers, the
// reachable and dark sets and the freshness mark together. The early returns leave the freshness
// mark unset, so a failed fetch or an empty list is tried again by the next
// ensureFreshReachability.
QCoro::Task<> BridgeRuntime::runProbe(std::optional<std::chrono::milliseconds> timeout,
                                      Ticket ticket)
{
    std::shared_ptr<BridgeApiClient> client = m_apiClient;
    if (m_printers.isEmpty()) {
        if (!client)
            co_return;
        try {
            auto fetching = client->printers();
            QList<BridgePrinter> printers = co_await std::move(fetching);
            if (!ticket)
                co_return;
            m_printers = std::move(printers);
            if (!m_printers.isEmpty())
                markSuccess();
        } catch (const BridgeApiException &error) {
            if (ticket)
                fail(error);
            co_return;
        } catch (const JsonTypeError &) {
            if (ticket)
                fail(BridgeApiException::unreadable(std::current_exception()));
            co_return;
        }
        if (m_printers.isEmpty()) {
            m_reachablePrinterIds = {};
            notify();
            co_return;
        }
    }

    // Raising the number outdates single re-checks already under way. One begun at generation 4
    // finds 5 when its answer comes and drops it.
    const qint64 generation = ++m_probeGeneration;
    // Read before the wait on purpose. If the network changes from A to B during the probe, the
    // results are stored under A, reachabilityIsFresh compares that with B, and they count as
    // stale.
    const QString fingerprint = m_networkMonitor->current().fingerprint();
    const ReachabilityProbe probe =
        timeout ? m_reachabilityProbe.withTimeout(*timeout) : m_reachabilityProbe;
    auto probing = probe.probe(m_printers);
    QList<BridgePrinter> results = co_await std::move(probing);
    if (!ticket || generation != m_probeGeneration)
        co_return; // a later probe stores its own results
    QList<qint64> reachable;
    QList<qint64> back;
    QSet<qint64> dark;
    for (BridgePrinter &printer : results) {
        if (m_heldPrinterIds.contains(printer.id)) {
            // Only its re-check brings it back, at once when this found it dark.
            if (!printer.isServiceable())
                m_heldUntil.insert(printer.id, m_clock.now());
            printer = printer.copyWith(true, false);
            dark.insert(printer.id);
            continue;
        }
        if (printer.isServiceable()) {
            reachable.append(printer.id);
            // Measured against the previous round's dark set, so a printer seen for the first time
            // is not announced as back.
            if (m_darkPrinterIds.contains(printer.id))
                back.append(printer.id);
        } else {
            dark.insert(printer.id);
        }
    }
    // A printer that stops answering is news; one still dark is not.
    for (const BridgePrinter &printer : std::as_const(results)) {
        // m_darkPrinterIds still holds the previous round here. This loop must stay ahead of the
        // assignments below, or no printer would ever look newly dark.
        if (dark.contains(printer.id) && !m_darkPrinterIds.contains(printer.id) &&
            !m_heldPrinterIds.contains(printer.id))
            addLog(conditionSentence(printer.name, PrinterCondition::notAnswering) +
                   QStringLiteral(" Its tickets wait until it answers."));
    }
    m_printers = std::move(results);
    m_reachablePrinterIds = std::move(reachable);
    m_darkPrinterIds = std::move(dark);
    m_reachabilityCheckedAt = m_clock.now();
    m_reachabilityFingerprint = fingerprint;
    notify();
    // Both calls read the state just stored: the first decides on the timer from the new dark set,
    // the second takes names from the new m_printers.
    watchDarkPrinters();
    onPrintersBack(back);
}

void BridgeRuntime::watchDarkPrinters()
{
    // Without a network there is nothing to ask; its return is settled anyway.
    if (!m_running || m_darkPrinterIds.isEmpty() || !m_networkMonitor->current().isOnline()) {
        m_recheckTimer.reset();
        return;
    }
    // A running timer is left alone, since restarting it on every probe would keep pushing the
    // next re-check back.
    if (!m_recheckTimer) {
        m_recheckTimer = m_clock.periodic(recheckEvery, [this] { recheckDarkPrinters(); });
    }
}

// Starts one detached re-check per dark printer. They share a list that is open only while this
// method runs: those finishing within the loop add themselves to it, and later ones announce
// themselves.
void BridgeRuntime::recheckDarkPrinters()
{
    // A full probe under way answers for every printer itself.
    if (!m_running || m_probeInFlight)
        return;
    const Ticket ticket = m_lifeCycle.ticket();
    QList<BridgePrinter> dark;
    for (const BridgePrinter &printer : std::as_const(m_printers)) {
        // One still waiting out its time-out from the last round is not asked over it.
        if (m_darkPrinterIds.contains(printer.id) && !m_recheckingDarkIds.contains(printer.id))
            dark.append(printer);
    }
    // Each on its own, so one that takes its full time-out holds up no
    // other; those that answer at once are named together.
    auto together = std::make_shared<std::optional<QList<qint64>>>(QList<qint64>());
    for (const BridgePrinter &printer : std::as_const(dark)) {
        startDetached(recheckDarkPrinter(printer, together, ticket),
                      QStringLiteral("[bridge] re-check printers"));
    }
    // Emptying the optional closes the list. If A and B answered during the loop, one line names
    // both; C, answering later, finds no list and calls onPrintersBack itself.
    QList<qint64> back = std::move(**together);
    together->reset();
    onPrintersBack(back);
}

// The parameters are taken by value because the coroutine can outlive the loop that started it.
QCoro::Task<> BridgeRuntime::recheckDarkPrinter(
    BridgePrinter printer, std::shared_ptr<std::optional<QList<qint64>>> together, Ticket ticket)
{
    const qint64 id = printer.id;
    m_recheckingDarkIds.insert(id);
    // Runs on every way out, exceptions included. It asks for ownerAlive and not for a current
    // ticket: after a stop the id must still be removed, or later rounds would skip this printer
    // for good.
    auto done = qScopeGuard([this, ticket, id] {
        if (ticket.ownerAlive())
            m_recheckingDarkIds.remove(id);
    });
    // Read but not raised, so re-checks running side by side do not cancel each other.
    const qint64 generation = m_probeGeneration;
    auto probing = m_reachabilityProbe.probe({printer});
    const QList<BridgePrinter> results = co_await std::move(probing);
    if (!ticket || generation != m_probeGeneration || results.size() != 1)
        co_return; // a full probe since then holds newer results
    const BridgePrinter &result = results.first();
    // It may have left the dark set during the wait, and would then be announced twice.
    if (!m_darkPrinterIds.contains(id))
        co_return;
    const bool held = m_heldPrinterIds.contains(id);
    const QDateTime now = m_clock.now();
    if (!result.isServiceable()) {
        // Dark indeed: its next answer is its return.
        if (held)
            m_heldUntil.insert(id, now);
        co_return;
    }
    // A held printer that answers before its time is up stays dark; from that moment on, its
    // answer counts.
    if (held && now < m_heldUntil.value(id))
        co_return;
    // Starts from the list as it is now, not as it was before the wait, so what other re-checks
    // stored meanwhile is kept.
    QList<BridgePrinter> printers = m_printers;
    for (BridgePrinter &known : printers) {
        if (known.id == id)
            known = result;
    }
    m_printers = std::move(printers);
    m_darkPrinterIds.remove(id);
    m_heldPrinterIds.remove(id);
    if (!m_reachablePrinterIds.contains(id))
        m_reachablePrinterIds.append(id);
    notify();
    // Stops the timer if this was the last dark printer.
    watchDarkPrinters();
    if (*together)
        (*together)->append(id);
    else
        onPrintersBack({id});
}

void BridgeRuntime::onPrintersBack(const QList<qint64> &ids)
{
    if (ids.isEmpty() || !m_running)
        return;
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
        addLog((names.size() == 1 ? QStringLiteral("%1 answers again.")
                                  : QStringLiteral("%1 answer again."))
                   .arg(list));
    else
        addLog((names.size() == 1
                    ? QStringLiteral("%1 answers again — printing what waited for it.")
                    : QStringLiteral("%1 answer again — printing what waited for them."))
                   .arg(list));
    notify();
    // Drains even when no waiting ticket is known, since the server may hold some not yet counted
    // here.
    startDetached(drainQueue(), QStringLiteral("[bridge] printer back"));
}

QCoro::Task<> BridgeRuntime::watchNetwork()
{
    if (m_networkSubscription)
        co_return; // once for the engine's whole life
    // Connected before start, so a change reported while the monitor starts is heard.
    m_networkSubscription = QObject::connect(m_networkMonitor.get(), &NetworkMonitor::changes, this,
                                             &BridgeRuntime::onNetworkChanged);
    co_await m_networkMonitor->start();
}

void BridgeRuntime::onNetworkChanged(const NetworkSnapshot &snapshot)
{
    if (!m_running)
        return;
    invalidateReachability();
    m_heldPrinterIds.clear(); // a printer that failed a job may answer on this network
    if (!snapshot.addresses().isEmpty()) {
        addLog(QStringLiteral("Network changed (%1) — re-checking printers.")
                   .arg(snapshot.transports().join(QStringLiteral(", "))));
    } else {
        addLog(QStringLiteral("Network lost — no printer can be reached."));
    }
    if (snapshot.isOnline()) {
        startDetached(settle(snapshot), QStringLiteral("[bridge] settle"));
        return;
    }
    m_reachablePrinterIds = {};
    QList<BridgePrinter> printers;
    for (const BridgePrinter &printer : m_printers) {
        printers.append(printer.isNetworked() ? printer.copyWith(true, false) : printer);
        // Marked dark without a probe, so the first probe that reaches them again reports them as
        // back.
        if (printer.isNetworked())
            m_darkPrinterIds.insert(printer.id);
    }
    m_printers = std::move(printers);
    setStatus(BridgeStatus::offline);
    notify();
    watchDarkPrinters();
}

// Tries up to four times, as printers may need a while to answer on a new network. Each delay
// follows the previous attempt, so the waits add up to 15.2 s (0 + 1.2 + 4 + 10) plus the time the
// probes take.
QCoro::Task<> BridgeRuntime::settle(NetworkSnapshot snapshot)
{
    const Ticket ticket = m_lifeCycle.ticket();
    // A newer change has its own settle.
    const auto stillThisNetwork = [this, &snapshot, &ticket] {
        return ticket && m_running &&
               m_networkMonitor->current().fingerprint() == snapshot.fingerprint();
    };
    for (const std::chrono::milliseconds delay : settleDelays) {
        if (delay.count() > 0) {
            co_await m_clock.sleep(delay);
        }
        if (!stillThisNetwork())
            co_return;
        auto probing = reprobe(settleProbeTimeout);
        co_await std::move(probing);
        // Asked again because the network may have changed during the probe, and its result would
        // then speak for the wrong one.
        if (!stillThisNetwork())
            co_return;
        // One reachable printer is enough to stop; those still dark are left to the re-check
        // timer.
        if (!m_reachablePrinterIds.isEmpty()) {
            co_await drainQueue();
            co_return;
        }
    }
    addLog(QStringLiteral("No printer answered on this network."));
}

} // namespace bridge
