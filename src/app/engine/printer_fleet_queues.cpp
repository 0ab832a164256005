// Printers that print through one of this computer's print queues: whether
// the queue is there and takes jobs, and what it says of its printer.
#include "engine/printer_fleet.h"

#include "platform/clock.h"
#include "platform/debug_log.h"

namespace bridge {

namespace {

// The queues listed, or why the print service could not say.
struct Listing
{
    // Empty when the wait ran out or the service failed, and trouble then says why. A list with no
    // entries is a real answer: the service works and has no queues.
    std::optional<QList<PrintQueue>> queues;
    QString trouble;
};

// Limits the wait to callLimit and turns both a time-out and a PrintQueueError into trouble, so
// the caller reads one result and needs no catch of its own for them.
QCoro::Task<Listing> listQueues(PrintQueues &queues, Clock &clock)
{
    Listing listing;
    try {
        auto asking = clock.withTimeout(queues.queues(), QueuePrinterService::callLimit);
        listing.queues = co_await std::move(asking);
        if (!listing.queues)
            listing.trouble = QStringLiteral("This computer's print service does not answer.");
    } catch (const PrintQueueError &error) {
        listing.trouble = QString::fromStdString(error.what());
    }
    co_return listing;
}

// A paused queue, or one taking no jobs, prints nothing: its printer reads
// as offline.
PrinterStatus statusOfQueue(const PrintQueue &queue)
{
    PrinterStatus status = QueuePrinterService::statusOf(queue);
    if (queue.paused || !queue.accepting)
        status.offline = true;
    return status;
}

} // namespace

std::unique_ptr<QueuePrinterService>
PrinterFleet::queueTransport(const QString &queue, const QString &title,
                             QueuePrinterService::Hooks hooks) const
{
    return std::make_unique<QueuePrinterService>(*m_queues, queue, title, m_clock,
                                                 std::move(hooks));
}

bool PrinterFleet::answers(const BridgePrinter &printer) const
{
    // For a queue printer reachable already means that reach() found its queue in the listing, so
    // that flag alone decides.
    return queueOf(printer.id) ? printer.reachable : printer.isServiceable();
}

QString PrinterFleet::answersKey(const BridgePrinter &printer)
{
    return printer.ip.value_or(QString()).trimmed();
}

QCoro::Task<PrinterFleet::Reached> PrinterFleet::reach(QList<BridgePrinter> printers,
                                                       ReachabilityProbe probe) const
{
    // Copies only past the first wait: a later probe may change them.
    const QHash<qint64, QString> assignments = m_assignments;
    QList<BridgePrinter> byAddress;
    bool anyQueue = false;
    for (const BridgePrinter &printer : std::as_const(printers)) {
        if (assignments.contains(printer.id))
            anyQueue = true;
        else
            byAddress.append(printer);
    }
    // Both at once: a print service slow to answer holds up no network printer.
    auto probing = probe.probe(byAddress);
    // Stays empty when no printer has a queue, so the print service is then not asked at all.
    std::optional<QCoro::Task<Listing>> listing;
    if (anyQueue)
        listing.emplace(listQueues(*m_queues, m_clock));
    const QList<BridgePrinter> probed = co_await std::move(probing);
    Listing listed;
    if (listing)
        listed = co_await std::move(*listing);

    Reached reached;
    reached.listingTrouble = listed.trouble;
    // Index into probed, which holds only the printers without a queue. For A by address, Q by
    // queue and B by address, probed is [A, B]: A takes 0, Q takes none, B takes 1. A missing
    // result leaves the printer as it was.
    qsizetype next = 0;
    for (const BridgePrinter &printer : std::as_const(printers)) {
        const auto assigned = assignments.constFind(printer.id);
        if (assigned == assignments.constEnd()) {
            reached.printers.append(probed.value(next++, printer));
            continue;
        }
        std::optional<PrintQueue> found;
        // Without a listing this runs over nothing, so each queue printer counts as not found and
        // gets the listing's trouble as its reason.
        for (const PrintQueue &queue : listed.queues.value_or(QList<PrintQueue>())) {
            if (queue.name == *assigned)
                found = queue;
        }
        // Stored even when nothing was found: the empty entry is how takeQueues() learns that a
        // queue is gone, and how runProbe() knows to leave the news to it.
        reached.queues.insert(printer.id, found);
        reached.printers.append(printer.copyWith(true, found.has_value()));
    }
    co_return reached;
}

void PrinterFleet::takeQueues(const Reached &reached)
{
    for (auto it = reached.queues.cbegin(); it != reached.queues.cend(); ++it) {
        if (!it.value()) {
            queueSaid(it.key(), goneText(reached, it.key()), std::nullopt);
            continue;
        }
        const PrintQueue &queue = *it.value();
        queueSaid(it.key(),
                  queue.takesJobs() ? QString() : QueuePrinterService::whyNotTaking(queue),
                  statusOfQueue(queue));
    }
}

QString PrinterFleet::goneText(const Reached &reached, qint64 id) const
{
    // A failed listing tells nothing about one queue, so its own trouble is shown rather than a
    // claim that the queue is gone.
    return reached.listingTrouble.isEmpty() ? QueuePrinterService::goneText(m_assignments.value(id))
                                            : reached.listingTrouble;
}

void PrinterFleet::queueSaid(qint64 printerId, const QString &trouble,
                             std::optional<PrinterStatus> status)
{
    if (!trouble.isEmpty() && !status) {
        // Gone: it is asked again every second, and prints once it is back.
        State &state = m_states[printerId];
        // Said once per cause: a printer already dark with the same text stays silent on the next
        // round. A different text, such as a time-out after a missing queue, is said again.
        const bool news = !state.dark || state.queueTrouble != trouble;
        state.queueTrouble = trouble;
        if (news)
            m_context.say(trouble);
        markDark(printerId);
        return;
    }
    State &state = m_states[printerId];
    // The queue's own trouble goes before the text of a held job. With neither, shown is empty,
    // which clears queueTrouble and makes a later loss of the queue news again.
    const QString shown = trouble.isEmpty() ? state.heldJob : trouble;
    PrinterStatus said = status.value_or(PrinterStatus{});
    // A queue that takes nothing though its printer names no condition.
    if (!shown.isEmpty() && !said.blocksPrinting())
        said.offline = true;
    state.queueTrouble = shown;
    applyStatus(printerId, said);
}

void PrinterFleet::queueHoldsJob(qint64 printerId, const QString &why)
{
    State &state = m_states[printerId];
    if (state.heldJob == why)
        return;
    state.heldJob = why;
    // Passes no trouble and a blank status, so the held text becomes what is shown and sets
    // offline. An empty why lifts the hold.
    queueSaid(printerId, QString(), PrinterStatus{});
}

QCoro::Task<> PrinterFleet::askQueue(BridgePrinter printer, Ticket ticket)
{
    auto reaching = reach({printer}, m_probe);
    const Reached reached = co_await std::move(reaching);
    if (!ticket || !m_context.running())
        co_return;
    takeQueues(reached);
}

void PrinterFleet::markDark(qint64 id)
{
    State &state = m_states[id];
    if (state.dark)
        return;
    QList<BridgePrinter> printers;
    for (const BridgePrinter &printer : m_printers)
        printers.append(printer.id == id ? printer.copyWith(true, false) : printer);
    m_printers = std::move(printers);
    setReachable(id, false);
    // Set before watchDarkPrinters(), which starts the timer only if it finds some printer dark.
    state.dark = true;
    m_context.changed();
    watchDarkPrinters();
}

} // namespace bridge
