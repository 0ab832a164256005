#include "printing/reachability_probe.h"

#include "platform/clock.h"
#include "async/latch.h"
#include "platform/tcp_connect.h"
#include "models/network_snapshot.h"
#include "printing/network_monitor.h"
#include "printing/reachability_probe_p.h"

#include <memory>

namespace bridge {

const QString ReachabilityProbe::unbound = QStringLiteral("0.0.0.0");

namespace probe_detail {

bool sameSlash24(const QString &a, const QString &b)
{
    const QStringList pa = a.split(QLatin1Char('.'));
    const QStringList pb = b.split(QLatin1Char('.'));
    if (pa.size() != 4 || pb.size() != 4)
        return false;
    return pa.mid(0, 3) == pb.mid(0, 3);
}

Waves buildWaves(const QString &printerAddress, const QStringList &localAddresses)
{
    Waves waves;
    for (const QString &local : localAddresses) {
        if (sameSlash24(local, printerAddress))
            waves.first.append(local);
        else if (NetworkSnapshot::isPrivateV4(local))
            waves.second.append(local);
    }
    // Added whatever the list held, so the first wave is never empty and the default route is
    // tried even without a local address.
    waves.first.append(std::nullopt);
    return waves;
}

} // namespace probe_detail

namespace {

using probe_detail::Candidate;
using Config = ReachabilityProbe::Config;

QCoro::Task<bool> connectOnce(Clock &clock, QString printerAddress, quint16 port,
                              std::optional<QString> localAddress,
                              std::chrono::milliseconds timeout, DialRule dialable)
{
    try {
        std::optional<QHostAddress> bind;
        if (localAddress)
            bind = QHostAddress(*localAddress);
        auto socket =
            co_await connectTcp(clock, printerAddress, port, bind, timeout, std::move(dialable));
        socket->close();
        co_return true;
    } catch (const TcpConnectError &) {
        co_return false;
    }
}

struct RaceState
{
    qsizetype outstanding = 0;
    bool decided = false;
    std::optional<QString> winner;
    Latch latch;
};

// One attempt of a race; attempts that finish after the decision are ignored.
QCoro::Task<> attempt(Config config, QString printerAddress, Candidate candidate,
                      std::shared_ptr<RaceState> state)
{
    // The real connection judges what a name resolves to by the same rule.
    auto connecting = config.connector
                          ? config.connector(printerAddress, config.port, candidate, config.timeout)
                          : connectOnce(*config.clock, printerAddress, config.port, candidate,
                                        config.timeout, config.dialable);
    const bool connected = co_await std::move(connecting);
    if (state->decided)
        co_return;
    if (connected) {
        state->decided = true;
        state->winner = candidate.value_or(ReachabilityProbe::unbound);
        state->latch.open();
    } else if (--state->outstanding == 0) {
        state->decided = true;
        state->latch.open();
    }
}

QCoro::Task<std::optional<QString>> race(Config config, QString printerAddress,
                                         QList<Candidate> candidates)
{
    if (candidates.isEmpty())
        co_return std::nullopt;
    // Shared with the attempts because losers may still be running when the race returns.
    auto state = std::make_shared<RaceState>();
    // The full count is set before any attempt starts: one that failed at once would otherwise
    // bring it to zero and end the race early.
    state->outstanding = candidates.size();
    for (const Candidate &candidate : candidates)
        attempt(config, printerAddress, candidate, state);
    co_await state->latch.wait();
    std::optional<QString> winner = state->winner;
    co_return winner;
}

QCoro::Task<std::optional<QString>> route(Config config, QString printerAddress,
                                          QStringList localAddresses)
{
    if (config.dialable && !config.dialable(printerAddress))
        co_return std::nullopt; // never dialled
    const probe_detail::Waves waves = probe_detail::buildWaves(printerAddress, localAddresses);
    // The second wave runs only when the first found nothing.
    std::optional<QString> winner = co_await race(config, printerAddress, waves.first);
    if (!winner)
        winner = co_await race(config, printerAddress, waves.second);
    co_return winner;
}

QCoro::Task<QList<BridgePrinter>> probeAll(Config config, QList<BridgePrinter> printers)
{
    const QStringList localAddresses = co_await config.lister();
    // Tasks start at once, so every printer is probed in parallel.
    std::vector<std::optional<QCoro::Task<std::optional<QString>>>> routes;
    routes.reserve(static_cast<size_t>(printers.size()));
    for (const BridgePrinter &printer : printers) {
        if (printer.isNetworked())
            routes.emplace_back(route(config, printer.ip->trimmed(), localAddresses));
        else
            routes.emplace_back(std::nullopt);
    }
    QList<BridgePrinter> results;
    results.reserve(printers.size());
    for (qsizetype i = 0; i < printers.size(); ++i) {
        auto &pending = routes[static_cast<size_t>(i)];
        // An empty slot keeps routes and printers on the same index.
        if (!pending) {
            results.append(printers[i]);
            continue;
        }
        // Waiting in input order costs no parallelism: the total is about the slowest route, not
        // the sum.
        const std::optional<QString> found = co_await std::move(*pending);
        results.append(found ? printers[i].copyWith(false, true, QHostAddress(*found))
                             : printers[i].copyWith(true, false));
    }
    co_return results;
}

} // namespace

ReachabilityProbe::ReachabilityProbe(std::chrono::milliseconds timeout, quint16 port, Clock &clock,
                                     AddressLister lister, Connector connector)
    : m_config{timeout, port, &clock, std::move(lister), std::move(connector), {}}
{
    if (!m_config.lister)
        m_config.lister = [&clock] { return NetworkMonitor::localIPv4Addresses(clock); };
    // Without a connector, connectOnce at each attempt, with the rule as it is then.
}

ReachabilityProbe ReachabilityProbe::withTimeout(std::chrono::milliseconds timeout) const
{
    ReachabilityProbe copy = *this;
    copy.m_config.timeout = timeout;
    return copy;
}

QCoro::Task<QList<BridgePrinter>> ReachabilityProbe::probe(QList<BridgePrinter> printers) const
{
    return probeAll(m_config, std::move(printers));
}

QCoro::Task<std::optional<QString>> ReachabilityProbe::findRoute(QString printerAddress,
                                                                 QStringList localAddresses) const
{
    return route(m_config, std::move(printerAddress), std::move(localAddresses));
}

} // namespace bridge
