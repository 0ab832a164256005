/*
 * Sorts jobs into one queue per printer and tracks which queues have a runner. A runner is due
 * when enqueue answers true; it takes jobs with next and ends with finish, which removes the lane.
 * finish, refuse and wantPass set their flags before signal, so a woken waiter sees them.
 */
#include "engine/print_lanes.h"

namespace bridge {

PrintLanes::Key PrintLanes::keyFor(const PrintJob &job)
{
    // The prefix keeps printer 5 apart from a job whose address reads 5.
    if (job.printerId)
        return QStringLiteral("printer %1").arg(*job.printerId);
    return QStringLiteral("address %1").arg(job.ip.value_or(QString()).trimmed());
}

bool PrintLanes::enqueue(const PrintJob &job)
{
    Lane &lane = m_lanes[keyFor(job)];
    lane.queue.append(job);
    lane.printerId = job.printerId;
    if (lane.running)
        return false;
    lane.running = true;
    ++m_running;
    return true;
}

std::optional<PrintJob> PrintLanes::next(const Key &key)
{
    const auto found = m_lanes.find(key);
    if (found == m_lanes.end() || found->second.queue.isEmpty())
        return std::nullopt;
    return found->second.queue.takeFirst();
}

void PrintLanes::finish(const Key &key)
{
    const auto found = m_lanes.find(key);
    if (found == m_lanes.end() || !found->second.running)
        return;
    // Read before the erase, which destroys the lane.
    const bool passedBy = found->second.passedBy;
    m_lanes.erase(found);
    --m_running;
    if (passedBy)
        m_passWanted = true;
    signal();
}

QSet<qint64> PrintLanes::busyPrinters() const
{
    QSet<qint64> busy;
    for (const auto &[key, lane] : m_lanes) {
        if (lane.running && lane.printerId)
            busy.insert(*lane.printerId);
    }
    return busy;
}

void PrintLanes::passedBy(const QSet<qint64> &printerIds)
{
    for (auto &[key, lane] : m_lanes) {
        if (lane.printerId && printerIds.contains(*lane.printerId))
            lane.passedBy = true;
    }
}

void PrintLanes::refuse(const BridgeApiException &error)
{
    // The first refusal stays; later ones only wake the waiter.
    if (!m_refused)
        m_refused = error;
    signal();
}

void PrintLanes::wantPass()
{
    m_passWanted = true;
    signal();
}

void PrintLanes::signal()
{
    // The waiter gets a fresh latch for its next wait; this one opens later,
    // so the drain never resumes inside a lane's own call.
    std::shared_ptr<Latch> fired = std::exchange(m_wake, std::make_shared<Latch>());
    // The captured pointer keeps the old latch alive until it opens, as m_wake has already let go
    // of it.
    QMetaObject::invokeMethod(
        &m_context, [fired] { fired->open(); }, Qt::QueuedConnection);
}

} // namespace bridge
