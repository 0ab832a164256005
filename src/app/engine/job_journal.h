#pragma once

#include "app_export.h"
#include "engine/job_ledger.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

class QFile;

namespace bridge {

class SharedOperation;

// The job ledger on disk, so the jobs a bridge had pulled when it died are
// settled by the next start instead of staying claimed on the server. One
// small file beside the settings, owner-only: a head line naming the pairing,
// then one line per change of the ledger, appended, with its checksum, so a
// line torn by a crash or a power cut is known and ignored, with everything
// before it kept. It names the pairing by the server and a hash of the
// token; the token itself is never written.
class APP_EXPORT JobJournal
{
public:
    explicit JobJournal(QString path);
    ~JobJournal();
    JobJournal(const JobJournal &) = delete;
    JobJournal &operator=(const JobJournal &) = delete;

    // journal.log in the per-user application config folder.
    [[nodiscard]] static QString defaultPath();
    // The pairing's name in the file.
    [[nodiscard]] static QString pairingOf(const QString &server, const QString &token);

    [[nodiscard]] const QString &path() const { return m_path; }

    // What the last run left for `pairing`, also from the whole-file
    // journal.json an older version kept in the same folder. A journal of
    // another pairing is dropped; a damaged one is moved aside, with a log
    // line each.
    [[nodiscard]] QList<JobRecord> takeFor(const QString &pairing);
    // `records` are all `pairing` has: the file is written anew, synced and
    // renamed over the old one (none removes it), and the older version's
    // file goes. A failure costs one log line, removes the journal, and
    // printing goes on; so for every write below.
    void replace(const QString &pairing, const QList<JobRecord> &records);
    // The change of `touched` and `dropped`: a line each, appended and left
    // to the page cache, so it outlives a crash of the process. Past a size
    // the file is written anew with the live jobs alone.
    void record(const QString &pairing, const QList<JobRecord> &touched,
                const QList<qint64> &dropped);
    // A wait for every line appended so far, to start later: it completes
    // once they are on the disk, and lines appended meanwhile need not be.
    // The waits started in one turn of the event loop share one sync.
    static JobLedger::Wait durability(std::shared_ptr<JobJournal> journal);
    // No file, nothing kept: the pairing has ended.
    void clear();

    // How often the journals of this process have waited for the disk.
    [[nodiscard]] static int syncsSoFar();

private:
    struct Entry
    {
        JobRecord record;
        quint64 order = 0;
    };

    static QCoro::Task<> keptThrough(std::shared_ptr<JobJournal> journal, quint64 appends);
    static QCoro::Task<> syncNextTurn(std::shared_ptr<JobJournal> journal);
    // journal.json beside it, as an older version wrote it; none when that is its own name.
    [[nodiscard]] QString olderVersionPath() const;
    void readOlderVersion(const QString &pairing);
    void readLines(const QString &pairing);
    void keep(const JobRecord &record);
    [[nodiscard]] QList<JobRecord> liveRecords() const;
    [[nodiscard]] QByteArray wholeFile() const;
    bool rewrite();
    bool startInPlace();
    bool append(const QByteArray &lines);
    void sync();
    void closeFile();
    void removeOlderVersion();
    void failed(const QString &why);

    QString m_path;
    QString m_pairing; // whose jobs m_live holds
    QHash<qint64, Entry> m_live;
    quint64 m_nextOrder = 0;
    std::unique_ptr<QFile> m_file; // open at its end, or none to write anew
    quint32 m_generation = 0;      // of the file's head; its lines' checksums include it
    qint64 m_compactAt = 0;
    qint64 m_reservedEnd = 0;      // the file's length: zeros past its last line
    quint64 m_appends = 0;         // writes to the file, counted over this object's life
    quint64 m_syncedThrough = 0;   // how many of them a sync has kept
    bool m_folderUnsynced = false; // the file is new in its folder
    bool m_toldWriteFailure = false;
    QObject m_context;
    std::shared_ptr<SharedOperation> m_sync;
};

} // namespace bridge
