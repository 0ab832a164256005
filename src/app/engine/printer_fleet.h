#pragma once

#include "app_export.h"
#include "engine/engine_context.h"
#include "engine/printer_answers.h"
#include "models/bridge_printer.h"
#include "models/printer_row.h"
#include "platform/print_queues.h"
#include "platform/network_platform.h"
#include "printing/printer_service.h"
#include "printing/queue_printer_service.h"
#include "printing/printer_search.h"
#include "printing/reachability_probe.h"
#include "printing/search_range.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QSet>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace bridge {

class ClockTimer;
class NetworkMonitor;
class NetworkSnapshot;
class PrinterFollower;
class WaitingTickets;
struct PrintJob;

// The business's printers as this computer sees them: which answer and
// through which local address, which are held and why, what each last said
// of itself; the probe and its freshness, the settling after a network
// change, and the re-checks that bring a printer back. It tells the engine
// when a printer can take work again.
class APP_EXPORT PrinterFleet
{
public:
    using TransportFactory = std::function<std::unique_ptr<PrinterTransport>(
        const QString &host, const std::optional<QHostAddress> &sourceAddress)>;

    static constexpr std::chrono::milliseconds probeTimeout{900};
    static constexpr std::chrono::milliseconds freshFor{std::chrono::seconds(12)};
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

    struct Hooks
    {
        // When a probe finds no printer known yet: the server's list, given
        // to setPrinters. False when the server could not say (that is told
        // already) or the epoch ended.
        std::function<QCoro::Task<bool>(LifeCycle::Ticket)> fetchPrinters;
        // The printers a drain is printing to now.
        std::function<QSet<qint64>()> busyPrinters;
        // Pulls and prints what waits, joining a drain under way: a printer
        // can take work again.
        std::function<QCoro::Task<>()> drain;
        // The network is gone.
        std::function<void()> offline;
    };
    struct Reach
    {
        ReachabilityProbe::AddressLister lister;
        ReachabilityProbe::Connector connector;
        std::unique_ptr<NetworkPlatform> networkPlatform;
        quint16 port = 9100;
        // Empty: the network printer service.
        TransportFactory transports;
        // None: this computer's.
        PrintQueues *queues = nullptr;
        // Where a printer that moved is looked for; empty: this computer's
        // subnets, in the private ranges.
        PrinterSearch::SubnetLister subnets;
        SearchRange searchRange{};
    };
    // Why a printer takes nothing now: what the server is told, and the
    // log's reason.
    struct Hold
    {
        QString error;
        QString why;
    };
    // What a job's printer said, or did not say, on the job's connection.
    struct JobWord
    {
        PrintOutcome outcome;
        std::optional<PrinterStatus> notReady;
        std::optional<PrinterStatus> failedWith;
        std::optional<bool> mute; // no answer (true: garbage)
        bool failed = false;      // it did not take the job, or was never dialled
        bool gaveState = false;   // on a job that went wrong
    };
    struct TestOutcome
    {
        bool printed = false;
        QString line;
    };

    PrinterFleet(EngineContext context, Hooks hooks, const WaitingTickets &waiting, Reach reach);
    ~PrinterFleet();
    Q_DISABLE_COPY_MOVE(PrinterFleet)

    // The gravest thing the status says.
    [[nodiscard]] static PrinterCondition conditionOf(const PrinterStatus &status);

    // The server's list, with what the probe found.
    [[nodiscard]] const QList<BridgePrinter> &printers() const { return m_printers; }
    // A printer followed to where it answers now keeps that address.
    void setPrinters(QList<BridgePrinter> printers);
    [[nodiscard]] QList<qint64> reachablePrinterIds() const;
    [[nodiscard]] bool someDark() const;
    [[nodiscard]] std::optional<BridgePrinter> printerWithId(qint64 id) const;
    [[nodiscard]] std::optional<QString> nameOf(std::optional<qint64> printerId) const;
    // Each printer with what it is doing, in the server's order.
    [[nodiscard]] QList<PrinterRow> rows() const;
    // Printers on this computer are dialled only for a server on it too.
    void setServerIsLocal(bool local) { *m_serverIsLocal = local; }
    // Which of this computer's print queues prints for which printer; a
    // printer assigned one prints through it, address or not.
    void setAssignments(QHash<qint64, QString> queueByPrinter);
    [[nodiscard]] std::optional<QString> queueOf(std::optional<qint64> printerId) const;
    // A transport to print queue `queue`, its jobs named `title`.
    [[nodiscard]] std::unique_ptr<QueuePrinterService>
    queueTransport(const QString &queue, const QString &title,
                   QueuePrinterService::Hooks hooks = {}) const;
    // The printer's queue took no job, or holds one: `trouble` says why
    // (empty: it prints again), `status` what that means for its printer;
    // none with a trouble: the queue is gone.
    void queueSaid(qint64 printerId, const QString &trouble, std::optional<PrinterStatus> status);
    // The queue holds a job of the printer, `why` (empty: no more): the
    // printer is held until then, whatever the queue says of itself.
    void queueHoldsJob(qint64 printerId, const QString &why);

