#pragma once

#include "platform/print_queues.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace bridge {
class Clock;
}

namespace bridge::test {

// This computer's print queues, as the test sets them: the queues listed,
// each job's bytes recorded and its state set by the test.
class FakePrintQueues final : public PrintQueues
{
public:
    struct Job
    {
        qint64 id = 0;
        QString queue;
        QString title;
        QByteArray bytes;
        QueueJob state{QueueJobState::waiting, {}, false};
    };

    QList<PrintQueue> listed;
    // Every call fails with PrintQueueError while set (a print service that does not answer).
    bool unreachable = false;
    // As the Windows spooler: a printed job leaves the queue.
    bool forgetsPrinted = false;
    // The next submit fails so, with a job made or not.
    std::optional<PrintQueueError> submitFailure;
    // What a cancel leaves; by default a job that has not ended is cancelled,
    // marked begun where it had.
    std::optional<QueueJob> cancelOutcome;

    // Every call answers only after this long on `clock` (a print service
    // that hangs); none: at once.
    void answerAfter(Clock &clock, std::chrono::milliseconds delay)
    {
        m_slowClock = &clock;
        m_delay = delay;
    }

    // A queue that takes jobs, added to `listed`.
    PrintQueue &addQueue(const QString &name);
    [[nodiscard]] PrintQueue *queue(const QString &name);
    [[nodiscard]] const QList<Job> &jobs() const { return m_jobs; }
    [[nodiscard]] Job *job(qint64 id);
    void setState(qint64 id, QueueJob state);
    // The queue forgets the job, as the Windows spooler does once it printed.
    void forget(qint64 id);
    [[nodiscard]] int cancels() const { return m_cancels; }
    [[nodiscard]] int jobQueries() const { return m_jobQueries; }

    [[nodiscard]] bool forgetsPrintedJobs() const override { return forgetsPrinted; }
    QCoro::Task<QList<PrintQueue>> queues() override;
    QCoro::Task<qint64> submit(QString queue, QString title, QByteArray bytes) override;
    QCoro::Task<QueueJob> job(QString queue, qint64 id) override;
    QCoro::Task<QueueJob> cancel(QString queue, qint64 id) override;

private:
    void failWhenUnreachable() const;
    QCoro::Task<> answerDelay();

    QList<Job> m_jobs;
    qint64 m_nextId = 41;
    int m_cancels = 0;
    int m_jobQueries = 0;
    Clock *m_slowClock = nullptr;
    std::chrono::milliseconds m_delay{0};
};

} // namespace bridge::test
