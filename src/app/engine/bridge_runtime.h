#pragma once

#include "app_export.h"
#include "async/life_cycle.h"
#include "engine/activity_log.h"
#include "engine/engine_facilities.h"
#include "engine/job_drain.h"
#include "engine/job_ledger.h"
#include "engine/printer_fleet.h"
#include "engine/push_link.h"
#include "engine/server_link.h"
#include "engine/waiting_tickets.h"
#include "models/service_health.h"

#include <QObject>

#include <map>

namespace bridge {

// The bridge's engine, the one object that screens, tray and start-up use.
// It owns the life cycle (start, stop, rebuild, unpairing, pairing again, as
// the transitions of one LifeCycle), the status, the activity log and the
// listeners, and wires its parts: the printers (PrinterFleet), the drain
// (JobDrain), the server (ServerLink) and push (PushLink). Every piece of
// work holds the ticket of the epoch it began in and touches nothing once
// that ticket is stale. The engine may be destroyed with work still under
// way: its tickets go stale with it (call stop first to close the connections).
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

    static constexpr auto stopWait = JobDrain::stopWait;
    static constexpr auto probeTimeout = PrinterFleet::probeTimeout;
    static constexpr auto settleProbeTimeout = PrinterFleet::settleProbeTimeout;
    static constexpr auto recheckEvery = PrinterFleet::recheckEvery;
    static constexpr auto idleCheckEvery = PrinterFleet::idleCheckEvery;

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
    // The console's "Check again": a refresh, then a drain, so a ticket that
    // waited for a printer prints once the printer answers.
    QCoro::Task<> checkAgain();
    // Stops all work, waits at most 12 s for a running drain, disconnects
    // push and closes the API client.
    QCoro::Task<> stop();
    // Forgets the pairing, tells the server, and stops.
    QCoro::Task<> unpair();
    // The stored pairing was replaced: stops work for the old one, whether
    // running or not, and starts with the new one.
    QCoro::Task<> switchPairing();
    // After sleep or resume: re-checks the network and printers, then drains.
    QCoro::Task<> onWake();
    // Releases the engine for good; no listener is called again.
    void dispose();
    // Pulls and prints what the server holds for the reachable printers;
    // joins a drain already running.
    QCoro::Task<> drainQueue() { return m_drain.drain(); }
    // Marks the reachability result stale.
    void invalidateReachability() { m_fleet.invalidate(); }

    // Observing: listeners are called in order on every change the console shows.
    int addListener(Listener listener);
    void removeListener(int id) { m_listeners.erase(id); }
    void setOnStatusChanged(StatusCallback callback) { m_onStatusChanged = std::move(callback); }
    // A line in the activity log, and so in the log file: what a person did,
    // so whoever reads it later can tell a click from a fault.
    void note(const QString &message);

    [[nodiscard]] BridgeStatus status() const { return m_status; }
    [[nodiscard]] QString statusLabel() const;
    // Why tickets wait or were lost although the bridge runs paired: no
    // printer answers from here, one needs someone, or tickets did not
    // print. None otherwise.
    [[nodiscard]] std::optional<QString> attention() const;
    // What the title and the tray say: the attention, or the status label.
    [[nodiscard]] QString statusLine() const;
    // Tickets announced by push that no pull has taken yet, as while the
    // server fails; those known to wait for a printer are on its row.
    [[nodiscard]] WaitingTickets::Count waitingOnServer() const { return m_waiting.onServer(); }
    [[nodiscard]] QStringList log() const { return m_log.lines(); }
    [[nodiscard]] bool isRunning() const { return m_running; }
    // The server refused this pairing (401/403); until the next start.
    [[nodiscard]] bool isRefused() const { return m_refused; }
    [[nodiscard]] bool isPushConnected() const { return m_push.isConnected(); }
    [[nodiscard]] bool isDraining() const { return m_drain.isDraining(); }
    [[nodiscard]] const std::optional<BridgeSession> &session() const { return m_link.session(); }
    [[nodiscard]] const QList<BridgePrinter> &printers() const { return m_fleet.printers(); }
    [[nodiscard]] QList<qint64> reachablePrinterIds() const
    {
        return m_fleet.reachablePrinterIds();
    }
    [[nodiscard]] const std::optional<QString> &lastError() const { return m_link.lastError(); }
    [[nodiscard]] const std::optional<QDateTime> &lastSuccessAt() const
    {
        return m_link.lastSuccessAt();
    }
    [[nodiscard]] const std::optional<QDateTime> &reachabilityCheckedAt() const
    {
        return m_fleet.checkedAt();
    }
    [[nodiscard]] const NetworkSnapshot &network() const { return m_fleet.network(); }
    // What became of the pulled jobs the server has not heard about yet.
    [[nodiscard]] const JobLedger &jobs() const { return m_drain.jobs(); }
    // Each printer of the business with what it is doing, in the server's order.
    [[nodiscard]] QList<PrinterRow> printerRows() const { return m_fleet.rows(); }
    // Prints a short test ticket (the printer's name, address, the time, a
    // cut) straight to the printer, never through the server; the result goes
    // into the activity log too.
    QCoro::Task<TestOutcome> printTest(qint64 printerId) { return m_fleet.printTest(printerId); }
    // Newest first.
    [[nodiscard]] const QList<UnprintedTicket> &unprintedTickets() const
    {
        return m_drain.unprinted();
    }
    void dismissUnprinted(qint64 jobId) { m_drain.dismissUnprinted(jobId); }
    // The health report, computed afresh: Printing, Network, Live connection,
    // and Server when there was an error; only Pairing without a session.
    [[nodiscard]] QList<ServiceHealth> health() const;
    // Since the last completed probe; none before one.
    [[nodiscard]] std::optional<std::chrono::milliseconds> reachabilityAge() const
    {
        return m_fleet.age();
    }

private:
    using Ticket = LifeCycle::Ticket;
    // What start and rebuild have done with the client and push, undone.
    struct Connection
    {
        std::shared_ptr<BridgeApiClient> client;
        std::shared_ptr<ReverbPush> push;
        JobDrain::Handover drain;
    };

    EngineContext context();
    void addLog(const QString &message, const QString &detail = {});
    void setStatus(BridgeStatus status);
    void notify();
    void cancelTimers();
    // The server refused the pairing: nothing more is asked of it.
    void onRefused();
    QCoro::Task<> startIn(Ticket ticket);
    QCoro::Task<> refreshIn(Ticket ticket);
    QCoro::Task<> rebuild();
    QCoro::Task<> rebuildIn(Ticket ticket);
    QCoro::Task<> stopIn(Ticket ticket);
    QCoro::Task<> unpairIn(Ticket ticket);
    QCoro::Task<> switchPairingIn(Ticket ticket);
    QCoro::Task<> disposeIn(Ticket ticket);
    // Makes a client for `url` and `token`, and shows starting.
    void replaceClient(const QString &url, const QString &token);
    // Stops the engine's own work at once and hands over its connection.
    Connection detach();
    // Lets a running drain finish (at most 12 s), then disconnects and closes.
    QCoro::Task<> release(Connection connection, Ticket ticket);
    // The same, but the client stays open: what the server kept waiting for
    // is sent through it first, and the caller has the last word.
    QCoro::Task<std::shared_ptr<BridgeApiClient>> releaseAndSettle(Connection connection,
                                                                   Ticket ticket);
    // The session, printers and job records of a pairing that has ended.
    void forgetPairing();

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
