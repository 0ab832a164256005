#include "engine/job_journal.h"

#include "async/latch.h"
#include "async/shared_operation.h"
#include "engine/journal_lines.h"
#include "platform/debug_log.h"
#include "platform/file_replace.h"
#include "platform/json_file_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

namespace bridge {

namespace {

// Past this, and past four times what its live jobs take, the file is
// written anew: the cost of that falls on many appends, and a long backlog
// never makes every append pay for it.
constexpr qint64 compactFrom = 64 * 1024;
// The file runs this far past its last line at most, in zeros written
// ahead: a line written over them changes no length, so its sync writes the
// line's block and no file metadata. A reader stops at the first zero.
constexpr qint64 reserveStep = 8 * 1024;

// Where the zeros written ahead of a file whose lines end at `end` stop.
qint64 reservedEnd(qint64 end)
{
    return (end / reserveStep + 1) * reserveStep;
}

int syncs = 0;

void setAside(const QString &path)
{
    const QString aside = path + QStringLiteral(".damaged-") +
                          QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    if (QFile::rename(path, aside))
        debugLog(QStringLiteral("[bridge] the job journal was damaged; moved it to %1").arg(aside));
    else
        debugLog(QStringLiteral("[bridge] the job journal was damaged and cannot be moved aside"));
}

void makeFolderOf(const QString &path)
{
    const QString folder = QFileInfo(path).path();
    if (!QDir(folder).exists() && QDir().mkpath(folder))
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
}

void removeFile(const QString &path)
{
    QFile file(path);
    if (file.exists() && !file.remove())
        debugLog(QStringLiteral("[bridge] could not clear the job journal %1: %2")
                     .arg(path, file.errorString()));
}

} // namespace

JobJournal::JobJournal(QString path) : m_path(std::move(path)) {}

JobJournal::~JobJournal() = default;

QString JobJournal::defaultPath()
{
    return JsonFileStore::defaultFolder() + QStringLiteral("/journal.log");
}

QString JobJournal::pairingOf(const QString &server, const QString &token)
{
    return server + QLatin1Char(' ') +
           QString::fromLatin1(
               QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

int JobJournal::syncsSoFar()
{
    return syncs;
}

QList<JobRecord> JobJournal::takeFor(const QString &pairing)
{
    closeFile();
    m_pairing = pairing;
    m_live.clear();
    readOlderVersion(pairing);
    readLines(pairing);
    return liveRecords();
}

void JobJournal::replace(const QString &pairing, const QList<JobRecord> &records)
{
    closeFile();
    m_pairing = pairing;
    m_live.clear();
    for (const JobRecord &record : records)
        keep(record);
    if (records.isEmpty()) {
        removeFile(m_path);
        removeOlderVersion();
        return;
    }
    // The older version's file goes only once this one holds its jobs.
    if (rewrite())
        removeOlderVersion();
}

void JobJournal::record(const QString &pairing, const QList<JobRecord> &touched,
                        const QList<qint64> &dropped)
{
    if (m_pairing.isEmpty())
        m_pairing = pairing;
    else if (pairing != m_pairing)
        return; // a ledger of a pairing that has ended
    journal_lines::Change change;
    for (const qint64 id : dropped) {
        if (m_live.remove(id) > 0)
            change.dropped.append(id);
    }
    for (const JobRecord &record : touched) {
        const auto kept = m_live.constFind(record.id);
        if (kept != m_live.cend() && journal_lines::sameOnDisk(kept->record, record))
            continue; // what changed is kept in memory only
        keep(record);
        change.records.append(record);
    }
    if (change.records.isEmpty() && change.dropped.isEmpty())
        return;
    // Lines are only ever appended, never written over: a power cut that
    // keeps some pages of a write and not others can then lose unsynced
    // lines, never bring back an older state in place of a synced one.
    if (m_live.isEmpty() && !m_file) {
        removeFile(m_path);
        return;
    }
    if (!m_file) {
        // Not open here: written whole. One that is there may hold what a
        // sync promised, so it is replaced only by a synced copy.
        if (QFile::exists(m_path))
            rewrite();
        else
            startInPlace();
        return;
    }
    if (append(journal_lines::line(change, m_generation)) && m_file->pos() > m_compactAt)
        rewrite();
}

JobLedger::Wait JobJournal::durability(std::shared_ptr<JobJournal> journal)
{
    const quint64 appends = journal->m_appends;
    return [journal = std::move(journal), appends] { return keptThrough(journal, appends); };
}

QCoro::Task<> JobJournal::keptThrough(std::shared_ptr<JobJournal> journal, quint64 appends)
{
    // A sync since then kept them, or the file they were in is gone. One
    // that has not run yet keeps all that is appended until it does.
    if (journal->m_syncedThrough >= appends)
        co_return;
    const std::shared_ptr<SharedOperation> syncing = SharedOperation::joinOrStart(
        journal->m_sync, &journal->m_context, [journal] { return syncNextTurn(journal); });
    auto waiting = syncing->wait();
    co_await std::move(waiting);
}

QCoro::Task<> JobJournal::syncNextTurn(std::shared_ptr<JobJournal> journal)
{
    // The lanes that mark their jobs in this turn append their lines first:
    // one sync covers them all.
    Latch turn;
    turn.openLater(&journal->m_context);
    co_await turn.wait();
    journal->sync();
}

void JobJournal::clear()
{
    closeFile();
    m_pairing.clear();
    m_live.clear();
    removeFile(m_path);
    removeOlderVersion();
}

QString JobJournal::olderVersionPath() const
{
    const QString older = QFileInfo(m_path).dir().filePath(QStringLiteral("journal.json"));
    return QFileInfo(older) == QFileInfo(m_path) ? QString() : older;
}

void JobJournal::readOlderVersion(const QString &pairing)
{
    const QString older = olderVersionPath();
    QFile file(older);
    if (older.isEmpty() || !file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const auto parsed = journal_lines::parseWholeFile(file.readAll());
    file.close();
    if (!parsed) {
        setAside(older);
    } else if (parsed->first != pairing) {
        debugLog(QStringLiteral("[bridge] dropped a job journal of another pairing"));
        QFile::remove(older);
    } else {
        for (const JobRecord &record : parsed->second)
            keep(record);
    }
}

void JobJournal::readLines(const QString &pairing)
{
    QFile file(m_path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray text = file.readAll();
    file.close();
    const qsizetype headEnd = text.indexOf('\n');
    if (headEnd < 0)
        return; // torn before its head was whole: it never held a job
    const std::optional<journal_lines::Head> head = journal_lines::headOf(text.first(headEnd));
    if (!head) {
        setAside(m_path);
        return;
    }
    if (head->pairing != pairing) {
        debugLog(QStringLiteral("[bridge] dropped a job journal of another pairing"));
        QFile::remove(m_path);
        return;
    }
    for (qsizetype at = headEnd + 1; at < text.size() && text.at(at) != '\0';) {
        const qsizetype end = text.indexOf('\n', at);
        const std::optional<journal_lines::Change> change =
            end < 0 ? std::nullopt
                    : journal_lines::changeOf(text.sliced(at, end - at), head->generation);
        if (!change) {
            // Torn by a crash, or left of an older file: nothing after it counts.
            debugLog(QStringLiteral("[bridge] ignored the torn end of the job journal"));
            return;
        }
        for (const qint64 id : std::as_const(change->dropped))
            m_live.remove(id);
        for (const JobRecord &record : std::as_const(change->records))
            keep(record);
        at = end + 1;
    }
}

void JobJournal::keep(const JobRecord &record)
{
    const auto kept = m_live.find(record.id);
    if (kept != m_live.end())
        kept->record = record;
    else
        m_live.insert(record.id, {record, m_nextOrder++});
}

QList<JobRecord> JobJournal::liveRecords() const
{
    QList<const Entry *> entries;
    for (const Entry &entry : m_live)
        entries.append(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const Entry *a, const Entry *b) { return a->order < b->order; });
    QList<JobRecord> records;
    for (const Entry *entry : std::as_const(entries))
        records.append(entry->record);
    return records;
}

QByteArray JobJournal::wholeFile() const
{
    return journal_lines::headLine(m_pairing, m_generation) +
           journal_lines::line({liveRecords(), {}}, m_generation);
}

bool JobJournal::rewrite()
{
    closeFile();
    makeFolderOf(m_path);
    m_generation = QRandomGenerator::global()->generate();
    QByteArray text = wholeFile();
    const qint64 end = text.size();
    text.append(QByteArray(reservedEnd(end) - end, '\0'));
    // Synced beside and renamed over the old one only once whole: a crash
    // or a power cut leaves either journal, never a torn one.
    const QString beside = m_path + QStringLiteral(".new");
    QFile file(beside);
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    if (written) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        written = file.write(text) == text.size() && replaceFile(file, m_path, true);
    }
    if (!written) {
        file.close();
        QFile::remove(beside);
        failed(file.errorString());
        return false;
    }
    ++syncs;
    m_file = std::make_unique<QFile>(m_path);
    if (!m_file->open(QIODevice::ReadWrite) || !m_file->seek(end)) {
        failed(m_file->errorString());
        return false;
    }
    m_reservedEnd = text.size();
    m_compactAt = std::max(compactFrom, 4 * end);
    m_syncedThrough = m_appends;
    m_folderUnsynced = false;
    m_toldWriteFailure = false;
    return true;
}

bool JobJournal::startInPlace()
{
    makeFolderOf(m_path);
    m_generation = QRandomGenerator::global()->generate();
    m_file = std::make_unique<QFile>(m_path);
    if (!m_file->open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        failed(m_file->errorString());
        return false;
    }
    m_file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_folderUnsynced = true; // its name too must outlive a power cut
    m_reservedEnd = 0;
    m_compactAt = compactFrom;
    return append(wholeFile());
}

bool JobJournal::append(const QByteArray &lines)
{
    const qint64 end = m_file->pos() + lines.size();
    bool written = m_file->write(lines) == lines.size();
    if (written && end > m_reservedEnd) {
        const QByteArray zeros(reservedEnd(end) - end, '\0');
        written = m_file->write(zeros) == zeros.size() && m_file->seek(end);
        m_reservedEnd = end + zeros.size();
    }
    if (!written || !m_file->flush()) {
        failed(m_file->errorString());
        return false;
    }
    ++m_appends;
    m_toldWriteFailure = false;
    return true;
}

void JobJournal::sync()
{
    if (m_syncedThrough >= m_appends || !m_file)
        return;
    const quint64 appends = m_appends;
    if (!syncData(*m_file) || (m_folderUnsynced && !syncFolder(QFileInfo(m_path).path()))) {
        failed(m_file->errorString());
        return;
    }
    ++syncs;
    m_syncedThrough = appends;
    m_folderUnsynced = false;
}

void JobJournal::closeFile()
{
    if (m_file)
        m_file->close();
    m_file.reset();
    // What was appended and not synced stays waited for: a failed write
    // takes it with the file, and the file written whole next holds it
    // again. A wait with no file to sync ends with the sync's turn.
}

void JobJournal::removeOlderVersion()
{
    if (const QString older = olderVersionPath(); !older.isEmpty())
        QFile::remove(older);
}

void JobJournal::failed(const QString &why)
{
    closeFile();
    // A stale journal would settle jobs by steps long past: none is safer.
    // The next change writes it whole again.
    QFile::remove(m_path);
    if (!std::exchange(m_toldWriteFailure, true))
        debugLog(
            QStringLiteral("[bridge] could not write the job journal %1: %2").arg(m_path, why));
}

} // namespace bridge
