#pragma once

#include "app_export.h"
#include "engine/bridge_status.h"
#include "engine/engine_context.h"
#include "engine/print_lanes.h"
#include "engine/job_ledger.h"
#include "engine/unprinted_ticket.h"
#include "printing/queue_printer_service.h"
#include "server/bridge_api_exception.h"

#include <QList>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace bridge {

class BridgeApiClient;
class ClockTimer;
class JobJournal;

class PrinterFleet;
class WaitingTickets;
struct PrintJob;

// Draining the server's queue: passes that pull for the printers that can
// take work, a lane per printer that prints its jobs in order, and an
// acknowledgement for every job, kept in the ledger (and the journal on
// disk) until the server has it.
class APP_EXPORT JobDrain
{
public:
    static constexpr std::chrono::milliseconds stopWait{std::chrono::seconds(12)};
    // After that, what the drain had not begun is handed back for at most this long.
    static constexpr std::chrono::milliseconds handBackWait{std::chrono::seconds(5)};

    struct Hooks
    {
        // The API client of the current start or rebuild; none meanwhile.
        std::function<std::shared_ptr<BridgeApiClient>()> client;
        // The server took an acknowledgement / a pull.
        std::function<void()> succeeded;
        std::function<void()> pulled;
        // It did not take an acknowledgement (not a refusal): shown, not logged.
        std::function<void(const BridgeApiException &)> reportFailed;
        std::function<void(const BridgeApiException &)> pullFailed;
        // It refused this pairing while the drain ran.
        std::function<void(const BridgeApiException &)> refused;
        std::function<BridgeStatus()> status;
        std::function<void(BridgeStatus)> setStatus;
    };
    // What a stop takes over from a drain that may still be running.
    struct Handover
    {
        std::shared_ptr<SharedOperation> drain;
        std::shared_ptr<bool> cutOff; // set: that drain takes no further job
        std::shared_ptr<JobLedger> ledger;
        Clock *clock = nullptr;
        [[nodiscard]] bool running() const;
    };

    // `journalPath` empty keeps the jobs in memory only.
    JobDrain(EngineContext context, Hooks hooks, PrinterFleet &fleet, WaitingTickets &waiting,
             const QString &journalPath);
    ~JobDrain();
    Q_DISABLE_COPY_MOVE(JobDrain)

    // Pulls and prints what the server holds for the printers that can take
    // work; joins a drain already running.
    QCoro::Task<> drain();
    [[nodiscard]] bool isDraining() const { return m_inFlight != nullptr; }
    [[nodiscard]] QSet<qint64> busyPrinters() const;
    // What became of the pulled jobs the server has not heard about yet.
    [[nodiscard]] const JobLedger &jobs() const { return *m_ledger; }
    // Newest first.
    [[nodiscard]] const QList<UnprintedTicket> &unprinted() const { return m_unprinted; }
    void dismissUnprinted(qint64 jobId);

    // A start of the pairing at `url` with `token`: what the last run left in
    // the journal becomes the ledger, and what it kept is tried at once.
    void resume(const QString &url, const QString &token);
    [[nodiscard]] Handover handOver() const;
    void stopWatching();
    // The server takes nothing more from this pairing.
    void forgetJobs();
    // The pairing has ended.
    void forget();

    // Lets a drain handed over finish (at most 12 s); what it had not begun
    // then goes back through `client`. Uses only what it is given, so it may
    // outlive the engine. Why it gave up waiting, or empty.
    static QCoro::Task<QString> finish(Handover handover, std::shared_ptr<BridgeApiClient> client);
    // Every acknowledgement kept, sent as a pairing or a drain ends; the
    // server's failure when it still cannot take them.
    static QCoro::Task<std::optional<BridgeApiException>>
    sendSettled(std::shared_ptr<BridgeApiClient> client, std::shared_ptr<JobLedger> ledger);

private:
    using Ticket = LifeCycle::Ticket;
    using Refusal = std::optional<BridgeApiException>;

