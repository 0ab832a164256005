#pragma once

#include "app_export.h"
#include "async/life_cycle.h"
#include "engine/activity_log.h"
#include "engine/engine_facilities.h"
#include "engine/job_drain.h"
#include "engine/job_ledger.h"
#include "engine/waiting_tickets.h"
#include "models/service_health.h"

#include <QObject>

#include <map>

namespace bridge {

struct EngineConnection;

// The bridge's engine, the one object that screens, tray and start-up use: it
// owns the life cycle (its transitions run one at a time, each an epoch whose
// ticket all other work holds), the status, the activity log and the
// listeners, and wires its parts: PrinterFleet, JobDrain, ServerLink and
// PushLink. It may be destroyed with work under way (stop closes connections).
class APP_EXPORT BridgeRuntime : public QObject
{
    Q_OBJECT
public:
    using Facilities = EngineFacilities;
    using PrinterFactory = PrinterFleet::TransportFactory;
    using UnprintedTicket = bridge::UnprintedTicket;
    using TestOutcome = PrinterFleet::TestOutcome;
    using Listener = std::function<void()>;
    using StatusCallback = std::function<void(BridgeStatus)>;

    // The parts' timings, defined in the library so that its users link them.
    static const std::chrono::milliseconds stopWait, probeTimeout, settleProbeTimeout, recheckEvery,
        idleCheckEvery;

    explicit BridgeRuntime(QObject *parent = nullptr); // the real facilities
    explicit BridgeRuntime(Facilities facilities, QObject *parent = nullptr);
    ~BridgeRuntime() override;
    Q_DISABLE_COPY_MOVE(BridgeRuntime)

    static BridgeRuntime &instance(); // process-wide, made on first use

    // Begins work when paired; completes after the first refresh and push attempt.
    QCoro::Task<> start();
    // Re-reads the session and printers, re-probes, resets the poll cadence.
    QCoro::Task<> refresh();
    // The console's "Check again": held printers get their chance, then a drain.
    QCoro::Task<> checkAgain();
    // Stops all work, waits at most 12 s for a drain, disconnects and closes.
    QCoro::Task<> stop();
    // Forgets the pairing, tells the server, and stops.
    QCoro::Task<> unpair();
    // The stored pairing was replaced: stops the old one's work, and starts the new one.
    QCoro::Task<> switchPairing();
    // After sleep or resume: re-checks the network and printers, then drains.
    QCoro::Task<> onWake();
    // Releases the engine for good; no listener is called again.
    void dispose();
    // Pulls and prints what waits for the reachable printers; joins a running drain.
    QCoro::Task<> drainQueue() { return m_drain.drain(); }
    void invalidateReachability() { m_fleet.invalidate(); }
    // The printer prints through this computer's queue `queue` (empty: its address).
    QCoro::Task<> assignQueue(qint64 printerId, QString queue);

    // Observing: listeners are called in order on every change the console shows.
    int addListener(Listener listener);
    void removeListener(int id) { m_listeners.erase(id); }
    void setOnStatusChanged(StatusCallback callback) { m_onStatusChanged = std::move(callback); }
    // A line in the activity log: what a person did, told apart from a fault.
    void note(const QString &message);

    [[nodiscard]] BridgeStatus status() const { return m_status; }
    [[nodiscard]] QString statusLabel() const;
    // Why tickets wait or were lost although the bridge runs paired; none otherwise.
    [[nodiscard]] std::optional<QString> attention() const;
    // What the title and the tray say: the attention, or the status label.
    [[nodiscard]] QString statusLine() const;
    // Tickets announced by push that no pull has taken yet (not those of a printer).
    [[nodiscard]] WaitingTickets::Count waitingOnServer() const { return m_waiting.onServer(); }
    [[nodiscard]] QStringList log() const { return m_log.lines(); }
    [[nodiscard]] bool isRunning() const { return m_running; }
    // The server refused this pairing (401/403); until the next start.
    [[nodiscard]] bool isRefused() const { return m_refused; }
    [[nodiscard]] bool isPushConnected() const { return m_push.isConnected(); }
    [[nodiscard]] bool isDraining() const { return m_drain.isDraining(); }
    [[nodiscard]] const std::optional<BridgeSession> &session() const { return m_link.session(); }
    [[nodiscard]] const QList<BridgePrinter> &printers() const { return m_fleet.printers(); }
    [[nodiscard]] QList<qint64> reachablePrinterIds() const;
    [[nodiscard]] const std::optional<QString> &lastError() const { return m_link.lastError(); }
    [[nodiscard]] const std::optional<QDateTime> &lastSuccessAt() const;
    [[nodiscard]] const std::optional<QDateTime> &reachabilityCheckedAt() const;
    [[nodiscard]] const NetworkSnapshot &network() const { return m_fleet.network(); }
    // What became of the pulled jobs the server has not heard about yet.
    [[nodiscard]] const JobLedger &jobs() const { return m_drain.jobs(); }
    // Each printer of the business with what it is doing, in the server's order.
    [[nodiscard]] QList<PrinterRow> printerRows() const { return m_fleet.rows(); }
    // A search of this computer's network, as for a printer that moved; not started.
    [[nodiscard]] std::unique_ptr<PrinterSearch> newPrinterSearch() const;
    // A test ticket straight to the printer, never through the server; logged too.
    QCoro::Task<TestOutcome> printTest(qint64 printerId) { return m_fleet.printTest(printerId); }
    [[nodiscard]] const QList<UnprintedTicket> &unprintedTickets() const; // newest first
    void dismissUnprinted(qint64 jobId) { m_drain.dismissUnprinted(jobId); }
    // The health report, computed afresh from the parts' state.
    [[nodiscard]] QList<ServiceHealth> health() const;
    [[nodiscard]] std::optional<std::chrono::milliseconds> reachabilityAge() const;

private:
    using Ticket = LifeCycle::Ticket;

    EngineContext context();
    void addLog(const QString &message, const QString &detail = {});
    void setStatus(BridgeStatus status);
    void notify();
    void cancelTimers();
    void onRefused(); // nothing more is asked of the server
    QCoro::Task<> startIn(Ticket ticket);
    QCoro::Task<> refreshIn(Ticket ticket);
    QCoro::Task<> rebuild();
    QCoro::Task<> rebuildIn(Ticket ticket);
    QCoro::Task<> stopIn(Ticket ticket);
    QCoro::Task<> unpairIn(Ticket ticket);
    QCoro::Task<> switchPairingIn(Ticket ticket);
    QCoro::Task<> disposeIn(Ticket ticket);
    void replaceClient(const QString &url, const QString &token);
    EngineConnection detach(); // the engine's own work stops at once
    void forgetPairing();      // what belonged to a pairing that has ended

    Clock &m_clock;
    LifeCycle m_lifeCycle;
    ActivityLog m_log;
    WaitingTickets m_waiting;
    PrinterFleet m_fleet;
    JobDrain m_drain;
    ServerLink m_link;
    PushLink m_push; // last: it calls back into the others, and goes first
    bool m_running = false;
    bool m_refused = false;
    bool m_disposed = false;
    BridgeStatus m_status = BridgeStatus::notPaired;
    StatusCallback m_onStatusChanged;
    std::map<int, Listener> m_listeners;
    int m_nextListenerId = 0;
};

} // namespace bridge
