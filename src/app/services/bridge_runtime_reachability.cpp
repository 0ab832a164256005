// Which printers answer from here: probing, freshness, and the reaction to
// network changes.
#include "services/bridge_runtime.h"

#include "models/json_fields.h"
#include "models/network_snapshot.h"
#include "platform/clock.h"
#include "platform/detached.h"
#include "platform/shared_operation.h"
#include "services/bridge_api_client.h"
#include "services/bridge_api_exception.h"
#include "services/network_monitor.h"

#include <array>

namespace bridge {

namespace {
using namespace std::chrono_literals;
// Before each attempt to find the printers on a new network.
constexpr std::array<std::chrono::milliseconds, 4> settleDelays{0ms, 1200ms, 4000ms, 10000ms};
} // namespace

// Only the freshness is dropped: the printers and reachable ids stay as they were until a probe
// replaces them.
void BridgeRuntime::invalidateReachability()
{
    m_reachabilityCheckedAt.reset();
    m_reachabilityFingerprint.reset();
}

// A result counts only on the network it was measured on and for less than 12 s: at 11999 ms it is
// fresh, at 12000 ms it is not. The first test also guards the access to the time in the last one.
bool BridgeRuntime::reachabilityIsFresh() const
{
    return m_reachabilityCheckedAt &&
           m_reachabilityFingerprint == m_networkMonitor->current().fingerprint() &&
           m_reachabilityCheckedAt->msecsTo(m_clock.now()) < freshFor.count();
}

// Called at the start of each drain pass, so passes that follow each other quickly share one
// probe.
QCoro::Task<> BridgeRuntime::ensureFreshReachability()
{
    if (!reachabilityIsFresh())
        co_await reprobe();
}

QCoro::Task<> BridgeRuntime::reprobe(std::optional<std::chrono::milliseconds> timeout)
{
    // A caller during a probe joins it, whatever time-out it asked for.
    const Ticket ticket = m_lifeCycle.ticket();
    auto joining = joinOrStartIn(m_probeInFlight, m_probeEpoch, ticket,
                                 [this, timeout, ticket] { return runProbe(timeout, ticket); });
    co_await std::move(joining);
}

// The ticket is tested after each await, before the engine is touched again. Ways out before the
// probe itself store no check time, so the next drain tries again.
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
            // An empty list does not count as a success.
            if (!m_printers.isEmpty())
                markSuccess();
        } catch (const BridgeApiException &error) {
            if (ticket)
                fail(error);
            co_return;
        } catch (const JsonTypeError &) {
            // An answer of the wrong shape is turned into an API error, so it takes the same path
            // through fail as a refused call.
            if (ticket)
                fail(BridgeApiException::unreadable(std::current_exception()));
            co_return;
        }
        // With no printers on the server, the reachable ids are emptied as well, and drainOnce
        // then ends without a pull.
        if (m_printers.isEmpty()) {
            m_reachablePrinterIds = {};
            notify();
            co_return;
        }
    }

    const qint64 generation = ++m_probeGeneration;
    // Taken before the probe. If the network changes while it runs, the stored fingerprint no
    // longer matches the current one, and the result counts as stale at once.
    const QString fingerprint = m_networkMonitor->current().fingerprint();
    const ReachabilityProbe probe =
        timeout ? m_reachabilityProbe.withTimeout(*timeout) : m_reachabilityProbe;
    auto probing = probe.probe(m_printers);
    QList<BridgePrinter> results = co_await std::move(probing);
    if (!ticket || generation != m_probeGeneration)
        co_return; // a later probe stores its own results
    QList<qint64> reachable;
    for (const BridgePrinter &printer : results) {
        if (printer.isServiceable())
            reachable.append(printer.id);
    }
    m_printers = std::move(results);
    m_reachablePrinterIds = std::move(reachable);
    // The 12 s of freshness run from the end of the probe, so a slow one does not use up its own
    // validity.
    m_reachabilityCheckedAt = m_clock.now();
    m_reachabilityFingerprint = fingerprint;
    notify();
}

QCoro::Task<> BridgeRuntime::watchNetwork()
{
    if (m_networkSubscription)
        co_return; // once for the engine's whole life
    // Connected before the monitor starts, so a change it reports while starting is not missed.
    m_networkSubscription = QObject::connect(m_networkMonitor.get(), &NetworkMonitor::changes, this,
                                             &BridgeRuntime::onNetworkChanged);
    co_await m_networkMonitor->start();
}

void BridgeRuntime::onNetworkChanged(const NetworkSnapshot &snapshot)
{
    if (!m_running)
        return;
    invalidateReachability();
    if (!snapshot.addresses().isEmpty()) {
        addLog(QStringLiteral("Network changed (%1) — re-checking printers.")
                   .arg(snapshot.transports().join(QStringLiteral(", "))));
    } else {
        addLog(QStringLiteral("Network lost — no printer can be reached."));
    }
    // Online, the printers need time to answer, so settle does the probing in the background.
    // Offline, the outcome is known: no ids remain, networked printers are marked without a probe,
    // and the others keep their state.
    if (snapshot.isOnline()) {
        startDetached(settle(snapshot), QStringLiteral("[bridge] settle"));
        return;
    }
    m_reachablePrinterIds = {};
    QList<BridgePrinter> printers;
    for (const BridgePrinter &printer : m_printers)
        printers.append(printer.isNetworked() ? printer.copyWith(true, false) : printer);
    m_printers = std::move(printers);
    setStatus(BridgeStatus::offline);
    notify();
}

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
        // Tested after the wait and again after the probe: either can outlast the network, and
        // going on would probe or drain for one that is gone.
        if (!stillThisNetwork())
            co_return;
        auto probing = reprobe(settleProbeTimeout);
        co_await std::move(probing);
        if (!stillThisNetwork())
            co_return;
        // The first attempt that finds a printer drains the queue and ends the series.
        if (!m_reachablePrinterIds.isEmpty()) {
            co_await drainQueue();
            co_return;
        }
    }
    addLog(QStringLiteral("No printer answered on this network."));
}

} // namespace bridge
