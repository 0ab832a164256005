#pragma once

#include "app_export.h"
#include "models/bridge_printer.h"
#include "models/bridge_session.h"
#include "models/printer_row.h"
#include "models/service_health.h"
#include "async/life_cycle.h"
#include "platform/jitter.h"
#include "platform/network_platform.h"
#include "engine/activity_log.h"
#include "server/bridge_api_exception.h"
#include "engine/bridge_status.h"
#include "engine/job_ledger.h"
#include "engine/print_lanes.h"
#include "engine/printer_answers.h"
#include "engine/waiting_tickets.h"
#include "printing/printer_status.h"
#include "printing/reachability_probe.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QSet>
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
class Clock;
class ClockTimer;
class JobJournal;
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
// Life cycle: start, stop, rebuild, unpairing and pairing again are the
// transitions of one LifeCycle; every other piece of work (a refresh, a
// drain, a probe, a settle, a push callback) holds the ticket of the epoch it
// began in and touches nothing of the engine once that ticket is stale. The
// engine may be destroyed with work still under way: its tickets go stale
// with it (call stop first to close the connections).
class APP_EXPORT BridgeRuntime : public QObject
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
        // Where the job journal lives; none keeps the jobs in memory only.
        QString journalPath;
        // Spreads the retry and push reconnection waits of many bridges.
        Jitter jitter;
    };

    static constexpr std::chrono::milliseconds watchdogPeriod{std::chrono::seconds(60)};
    static constexpr std::chrono::milliseconds asleepAfter{std::chrono::seconds(120)};
    static constexpr std::chrono::milliseconds rebuildAfter{std::chrono::minutes(6)};
    static constexpr std::chrono::milliseconds stopWait{std::chrono::seconds(12)};
    // After that, what the drain had not begun is handed back for at most this long.
    static constexpr std::chrono::milliseconds handBackWait{std::chrono::seconds(5)};
    static constexpr std::chrono::milliseconds freshFor{std::chrono::seconds(12)};
    static constexpr std::chrono::milliseconds probeTimeout{900};
    // On a network just changed a first connect attempt may be lost and is
    // sent again after a second; longer would hold up the tickets of the
    // printers that answer while a dark one takes its full time-out.
    static constexpr std::chrono::milliseconds settleProbeTimeout{1500};
    // While a printer does not answer, or says it cannot print, it is asked
    // again this often, one question at a time each: a mended printer prints
    // within seconds, and a connection a second to a printer in trouble costs
    // a shop nothing.
    static constexpr std::chrono::milliseconds recheckEvery{std::chrono::seconds(1)};
    // A printer that failed a job though it takes a connection is tried
    // again this often: a connect alone says little of it then.
    static constexpr std::chrono::milliseconds heldRecheckEvery{std::chrono::seconds(15)};
    // An idle printer that gives its state is asked it this often, so paper
    // that ran out between tickets shows before the next order.
    static constexpr std::chrono::milliseconds idleCheckEvery{std::chrono::seconds(30)};
    // The retry ladder's longest step while a ticket is known to wait on the
    // server, so it prints soon after the server answers again.
    static constexpr std::chrono::milliseconds retryWhileWaiting{std::chrono::seconds(30)};

    // A ticket whose bytes went out and that did not print, or may have
    // printed in part: the shop is told until someone dismisses it.
    struct APP_EXPORT UnprintedTicket
    {
        qint64 jobId = 0;
        std::optional<qint64> printerId;
        QString printerName;
        // "Ticket 26 did not print on Bar: print it again from the web app"
        [[nodiscard]] QString text() const;
        bool operator==(const UnprintedTicket &) const = default;
    };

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
    QCoro::Task<> drainQueue();
    // Marks the reachability result stale.
    void invalidateReachability();

    // Observing: listeners are called in order on every change the console shows.
    int addListener(Listener listener);
    void removeListener(int id);
    void setOnStatusChanged(StatusCallback callback) { m_onStatusChanged = std::move(callback); }
    // A line in the activity log, and so in the log file: what a person did,
    // so whoever reads it later can tell a click from a fault.
    void note(const QString &message)
    {
        addLog(message);
        notify();
    }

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
    // What became of the pulled jobs the server has not heard about yet.
    [[nodiscard]] const JobLedger &jobs() const { return *m_ledger; }

    // Each printer of the business with what it is doing, in the server's order.
    [[nodiscard]] QList<PrinterRow> printerRows() const;
    // What a test ticket came to: printed, and the activity log's line for it
    // (empty when the printer is gone).
    struct TestOutcome
    {
        bool printed = false;
        QString line;
    };
    // Prints a short test ticket (the printer's name, address, the time, a
    // cut) straight to the printer, never through the server; the result goes
    // into the activity log too.
    QCoro::Task<TestOutcome> printTest(qint64 printerId);
    // Newest first.
    [[nodiscard]] const QList<UnprintedTicket> &unprintedTickets() const { return m_unprinted; }
    void dismissUnprinted(qint64 jobId);

    // The health report, computed afresh: Printing, Network, Live connection,
    // and Server when there was an error; only Pairing without a session.
    [[nodiscard]] QList<ServiceHealth> health() const;
    // Since the last completed probe; none before one.
    [[nodiscard]] std::optional<std::chrono::milliseconds> reachabilityAge() const;

