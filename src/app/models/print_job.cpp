/*
 * Builds a print job from JSON and decodes its payload on request. Parsing checks field types
 * only, so bad Base64 shows up when bytes() is called, not in fromJson().
 */
#include "models/print_job.h"

#include "models/json_fields.h"

namespace bridge {

QByteArray PrintJob::bytes() const
{
    if (!escpos)
        return {};
    // toLatin1() substitutes characters it cannot represent, so converting back and comparing
    // reveals whether any were lost.
    const QByteArray text = escpos->toLatin1();
    // Qt accepts missing padding; RFC 4648 text always comes in groups of four.
    const bool latin1 = QString::fromLatin1(text) == *escpos;
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!latin1 || text.size() % 4 != 0 || !decoded)
        throw Base64FormatError("the job's escpos text is not valid Base64");
    return std::move(decoded.decoded);
}

PrintJob PrintJob::fromJson(const QJsonObject &json)
{
    PrintJob job;
    const QJsonValue id = json.value(QStringLiteral("id"));
    // Read without a fallback: an absent or null id is not a number and throws.
    job.id = json::truncated(id, QStringLiteral("id"));
    // Without a printer object this is empty, which leaves printerId and ip unset.
    const QJsonObject printer = json::object(json, QStringLiteral("printer"));
    job.printerId = json::optionalInteger(printer, QStringLiteral("id"));
    job.ip = json::optionalString(printer, QStringLiteral("ip"));
    // The value is not kept, but a wrong type still rejects the whole job, as do the other check
    // calls below.
    json::checkNumber(printer, QStringLiteral("paper_width_mm"));
    job.escpos = json::optionalString(json, QStringLiteral("escpos"));
    json::checkString(json, QStringLiteral("purpose"));
    json::checkNumber(json, QStringLiteral("copies"));
    json::checkString(json, QStringLiteral("print_url"));
    return job;
}

} // namespace bridge
