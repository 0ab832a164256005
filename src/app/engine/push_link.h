#pragma once

#include "app_export.h"
#include "engine/engine_context.h"
#include "models/bridge_session.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace bridge {

class BridgeApiClient;
class ClockTimer;
class ReverbPush;

// The push connection of the current start or rebuild, and the poll cadence
// that follows it: the server's interval while push is live, its shorter
// one without.
class APP_EXPORT PushLink
{
public:
    using PushFactory = std::function<std::unique_ptr<ReverbPush>()>;

    struct Hooks
    {
        // The API client whose token push speaks with and whose poll policy counts.
        std::function<std::shared_ptr<BridgeApiClient>()> client;
        // Pulls and prints what waits, joining a drain under way.
        std::function<QCoro::Task<>()> drain;
        // A push said a ticket was queued.
        std::function<void()> announced;
    };

    // Without a factory, the real push client.
    PushLink(EngineContext context, Hooks hooks, PushFactory pushes);
    ~PushLink();
    Q_DISABLE_COPY_MOVE(PushLink)

    // Connects with the session's `realtime` when it is usable, else says
    // once per start that it polls instead; the cadence follows either way.
    QCoro::Task<> connect(LifeCycle::Ticket ticket, std::optional<RealtimeConfig> realtime);
    [[nodiscard]] bool hasClient() const { return m_push != nullptr; }
    [[nodiscard]] bool isConnected() const { return m_connected; }
    // Lets go of the push client, which disconnects on its own time.
    void drop();
    // Lets go of it; the caller disconnects it.
    std::shared_ptr<ReverbPush> take();
    // A new client: "Push unavailable" may be said again.
    void restart() { m_unavailableSaid = false; }
    // The server answered: push, down with it most likely, need not wait
    // out its reconnection step.
    void serverAnswered(bool afterFailure);

    void applyCadence();
    void stopPolling();

private:
    void onConnectionChange(bool live);
    void onEvent(RealtimePurpose purpose);

    EngineContext m_context;
    Hooks m_hooks;
    PushFactory m_pushes;
    std::shared_ptr<ReverbPush> m_push;
    bool m_connected = false;
    // Push dropped, and no exchange with the server has succeeded since.
    bool m_droppedUnheard = false;
    // "Push unavailable" is said once per start or rebuild.
    bool m_unavailableSaid = false;
    std::unique_ptr<ClockTimer> m_pollTimer;
};

} // namespace bridge
