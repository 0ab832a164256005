/*
 * Turns ledger changes into lines of text and back. Writing goes from a Change through
 * appendRecord to a JSON object built by hand, which checked() prefixes with its CRC. Reading goes
 * the other way: objectOf verifies the CRC before the JSON is parsed, and recordOf rebuilds the
 * records. The head line is checked without a seed, so it can be read first; the generation it
 * yields is then needed to read the change lines. The functions keep no state between calls.
 */
#include "engine/journal_lines.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>

namespace bridge::journal_lines {

namespace {

using Stage = JobRecord::Stage;

// These names are what the file holds, so changing one makes recordOf refuse the lines written
// with the old name. A new Stage needs a row here and a larger array size, or nameOf writes an
// empty name that cannot be read back.
constexpr std::array<std::pair<Stage, const char *>, 5> stageNames{{
    {Stage::pulled, "pulled"},
    {Stage::sending, "sending"},
    {Stage::sent, "sent"},
    {Stage::failed, "failed"},
    {Stage::handedBack, "handed_back"},
}};

const char *nameOf(Stage stage)
{
    for (const auto &[s, name] : stageNames) {
        if (s == stage)
            return name;
    }
    return "";
}

// The match is exact, case included. An unknown name gives none, which makes recordOf refuse the
// record.
std::optional<Stage> stageNamed(const QString &name)
{
    for (const auto &[s, n] : stageNames) {
        if (name == QLatin1String(n))
            return s;
    }
    return std::nullopt;
}

// One entry per byte value, worked out at compile time by eight shift steps that mix in the
// polynomial whenever a 1 drops out at the low end. For n = 128 seven shifts give 1, and the
// eighth step turns that into 0xEDB88320.
constexpr std::array<quint32, 256> crcTable = [] {
    std::array<quint32, 256> table{};
    for (quint32 n = 0; n < 256; ++n) {
        quint32 c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

// CRC-32 (the zip one); `crc` carries on from an earlier part.
quint32 crc32(QByteArrayView data, quint32 crc = 0)
{
    // Undoes the final inversion of the earlier part, so that crc32(b, crc32(a)) equals the CRC of
    // a followed by b. With the default 0 it gives the usual start of all ones.
    crc = ~crc;
    for (const char byte : data)
        crc = crcTable[(crc ^ static_cast<quint8>(byte)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The generation enters the checksum as four bytes, highest first, as if it stood before the text
// without being written there. Generation 258 gives the bytes 0, 0, 1, 2 whatever the byte order
// of the machine.
quint32 seedOf(quint32 generation)
{
    const std::array<char, 4> bytes{char(generation >> 24), char(generation >> 16),
                                    char(generation >> 8), char(generation)};
    return crc32(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

// The padding matters because objectOf expects the space at index 8: a CRC of 0x1a2b is written as
// 00001a2b. The newline is not part of the checksum.
QByteArray checked(const QByteArray &text, quint32 crc)
{
    return QByteArray::number(crc, 16).rightJustified(8, '0') + ' ' + text + '\n';
}

// The object in `line` when its checksum, from `seed`, holds.
std::optional<QJsonObject> objectOf(QByteArrayView line, std::optional<quint32> seed)
{
    // Eight digits, the space and at least one byte of text make ten. The size is tested first so
    // that line[8] lies inside the view.
    if (line.size() < 10 || line[8] != ' ')
        return std::nullopt;
    bool ok = false;
    const quint32 crc = line.first(8).toByteArray().toUInt(&ok, 16);
    // The caller has to strip the newline, or it would enter a checksum that was taken over the
    // text alone.
    const QByteArrayView text = line.sliced(9);
    if (!ok || crc != (seed ? crc32(text, *seed) : crc32(text)))
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Works byte by byte, since every byte of a multi-byte UTF-8 character is 0x80 or more and cannot
// be mistaken for a quote or backslash. Without the cast to quint8 such bytes would be negative
// where char is signed, and be escaped as control characters.
void appendString(QByteArray &text, const QString &value)
{
    text += '"';
    for (const char byte : value.toUtf8()) {
        if (byte == '"' || byte == '\\') {
            text += '\\';
            text += byte;
        } else if (static_cast<quint8>(byte) < 0x20) {
            text += "\\u00";
            text += QByteArray::number(static_cast<quint8>(byte), 16).rightJustified(2, '0');
        } else {
            text += byte;
        }
    }
    text += '"';
}

// Unset parts are left out, and recordOf then leaves those fields at their defaults, so the two
// must be changed together. The two retry counters and nextReportAt are not written.
void appendRecord(QByteArray &text, const JobRecord &record)
{
    text +=
        "{\"id\":" + QByteArray::number(record.id) + ",\"stage\":\"" + nameOf(record.stage) + '"';
    if (record.printerId)
        text += ",\"printer_id\":" + QByteArray::number(*record.printerId);
    // The queue's name is written only along with its job id, and recordOf likewise takes the two
    // only as a pair.
    if (record.queueJobId) {
        text += ",\"queue\":";
        appendString(text, record.queue);
        text += ",\"queue_job\":" + QByteArray::number(*record.queueJobId);
    }
    if (!record.error.isEmpty()) {
        text += ",\"error\":";
        appendString(text, record.error);
    }
    // Only when it began failing: a restart tries at once, but gives up on the same day.
    if (record.reportFailingSince)
        text += ",\"report_failing_since\":" +
                QByteArray::number(record.reportFailingSince->toMSecsSinceEpoch());
    text += '}';
}

std::optional<JobRecord> recordOf(const QJsonObject &job)
{
    const std::optional<Stage> stage = stageNamed(job.value(QStringLiteral("stage")).toString());
    const QJsonValue id = job.value(QStringLiteral("id"));
    // A fraction such as 1.5 passes isDouble(), but toInteger() gives 0 for it, so it is refused
    // as well.
    if (!stage || !id.isDouble() || id.toInteger() <= 0)
        return std::nullopt;
    JobRecord record{id.toInteger(), std::nullopt, *stage,
                     job.value(QStringLiteral("error")).toString()};
    if (job.value(QStringLiteral("printer_id")).isDouble())
        record.printerId = job.value(QStringLiteral("printer_id")).toInteger();
    if (job.value(QStringLiteral("queue")).isString() &&
        job.value(QStringLiteral("queue_job")).isDouble()) {
        record.queue = job.value(QStringLiteral("queue")).toString();
        record.queueJobId = job.value(QStringLiteral("queue_job")).toInteger();
    }
    if (job.value(QStringLiteral("report_failing_since")).isDouble())
        record.reportFailingSince = QDateTime::fromMSecsSinceEpoch(
            job.value(QStringLiteral("report_failing_since")).toInteger());
    return record;
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

QByteArray headLine(const QString &pairing, quint32 generation)
{
    // QJsonValue has no constructor for a quint32; as a qint64 every generation keeps its exact
    // value.
    const QByteArray text = compact({{QStringLiteral("journal"), 1},
                                     {QStringLiteral("pairing"), pairing},
                                     {QStringLiteral("generation"), qint64(generation)}});
    return checked(text, crc32(text));
}

// Written by hand: a line is written on every step of every job, and the
// file is read with the JSON parser only at a start.
QByteArray line(const Change &change, quint32 generation)
{
    // Job 7 sent and job 5 dropped give {"jobs":[{"id":7,"stage":"sent"}],"dropped":[5]}. A change
    // with neither gives {}, which reads back as an empty change.
    QByteArray text = "{";
    if (!change.records.isEmpty()) {
        text += "\"jobs\":[";
        for (qsizetype i = 0; i < change.records.size(); ++i) {
            if (i > 0)
                text += ',';
            appendRecord(text, change.records[i]);
        }
        text += ']';
    }
    if (!change.dropped.isEmpty()) {
        text += change.records.isEmpty() ? "\"dropped\":[" : ",\"dropped\":[";
        for (qsizetype i = 0; i < change.dropped.size(); ++i) {
            if (i > 0)
                text += ',';
            text += QByteArray::number(change.dropped[i]);
        }
        text += ']';
    }
    text += '}';
    return checked(text, crc32(text, seedOf(generation)));
}

std::optional<Head> headOf(QByteArrayView line)
{
    const std::optional<QJsonObject> head = objectOf(line, std::nullopt);
    if (!head || head->value(QStringLiteral("journal")).toInt() != 1 ||
        !head->value(QStringLiteral("pairing")).isString() ||
        !head->value(QStringLiteral("generation")).isDouble())
        return std::nullopt;
    return Head{head->value(QStringLiteral("pairing")).toString(),
                quint32(head->value(QStringLiteral("generation")).toInteger())};
}

// A missing key reads as an empty array, so either list may be absent. One bad id or record
// refuses the whole change, so no caller gets half of it.
std::optional<Change> changeOf(QByteArrayView line, quint32 generation)
{
    const std::optional<QJsonObject> object = objectOf(line, seedOf(generation));
    if (!object)
        return std::nullopt;
    Change change;
    for (const QJsonValue &value : object->value(QStringLiteral("dropped")).toArray()) {
        if (!value.isDouble() || value.toInteger() <= 0)
            return std::nullopt;
        change.dropped.append(value.toInteger());
    }
    for (const QJsonValue &value : object->value(QStringLiteral("jobs")).toArray()) {
        const std::optional<JobRecord> record = recordOf(value.toObject());
        if (!record)
            return std::nullopt;
        change.records.append(*record);
    }
    return change;
}

// Has to compare every field appendRecord writes, or two records whose lines differ would pass for
// the same. A retry that only moves the counters or nextReportAt makes no difference here.
bool sameOnDisk(const JobRecord &a, const JobRecord &b)
{
    return a.id == b.id && a.printerId == b.printerId && a.stage == b.stage && a.error == b.error &&
           a.reportFailingSince == b.reportFailingSince && a.queue == b.queue &&
           a.queueJobId == b.queueJobId;
}

// This format has no checksum, so valid JSON with a string `pairing` and an array `jobs` is the
// whole test. An empty array is accepted, but one bad record refuses the file.
std::optional<std::pair<QString, QList<JobRecord>>> parseWholeFile(const QByteArray &text)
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
        const std::optional<JobRecord> record = recordOf(value.toObject());
        if (!record)
            return std::nullopt;
        records.append(*record);
    }
    return std::pair(root.value(QStringLiteral("pairing")).toString(), records);
}

} // namespace bridge::journal_lines
