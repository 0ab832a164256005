#include "printing/queue_match.h"

namespace bridge {

namespace {

// Queue names cannot hold blanks or some punctuation on every system, so
// only letters and digits count, without case.
QString comparable(const QString &name)
{
    QString out;
    for (const QChar c : name) {
        if (c.isLetterOrNumber())
            out.append(c.toCaseFolded());
    }
    return out;
}

} // namespace

std::optional<QString> suggestedQueue(const QString &printerName, const QList<PrintQueue> &queues)
{
    const QString wanted = comparable(printerName);
    if (wanted.isEmpty())
        return std::nullopt;
    std::optional<QString> match;
    for (const PrintQueue &queue : queues) {
        if (comparable(queue.name) != wanted)
            continue;
        if (match)
            return std::nullopt;
        match = queue.name;
    }
    return match;
}

} // namespace bridge
