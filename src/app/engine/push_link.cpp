// The push connection's wiring and the poll cadence.
#include "engine/push_link.h"

#include "async/detached.h"
#include "models/poll_policy.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "push/push_endpoint.h"
#include "push/reverb_push.h"
#include "server/bridge_api_client.h"

namespace bridge {

PushLink::PushLink(EngineContext context, Hooks hooks, PushFactory pushes)
    : m_context(std::move(context)), m_hooks(std::move(hooks)), m_pushes(std::move(pushes))
{
}

// The push client goes first: it calls back into its link.
PushLink::~PushLink()
{
    m_push.reset();
}

QCoro::Task<> PushLink::connect(LifeCycle::Ticket ticket, std::optional<RealtimeConfig> realtime)
{
    const bool usable = realtime && realtime->isUsable() &&
                        PushEndpoint::check(realtime->serverUrl, *realtime, {}).accepted();
    std::shared_ptr<BridgeApiClient> client = m_hooks.client();
    if (usable && client) {
        std::shared_ptr<ReverbPush> push = m_pushes();
        m_push = push;
        // The push client belongs to this epoch: a stop or rebuild lets go of
        // it, and its reports go unheard from then on.
        auto connecting = push->connect(
            client->token(), *realtime,
            [this, ticket](bool live) {
                if (ticket)
                    onConnectionChange(live);
            },
            [this, ticket](RealtimePurpose purpose, const QJsonObject &) {
                if (ticket)
                    onEvent(purpose);
            });
        const bool connected = co_await std::move(connecting);
        if (!ticket)
            co_return;
        m_connected = connected;
    } else {
        if (!std::exchange(m_unavailableSaid, true)) {
            m_context.say(QStringLiteral("Push unavailable — falling back to polling."));
            if (realtime && realtime->isUsable()) {
                debugLog(QStringLiteral("[bridge] push refused: %1")
                             .arg(PushEndpoint::check(realtime->serverUrl, *realtime, {}).refusal));
            }
        }
        m_connected = false;
    }
    applyCadence();
}

void PushLink::drop()
{
    m_connected = false;
    if (std::shared_ptr<ReverbPush> old = std::exchange(m_push, {})) {
        startDetached(
            [](std::shared_ptr<ReverbPush> push) -> QCoro::Task<> {
                co_await push->disconnect();
            }(std::move(old)),
            QStringLiteral("[bridge] push disconnect"));
    }
}

std::shared_ptr<ReverbPush> PushLink::take()
{
    m_connected = false;
    return std::exchange(m_push, {});
}

void PushLink::serverAnswered(bool afterFailure)
{
    // Once per drop without a failure, so a push server down on its own is
    // not asked at every poll.
    const bool firstSinceDrop = std::exchange(m_droppedUnheard, false);
    if (m_context.running() && (afterFailure || firstSinceDrop) && m_push && !m_connected)
        m_push->reconnectNow();
}

void PushLink::onConnectionChange(bool live)
{
    m_connected = live;
    m_droppedUnheard = !live;
    applyCadence();
    if (live && m_context.running())
        startDetached(m_hooks.drain(), QStringLiteral("[bridge] drain"));
    m_context.changed();
}

void PushLink::onEvent(RealtimePurpose purpose)
{
    if (purpose != RealtimePurpose::print || !m_context.running())
        return;
    m_hooks.announced();
    m_context.say(QStringLiteral("New ticket on the server — fetching it."));
    m_context.changed();
    startDetached(m_hooks.drain(), QStringLiteral("[bridge] drain"));
}

void PushLink::applyCadence()
{
    PollPolicy policy;
    const std::shared_ptr<BridgeApiClient> client = m_hooks.client();
    if (client && client->pollPolicy())
        policy = *client->pollPolicy();
    const std::chrono::milliseconds period = m_connected ? policy.interval : policy.intervalNoPush;
    m_pollTimer.reset();
    // A stopped engine, or one the server refused, does not poll: the timer
    // would outlive the stop, or ask a server that said no every 20 s.
    if (!m_context.running())
        return;
    m_pollTimer = m_context.clock->periodic(
        period, [this] { startDetached(m_hooks.drain(), QStringLiteral("[bridge] poll")); });
}

void PushLink::stopPolling()
{
    m_pollTimer.reset();
}

} // namespace bridge
