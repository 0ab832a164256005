#pragma once

#include "app_export.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>

#include <chrono>
#include <optional>

namespace bridge {

// The tickets this bridge knows to wait: announced by push and not pulled
// yet, so they wait on the server; and those for a printer that takes
// nothing now, handed back while it was held or announced while pulls left
// it out. The server tells no more than that, so these are what is known,
// not what the server holds. Times are the caller's clock.
class APP_EXPORT WaitingTickets
{
public:
    struct Count
    {
        int tickets = 0;
        // Since when the first of them has waited; none when nothing waits.
        std::optional<QDateTime> since;
        bool operator==(const Count &) const = default;
    };

    // A pull may take a ticket before its announcement arrives: one that
    // comes this soon after a pull took more than was announced is that one.
    static constexpr std::chrono::milliseconds lateAnnouncement{std::chrono::seconds(10)};

    // A push said a ticket was queued.
    void announced(const QDateTime &at);
    // The announcements a pull sent now answers for.
    [[nodiscard]] int announcedCount() const { return int(m_announced.size()); }
    // A pull sent when `answered` announcements were known took `taken` jobs
    // for `named` printers and left `leftOut` out. What it did not take is the
    // left-out printer's when there was one; with several, it cannot be told
    // whose, and it stays on the server's side until a pull names them all
    // again. Pulls naming a printer take its work. Also for a pull not sent
    // because every printer was left out (`taken` 0, `named` empty).
    // `passedBusy`: the pull passed by a printer still printing or being
    // asked its state, which is asked for again once done; what it did not
    // take may be that printer's, and is left for that pull to answer.
    void pulled(int answered, int taken, const QList<qint64> &named, const QSet<qint64> &leftOut,
                const QDateTime &at, bool passedBusy = false);
    // Job `jobId` went back unprinted since its printer takes nothing now.
    void handedBack(qint64 printerId, qint64 jobId, const QDateTime &at);
    // The printer printed: nothing waits for it any more.
    void printed(qint64 printerId);
    void clear();

    [[nodiscard]] Count forPrinter(qint64 printerId) const;
    // Announced and not pulled, and announced for held printers none of
    // which could be named.
    [[nodiscard]] Count onServer() const;

private:
    struct ForPrinter
    {
        QHash<qint64, QDateTime> handedBack; // by job id
        int announced = 0;
        std::optional<QDateTime> announcedSince;
    };

    QList<QDateTime> m_announced; // oldest first
    // When pulls took tickets no announcement had named yet, one per ticket.
    QList<QDateTime> m_takenUnannounced;
    QHash<qint64, ForPrinter> m_printers;
    int m_unplaced = 0;
    std::optional<QDateTime> m_unplacedSince;
    QSet<qint64> m_unplacedPrinters;
};

} // namespace bridge
