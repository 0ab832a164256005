#include "engine/job_ledger.h"

#include "models/print_job.h"

#include <algorithm>
#include <array>

namespace bridge {

namespace {
using namespace std::chrono_literals;
// Between tries of an acknowledgement the server did not take.
constexpr std::array<std::chrono::seconds, 6> reportLadder{5s, 15s, 30s, 60s, 120s, 300s};
} // namespace

void JobLedger::restore(QList<JobRecord> records)
{
    m_records = std::move(records);
    changed();
}

void JobLedger::pulled(const QList<PrintJob> &jobs)
{
    for (const PrintJob &job : jobs) {
        const auto kept =
            std::find_if(m_records.begin(), m_records.end(),
                         [&job](const JobRecord &record) { return record.id == job.id; });
        if (kept != m_records.end() && kept->stage != JobRecord::Stage::pulled &&
            kept->stage != JobRecord::Stage::handedBack) {
            kept->nextReportAt.reset();
            continue;
        }
        // Never begun here: what was kept of it is replaced.
        if (kept != m_records.end())
            m_records.erase(kept);
        m_records.append({job.id, job.printerId, JobRecord::Stage::pulled, {}});
    }
    changed();
}

void JobLedger::sending(qint64 id)
{
    for (JobRecord &record : m_records) {
        if (record.id == id) {
            record.stage = JobRecord::Stage::sending;
            record.error.clear();
            changed(true);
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

void JobLedger::handBackUnstarted(const QString &reason)
{
    for (JobRecord &record : m_records) {
        if (record.stage == JobRecord::Stage::pulled) {
            record.stage = JobRecord::Stage::handedBack;
            record.error = reason;
        }
    }
    changed();
}

void JobLedger::acknowledged(qint64 id)
{
    if (m_records.removeIf([id](const JobRecord &record) { return record.id == id; }) > 0)
        changed();
}

bool JobLedger::reportFailed(qint64 id, const QDateTime &now, bool serverAnswered)
{
    for (JobRecord &record : m_records) {
        if (record.id != id)
            continue;
        if (serverAnswered) {
            if (!record.reportFailingSince)
                record.reportFailingSince = now;
            if (++record.reportRefusals > giveUpAfterTries &&
                record.reportFailingSince->msecsTo(now) >=
                    std::chrono::milliseconds(giveUpAfter).count()) {
                acknowledged(id);
                return true;
            }
        }
        const auto wait =
            reportLadder[std::min<std::size_t>(record.reportAttempts, reportLadder.size() - 1)];
        ++record.reportAttempts;
        record.nextReportAt = now.addMSecs(std::chrono::milliseconds(wait).count());
        changed();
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

std::optional<QDateTime> JobLedger::nextReportAt() const
{
    std::optional<QDateTime> next;
    for (const JobRecord &record : m_records) {
        if (record.isSettled() && record.nextReportAt && (!next || *record.nextReportAt < *next))
            next = record.nextReportAt;
    }
    return next;
}

void JobLedger::moveTo(qint64 id, JobRecord::Stage stage, const QString &error)
{
    for (JobRecord &record : m_records) {
        if (record.id == id) {
            record.stage = stage;
            record.error = error;
            changed();
            return;
        }
    }
}

void JobLedger::changed(bool beforePrinting) const
{
    if (m_observer)
        m_observer(m_records, beforePrinting);
}

} // namespace bridge
