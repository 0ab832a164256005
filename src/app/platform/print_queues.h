#pragma once

#include "app_export.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <stdexcept>

namespace bridge {

// One of this computer's print queues, as the system reports it.
struct PrintQueue
{
    QString name;
    bool isDefault = false;
    QString driver; // the driver or model the system names
    QString device; // where its jobs go: a device address or a port
    bool accepting = true;
    bool paused = false;
    bool offline = false;
    bool error = false;
    bool paperOut = false;
    bool doorOpen = false;
    QString message; // the system's own words on its state; may be empty

    // It takes jobs and nothing stops it printing them.
    [[nodiscard]] bool takesJobs() const
    {
        return accepting && !paused && !offline && !error && !paperOut && !doorOpen;
    }
    bool operator==(const PrintQueue &) const = default;
};

// What became of a job in a queue.
enum class QueueJobState {
    waiting,   // in the queue, behind others or about to start
    printing,  // going to the printer
    held,      // stopped by an error or a paused queue; prints once mended
    completed, // went to the printer
    cancelled,
    aborted, // the system gave up on it
    unknown, // the queue has no such job (any more)
};

struct QueueJob
{
    QueueJobState state = QueueJobState::unknown;
    // The system's words on why it waits or ended so; may be empty.
    QString reason;
    // The system began sending it to the printer, at some time.
    bool begun = false;
    // While it goes to the printer: what the system says of that printer
    // (a device that does not answer, say); empty when nothing.
    QString printerSays{};
    bool operator==(const QueueJob &) const = default;
};

// The system's print service could not be asked, or refused a request.
// `jobCreated`: a job was made in the queue before it went wrong.
class APP_EXPORT PrintQueueError : public std::runtime_error
{
public:
    explicit PrintQueueError(const QString &message, bool jobCreated = false);
    [[nodiscard]] bool jobCreated() const { return m_jobCreated; }

private:
    bool m_jobCreated = false;
};

// This computer's print queues (CUPS, the Windows spooler). Each call asks
// the system afresh; one that blocks (a scheduler that does not answer) runs
// off the main thread and fails with PrintQueueError within seconds.
class APP_EXPORT PrintQueues
{
public:
    virtual ~PrintQueues() = default;

    virtual QCoro::Task<QList<PrintQueue>> queues() = 0;
    // Gives `bytes` unchanged to `queue` as one raw document and returns the
    // queue's job id once the whole document is in the queue. A failure
    // after the job was made cancels what was made.
    virtual QCoro::Task<qint64> submit(QString queue, QString title, QByteArray bytes) = 0;
    virtual QCoro::Task<QueueJob> job(QString queue, qint64 id) = 0;
    // Cancels a job that has not ended; returns what became of it then.
    virtual QCoro::Task<QueueJob> cancel(QString queue, qint64 id) = 0;

    // The system drops a job from its queue once printed (the Windows
    // spooler), so a job gone while watched printed; CUPS keeps its history.
    [[nodiscard]] virtual bool forgetsPrintedJobs() const = 0;

    // The system's: CUPS (which honours CUPS_SERVER) or the Windows spooler.
    static PrintQueues &system();
};

} // namespace bridge
