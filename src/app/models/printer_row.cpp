/*
 * Turns a printer's condition and its waiting tickets into the words people read. The condition is
 * worded as a label, a phrase for the middle of a line or a whole sentence, and a separate test
 * decides whether it calls for attention. The row's own texts build on these: trouble() joins the
 * name to the phrase, while waiting() works from the ticket count and time alone.
 */
#include "models/printer_row.h"

namespace bridge {

// The switch has no default, so a compiler can warn when a new condition lacks its words; a value
// outside the enum falls through to an empty string.
QString conditionLabel(PrinterCondition condition)
{
    switch (condition) {
    case PrinterCondition::ready:
        return QStringLiteral("Ready");
    case PrinterCondition::printing:
        return QStringLiteral("Printing");
    case PrinterCondition::paperLow:
        return QStringLiteral("Paper low");
    case PrinterCondition::paperOut:
        return QStringLiteral("Out of paper");
    case PrinterCondition::coverOpen:
        return QStringLiteral("Cover open");
    case PrinterCondition::offline:
        return QStringLiteral("Offline");
    case PrinterCondition::error:
        return QStringLiteral("Error");
    case PrinterCondition::notAnswering:
        return QStringLiteral("Not answering");
    case PrinterCondition::unknownState:
        return QStringLiteral("State unknown");
    case PrinterCondition::notAPrinterAddress:
        return QStringLiteral("Not a printer address");
    }
    return {};
}

// Lowers the label to fit after other words, as "Out of paper" becomes "out of paper". Error is
// worded apart, since a bare "error" would not say what failed.
QString conditionPhrase(PrinterCondition condition)
{
    if (condition == PrinterCondition::error)
        return QStringLiteral("printer error");
    return conditionLabel(condition).toLower();
}

QString conditionSentence(const QString &name, PrinterCondition condition)
{
    switch (condition) {
    case PrinterCondition::ready:
        return QStringLiteral("%1 is ready.").arg(name);
    case PrinterCondition::printing:
        return QStringLiteral("%1 is printing.").arg(name);
    case PrinterCondition::paperLow:
        return QStringLiteral("%1 is running low on paper.").arg(name);
    case PrinterCondition::paperOut:
        return QStringLiteral("%1 is out of paper.").arg(name);
    case PrinterCondition::coverOpen:
        return QStringLiteral("%1 has its cover open.").arg(name);
    case PrinterCondition::offline:
        return QStringLiteral("%1 is offline.").arg(name);
    case PrinterCondition::error:
        return QStringLiteral("%1 reports an error.").arg(name);
    case PrinterCondition::notAnswering:
        return QStringLiteral("%1 does not answer.").arg(name);
    case PrinterCondition::unknownState:
        return QStringLiteral("%1 does not say whether it can print.").arg(name);
    case PrinterCondition::notAPrinterAddress:
        return QStringLiteral("%1's address is not a printer address.").arg(name);
    }
    return {};
}

// Low paper still prints and so needs nobody yet, while a printer that does not tell its state
// counts as trouble. A new condition must be put on one side here, or it falls through to false.
bool needsAttention(PrinterCondition condition)
{
    switch (condition) {
    case PrinterCondition::ready:
    case PrinterCondition::printing:
    case PrinterCondition::paperLow:
        return false;
    case PrinterCondition::paperOut:
    case PrinterCondition::coverOpen:
    case PrinterCondition::offline:
    case PrinterCondition::error:
    case PrinterCondition::notAnswering:
    case PrinterCondition::unknownState:
    case PrinterCondition::notAPrinterAddress:
        return true;
    }
    return false;
}

QString PrinterRow::trouble() const
{
    // Both values go in with one arg call, so a printer name that itself contains "%2" is not
    // filled in again.
    return QStringLiteral("%1 — %2").arg(name, conditionPhrase(condition));
}

QString PrinterRow::waiting(const QDateTime &now) const
{
    if (waitingTickets <= 0)
        return {};
    const QString count = waitingTickets == 1 ? QStringLiteral("1 ticket")
                                              : QStringLiteral("%1 tickets").arg(waitingTickets);
    if (!waitingSince)
        return QStringLiteral("%1 waiting for %2").arg(count, name);
    // Both times are made local before their dates are compared, so "today" is the reader's day. A
    // ticket from today reads "1 ticket waiting for Bar since 14:05"; one from an earlier day has
    // the date in front of the time, as in "3 May, 14:05".
    const QDateTime since = waitingSince->toLocalTime();
    const QString at = since.date() == now.toLocalTime().date()
                           ? since.toString(QStringLiteral("HH:mm"))
                           : since.toString(QStringLiteral("d MMM, HH:mm"));
    return QStringLiteral("%1 waiting for %2 since %3").arg(count, name, at);
}

} // namespace bridge