    QCoro::Task<> passes(Ticket ticket);
    QCoro::Task<bool> pass(Ticket ticket, std::shared_ptr<bool> cutOff,
                           std::shared_ptr<PrintLanes> lanes);
    // One printer's jobs of this drain, in order, until none is left.
    QCoro::Task<> runLane(std::shared_ptr<PrintLanes> lanes, PrintLanes::Key key,
                          std::shared_ptr<BridgeApiClient> client,
                          std::shared_ptr<JobLedger> ledger, std::shared_ptr<bool> cutOff,
                          Ticket ticket);
    // Prints one job and reports it; the server's refusal of the pairing, if
    // it answered so.
    QCoro::Task<Refusal> print(std::shared_ptr<BridgeApiClient> client,
                               std::shared_ptr<JobLedger> ledger, PrintJob job, Ticket ticket);
    // Through this computer's print queue `queue`: the queue's job id is
    // journalled before its verdict is waited for.
    QCoro::Task<Refusal> printThroughQueue(std::shared_ptr<BridgeApiClient> client,
                                           std::shared_ptr<JobLedger> ledger, PrintJob job,
                                           QString queue, Ticket ticket);
    // What the server hears of a job that printed, whose printer did not
    // answer, or that failed (`error` for the server, `why` for the log).
    // `clock` outlives the engine, which a stop may not wait for.
    QCoro::Task<Refusal> settlePrinted(std::shared_ptr<BridgeApiClient> client,
                                       std::shared_ptr<JobLedger> ledger, PrintJob job,
                                       QString printerName, QString host, qsizetype size,
                                       Clock &clock, Ticket ticket);
    QCoro::Task<Refusal> settleUnreachable(std::shared_ptr<BridgeApiClient> client,
                                           std::shared_ptr<JobLedger> ledger, PrintJob job,
                                           QString printerName, Clock &clock, Ticket ticket);
    QCoro::Task<Refusal> settleFailed(std::shared_ptr<BridgeApiClient> client,
                                      std::shared_ptr<JobLedger> ledger, PrintJob job,
                                      QString printerName, QString error, QString why, Clock &clock,
                                      Ticket ticket);
    // A job for a held printer goes back unprinted, `error` to the server and
    // `why` to the log. `clock` outlives the engine.
    QCoro::Task<Refusal> handBackHeld(std::shared_ptr<BridgeApiClient> client,
                                      std::shared_ptr<JobLedger> ledger, PrintJob job,
                                      QString error, QString why, Clock &clock, Ticket ticket);
    // Sends the acknowledgement the job's record calls for. One the server
    // cannot take now is kept for a later try, one it will never take is
    // dropped; the failure, if any, comes back. `drain` is told only while
    // `ticket`'s owner lives.
    static QCoro::Task<Refusal> report(std::shared_ptr<BridgeApiClient> client,
                                       std::shared_ptr<JobLedger> ledger, qint64 id, Clock &clock,
                                       JobDrain *drain, Ticket ticket);
    // The acknowledgements whose turn it is, before a pull.
    QCoro::Task<Refusal> reportDue(std::shared_ptr<BridgeApiClient> client,
                                   std::shared_ptr<JobLedger> ledger, Ticket ticket);
    // A drain when the next kept acknowledgement is due.
    void scheduleReports();
    void adoptJournal(const QString &url, const QString &token);
    // A job a last run left in a print queue: what the queue says became of it.
    QCoro::Task<> followQueued(JobRecord record, Ticket ticket);
    // While a queue holds a job with an error the shop is told, and the
    // printer is held: it prints once someone mends it.
    [[nodiscard]] QueuePrinterService::Hooks queueHooks(std::optional<qint64> printerId,
                                                        const QString &queue, Ticket ticket);

    EngineContext m_context;
    Clock &m_clock;
    Hooks m_hooks;
    PrinterFleet &m_fleet;
    WaitingTickets &m_waiting;
    std::shared_ptr<SharedOperation> m_inFlight;
    qint64 m_epoch = 0;
    std::shared_ptr<bool> m_cutOff;
    // The running drain's printer lanes.
    std::shared_ptr<PrintLanes> m_lanes;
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
    std::unique_ptr<ClockTimer> m_reportTimer;
    QList<UnprintedTicket> m_unprinted;
    // Jobs the journal held in print queues, to be asked about at the start.
    QList<JobRecord> m_leftInQueues;
};

} // namespace bridge