private:
    using Ticket = LifeCycle::Ticket;

    // Lifecycle.
    // `detail` goes to the debug log only.
    void addLog(const QString &message, const QString &detail = {});
    void setStatus(BridgeStatus status);
    void markSuccess();
    void fail(const BridgeApiException &error);
    // The server failed an exchange (not a refusal): shown, not logged.
    void markServerFailure(const BridgeApiException &error);
    // Offline when nothing answers from here, else server trouble.
    [[nodiscard]] BridgeStatus failureStatus(const BridgeApiException &error) const;
    void scheduleRetry();
    void cancelTimers();
    void notify();
    // Lets go of the push client, which disconnects on its own time.
    void dropPush();
    // The transitions' bodies, each run by m_lifeCycle with its own ticket.
    QCoro::Task<> startIn(Ticket ticket);
    QCoro::Task<> stopIn(Ticket ticket);
    QCoro::Task<> unpairIn(Ticket ticket);
    QCoro::Task<> switchPairingIn(Ticket ticket);
    QCoro::Task<> rebuildIn(Ticket ticket);
    QCoro::Task<> disposeIn(Ticket ticket);
    // What start and rebuild have done with the client and push, undone.
    struct Connection
    {
        std::shared_ptr<BridgeApiClient> client;
        std::shared_ptr<ReverbPush> push;
        std::shared_ptr<SharedOperation> drain; // the one running then, if any
        std::shared_ptr<bool> drainCutOff;      // set: that drain takes no further job
        std::shared_ptr<JobLedger> ledger;
        Clock *clock = nullptr;
    };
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
    // Closes the API client, makes one for `url` and `token`, and shows starting.
    void replaceClient(const QString &url, const QString &token);
    QCoro::Task<> refreshIn(Ticket ticket);
    // The retry ladder's step: a refresh, then a drain when it succeeded.
    QCoro::Task<> retry();
    QCoro::Task<> checkWatchdog();
    QCoro::Task<> rebuild();

    // Drain and print.
    QCoro::Task<> drainPasses(Ticket ticket);
    QCoro::Task<bool> drainOnce(Ticket ticket, std::shared_ptr<bool> cutOff,
                                std::shared_ptr<PrintLanes> lanes);
    // One printer's jobs of this drain, in order, until none is left.
    QCoro::Task<> runLane(std::shared_ptr<PrintLanes> lanes, PrintLanes::Key key,
                          std::shared_ptr<BridgeApiClient> client,
                          std::shared_ptr<JobLedger> ledger, std::shared_ptr<bool> cutOff,
                          Ticket ticket);
    // A job for a held printer goes back unprinted, `error` to the server and
    // `why` to the log; the refusal of the pairing, if any. `clock` outlives
    // the engine.
    QCoro::Task<std::optional<BridgeApiException>>
    handBackHeld(std::shared_ptr<BridgeApiClient> client, std::shared_ptr<JobLedger> ledger,
                 PrintJob job, QString error, QString why, Clock &clock, Ticket ticket);
    void failPull(const BridgeApiException &error);
    // Prints one job and reports it; the server's refusal of the pairing, if
    // it answered so.
    QCoro::Task<std::optional<BridgeApiException>> print(std::shared_ptr<BridgeApiClient> client,
                                                         std::shared_ptr<JobLedger> ledger,
                                                         PrintJob job, Ticket ticket);
    // Sends the acknowledgement the job's record calls for. One the server
    // cannot take now is kept for a later try, one it will never take is
    // dropped; the failure, if any, comes back. `engine` is told only while
    // `ticket`'s owner lives.
    static QCoro::Task<std::optional<BridgeApiException>>
    report(std::shared_ptr<BridgeApiClient> client, std::shared_ptr<JobLedger> ledger, qint64 id,
           Clock &clock, BridgeRuntime *engine, Ticket ticket);
    // The acknowledgements whose turn it is, before a pull; the server's
    // refusal of the pairing, if it answered so.
    QCoro::Task<std::optional<BridgeApiException>>
    reportDue(std::shared_ptr<BridgeApiClient> client, std::shared_ptr<JobLedger> ledger,
              Ticket ticket);
    // A drain when the next kept acknowledgement is due.
    void scheduleReports();
    // Every acknowledgement kept, sent as a pairing or a drain ends; the
    // server's failure when it still cannot take them.
    static QCoro::Task<std::optional<BridgeApiException>>
    sendSettled(std::shared_ptr<BridgeApiClient> client, std::shared_ptr<JobLedger> ledger);
    // The engine's ledger starts again: the pairing it belonged to has ended.
    void forgetJobs();
    // The start of a pairing's run: what the last run left in the journal
    // becomes the ledger, to be reported before the first pull.
    void adoptJournal(const QString &url, const QString &token);
    [[nodiscard]] std::optional<QHostAddress> routeFor(std::optional<qint64> printerId,
                                                       const QString &host) const;
    void markUnreachable(std::optional<qint64> printerId);

    // The printers' own state.
    // Why `job`'s printer takes nothing now (it failed a job, or reports it
    // cannot print): what the server is told, and the log's reason. None
    // when it takes jobs.
    struct Hold
    {
        QString error;
        QString why;
    };
    [[nodiscard]] std::optional<Hold> holdFor(const PrintJob &job) const;
    [[nodiscard]] bool reportsNotReady(qint64 printerId) const;
    // The gravest thing the status says.
    [[nodiscard]] static PrinterCondition conditionOf(const PrinterStatus &status);
    // The reachable printers whose lane can take work now.
    [[nodiscard]] QList<qint64> pullablePrinterIds(const PrintLanes &lanes) const;
    // The printers of the business a pull naming `named` leaves out because
    // they take nothing now (busy ones and those being asked are not).
    [[nodiscard]] QSet<qint64> leftOutOfPull(const QList<qint64> &named,
                                             const PrintLanes &lanes) const;
    // What a printer said of itself, before or after a job or when asked
    // again: it is held, freed or warned about.
    void applyStatus(qint64 printerId, const PrinterStatus &status);
    // Keeps the status re-check ticking exactly while a printer reports it
    // cannot print.
    void watchNotReadyPrinters();
    QCoro::Task<> recheckNotReadyPrinters();
    // Asks one printer its state on a connection of its own and takes in the answer.
    QCoro::Task<> askState(BridgePrinter printer, Ticket ticket);
    // The idle printers that give their state, asked it.
    QCoro::Task<> checkIdlePrinters();
    void watchIdlePrinters();
    // What the printer said, or did not say, to a question of its own.
    void takeAnswer(const BridgePrinter &printer, const StatusAnswer &answer);
    // A printer that gives its state did not, or answered garbage: held
    // until it answers.
    void markMute(qint64 printerId, bool garbled);
    void addUnprinted(const PrintJob &job, const QString &printerName);
    [[nodiscard]] std::optional<QString> nameOfPrinter(std::optional<qint64> printerId) const;
    [[nodiscard]] std::optional<BridgePrinter> printerWithId(qint64 printerId) const;
    // Joins the operation in `slot` when it belongs to `ticket`'s epoch; one
    // of an earlier epoch is waited out first, and then a new one starts.
    QCoro::Task<> joinOrStartIn(std::shared_ptr<SharedOperation> &slot, qint64 &slotEpoch,
                                Ticket ticket, std::function<QCoro::Task<>()> make);

    // Reachability and network changes.
    [[nodiscard]] bool reachabilityIsFresh() const;
    QCoro::Task<> ensureFreshReachability();
    QCoro::Task<> reprobe(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    QCoro::Task<> runProbe(std::optional<std::chrono::milliseconds> timeout, Ticket ticket);
    QCoro::Task<> watchNetwork();
    void onNetworkChanged(const NetworkSnapshot &snapshot);
    // Keeps the re-check of dark printers ticking exactly while one is dark.
    void watchDarkPrinters();
    void recheckDarkPrinters();
    // One dark printer probed again; when it answers, it joins `together`
    // while that is open, else what waited for it prints now.
    QCoro::Task<> recheckDarkPrinter(BridgePrinter printer,
                                     std::shared_ptr<std::optional<QList<qint64>>> together,
                                     Ticket ticket);
    // A probe found `ids` answering again: what waited for them prints now.
    void onPrintersBack(const QList<qint64> &ids);
    QCoro::Task<> settle(NetworkSnapshot snapshot);

    // Push and polling.
    [[nodiscard]] std::optional<RealtimeConfig> usableRealtime() const;
    // The one place a push client is made: after a refresh, while running
    // without one.
    QCoro::Task<> connectPush(Ticket ticket);
    void onPushConnectionChange(bool live);
    void onPushEvent(RealtimePurpose purpose);
    void applyPollCadence();
    void startPolling(std::chrono::milliseconds period);

    Clock &m_clock;
    Jitter m_jitter;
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
    std::unique_ptr<ClockTimer> m_recheckTimer;
    std::unique_ptr<ClockTimer> m_reportTimer;
    QMetaObject::Connection m_networkSubscription;
    std::optional<BridgeSession> m_session;
    QList<BridgePrinter> m_printers;
    QList<qint64> m_reachablePrinterIds;
    // Networked printers that did not answer the last probe or send.
    QSet<qint64> m_darkPrinterIds;
    // Dark printers that failed a job: only a re-check brings them back.
    QSet<qint64> m_heldPrinterIds;
    // From when a held printer's re-check brings it back on a connect alone;
    // one found dark since comes back as soon as it answers.
    QHash<qint64, QDateTime> m_heldUntil;
    // What each printer last said of itself; one that cannot print is held
    // out of pulls until it says it can.
    QHash<qint64, PrinterStatus> m_printerStatus;
    // How the printer at each address answers; learnt again at each start.
    PrinterAnswers m_answers;
    // Printers that give their state and did not, the last time they were
    // asked (true: they answered garbage); their tickets wait.
    QHash<qint64, bool> m_mutePrinterIds;
    QList<UnprintedTicket> m_unprinted;
    WaitingTickets m_waiting;
    // A new pairing's host, until its first session names the business.
    std::optional<QString> m_pairedWithHost;
    std::unique_ptr<ClockTimer> m_idleCheckTimer;
    // The server is on this computer, so printers on it may be dialled too.
    std::shared_ptr<bool> m_serverIsLocal = std::make_shared<bool>(false);
    bool m_checkingIdle = false;
    // Printers an idle check is asking; a pull leaves them out meanwhile.
    QSet<qint64> m_askingPrinterIds;
    mutable bool m_pullPassedAsking = false;
    QHash<qint64, QDateTime> m_lastPrintedAt;
    std::unique_ptr<ClockTimer> m_statusTimer;
    // The status question each printer that cannot print is being asked
    // again, joined rather than asked over. Entries stay for the engine's
    // life: a running question resets its own slot when it ends.
    struct StateQuestion
    {
        std::shared_ptr<SharedOperation> operation;
        qint64 epoch = 0;
    };
    std::map<qint64, StateQuestion> m_stateQuestions;
    // Dark printers whose re-check is under way; the next round leaves them be.
    QSet<qint64> m_recheckingDarkIds;
    // Printers a test ticket is being sent to; no question is asked them meanwhile.
    QSet<qint64> m_testingPrinterIds;
    // The running drain's printer lanes.
    std::shared_ptr<PrintLanes> m_lanes;
    ActivityLog m_log;
    LifeCycle m_lifeCycle;
    bool m_running = false;
    bool m_refused = false;
    bool m_pushConnected = false;
    // Push dropped, and no exchange with the server has succeeded since.
    bool m_pushDroppedUnheard = false;
    // "Push unavailable" is said once per start or rebuild.
    bool m_pushUnavailableSaid = false;
    bool m_disposed = false;
    std::optional<QDateTime> m_reachabilityCheckedAt;
    std::optional<QString> m_reachabilityFingerprint;
    qint64 m_probeGeneration = 0;
    std::optional<QDateTime> m_lastWatchdogTick;
    std::shared_ptr<SharedOperation> m_probeInFlight;
    qint64 m_probeEpoch = 0;
    std::shared_ptr<SharedOperation> m_drainInFlight;
    qint64 m_drainEpoch = 0;
    std::shared_ptr<bool> m_drainCutOff;
    // Set when the running pass has sent its pull, and when a trigger joined
    // after that: the jobs it announced need one more pass.
    bool m_pullSent = false;
    bool m_joinedAfterPull = false;
    // Jobs pulled and not yet acknowledged: without it the server would keep
    // jobs claimed by this bridge for good when an acknowledgement fails or a
    // drain ends before their turn.
    std::shared_ptr<JobLedger> m_ledger;
    std::shared_ptr<JobJournal> m_journal;
    // The pairing whose jobs the ledger holds; the file only mirrors it.
    QString m_journalPairing;
    qint64 m_retryAttempt = 0;
    std::optional<QDateTime> m_retryDueAt; // while m_retryTimer is armed
    std::optional<QString> m_lastError;
    std::optional<QDateTime> m_lastSuccessAt;
    BridgeStatus m_status = BridgeStatus::notPaired;
    StatusCallback m_onStatusChanged;
    std::map<int, Listener> m_listeners;
    int m_nextListenerId = 0;
};

} // namespace bridge
