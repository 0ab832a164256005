#pragma once

#include "async/latch.h"
#include "models/print_job.h"
#include "server/bridge_api_exception.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace bridge {

// The jobs of one drain, queued per printer: a printer's jobs go out one at
// a time and in order, and printers never wait for each other. The drain
// waits on it for a lane to end or for a trigger that wants another pull.
class PrintLanes
{
public:
    // One lane per printer id; a job without one goes by its address.
    using Key = QString;
    static Key keyFor(const PrintJob &job);

    // Queues `job`; true when its lane was idle, so a runner has to start.
    bool enqueue(const PrintJob &job);
    // The lane's next job; none ends the lane.
    std::optional<PrintJob> next(const Key &key);
    // Ends the lane, dropping what it had not begun (those stay in the
    // ledger as pulled). A lane that a pull passed by wants another pull.
    void finish(const Key &key);

    // Printers whose lane is taking work now: a pull leaves them out.
    [[nodiscard]] QSet<qint64> busyPrinters() const;
    // A pull went out without these printers, which were busy.
    void passedBy(const QSet<qint64> &printerIds);
    [[nodiscard]] int running() const { return m_running; }

    // The server refused the pairing while a lane printed: every lane stops.
    void refuse(const BridgeApiException &error);
    [[nodiscard]] const std::optional<BridgeApiException> &refused() const { return m_refused; }

    // Another pull is wanted (a trigger came after the last one, or a lane
    // that a pull passed by has ended).
    void wantPass();
    [[nodiscard]] bool passWanted() const { return m_passWanted; }
    void clearPassWanted() { m_passWanted = false; }
    // Resumes, on a later turn of the event loop, at the next change.
    Latch::Awaiter changed() { return m_wake->wait(); }

private:
    struct Lane
    {
        QList<PrintJob> queue;
        std::optional<qint64> printerId;
        bool running = false;
        bool passedBy = false;
    };
    void signal();

    std::map<Key, Lane> m_lanes;
    int m_running = 0;
    bool m_passWanted = false;
    std::optional<BridgeApiException> m_refused;
    std::shared_ptr<Latch> m_wake = std::make_shared<Latch>();
    QObject m_context; // the queue a change is announced through
};

} // namespace bridge
