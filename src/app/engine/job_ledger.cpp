/*
 * Keeps the jobs this bridge has pulled, each with its stage, until the server has acknowledged
 * the outcome or the reports are given up. Steps of a job are written into its record in memory
 * and passed to an observer as touched records and dropped ids, while restore() hands over the
 * whole list. A caller that must not go on before a step is on the disk asks for durability()
 * after making it. Settled records are reported when due, and each failed try puts the next one
 * off.
 */
#include "engine/job_ledger.h"

#include "models/print_job.h"

#include <algorithm>
#include <array>

namespace bridge {

namespace {
using namespace std::chrono_literals;
// Between tries of an acknowledgement the server did not take.
constexpr std::array<std::chrono::seconds, 6> reportLadder{5s, 15s, 30s, 60s, 120s, 300s};

// Stands in where no durability is set: it completes at once, so callers await it like any other.
QCoro::Task<> keptAlready()
{
    co_return;
}
} // namespace

void JobLedger::restore(QList<JobRecord> records)
{
    m_records = std::move(records);
    if (m_observer)
        m_observer(m_records, {}, true);
}

JobLedger::Wait JobLedger::durability() const
{
    if (!m_durability)
        return keptAlready;
    return m_durability();
}

// Takes in what the server handed out, which may include jobs already known here.
void JobLedger::pulled(const QList<PrintJob> &jobs)
{
    QList<JobRecord> touched;
    QList<qint64> dropped;
    for (const PrintJob &job : jobs) {
        const auto kept =
            std::find_if(m_records.begin(), m_records.end(),
                         [&job](const JobRecord &record) { return record.id == job.id; });
        // A job already begun keeps its record, as starting it over could print it twice. Only its
        // delay is lifted, so its outcome can be reported without waiting.
        if (kept != m_records.end() && kept->stage != JobRecord::Stage::pulled &&
            kept->stage != JobRecord::Stage::handedBack) {
            kept->nextReportAt.reset();
            continue;
        }
        // Never begun here: what was kept of it is replaced.
        if (kept != m_records.end()) {
            // The id ends up in both lists: job 7, handed back and pulled again, is dropped as 7
            // and touched as a new 7. An observer must therefore apply the drops first, or it
            // would lose the new record.
            m_records.erase(kept);
            dropped.append(job.id);
        }
        m_records.append({job.id, job.printerId, JobRecord::Stage::pulled, {}});
        touched.append(m_records.last());
    }
    changed(touched, dropped);
}

void JobLedger::sending(qint64 id)
{
    for (JobRecord &record : m_records) {
        if (record.id == id) {
            record.stage = JobRecord::Stage::sending;
            record.error.clear();
            changed({record});
            return;
        }
    }
}

void JobLedger::queued(qint64 id, const QString &queue, qint64 queueJobId)
{
    for (JobRecord &record : m_records) {
        if (record.id == id) {
            record.queue = queue;
            record.queueJobId = queueJobId;
            changed({record});
            return;
        }
    }
}

void JobLedger::sent(qint64 id)
{
    moveTo(id, JobRecord::Stage::sent);
}

void JobLedger::failed(qint64 id, const QString &error)
{
    moveTo(id, JobRecord::Stage::failed, error);
}

void JobLedger::handBack(qint64 id, const QString &reason)
{
    moveTo(id, JobRecord::Stage::handedBack, reason);
}

// Touches only jobs still at pulled; one being sent may have bytes at the printer and keeps its
// stage.
void JobLedger::handBackUnstarted(const QString &reason)
{
    QList<JobRecord> touched;
    for (JobRecord &record : m_records) {
        if (record.stage == JobRecord::Stage::pulled) {
            record.stage = JobRecord::Stage::handedBack;
            record.error = reason;
            touched.append(record);
        }
    }
    if (!touched.isEmpty())
        changed(touched);
}

void JobLedger::acknowledged(qint64 id)
{
    if (m_records.removeIf([id](const JobRecord &record) { return record.id == id; }) > 0)
        changed({}, {id});
}

bool JobLedger::reportFailed(qint64 id, const QDateTime &now, bool serverAnswered)
{
    for (JobRecord &record : m_records) {
        if (record.id != id)
            continue;
        if (serverAnswered) {
            if (!record.reportFailingSince)
                record.reportFailingSince = now;
            // Giving up takes both: more refusals than the limit, and enough time since the first.
            // Tries the server did not answer count towards neither.
            if (++record.reportRefusals > giveUpAfterTries &&
                record.reportFailingSince->msecsTo(now) >=
                    std::chrono::milliseconds(giveUpAfter).count()) {
                // This erases the record that the loop refers to, so the return must follow at
                // once.
                acknowledged(id);
                return true;
            }
        }
        // The first try waits 5 s, the second 15 s, and from the sixth on it stays at 300 s.
        // Unanswered tries climb the ladder too.
        const auto wait =
            reportLadder[std::min<std::size_t>(record.reportAttempts, reportLadder.size() - 1)];
        ++record.reportAttempts;
        record.nextReportAt = now.addMSecs(std::chrono::milliseconds(wait).count());
        changed({record});
        return false;
    }
    return false;
}

void JobLedger::reportNow()
{
    for (JobRecord &record : m_records)
        record.nextReportAt.reset();
}

std::optional<JobRecord> JobLedger::find(qint64 id) const
{
    for (const JobRecord &record : m_records) {
        if (record.id == id)
            return record;
    }
    return std::nullopt;
}

void JobLedger::setReporting(qint64 id, bool reporting)
{
    if (reporting)
        m_reporting.insert(id);
    else
        m_reporting.remove(id);
}

QList<JobRecord> JobLedger::settled() const
{
    QList<JobRecord> out;
    for (const JobRecord &record : m_records) {
        if (record.isSettled() && !m_reporting.contains(record.id))
            out.append(record);
    }
    return out;
}

QList<JobRecord> JobLedger::dueAt(const QDateTime &now) const
{
    QList<JobRecord> out;
    for (const JobRecord &record : m_records) {
        if (record.isSettled() && !m_reporting.contains(record.id) &&
            (!record.nextReportAt || *record.nextReportAt <= now))
            out.append(record);
    }
    return out;
}

// The earliest time set on a settled record. None does not mean that nothing is due: a record
// without a time is due already, and dueAt() finds it.
std::optional<QDateTime> JobLedger::nextReportAt() const
{
    std::optional<QDateTime> next;
    for (const JobRecord &record : m_records) {
        if (record.isSettled() && record.nextReportAt && (!next || *record.nextReportAt < *next))
            next = record.nextReportAt;
    }
    return next;
}

// An unknown id is passed over in silence, and the observer hears nothing.
void JobLedger::moveTo(qint64 id, JobRecord::Stage stage, const QString &error)
{
    for (JobRecord &record : m_records) {
        if (record.id == id) {
            record.stage = stage;
            record.error = error;
            changed({record});
            return;
        }
    }
}

void JobLedger::changed(const QList<JobRecord> &touched, const QList<qint64> &dropped) const
{
    if (m_observer)
        m_observer(touched, dropped, false);
}

} // namespace bridge
