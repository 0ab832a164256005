#pragma once

#include "app_export.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace bridge {

// What one printer is doing, as the shop sees it.
enum class PrinterCondition {
    ready,
    printing,
    paperLow,
    paperOut,
    coverOpen,
    offline,
    error,
    notAnswering,
    unknownState,      // it gives its state, but did not the last time it was asked
    notAPrinterAddress // the server gave it an address no printer has: never dialled
};

// "Ready", "Out of paper", …
[[nodiscard]] QString conditionLabel(PrinterCondition condition);
// The same in the middle of a sentence: "out of paper", "not answering", …
[[nodiscard]] QString conditionPhrase(PrinterCondition condition);
// "Kitchen is out of paper.", "Kitchen has its cover open.", …
[[nodiscard]] QString conditionSentence(const QString &name, PrinterCondition condition);
// Tickets for it wait until someone sees to it.
[[nodiscard]] APP_EXPORT bool needsAttention(PrinterCondition condition);

// One printer on the console's Printers card.
struct APP_EXPORT PrinterRow
{
    qint64 id = 0;
    QString name;
    QString address; // empty for a printer without a network address
    PrinterCondition condition = PrinterCondition::ready;
    // It answers no status request, so "Ready" only means it takes the bytes.
    bool noPaperSensor = false;
    std::optional<QDateTime> lastPrintedAt;
    // It confirms each ticket once printed, so "Printed" means on paper.
    bool confirmsPrinting = false;
    // Tickets the bridge knows wait for this printer, and since when the
    // first of them has waited; 0 and none when nothing waits.
    int waitingTickets = 0;
    std::optional<QDateTime> waitingSince{};
    // The print queue of this computer it prints through; empty for none.
    QString queue{};
    // Why that queue takes nothing now, in the words for the shop; empty
    // while it takes jobs.
    QString queueTrouble{};
    // It moved: where it answers now, with its tickets (`address` is the web app's).
    std::optional<QString> answersAt{};
    // Where it answers now, or why it is not followed; empty when nothing is to say.
    QString following{};

    // "Kitchen — out of paper"
    [[nodiscard]] QString trouble() const;
    // "3 tickets waiting for Kitchen since 19:34" (local time; the day too
    // when they have waited since another day); empty when nothing waits.
    [[nodiscard]] QString waiting(const QDateTime &now) const;
    bool operator==(const PrinterRow &) const = default;
};

} // namespace bridge
