/*
 * Answers the asynchronous print queue calls from lists held in memory. Each such call first waits
 * out the delay, then fails if `unreachable` is set, and only then reads or changes the lists, so
 * a state the test sets during the wait is the one the call sees. The plain helpers work on the
 * same lists at once, with neither delay nor failure.
 */
#include "fake_print_queues.h"

#include "platform/clock.h"

namespace bridge::test {

PrintQueue &FakePrintQueues::addQueue(const QString &name)
{
    PrintQueue queue;
    queue.name = name;
    queue.driver = QStringLiteral("Raw");
    queue.device = QStringLiteral("usb://Test/Receipt");
    listed.append(queue);
    // The reference points into `listed`: finish with it before adding another queue, since growth
    // may move the elements.
    return listed.last();
}

PrintQueue *FakePrintQueues::queue(const QString &name)
{
    for (PrintQueue &queue : listed) {
        if (queue.name == name)
            return &queue;
    }
    return nullptr;
}

FakePrintQueues::Job *FakePrintQueues::job(qint64 id)
{
    for (Job &job : m_jobs) {
        if (job.id == id)
            return &job;
    }
    return nullptr;
}

void FakePrintQueues::setState(qint64 id, QueueJob state)
{
    if (Job *found = job(id))
        found->state = std::move(state);
}

void FakePrintQueues::forget(qint64 id)
{
    m_jobs.removeIf([id](const Job &job) { return job.id == id; });
}

void FakePrintQueues::failWhenUnreachable() const
{
    if (unreachable)
        throw PrintQueueError(QStringLiteral("Could not reach this computer's print service."));
}

QCoro::Task<> FakePrintQueues::answerDelay()
{
    if (m_slowClock)
        co_await m_slowClock->sleep(m_delay);
}

QCoro::Task<QList<PrintQueue>> FakePrintQueues::queues()
{
    co_await answerDelay();
    failWhenUnreachable();
    // A copy: GCC 12 moves from what co_return names, members too.
    QList<PrintQueue> copy = listed;
    co_return copy;
}

QCoro::Task<qint64> FakePrintQueues::submit(QString queue, QString title, QByteArray bytes)
{
    co_await answerDelay();
    failWhenUnreachable();
    if (submitFailure) {
        // Copied out and cleared before the throw, so one set failure hits one submit. No job is
        // recorded and no id is used up.
        const PrintQueueError failure = *submitFailure;
        submitFailure.reset();
        throw failure;
    }
    Job job;
    job.id = m_nextId++;
    job.queue = std::move(queue);
    job.title = std::move(title);
    job.bytes = std::move(bytes);
    m_jobs.append(job);
    co_return job.id;
}

QCoro::Task<QueueJob> FakePrintQueues::job(QString queue, qint64 id)
{
    co_await answerDelay();
    failWhenUnreachable();
    ++m_jobQueries;
    const Job *found = job(id);
    // A known id under another queue's name gets the same answer as an unknown id.
    if (!found || found->queue != queue)
        co_return QueueJob{};
    QueueJob state = found->state;
    co_return state;
}

QCoro::Task<QueueJob> FakePrintQueues::cancel(QString queue, qint64 id)
{
    co_await answerDelay();
    failWhenUnreachable();
    ++m_cancels;
    Job *found = job(id);
    if (!found || found->queue != queue)
        co_return QueueJob{};
    switch (found->state.state) {
    case QueueJobState::waiting:
    case QueueJobState::printing:
    case QueueJobState::held:
        // A job that is printing, or had begun before, ends with `begun` true; a waiting one that
        // never began ends with false. A set cancelOutcome replaces all this and stays in force
        // for later cancels.
        found->state = cancelOutcome.value_or(
            QueueJob{QueueJobState::cancelled, QString(),
                     found->state.begun || found->state.state == QueueJobState::printing});
        break;
    // An ended job keeps its state, which the caller gets back.
    default:
        break;
    }
    QueueJob state = found->state;
    co_return state;
}

} // namespace bridge::test
