#pragma once

#include "engine/job_ledger.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

// The lines of the job journal. Each is `<CRC-32 in hex> <JSON object>`;
// a job's line has the file's generation in its checksum, so a line of an
// older file fails it as a torn one does.
namespace bridge::journal_lines {

struct Head
{
    QString pairing;
    quint32 generation = 0;
};

// One change of the ledger, one line, so a crash keeps all of it or none:
// the ids of the jobs that went, then the jobs as they now stand.
struct Change
{
    QList<JobRecord> records;
    QList<qint64> dropped;
};

[[nodiscard]] QByteArray headLine(const QString &pairing, quint32 generation);
// `change` as a line of the file of `generation`.
[[nodiscard]] QByteArray line(const Change &change, quint32 generation);

// None when it is not a whole head line.
[[nodiscard]] std::optional<Head> headOf(QByteArrayView line);
// None when it is torn, damaged or of another file.
[[nodiscard]] std::optional<Change> changeOf(QByteArrayView line, quint32 generation);

// What the file keeps of a record is the same in both.
[[nodiscard]] bool sameOnDisk(const JobRecord &a, const JobRecord &b);

// The whole-file JSON journal of an older version: its pairing and records;
// none when it is not one.
[[nodiscard]] std::optional<std::pair<QString, QList<JobRecord>>>
parseWholeFile(const QByteArray &text);

} // namespace bridge::journal_lines
