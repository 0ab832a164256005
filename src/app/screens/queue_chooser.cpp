/*
 * Lets the user pick which of this computer's print queues a printer uses. Opening stores the
 * printer's id and starts an asynchronous listing; its answer moves the state from listing to
 * listed or failed, and the texts, rows and enabled flags are derived from that state on each
 * read. Selecting changes only local state, while assigning and clearing both go through one path
 * that closes the chooser and hands the choice to the runtime. A generation number, raised by each
 * listing and each close, makes late answers harmless.
 */
#include "screens/queue_chooser.h"

#include "async/detached.h"
#include "engine/bridge_runtime.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "printing/queue_match.h"
#include "printing/queue_printer_service.h"

#include <QPointer>
#include <QVariantMap>

#include <algorithm>

namespace bridge {

QueueChooser::QueueChooser(BridgeRuntime &runtime, PrintQueues &queues, QObject *parent)
    : QObject(parent), m_runtime(runtime), m_queues(&queues), m_clock(&Clock::system())
{
    // Its printer's queue shows as in use once stored; a printer gone from
    // the business takes its chooser with it.
    m_listener = m_runtime.addListener([this] {
        // A closed chooser shows nothing of the runtime, so its changes need no signal.
        if (!shown())
            return;
        if (!printer())
            close();
        else
            Q_EMIT changed();
    });
}

QueueChooser::~QueueChooser()
{
    // The listener holds a bare pointer to this object, so it must be removed before the object
    // goes.
    m_runtime.removeListener(m_listener);
}

QString QueueChooser::queueDetail(const PrintQueue &queue)
{
    QStringList parts;
    // Pausing hides the "Not taking jobs" text; the conditions below add up, so a paused queue
    // without paper gives "Paused · Out of paper".
    if (queue.paused)
        parts << QStringLiteral("Paused");
    else if (!queue.accepting)
        parts << QStringLiteral("Not taking jobs");
    if (queue.offline)
        parts << QStringLiteral("Offline");
    if (queue.paperOut)
        parts << QStringLiteral("Out of paper");
    if (queue.doorOpen)
        parts << QStringLiteral("Cover open");
    if (queue.error)
        parts << QStringLiteral("Error");
    // Blank texts are skipped, and so is one already in the list, as when the driver and the
    // device read the same.
    for (const QString &said : {queue.message, queue.driver, queue.device}) {
        if (!said.trimmed().isEmpty() && !parts.contains(said.trimmed()))
            parts << said.trimmed();
    }
    return parts.join(QStringLiteral(" · "));
}

std::optional<QueueChooser::Printer> QueueChooser::printer() const
{
    if (!m_printerId)
        return std::nullopt;
    // Looked up afresh on each call, so a rename, a new address or a newly stored queue shows at
    // once, and a removed printer gives none.
    for (const PrinterRow &row : m_runtime.printerRows()) {
        if (row.id == *m_printerId)
            return Printer{row.name, row.address, row.queue};
    }
    return std::nullopt;
}

QString QueueChooser::title() const
{
    const std::optional<Printer> shown = printer();
    return shown ? QStringLiteral("Print %1 through this computer's printer").arg(shown->name)
                 : QString();
}

QString QueueChooser::note() const
{
    switch (m_state) {
    case State::listing:
        return QStringLiteral("Looking for this computer's printers…");
    case State::failed:
        return QStringLiteral("This computer's print service did not answer. Check that it runs, "
                              "then try again.");
    case State::listed:
        break;
    }
    if (m_listed.isEmpty())
        return QStringLiteral("This computer has no printers installed.");
    // Its queue went from the system: it can only be cleared or replaced.
    const std::optional<Printer> shown = printer();
    if (shown && !shown->queue.isEmpty() &&
        std::none_of(m_listed.begin(), m_listed.end(),
                     [&](const PrintQueue &q) { return q.name == shown->queue; }))
        return QStringLiteral("%1, the printer it used, is not on this computer any more. "
                              "Choose another one.")
            .arg(shown->queue);
    return {};
}

QVariantList QueueChooser::queueEntries() const
{
    // Rows exist only for a completed listing; while listing or after a failure the note speaks
    // instead.
    if (m_state != State::listed)
        return {};
    const QString current = printer() ? printer()->queue : QString();
    QVariantList entries;
    for (const PrintQueue &queue : m_listed) {
        QStringList tags;
        if (queue.name == current)
            tags << QStringLiteral("In use");
        if (m_suggested && queue.name == *m_suggested)
            tags << QStringLiteral("Suggested");
        if (queue.isDefault)
            tags << QStringLiteral("Default");
        entries.append(QVariantMap{{QStringLiteral("name"), queue.name},
                                   {QStringLiteral("detail"), queueDetail(queue)},
                                   {QStringLiteral("tags"), tags.join(QStringLiteral(" · "))},
                                   {QStringLiteral("selected"), queue.name == m_selected}});
    }
    return entries;
}

bool QueueChooser::canAssign() const
{
    const std::optional<Printer> shown = printer();
    // The queue already in use cannot be assigned again, so the preselected current queue leaves
    // the action disabled until another is selected.
    return shown && m_state == State::listed && !m_selected.isEmpty() && m_selected != shown->queue;
}

bool QueueChooser::canClear() const
{
    const std::optional<Printer> shown = printer();
    // Does not depend on the listing, so a stored queue can be cleared even when the print service
    // fails to answer.
    return shown && !shown->queue.isEmpty();
}

QString QueueChooser::clearText() const
{
    const std::optional<Printer> shown = printer();
    return shown && !shown->address.isEmpty() ? QStringLiteral("Use its network address")
                                              : QStringLiteral("Clear the choice");
}

void QueueChooser::open(qint64 printerId)
{
    m_printerId = printerId;
    // The id is set first because printer() reads it; it is taken back when no row has it, which
    // leaves the chooser closed.
    if (!printer()) {
        m_printerId.reset(); // gone from the business meanwhile
        return;
    }
    retry();
}

void QueueChooser::retry()
{
    if (!m_printerId)
        return;
    m_state = State::listing;
    m_listed.clear();
    m_suggested.reset();
    m_selected.clear();
    Q_EMIT changed();
    // Raising the generation here outdates a listing still under way: if number 1 answers after
    // number 2 began, its result is dropped.
    startDetached(list(++m_generation), QStringLiteral("[bridge] print queues"));
}

QCoro::Task<> QueueChooser::list(int generation)
{
    // The chooser may go with its screen while the print service answers.
    QPointer<QueueChooser> self(this);
    std::optional<QList<PrintQueue>> listed;
    QString failure;
    try {
        // An empty result means the time limit passed; an error of the print service is caught
        // below, and both end in the failed state.
        listed = co_await m_clock->withTimeout(m_queues->queues(), QueuePrinterService::callLimit);
        if (!listed)
            failure = QStringLiteral("no answer");
    } catch (const PrintQueueError &error) {
        failure = QString::fromUtf8(error.what());
    }
    // The pointer is tested first, since reading m_generation of a destroyed chooser would be
    // invalid. A differing number means it was closed or listed again meanwhile.
    if (!self || generation != m_generation)
        co_return;
    if (!listed) {
        debugLog(QStringLiteral("[bridge] print queues not listed: ") + failure);
        m_state = State::failed;
        Q_EMIT changed();
        co_return;
    }
    m_listed = *listed;
    // Sorted without regard to case, so "anna" comes before "Zebra".
    std::sort(m_listed.begin(), m_listed.end(), [](const PrintQueue &a, const PrintQueue &b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    m_state = State::listed;
    const std::optional<Printer> shown = printer();
    if (shown) {
        m_suggested = suggestedQueue(shown->name, m_listed);
        // Its queue where it has one, else the suggestion: still only a
        // selection, assigned by a click.
        const bool current =
            std::any_of(m_listed.begin(), m_listed.end(),
                        [&](const PrintQueue &q) { return q.name == shown->queue; });
        // A stored queue that is gone from the system is not selected; with no suggestion either,
        // the selection stays empty and nothing can be assigned.
        m_selected = current ? shown->queue : m_suggested.value_or(QString());
    }
    Q_EMIT changed();
}

void QueueChooser::select(const QString &queue)
{
    // A name that is not in the present list is ignored, so the selection is always empty or a
    // listed queue.
    if (m_state != State::listed ||
        std::none_of(m_listed.begin(), m_listed.end(),
                     [&](const PrintQueue &q) { return q.name == queue; }))
        return;
    m_selected = queue;
    Q_EMIT changed();
}

void QueueChooser::assign()
{
    if (canAssign())
        choose(m_selected);
}

void QueueChooser::clear()
{
    // An empty queue name stands for no queue.
    if (canClear())
        choose(QString());
}

void QueueChooser::choose(QString queue)
{
    // Read before close(), which resets it. Both callers have checked that the printer exists, so
    // the id is set.
    const qint64 id = *m_printerId;
    close(); // `queue` is a copy: closing empties the selection
    // The engine outlives every screen; its row shows the choice once stored.
    startDetached(m_runtime.assignQueue(id, queue), QStringLiteral("[bridge] assign queue"));
}

void QueueChooser::close()
{
    if (!m_printerId)
        return;
    m_printerId.reset();
    // Makes a listing still out discard its answer instead of filling a closed chooser, or one
    // opened since for another printer.
    ++m_generation;
    m_listed.clear();
    m_selected.clear();
    m_suggested.reset();
    m_state = State::listing;
    Q_EMIT changed();
}

} // namespace bridge
