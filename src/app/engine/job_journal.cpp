#include "engine/job_journal.h"

#include "platform/debug_log.h"
#include "platform/file_replace.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <array>

namespace bridge {

namespace {

using Stage = JobRecord::Stage;

constexpr std::array<std::pair<Stage, const char *>, 5> stageNames{{
    {Stage::pulled, "pulled"},
    {Stage::sending, "sending"},
    {Stage::sent, "sent"},
    {Stage::failed, "failed"},
    {Stage::handedBack, "handed_back"},
}};

QString nameOf(Stage stage)
{
    for (const auto &[s, name] : stageNames) {
        if (s == stage)
            return QLatin1String(name);
    }
    return {};
}

std::optional<Stage> stageNamed(const QString &name)
{
    for (const auto &[s, n] : stageNames) {
        if (name == QLatin1String(n))
            return s;
    }
    return std::nullopt;
}

// The records in `text`; none when it is not a journal of ours.
std::optional<std::pair<QString, QList<JobRecord>>> parse(const QByteArray &text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    if (!root.value(QStringLiteral("pairing")).isString() ||
        !root.value(QStringLiteral("jobs")).isArray())
        return std::nullopt;
    QList<JobRecord> records;
    for (const QJsonValue &value : root.value(QStringLiteral("jobs")).toArray()) {
        const QJsonObject job = value.toObject();
        const std::optional<Stage> stage =
            stageNamed(job.value(QStringLiteral("stage")).toString());
        const QJsonValue id = job.value(QStringLiteral("id"));
        if (!stage || !id.isDouble() || id.toInteger() <= 0)
            return std::nullopt;
        JobRecord record{id.toInteger(), std::nullopt, *stage,
                         job.value(QStringLiteral("error")).toString()};
        if (job.value(QStringLiteral("printer_id")).isDouble())
            record.printerId = job.value(QStringLiteral("printer_id")).toInteger();
        if (job.value(QStringLiteral("report_failing_since")).isDouble())
            record.reportFailingSince = QDateTime::fromMSecsSinceEpoch(
                job.value(QStringLiteral("report_failing_since")).toInteger());
        records.append(record);
    }
    return std::pair(root.value(QStringLiteral("pairing")).toString(), records);
}

} // namespace

JobJournal::JobJournal(QString path) : m_path(std::move(path)) {}

QString JobJournal::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
           QStringLiteral("/journal.json");
}

QString JobJournal::pairingOf(const QString &server, const QString &token)
{
    return server + QLatin1Char(' ') +
           QString::fromLatin1(
               QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void JobJournal::write(const QString &pairing, const QList<JobRecord> &records, bool durable)
{
    if (records.isEmpty()) {
        QFile file(m_path);
        if (file.exists() && !file.remove())
            debugLog(QStringLiteral("[bridge] could not clear the job journal %1: %2")
                         .arg(m_path, file.errorString()));
        return;
    }
    QJsonArray jobs;
    for (const JobRecord &record : records) {
        QJsonObject job{{QStringLiteral("id"), record.id},
                        {QStringLiteral("stage"), nameOf(record.stage)}};
        if (record.printerId)
            job.insert(QStringLiteral("printer_id"), *record.printerId);
        if (!record.error.isEmpty())
            job.insert(QStringLiteral("error"), record.error);
        // Only when it began failing: a restart tries at once, but gives up on the same day.
        if (record.reportFailingSince)
            job.insert(QStringLiteral("report_failing_since"),
                       record.reportFailingSince->toMSecsSinceEpoch());
        jobs.append(job);
    }
    const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("pairing"), pairing},
                                                      {QStringLiteral("jobs"), jobs}})
                                .toJson(QJsonDocument::Compact);
    const QString folder = QFileInfo(m_path).path();
    if (!QDir(folder).exists() && QDir().mkpath(folder))
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
    // Written beside and renamed over the old one only once whole, so a
    // crash leaves either journal, never a torn one.
    const QString beside = m_path + QStringLiteral(".new");
    QFile file(beside);
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    if (written) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        written = file.write(text) == text.size() && replaceFile(file, m_path, durable);
    }
    if (!written) {
        file.close();
        QFile::remove(beside);
        // A stale journal would settle jobs by steps long past: none is safer.
        QFile::remove(m_path);
    }
    if (!written && !std::exchange(m_toldWriteFailure, true))
        debugLog(QStringLiteral("[bridge] could not write the job journal %1: %2")
                     .arg(m_path, file.errorString()));
    if (written)
        m_toldWriteFailure = false;
}

QList<JobRecord> JobJournal::takeFor(const QString &pairing)
{
    QFile file(m_path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return {};
    const auto parsed = parse(file.readAll());
    file.close();
    if (!parsed) {
        const QString aside =
            m_path + QStringLiteral(".damaged-") +
            QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        if (QFile::rename(m_path, aside))
            debugLog(
                QStringLiteral("[bridge] the job journal was damaged; moved it to %1").arg(aside));
        else
            debugLog(
                QStringLiteral("[bridge] the job journal was damaged and cannot be moved aside"));
        return {};
    }
    if (parsed->first != pairing) {
        debugLog(QStringLiteral("[bridge] dropped a job journal of another pairing"));
        QFile::remove(m_path);
        return {};
    }
    return parsed->second;
}

} // namespace bridge
