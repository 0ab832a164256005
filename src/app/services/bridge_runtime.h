#pragma once

#include "models/bridge_printer.h"
#include "models/bridge_session.h"
#include "models/service_health.h"
#include "platform/network_platform.h"
#include "services/activity_log.h"
#include "services/bridge_status.h"
#include "services/reachability_probe.h"

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace bridge {

class BridgeApiClient;
class BridgeApiException;
class Clock;
class ClockTimer;
class NetworkMonitor;
class NetworkSnapshot;
class PrinterTransport;
class ReverbPush;
class SharedOperation;
struct PrintJob;

// The bridge's engine: it holds the connection to the server, the printers
// and their reachability, the push connection, the timers and the activity
// log, and drives every piece of work: refreshing, probing, pulling and
// printing, reacting to pushes and network changes, retrying and healing.
//
// Lifetime: every member coroutine holds a QPointer to the engine and
// touches nothing of it once it is gone, so the engine may be destroyed with
// work still under way (call stop first to close the connections).
class BridgeRuntime : public QObject
{
    Q_OBJECT
public:
    using PrinterFactory = std::function<std::unique_ptr<PrinterTransport>(
        const QString &host, const std::optional<QHostAddress> &sourceAddress)>;
    using ClientFactory = std::function<std::unique_ptr<BridgeApiClient>(const QString &serverUrl,
                                                                         const QString &token)>;
    using PushFactory = std::function<std::unique_ptr<ReverbPush>()>;
    using Listener = std::function<void()>;
    using StatusCallback = std::function<void(BridgeStatus)>;

    // What the engine reaches; anything left empty is the real one.
    struct Facilities
    {
        Clock *clock = nullptr;
        PrinterFactory printerFactory;
        ClientFactory clientFactory;
        PushFactory pushFactory;
        ReachabilityProbe::AddressLister probeLister;
        ReachabilityProbe::Connector probeConnector;
        std::unique_ptr<NetworkPlatform> networkPlatform;
        quint16 printerPort = 9100;
    };

    static constexpr std::chrono::milliseconds watchdogPeriod{std::chrono::seconds(60)};
    static constexpr std::chrono::milliseconds asleepAfter{std::chrono::seconds(120)};
    static constexpr std::chrono::milliseconds rebuildAfter{std::chrono::minutes(6)};
    static constexpr std::chrono::milliseconds stopWait{std::chrono::seconds(12)};
    static constexpr std::chrono::milliseconds freshFor{std::chrono::seconds(12)};
    static constexpr std::chrono::milliseconds probeTimeout{900};
    static constexpr std::chrono::milliseconds settleProbeTimeout{2500};

    // The real facilities.
    explicit BridgeRuntime(QObject *parent = nullptr);
    explicit BridgeRuntime(Facilities facilities, QObject *parent = nullptr);
    ~BridgeRuntime() override;
    Q_DISABLE_COPY_MOVE(BridgeRuntime)

    // The process-wide engine, made on first use with the real facilities.
    static BridgeRuntime &instance();

    // Begins work when this device is paired; completes after the first
    // refresh and push attempt.
    QCoro::Task<> start();
    // Re-reads the session and printers, re-probes, resets the poll cadence.
    QCoro::Task<> refresh();
    // Stops all work, waits at most 12 s for a running drain, disconnects
    // push and closes the API client.
    QCoro::Task<> stop();
    // Forgets the pairing, tells the server, and stops.
    QCoro::Task<> unpair();
    // After sleep or resume: re-checks the network and printers, then drains.
    QCoro::Task<> onWake();
    // Releases the engine for good; no listener is called again.
    void dispose();

    // Pulls and prints what the server holds for the reachable printers;
    // joins a drain already running.
    QCoro::Task<> drainQueue();
    // Marks the reachability result stale.
    void invalidateReachability();

    // Observing: listeners are called in order on every change the console shows.
    int addListener(Listener listener);
    void removeListener(int id);
    void setOnStatusChanged(StatusCallback callback) { m_onStatusChanged = std::move(callback); }

    [[nodiscard]] BridgeStatus status() const { return m_status; }
    [[nodiscard]] QString statusLabel() const;
    [[nodiscard]] QStringList log() const { return m_log.lines(); }
    [[nodiscard]] bool isRunning() const { return m_running; }
    [[nodiscard]] bool isPushConnected() const { return m_pushConnected; }
    [[nodiscard]] bool isDraining() const { return m_drainInFlight != nullptr; }
    [[nodiscard]] const std::optional<BridgeSession> &session() const { return m_session; }
    [[nodiscard]] const QList<BridgePrinter> &printers() const { return m_printers; }
    [[nodiscard]] const QList<qint64> &reachablePrinterIds() const { return m_reachablePrinterIds; }
    [[nodiscard]] const std::optional<QString> &lastError() const { return m_lastError; }
    [[nodiscard]] const std::optional<QDateTime> &lastSuccessAt() const { return m_lastSuccessAt; }
    [[nodiscard]] const std::optional<QDateTime> &reachabilityCheckedAt() const
    {
        return m_reachabilityCheckedAt;
    }
    [[nodiscard]] const NetworkSnapshot &network() const;

    // The health report, computed afresh: Printing, Network, Live connection,
    // and Server when there was an error; only Pairing without a session.
    [[nodiscard]] QList<ServiceHealth> health() const;
    // Since the last completed probe; none before one.
    [[nodiscard]] std::optional<std::chrono::milliseconds> reachabilityAge() const;

private:
    // Lifecycle.
    void addLog(const QString &message);
    void setStatus(BridgeStatus status);
    void markSuccess();
    void fail(const BridgeApiException &error);
    void scheduleRetry();
    void cancelTimers();
    void notify();
    // Closes the API client, makes one for `url` and `token`, and shows starting.
    void replaceClient(const QString &url, const QString &token);
    // What start and rebuild do once they have a client.
    QCoro::Task<> refreshAndConnectPush();
    QCoro::Task<> checkWatchdog();
    QCoro::Task<> rebuild();
    QCoro::Task<> disposeAsync();

    // Drain and print.
    // An acknowledgement of a pulled job that the server has not taken yet.
    struct PendingAck
    {
        qint64 id = 0;
        bool success = false;
        QString error;
        bool unreachable = false;
        friend bool operator==(const PendingAck &, const PendingAck &) = default;
    };
    QCoro::Task<> drainPasses();
    QCoro::Task<bool> drainOnce();
    QCoro::Task<> print(std::shared_ptr<BridgeApiClient> client, PrintJob job);
    // Sends a failure acknowledgement; when the server cannot take it, keeps
    // it for the next drain and fails as the call did.
    QCoro::Task<> acknowledge(std::shared_ptr<BridgeApiClient> client, PendingAck ack);
    // The kept acknowledgements, sent before the next pull; false (and the
    // engine failed) when the server still cannot take them.
    QCoro::Task<bool> sendPendingAcks(std::shared_ptr<BridgeApiClient> client);
    [[nodiscard]] std::optional<QHostAddress> routeFor(std::optional<qint64> printerId,
                                                       const QString &host) const;
    void markUnreachable(std::optional<qint64> printerId);

    // Reachability and network changes.
    [[nodiscard]] bool reachabilityIsFresh() const;
    QCoro::Task<> ensureFreshReachability();
    QCoro::Task<> reprobe(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    QCoro::Task<> runProbe(std::optional<std::chrono::milliseconds> timeout);
    QCoro::Task<> watchNetwork();
    void onNetworkChanged(const NetworkSnapshot &snapshot);
    QCoro::Task<> settle(NetworkSnapshot snapshot);

    // Push and polling.
    [[nodiscard]] std::optional<RealtimeConfig> usableRealtime() const;
    QCoro::Task<> connectPush();
    void onPushConnectionChange(bool live);
    void onPushEvent(RealtimePurpose purpose);
    void applyPollCadence();
    void startPolling(std::chrono::milliseconds period);

    // Health.
    [[nodiscard]] QString checkedSuffix() const;

    Clock &m_clock;
    ReachabilityProbe m_reachabilityProbe;
    std::unique_ptr<NetworkMonitor> m_networkMonitor;
    PrinterFactory m_printerFactory;
    ClientFactory m_clientFactory;
    PushFactory m_pushFactory;
    std::shared_ptr<BridgeApiClient> m_apiClient;
    std::shared_ptr<ReverbPush> m_push;
    std::unique_ptr<ClockTimer> m_pollTimer;
    std::unique_ptr<ClockTimer> m_retryTimer;
    std::unique_ptr<ClockTimer> m_watchdogTimer;
    QMetaObject::Connection m_networkSubscription;
    std::optional<BridgeSession> m_session;
    QList<BridgePrinter> m_printers;
    QList<qint64> m_reachablePrinterIds;
    ActivityLog m_log;
    bool m_running = false;
    bool m_pushConnected = false;
    bool m_rebuilding = false;
    bool m_disposed = false;
    std::optional<QDateTime> m_reachabilityCheckedAt;
    std::optional<QString> m_reachabilityFingerprint;
    qint64 m_probeGeneration = 0;
    std::optional<QDateTime> m_lastWatchdogTick;
    std::shared_ptr<SharedOperation> m_probeInFlight;
    std::shared_ptr<SharedOperation> m_drainInFlight;
    // Set when the running pass has sent its pull, and when a trigger joined
    // after that: the jobs it announced need one more pass.
    bool m_pullSent = false;
    bool m_joinedAfterPull = false;
    // Jobs pulled but not yet acknowledged, because the server failed the
    // acknowledgement or a drain ended before their turn: without them the
    // server would keep those jobs claimed by this bridge for good.
    QList<PendingAck> m_pendingAcks;
    qint64 m_stopGeneration = 0;
    qint64 m_retryAttempt = 0;
    std::optional<QString> m_lastError;
    std::optional<QDateTime> m_lastSuccessAt;
    BridgeStatus m_status = BridgeStatus::notPaired;
    StatusCallback m_onStatusChanged;
    std::map<int, Listener> m_listeners;
    int m_nextListenerId = 0;
};

} // namespace bridge
