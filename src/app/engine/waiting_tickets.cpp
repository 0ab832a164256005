/*
 * Keeps count of the tickets known to wait. An announcement joins one list, oldest first, unless a
 * recent pull already took its ticket. A pull takes announcements off the front of that list, and
 * what it did not take moves to the one printer it left out or, with several, to a shared unplaced
 * count. The two queries add these counts up and report the earliest time among them.
 */
#include "engine/waiting_tickets.h"

#include <algorithm>

namespace bridge {

namespace {

void keepEarliest(std::optional<QDateTime> &since, const QDateTime &at)
{
    if (!since || at < *since)
        since = at;
}

} // namespace

void WaitingTickets::announced(const QDateTime &at)
{
    // A pull at 12:00:00 still matches an announcement at 12:00:10, since an entry goes only when
    // the gap exceeds 10 seconds.
    m_takenUnannounced.removeIf(
        [&at](const QDateTime &taken) { return taken.msecsTo(at) > lateAnnouncement.count(); });
    if (!m_takenUnannounced.isEmpty()) {
        m_takenUnannounced.removeFirst(); // already pulled
        return;
    }
    m_announced.append(at);
}

void WaitingTickets::pulled(int answered, int taken, const QList<qint64> &named,
                            const QSet<qint64> &leftOut, const QDateTime &at, bool passedBusy)
{
    // The count dates from when the pull was sent, and clear() may have emptied the list since.
    answered = std::clamp<int>(answered, 0, int(m_announced.size()));
    int untaken = std::max(0, answered - taken);
    for (int i = answered; i < taken; ++i)
        m_takenUnannounced.append(at);
    // With 3 answered and 1 taken, a passed busy printer keeps the 2 newest of them in the list;
    // otherwise all 3 leave it and 2 are placed below, dated from the oldest.
    if (passedBusy) {
        answered -= untaken;
        untaken = 0;
    }
    const std::optional<QDateTime> oldest =
        answered > 0 ? std::optional(m_announced.first()) : std::nullopt;
    m_announced.remove(0, answered);
    for (const qint64 id : named)
        m_printers.remove(id);
    // Only a pull that leaves out none of these printers settles the unplaced count; a single one
    // still left out keeps all of it.
    if (!m_unplacedPrinters.isEmpty() && !m_unplacedPrinters.intersects(leftOut)) {
        m_unplaced = 0;
        m_unplacedSince.reset();
        m_unplacedPrinters.clear();
    }
    if (untaken == 0 || !oldest)
        return;
    if (leftOut.size() == 1) {
        ForPrinter &printer = m_printers[*leftOut.cbegin()];
        printer.announced += untaken;
        keepEarliest(printer.announcedSince, *oldest);
    } else if (leftOut.size() > 1) {
        m_unplaced += untaken;
        keepEarliest(m_unplacedSince, *oldest);
        m_unplacedPrinters.unite(leftOut);
    }
    // With no printer left out, the pull took them (an earlier poll may
    // have): nothing is known to wait.
}

void WaitingTickets::handedBack(qint64 printerId, qint64 jobId, const QDateTime &at)
{
    // Handed back again, it has waited since the first time.
    m_printers[printerId].handedBack.insert(jobId,
                                            m_printers[printerId].handedBack.value(jobId, at));
}

void WaitingTickets::printed(qint64 printerId)
{
    m_printers.remove(printerId);
}

void WaitingTickets::clear()
{
    *this = WaitingTickets();
}

WaitingTickets::Count WaitingTickets::forPrinter(qint64 printerId) const
{
    const auto found = m_printers.constFind(printerId);
    if (found == m_printers.constEnd())
        return {};
    Count count{int(found->handedBack.size()) + found->announced, found->announcedSince};
    for (const QDateTime &at : found->handedBack)
        keepEarliest(count.since, at);
    if (count.tickets == 0)
        return {};
    return count;
}

WaitingTickets::Count WaitingTickets::onServer() const
{
    Count count{int(m_announced.size()) + m_unplaced, m_unplacedSince};
    if (!m_announced.isEmpty())
        keepEarliest(count.since, m_announced.first());
    return count;
}

} // namespace bridge
