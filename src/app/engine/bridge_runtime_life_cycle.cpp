// The engine's life cycle: start, refresh, stop, unpair, pairing again,
// wake, rebuild and dispose.
#include "engine/bridge_runtime.h"

#include "async/detached.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/url_origin.h"
#include "push/reverb_push.h"
#include "server/bridge_api_client.h"
#include "pairing/settings_store.h"

#include <QUrl>

namespace bridge {

// What start and rebuild have done with the client and push, to be undone.
struct EngineConnection
{
    std::shared_ptr<BridgeApiClient> client;
    std::shared_ptr<ReverbPush> push;
    JobDrain::Handover drain;
};

namespace {

const QString notPairedText = QStringLiteral("This device is not paired yet.");

// Lets a running drain finish (at most 12 s), then disconnects and closes.
QCoro::Task<> release(EngineConnection connection, LifeCycle::Ticket ticket, EngineContext context)
{
    // Only what was captured is used here, so this may go on after the
    // engine is gone.
    if (connection.drain.running()) {
        if (ticket)
            context.say(QStringLiteral("Finishing the print queue before stopping…"));
        auto finishing = JobDrain::finish(connection.drain, connection.client);
        const QString failure = co_await std::move(finishing);
        // A later transition says its own; what was captured is closed anyway.
        if (ticket && !failure.isEmpty())
            context.say(QStringLiteral("Gave up waiting for the print queue: %1").arg(failure));
    }
    if (connection.push)
        co_await connection.push->disconnect();
    if (connection.client)
        connection.client->close();
}

// The same, but the client stays open: what the server kept waiting for is
// sent through it first, and the caller has the last word.
QCoro::Task<std::shared_ptr<BridgeApiClient>>
releaseAndSettle(EngineConnection connection, LifeCycle::Ticket ticket, EngineContext context)
{
    // The drain hands back what it pulled, and the kept acknowledgements go
    // out, while the old server still takes the old token.
    std::shared_ptr<BridgeApiClient> client = std::exchange(connection.client, {});
    std::shared_ptr<JobLedger> ledger = connection.drain.ledger;
    auto releasing = release(std::move(connection), ticket, std::move(context));
    co_await std::move(releasing);
    if (client) {
        auto settling = JobDrain::sendSettled(client, ledger);
        co_await std::move(settling);
    }
    co_return client;
}

} // namespace

QCoro::Task<> BridgeRuntime::start()
{
    return m_lifeCycle.run(
        LifeCycle::Entry::queue, [this](Ticket ticket) { return startIn(ticket); },
        [this] { return !m_running; });
}

QCoro::Task<> BridgeRuntime::stop()
{
    return m_lifeCycle.run(LifeCycle::Entry::supersede,
                           [this](Ticket ticket) { return stopIn(ticket); });
}

QCoro::Task<> BridgeRuntime::unpair()
{
    return m_lifeCycle.run(LifeCycle::Entry::supersede,
                           [this](Ticket ticket) { return unpairIn(ticket); });
}

QCoro::Task<> BridgeRuntime::switchPairing()
{
    return m_lifeCycle.run(LifeCycle::Entry::supersede,
                           [this](Ticket ticket) { return switchPairingIn(ticket); });
}

QCoro::Task<> BridgeRuntime::rebuild()
{
    // Stopped or refused while this waited for its turn: nothing to rebuild.
    return m_lifeCycle.run(
        LifeCycle::Entry::queue, [this](Ticket ticket) { return rebuildIn(ticket); },
        [this] { return m_running; });
}

void BridgeRuntime::dispose()
{
    startDetached(m_lifeCycle.run(LifeCycle::Entry::supersede,
                                  [this](Ticket ticket) { return disposeIn(ticket); }),
                  QStringLiteral("[bridge] dispose"));
    m_disposed = true;
    m_listeners.clear();
}

QCoro::Task<> BridgeRuntime::refresh()
{
    return refreshIn(m_lifeCycle.ticket());
}

QCoro::Task<> BridgeRuntime::checkAgain()
{
    // A refusal that has passed (the server was restarting) is found by
    // starting again: a refresh alone would leave an engine with no poll.
    if (m_refused && !m_running) {
        co_await start();
        co_return;
    }
    const Ticket ticket = m_lifeCycle.ticket();
    // Asked for by a person: a printer held since it failed a job gets its
    // chance now rather than at its next re-check.
    m_fleet.releaseHeld();
    auto refreshing = refreshIn(ticket);
    co_await std::move(refreshing);
    // And a printer that said it could not print is asked now: the person
    // may just have changed its paper.
    if (ticket && m_running)
        co_await m_fleet.recheckNotReadyPrinters();
    if (ticket && m_running)
        co_await drainQueue();
}

QCoro::Task<> BridgeRuntime::startIn(Ticket ticket)
{
    if (m_running)
        co_return;
    const QString url = co_await SettingsStore::serverUrl();
    const QString token = co_await SettingsStore::bridgeToken();
    if (!ticket)
        co_return;
    if (url.isEmpty() || token.isEmpty()) {
        addLog(notPairedText);
        m_link.setLastError(notPairedText);
        setStatus(BridgeStatus::notPaired);
        co_return;
    }
    // A push client of an earlier run speaks for its pairing: the new one
    // connects with the token just read.
    m_push.drop();
    m_refused = false;
    m_fleet.setAssignments(co_await SettingsStore::queueAssignments());
    if (!ticket)
        co_return;
    m_drain.resume(url, token);
    // Running before it says it is starting: the screens read the report
    // when told, and a report of an engine not running says "Not paired".
    m_running = true;
    m_link.setLastError(std::nullopt);
    replaceClient(url, token);
    co_await m_fleet.watchNetwork();
    if (!ticket)
        co_return;
    notify(); // the network as first read
    auto refreshing = refreshIn(ticket);
    co_await std::move(refreshing);
    if (!ticket)
        co_return;
    m_link.startWatchdog();
    m_fleet.startWatching();
    notify();
}

QCoro::Task<> BridgeRuntime::refreshIn(Ticket ticket)
{
    auto refreshing = m_link.refresh(ticket);
    if (!co_await std::move(refreshing))
        co_return;
    if (m_running && !m_push.hasClient()) {
        const std::optional<BridgeSession> &session = m_link.session();
        auto connecting =
            m_push.connect(ticket, session ? session->realtime : std::optional<RealtimeConfig>());
        co_await std::move(connecting);
        if (!ticket)
            co_return;
    }
    notify();
}

void BridgeRuntime::replaceClient(const QString &url, const QString &token)
{
    m_link.replaceClient(url, token);
    // Printers on this computer are for a server on this computer only.
    m_fleet.setServerIsLocal(isLoopbackHost(QUrl(url).host()));
    m_push.restart();
    setStatus(BridgeStatus::starting);
}

EngineConnection BridgeRuntime::detach()
{
    m_running = false;
    cancelTimers();
    EngineConnection connection{m_link.takeClient(), m_push.take(), m_drain.handOver()};
    m_fleet.forgetStates();
    return connection;
}

QCoro::Task<> BridgeRuntime::stopIn(Ticket ticket)
{
    auto releasing = release(detach(), ticket, context());
    co_await std::move(releasing);
    const bool paired = co_await SettingsStore::isPaired();
    if (ticket)
        setStatus(paired ? BridgeStatus::stopped : BridgeStatus::notPaired);
}

QCoro::Task<> BridgeRuntime::assignQueue(qint64 printerId, QString queue)
{
    const Ticket ticket = m_lifeCycle.ticket();
    co_await SettingsStore::assignQueue(printerId, queue);
    QHash<qint64, QString> assignments = co_await SettingsStore::queueAssignments();
    if (!ticket.ownerAlive())
        co_return;
    addLog(queue.isEmpty()
               ? QStringLiteral("%1 prints through its network address again.")
                     .arg(m_fleet.nameOf(printerId).value_or(QString::number(printerId)))
               : QStringLiteral("%1 prints through this computer's printer %2 from now on.")
                     .arg(m_fleet.nameOf(printerId).value_or(QString::number(printerId)), queue));
    m_fleet.setAssignments(std::move(assignments));
    if (ticket && m_running)
        co_await drainQueue(); // what waited for it may print now
}

void BridgeRuntime::forgetPairing()
{
    m_refused = false;
    m_fleet.setAssignments({});
    m_drain.forget();
    m_link.forget();
    m_fleet.forget();
    m_waiting.clear();
}

QCoro::Task<> BridgeRuntime::unpairIn(Ticket ticket)
{
    EngineConnection connection = detach();
    auto clearing = SettingsStore::setBridgeToken(QString());
    co_await std::move(clearing);
    // The token is gone here whatever comes next, so the server hears of it
    // even if a later transition took over meanwhile.
    auto settling = releaseAndSettle(std::move(connection), ticket, context());
    std::shared_ptr<BridgeApiClient> client = co_await std::move(settling);
    QString failure;
    if (client) {
        try {
            auto revoking = client->revoke();
            co_await std::move(revoking);
        } catch (const BridgeApiException &error) {
            // A token the server refuses is revoked already: saying so again
            // would only repeat the refusal.
            if (error.statusCode() != 401 && error.statusCode() != 403)
                failure = error.displayMessage();
        } catch (...) {
            failure = messageForPeople(std::current_exception());
        }
    }
    if (client)
        client->close();
    if (!ticket)
        co_return;
    forgetPairing(); // what the server did not take belongs to the pairing that ends here
    if (!failure.isEmpty())
        addLog(
            QStringLiteral("Could not tell the server this device was unpaired: %1").arg(failure));
    addLog(QStringLiteral("Unpaired: this device no longer prints for this account."));
    setStatus(BridgeStatus::notPaired);
}

QCoro::Task<> BridgeRuntime::switchPairingIn(Ticket ticket)
{
    auto settling = releaseAndSettle(detach(), ticket, context());
    std::shared_ptr<BridgeApiClient> client = co_await std::move(settling);
    if (client)
        client->close();
    if (!ticket)
        co_return;
    forgetPairing();
    const QString url = co_await SettingsStore::serverUrl();
    if (!ticket)
        co_return;
    m_link.expectBusiness(QUrl(url).host()); // said once the session names the business
    auto starting = startIn(ticket);
    co_await std::move(starting);
}

QCoro::Task<> BridgeRuntime::disposeIn(Ticket ticket)
{
    auto stopping = stopIn(ticket);
    co_await std::move(stopping);
    if (!ticket)
        co_return;
    co_await m_fleet.dispose();
}

QCoro::Task<> BridgeRuntime::onWake()
{
    if (!m_running)
        co_return;
    const Ticket ticket = m_lifeCycle.ticket();
    m_fleet.invalidate();
    co_await m_fleet.refreshNetwork();
    if (!ticket)
        co_return;
    co_await drainQueue();
}

QCoro::Task<> BridgeRuntime::rebuildIn(Ticket ticket)
{
    // Nothing picks up the old connection from here on. A drain still using
    // the old client keeps its own copy, which goes when the drain ends.
    m_push.stopPolling();
    m_link.cancelRetry();
    m_link.takeClient().reset();
    std::shared_ptr<ReverbPush> push = m_push.take();
    const QString url = co_await SettingsStore::serverUrl();
    const QString token = co_await SettingsStore::bridgeToken();
    if (push)
        co_await push->disconnect();
    if (!ticket)
        co_return;
    if (url.isEmpty() || token.isEmpty()) {
        auto stopping = stopIn(ticket);
        co_await std::move(stopping);
        co_return;
    }
    replaceClient(url, token);
    auto refreshing = refreshIn(ticket);
    co_await std::move(refreshing);
}

} // namespace bridge
