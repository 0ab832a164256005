// The push connection's wiring and the poll cadence.
#include "engine/bridge_runtime.h"

#include "models/poll_policy.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "async/detached.h"
#include "server/bridge_api_client.h"
#include "push/push_endpoint.h"
#include "push/reverb_push.h"

namespace bridge {

// Returns a copy rather than a reference, so connectPush can keep using it after m_session has
// changed. The result is empty without a session, without a usable realtime block, or when
// PushEndpoint::check refuses the server's URL.
std::optional<RealtimeConfig> BridgeRuntime::usableRealtime() const
{
    if (!m_session || !m_session->realtime || !m_session->realtime->isUsable())
        return std::nullopt;
    const RealtimeConfig &config = *m_session->realtime;
    if (!PushEndpoint::check(config.serverUrl, config, {}).accepted())
        return std::nullopt;
    return config;
}

// Both branches settle m_pushConnected and then set the poll cadence to match. The exception is a
// ticket gone stale during the connect: it returns early, so an old epoch cannot overwrite the
// state or timer of a newer one.
QCoro::Task<> BridgeRuntime::connectPush(Ticket ticket)
{
    const std::optional<RealtimeConfig> config = usableRealtime();
    std::shared_ptr<BridgeApiClient> client = m_apiClient;
    if (config && client) {
        std::shared_ptr<ReverbPush> push = m_pushFactory();
        m_push = push;
        // The push client belongs to this epoch: a stop or rebuild lets go of
        // it, and its reports go unheard from then on.
        auto connecting = push->connect(
            client->token(), *config,
            [this, ticket](bool live) {
                if (ticket)
                    onPushConnectionChange(live);
            },
            [this, ticket](RealtimePurpose purpose, const QJsonObject &) {
                if (ticket)
                    onPushEvent(purpose);
            });
        const bool connected = co_await std::move(connecting);
        if (!ticket)
            co_return;
        m_pushConnected = connected;
    } else {
        // The flag stays set after the first time, so further failed calls do not repeat the line
        // in the log.
        if (!std::exchange(m_pushUnavailableSaid, true)) {
            addLog(QStringLiteral("Push unavailable — falling back to polling."));
            if (m_session && m_session->realtime && m_session->realtime->isUsable()) {
                const RealtimeConfig &refused = *m_session->realtime;
                debugLog(QStringLiteral("[bridge] push refused: %1")
                             .arg(PushEndpoint::check(refused.serverUrl, refused, {}).refusal));
            }
        }
        m_pushConnected = false;
    }
    applyPollCadence();
}

void BridgeRuntime::onPushConnectionChange(bool live)
{
    m_pushConnected = live;
    m_pushDroppedUnheard = !live;
    applyPollCadence();
    // Tickets announced while the link was down went unheard, and applyPollCadence has just
    // restarted the poll period. Draining now fetches them without waiting that period out.
    if (live && m_running)
        startDetached(drainQueue(), QStringLiteral("[bridge] drain"));
    notify();
}

// The event serves only as a signal: its payload is dropped in connectPush, and drainQueue does
// the fetching.
void BridgeRuntime::onPushEvent(RealtimePurpose purpose)
{
    if (purpose != RealtimePurpose::print || !m_running)
        return;
    m_waiting.announced(m_clock.now());
    addLog(QStringLiteral("New ticket on the server — fetching it."));
    notify();
    startDetached(drainQueue(), QStringLiteral("[bridge] drain"));
}

void BridgeRuntime::applyPollCadence()
{
    // The default policy stands in until the client has one from the server.
    PollPolicy policy;
    if (m_apiClient && m_apiClient->pollPolicy())
        policy = *m_apiClient->pollPolicy();
    startPolling(m_pushConnected ? policy.interval : policy.intervalNoPush);
}

void BridgeRuntime::startPolling(std::chrono::milliseconds period)
{
    // Dropping the old timer first keeps at most one running, and makes a call on a stopped engine
    // end the polling.
    m_pollTimer.reset();
    // A stopped engine, or one the server refused, does not poll: the timer
    // would outlive the stop, or ask a server that said no every 20 s.
    if (!m_running)
        return;
    m_pollTimer = m_clock.periodic(
        period, [this] { startDetached(drainQueue(), QStringLiteral("[bridge] poll")); });
}

} // namespace bridge
