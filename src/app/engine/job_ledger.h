#pragma once

#include "app_export.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace bridge {

struct PrintJob;

// One pulled job, from the pull until the server has heard what became of it.
struct JobRecord
{
    enum class Stage {
        pulled,     // taken from the server, not begun
        sending,    // its bytes are going to the printer
        sent,       // every byte reached the printer
        failed,     // could not be printed; `error` says why
        handedBack, // not printed here; goes back to the queue with `error`
    };

    qint64 id = 0;
    std::optional<qint64> printerId;
    Stage stage = Stage::pulled;
    QString error;
    // While the server does not take its acknowledgement: since when (kept
    // across runs), how often it was tried, and when it is tried next.
    std::optional<QDateTime> reportFailingSince{};
    int reportAttempts = 0;
    int reportRefusals = 0; // of those, answered by the server
    std::optional<QDateTime> nextReportAt{};
    // Given to this computer's print queue `queue` as its job `queueJobId`:
    // the queue may print it whatever becomes of the bridge, so a later run
    // asks the queue what became of it.
    QString queue{};
    std::optional<qint64> queueJobId{};

    // The outcome is known and the server still has to hear it.
    [[nodiscard]] bool isSettled() const
    {
        return stage == Stage::sent || stage == Stage::failed || stage == Stage::handedBack;
    }
    [[nodiscard]] bool success() const { return stage == Stage::sent; }
    [[nodiscard]] bool unreachable() const { return stage == Stage::handedBack; }

    friend bool operator==(const JobRecord &, const JobRecord &) = default;
};

// The bookkeeping of every pulled job that the server has not acknowledged
// yet, in pull order. One ledger belongs to one pairing: the engine starts a
// new one when the pairing ends, so nothing of the old one is sent under a
// new token.
class APP_EXPORT JobLedger
{
public:
    // A report the server answers and does not take is given up after a day,
    // and only once this run has tried it this often.
    static constexpr std::chrono::hours giveUpAfter{24};
    static constexpr int giveUpAfterTries = 6;

    // Called after each change with the records it touched, as they now
    // stand, and the ids it dropped; with `whole` the touched records are all
    // there are (a restore).
    using Observer = std::function<void(const QList<JobRecord> &touched,
                                        const QList<qint64> &dropped, bool whole)>;
    // A wait, started when called, that completes once certain changes are
    // kept for good.
    using Wait = std::function<QCoro::Task<>()>;
    // The wait for every change told so far; changes told later need not be
    // kept when it completes.
    using Durability = std::function<Wait()>;

    // Takes the records a previous run left, as they stand.
    void restore(QList<JobRecord> records);
    void setObserver(Observer observer) { m_observer = std::move(observer); }
    void setDurability(Durability durability) { m_durability = std::move(durability); }
    // Taken after sending() and awaited before the job's first byte goes
    // out: its record must outlive a power cut. At once when nothing keeps
    // the ledger.
    [[nodiscard]] Wait durability() const;

    // A job the server hands out again after this bridge began, printed or
    // failed it keeps its record (never printed twice), and its report is due.
    void pulled(const QList<PrintJob> &jobs);
    void sending(qint64 id);
    // Its bytes are in print queue `queue` as job `queueJobId`.
    void queued(qint64 id, const QString &queue, qint64 queueJobId);
    void sent(qint64 id);
    void failed(qint64 id, const QString &error);
    void handBack(qint64 id, const QString &reason);
    // Every job of the ledger that was pulled and never begun.
    void handBackUnstarted(const QString &reason);
    // The server took the acknowledgement, or will never take it: the record goes.
    void acknowledged(qint64 id);
    // The server could not take the acknowledgement of `id` at `now`: it is
    // tried again on a growing interval. When the server answered, and has
    // refused it for `giveUpAfter`, it is given up (the record goes); one the
    // server could not even be asked about is kept however long that lasts.
    // True when it was given up.
    bool reportFailed(qint64 id, const QDateTime &now, bool serverAnswered);
    // Every kept acknowledgement is due again, its wait cut short.
    void reportNow();

    // An acknowledgement of `id` is on its way: nothing else sends one
    // until it has come back.
    void setReporting(qint64 id, bool reporting);
    [[nodiscard]] bool isReporting(qint64 id) const { return m_reporting.contains(id); }

    [[nodiscard]] std::optional<JobRecord> find(qint64 id) const;
    // The records whose acknowledgement is due and not on its way, oldest first.
    [[nodiscard]] QList<JobRecord> settled() const;
    // Those of them not waiting for a later try at `now`.
    [[nodiscard]] QList<JobRecord> dueAt(const QDateTime &now) const;
    // When the next acknowledgement that failed is tried again; none while
    // none waits.
    [[nodiscard]] std::optional<QDateTime> nextReportAt() const;
    [[nodiscard]] const QList<JobRecord> &records() const { return m_records; }

private:
    void moveTo(qint64 id, JobRecord::Stage stage, const QString &error = {});
    void changed(const QList<JobRecord> &touched, const QList<qint64> &dropped = {}) const;

    QList<JobRecord> m_records;
    QSet<qint64> m_reporting;
    Observer m_observer;
    Durability m_durability;
};

} // namespace bridge
