/*
 * Joins what needs attention into one comma-separated text: the engine's own words first, then low
 * paper, then waiting tickets. The overloads taking a runtime gather those inputs, and the status
 * line falls back to the engine's label when nothing is left to say.
 */
#include "desktop/shown_status.h"

#include "engine/bridge_runtime.h"

namespace bridge {

std::optional<QString> shownAttention(const std::optional<QString> &attention,
                                      const QList<PrinterRow> &printers, const QDateTime &now)
{
    QStringList parts;
    if (attention)
        parts.append(*attention);
    for (const PrinterRow &printer : printers) {
        if (printer.condition == PrinterCondition::paperLow)
            parts.append(printer.trouble());
    }
    // A second pass, so that every low-paper note stands before the first waiting one, whatever
    // the printers' order.
    for (const PrinterRow &printer : printers) {
        const QString waiting = printer.waiting(now);
        // The engine may say it itself; once is enough.
        if (!waiting.isEmpty() && !(attention && attention->contains(waiting)))
            parts.append(waiting);
    }
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QStringLiteral(", "));
}

std::optional<QString> shownAttention(const BridgeRuntime &runtime, const QDateTime &now)
{
    // Stopped or unpaired, the rows are left out and the attention alone counts.
    const bool watching = runtime.isRunning() && runtime.session().has_value();
    return shownAttention(runtime.attention(),
                          watching ? runtime.printerRows() : QList<PrinterRow>(), now);
}

QString shownStatusLine(const BridgeRuntime &runtime, const QDateTime &now)
{
    return shownAttention(runtime, now).value_or(runtime.statusLabel());
}

} // namespace bridge