    // The network and reachability.
    [[nodiscard]] const NetworkSnapshot &network() const;
    QCoro::Task<> watchNetwork();
    QCoro::Task<> refreshNetwork();
    QCoro::Task<> dispose();
    void invalidate();
    [[nodiscard]] bool isFresh() const;
    QCoro::Task<> ensureFresh();
    // A caller during a probe joins it, whatever time-out it asked for.
    QCoro::Task<> reprobe(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    [[nodiscard]] const std::optional<QDateTime> &checkedAt() const { return m_checkedAt; }
    [[nodiscard]] std::optional<std::chrono::milliseconds> age() const;

    // What a pull may name and what it leaves out.
    [[nodiscard]] std::optional<Hold> holdFor(const PrintJob &job) const;
    // The reachable printers that take work now and are not `busy`.
    [[nodiscard]] QList<qint64> pullablePrinterIds(const QSet<qint64> &busy) const;
    // The printers of the business a pull naming `named` leaves out because
    // they take nothing now (busy ones and those being asked are not).
    [[nodiscard]] QSet<qint64> leftOutOfPull(const QList<qint64> &named,
                                             const QSet<qint64> &busy) const;
    // An idle question is under way: a pull passes by that printer.
    [[nodiscard]] bool isAsking() const;

    // A job's side.
    [[nodiscard]] std::unique_ptr<PrinterTransport> transportFor(std::optional<qint64> printerId,
                                                                 const QString &host) const;
    // Where a job the server sent to `host` goes: a printer that moved is
    // followed there, until the server lists it at another address.
    [[nodiscard]] QString addressFor(std::optional<qint64> printerId, const QString &host) const;
    // A search for printers on this computer's subnets, dialled as the
    // fleet dials; the caller starts it.
    [[nodiscard]] std::unique_ptr<PrinterSearch> newSearch() const;
    [[nodiscard]] SendPlan planFor(const QString &host, QByteArray confirmId) const;
    // What it said belongs to this epoch's printers only: the caller checks.
    void takeJobWord(qint64 printerId, const QString &host, const SendPlan &plan,
                     const JobWord &word);
    // A job that went wrong where the printer gives its state but did not
    // say it: it is asked now, so what went wrong shows before its next one.
    QCoro::Task<> askAfterFailure(qint64 printerId, const QString &host, LifeCycle::Ticket ticket);
    void printed(qint64 printerId, const QString &host);
    // Held until a re-check finds it answering.
    void markUnreachable(std::optional<qint64> printerId);

    // Re-checks.
    // Held ones get their chance at once; those that cannot print are asked.
    void releaseHeld();
    QCoro::Task<> recheckNotReadyPrinters();
    // At a start: the re-checks that keep held and idle printers asked.
    void startWatching();
    void stopWatching();
    QCoro::Task<TestOutcome> printTest(qint64 printerId);

    // What a stop leaves: the next start's first probe is no return, and
    // each printer's next job asks it afresh.
    void forgetStates();
    // A pairing has ended.
    void forget();

private:
    using Ticket = LifeCycle::Ticket;
    // The bridge's own word on one printer.
    struct State
    {
        // In the order they came back, since a pull names them so.
        qint64 reachableSince = 0; // 0: not reachable
        bool dark = false;         // did not answer the last probe or send
        bool held = false;         // dark after a failed job: only a re-check brings it back
        // From when a held printer's re-check brings it back on a connect
        // alone; one found dark since comes back as soon as it answers.
        std::optional<QDateTime> heldUntil;
        // What it last said of itself; one that cannot print is held out of
        // pulls until it says it can.
        std::optional<PrinterStatus> said;
        // It gives its state and did not, the last time (true: garbage).
        std::optional<bool> mute;
        std::optional<QDateTime> lastPrintedAt;
        // Why its print queue takes nothing now; empty while it does.
        QString queueTrouble;
        // Why the queue holds a job of it, while it does.
        QString heldJob;
        bool asking = false;     // an idle question: no job dials it meanwhile
        bool rechecking = false; // a dark re-check is under way
        bool testing = false;    // a test ticket: no question meanwhile
    };
    struct StateQuestion
    {
        std::shared_ptr<SharedOperation> operation;
        qint64 epoch = 0;
    };

    [[nodiscard]] const State *stateOf(qint64 id) const;
    [[nodiscard]] bool reportsNotReady(qint64 id) const;
    [[nodiscard]] bool isDark(qint64 id) const;
    void setReachable(qint64 id, bool reachable);
    void clearReachable();
    [[nodiscard]] std::optional<QHostAddress> routeFor(std::optional<qint64> printerId,
                                                       const QString &host) const;
    void replacePrinter(qint64 id, const BridgePrinter &printer);
    // It answers from here: through its queue when it has one, else by address.
    [[nodiscard]] bool answers(const BridgePrinter &printer) const;
    // What PrinterAnswers knows it by.
    [[nodiscard]] static QString answersKey(const BridgePrinter &printer);

    // Printers probed at their addresses, and those with a queue found in
    // this computer's list: reachable when it is there.
    struct Reached
    {
        QList<BridgePrinter> printers;
        QHash<qint64, std::optional<PrintQueue>> queues; // none: gone
        QString listingTrouble;                          // the print service could not be asked
    };
    QCoro::Task<Reached> reach(QList<BridgePrinter> printers, ReachabilityProbe probe) const;
    // What the queue of each printer of `reached` says of itself.
    void takeQueues(const Reached &reached);
    // Why the queue of printer `id` is not in `reached`.
    [[nodiscard]] QString goneText(const Reached &reached, qint64 id) const;
    QCoro::Task<> askQueue(BridgePrinter printer, Ticket ticket);
    void markDark(qint64 id);

    QCoro::Task<> runProbe(std::optional<std::chrono::milliseconds> timeout, Ticket ticket);
    void onNetworkChanged(const NetworkSnapshot &snapshot);
    QCoro::Task<> settle(NetworkSnapshot snapshot);
    void watchDarkPrinters();
    void recheckDarkPrinters();
    // One dark printer probed again; when it answers, it joins `together`
    // while that is open, else what waited for it prints now.
    QCoro::Task<> recheckDarkPrinter(BridgePrinter printer,
                                     std::shared_ptr<std::optional<QList<qint64>>> together,
                                     Ticket ticket);
    void onPrintersBack(const QList<qint64> &ids);

    // Following a printer that moved (printer_fleet_follow.cpp).
    [[nodiscard]] std::unique_ptr<PrinterFollower> makeFollower(Reach &reach);
    // Asks a printer that answers who it is, where that is not known for
    // the address it answers at; the caller keeps jobs off it meanwhile.
    QCoro::Task<> askWhoItIs(BridgePrinter printer, Ticket ticket);
    // The printers that do not answer are looked for elsewhere.
    void followMissing();
    void followTo(qint64 printerId, const QString &address);
    void drainSoon(const QString &why);

    // What a printer said of itself, before or after a job or when asked
    // again: it is held, freed or warned about.
    void applyStatus(qint64 printerId, const PrinterStatus &status);
    // A printer that gives its state did not, or answered garbage: held
    // until it answers.
    void markMute(qint64 printerId, bool garbled);
    // Keeps the status re-check ticking exactly while a printer reports it
    // cannot print.
    void watchNotReadyPrinters();
    void watchIdlePrinters();
    QCoro::Task<> checkIdlePrinters();
    // Asks one printer its state on a connection of its own and takes in the answer.
    QCoro::Task<> askState(BridgePrinter printer, Ticket ticket);
    void takeAnswer(const BridgePrinter &printer, const StatusAnswer &answer);

    EngineContext m_context;
    Clock &m_clock;
    Hooks m_hooks;
    const WaitingTickets &m_waiting;
    ReachabilityProbe m_probe;
    std::unique_ptr<NetworkMonitor> m_networkMonitor;
    QMetaObject::Connection m_networkSubscription;
    TransportFactory m_transports;
    PrintQueues *m_queues;
    QHash<qint64, QString> m_assignments;
    // The server is on this computer, so printers on it may be dialled too;
    // shared with calls still running.
    std::shared_ptr<bool> m_serverIsLocal = std::make_shared<bool>(false);

    QList<BridgePrinter> m_printers;
    std::map<qint64, State> m_states;
    qint64 m_reachableOrder = 0;
    // How the printer at each address answers; learnt again at each start.
    PrinterAnswers m_answers;
    // Entries stay for the fleet's life: a running question resets its own slot.
    std::map<qint64, StateQuestion> m_stateQuestions;

    std::optional<QDateTime> m_checkedAt;
    std::optional<QString> m_fingerprint;
    qint64 m_probeGeneration = 0;
    std::shared_ptr<SharedOperation> m_probeInFlight;
    qint64 m_probeEpoch = 0;
    bool m_checkingIdle = false;
    mutable bool m_pullPassedAsking = false;
    std::unique_ptr<ClockTimer> m_recheckTimer;
    std::unique_ptr<ClockTimer> m_statusTimer;
    std::unique_ptr<ClockTimer> m_idleCheckTimer;
    std::unique_ptr<PrinterFollower> m_follower;
};

} // namespace bridge
