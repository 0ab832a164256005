#pragma once

#include "app_export.h"
#include "engine/bridge_status.h"
#include "engine/engine_context.h"
#include "models/bridge_printer.h"
#include "models/bridge_session.h"
#include "platform/jitter.h"
#include "server/bridge_api_exception.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace bridge {

class BridgeApiClient;
class ClockTimer;
class WaitingTickets;

// The engine's side of the server: the API client of the current start or
// rebuild, the session it last read, the refresh, the error shown, the retry
// ladder after a failure, and the watchdog that notices sleep and rebuilds
// the connection when nothing has succeeded for six minutes.
class APP_EXPORT ServerLink
{
public:
    using ClientFactory = std::function<std::unique_ptr<BridgeApiClient>(const QString &serverUrl,
                                                                         const QString &token)>;

    static constexpr std::chrono::milliseconds watchdogPeriod{std::chrono::seconds(60)};
    static constexpr std::chrono::milliseconds asleepAfter{std::chrono::seconds(120)};
    static constexpr std::chrono::milliseconds rebuildAfter{std::chrono::minutes(6)};
    // The retry ladder's longest step while a ticket is known to wait on the
    // server, so it prints soon after the server answers again.
    static constexpr std::chrono::milliseconds retryWhileWaiting{std::chrono::seconds(30)};

    struct Hooks
    {
        // A refresh read the printers: they are taken in and probed.
        std::function<QCoro::Task<>(QList<BridgePrinter>)> takePrinters;
        // A refresh succeeded.
        std::function<void()> refreshed;
        // The ladder's step: the engine's refresh, and a drain when it succeeded.
        std::function<QCoro::Task<>()> refresh;
        std::function<QCoro::Task<>()> drain;
        // The watchdog found the computer was asleep / nothing succeeding.
        std::function<QCoro::Task<>()> wake;
        std::function<QCoro::Task<>()> rebuild;
        // The server answered; `afterFailure` when the last exchange had failed.
        std::function<void(bool afterFailure)> answered;
        // It refused this pairing (401/403).
        std::function<void()> refused;
        // Something but the server answers from here (push, a printer), and
        // whether this computer is online at all.
        std::function<bool()> othersAnswer;
        std::function<bool()> online;
        std::function<BridgeStatus()> status;
        std::function<void(BridgeStatus)> setStatus;
    };

    ServerLink(EngineContext context, Hooks hooks, const WaitingTickets &waiting,
               ClientFactory clients, Jitter jitter);
    ~ServerLink();
    Q_DISABLE_COPY_MOVE(ServerLink)

    [[nodiscard]] const std::shared_ptr<BridgeApiClient> &client() const { return m_client; }
    // Closes the API client, and makes one for `url` and `token`.
    void replaceClient(const QString &url, const QString &token);
    // Lets go of the client; the caller closes it.
    std::shared_ptr<BridgeApiClient> takeClient();
    [[nodiscard]] const std::optional<BridgeSession> &session() const { return m_session; }
    // A new pairing: "Paired with …" is said when its first session names the business.
    void expectBusiness(const QString &host) { m_pairedWithHost = host; }
    void forget();

    // Re-reads the session and printers; false when it stopped short (no
    // client, or the epoch ended).
    QCoro::Task<bool> refresh(LifeCycle::Ticket ticket);
    // The printers alone, for a probe that knows none; none when the server
    // could not say (told already) or the epoch ended.
    QCoro::Task<std::optional<QList<BridgePrinter>>> fetchPrinters(LifeCycle::Ticket ticket);

    [[nodiscard]] const std::optional<QString> &lastError() const { return m_lastError; }
    void setLastError(std::optional<QString> error) { m_lastError = std::move(error); }
    [[nodiscard]] const std::optional<QDateTime> &lastSuccessAt() const { return m_lastSuccessAt; }
    // An exchange succeeded.
    void succeeded();
    // A pull succeeded: the ladder starts again from its first step.
    void pulled();
    // An exchange failed: shown, logged; a refusal ends the pairing's run.
    void fail(const BridgeApiException &error);
    // An acknowledgement failed (not a refusal): shown, not logged.
    void reportFailed(const BridgeApiException &error);
    // A pull failed: tickets wait on the server, and the ladder asks again.
    void pullFailed(const BridgeApiException &error);

    void startWatchdog();
    void stopWatching();
    // Only the retry ladder's next step.
    void cancelRetry();

private:
    // Offline when nothing answers from here, else server trouble.
    [[nodiscard]] BridgeStatus failureStatus(const BridgeApiException &error) const;
    void scheduleRetry();
    QCoro::Task<> retry();
    QCoro::Task<> checkWatchdog();

    EngineContext m_context;
    Clock &m_clock;
    Hooks m_hooks;
    const WaitingTickets &m_waiting;
    ClientFactory m_clients;
    Jitter m_jitter;
    std::shared_ptr<BridgeApiClient> m_client;
    std::optional<BridgeSession> m_session;
    // A new pairing's host, until its first session names the business.
    std::optional<QString> m_pairedWithHost;
    std::optional<QString> m_lastError;
    std::optional<QDateTime> m_lastSuccessAt;
    qint64 m_retryAttempt = 0;
    std::optional<QDateTime> m_retryDueAt; // while m_retryTimer is armed
    std::unique_ptr<ClockTimer> m_retryTimer;
    std::unique_ptr<ClockTimer> m_watchdogTimer;
    std::optional<QDateTime> m_lastWatchdogTick;
};

} // namespace bridge
