#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace bridge::test {

// The server's print queue as the web application keeps it: a pull hands out
// only jobs for the printers it names, at most `limit`, in queue order, and
// never the same job twice; an unreachable acknowledgement puts a job back,
// any other failure marks it failed.
class JobQueue
{
public:
    enum class State { queued, claimed, printed, failed };
    struct Job
    {
        qint64 id = 0;
        qint64 printerId = 0;
        QString ip;
        QByteArray bytes;
        State state = State::queued;
        QString error;
        int handedOut = 0;
    };
    enum class AckResult { accepted, unknownJob, notClaimed };

    qint64 add(qint64 printerId, const QString &ip, const QByteArray &bytes);
    // Ids from here on, for a server that goes on where an earlier run stopped.
    void setNextId(qint64 id) { m_nextId = id; }
    // Claims and returns the jobs handed out.
    QList<Job> pull(const QList<qint64> &printerIds, qsizetype limit);
    AckResult ack(qint64 id, bool success, const std::optional<QString> &error, bool unreachable);

    [[nodiscard]] const QList<Job> &jobs() const { return m_jobs; }
    [[nodiscard]] const Job *find(qint64 id) const;
    [[nodiscard]] qsizetype count(State state) const;

private:
    QList<Job> m_jobs; // in queue order
    qint64 m_nextId = 1;
};

} // namespace bridge::test
