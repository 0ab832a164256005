/*
 * Keeps jobs in one list and moves each through its states: add() queues, pull() claims, and ack()
 * settles a claimed job or queues it again. Jobs are not removed, so tests can look at finished
 * ones too.
 */
#include "job_queue.h"

#include <algorithm>

namespace bridge::test {

qint64 JobQueue::add(qint64 printerId, const QString &ip, const QByteArray &bytes)
{
    Job job;
    job.id = m_nextId++;
    job.printerId = printerId;
    job.ip = ip;
    job.bytes = bytes;
    m_jobs.append(job);
    return job.id;
}

QList<JobQueue::Job> JobQueue::pull(const QList<qint64> &printerIds, qsizetype limit)
{
    QList<Job> handed;
    for (Job &job : m_jobs) {
        if (handed.size() >= limit)
            break;
        if (job.state != State::queued || !printerIds.contains(job.printerId))
            continue;
        // Changed before the copy is taken, so the caller's job already reads as claimed and
        // counts this hand-out.
        job.state = State::claimed;
        ++job.handedOut;
        handed.append(job);
    }
    return handed;
}

JobQueue::AckResult JobQueue::ack(qint64 id, bool success, const std::optional<QString> &error,
                                  bool unreachable)
{
    auto it = std::find_if(m_jobs.begin(), m_jobs.end(), [id](const Job &j) { return j.id == id; });
    if (it == m_jobs.end())
        return AckResult::unknownJob;
    // A second acknowledgement of the same job ends here, as the first one moved it out of
    // claimed.
    if (it->state != State::claimed)
        return AckResult::notClaimed;
    if (success) {
        it->state = State::printed;
    } else if (unreachable) {
        // The job keeps its place in the list, so the next matching pull hands it out ahead of
        // younger jobs.
        it->state = State::queued; // another bridge may reach the printer
    } else {
        it->state = State::failed;
        it->error = error.value_or(QString());
    }
    return AckResult::accepted;
}

// The pointer goes into the list's storage, so a later add() may invalidate it.
const JobQueue::Job *JobQueue::find(qint64 id) const
{
    for (const Job &job : m_jobs) {
        if (job.id == id)
            return &job;
    }
    return nullptr;
}

qsizetype JobQueue::count(State state) const
{
    return std::count_if(m_jobs.begin(), m_jobs.end(),
                         [state](const Job &j) { return j.state == state; });
}

} // namespace bridge::test
