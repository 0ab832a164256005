#include "desktop/printer_alerts.h"

namespace bridge {

namespace {

// What to do, in a few words, then what becomes of its tickets.
QString troubleText(PrinterCondition condition)
{
    const QString waits = QStringLiteral("Its tickets wait and print once it is ready.");
    switch (condition) {
    case PrinterCondition::paperOut:
        return QStringLiteral("Load a new roll. ") + waits;
    case PrinterCondition::coverOpen:
        return QStringLiteral("Close the cover. ") + waits;
    case PrinterCondition::notAnswering:
        return QStringLiteral("Check that it is on and connected. ") + waits;
    case PrinterCondition::notAPrinterAddress:
        return QStringLiteral("Correct its address in the web app; until then its tickets "
                              "cannot print from here.");
    case PrinterCondition::unknownState:
        return QStringLiteral("Check that it is on and not busy elsewhere. ") + waits;
    case PrinterCondition::offline:
    case PrinterCondition::error:
    case PrinterCondition::ready:
    case PrinterCondition::printing:
    case PrinterCondition::paperLow:
        break;
    }
    return waits;
}

} // namespace

void PrinterAlerts::update(bool watching, const QList<PrinterRow> &printers)
{
    if (!watching) {
        m_told.clear();
        return;
    }
    QHash<qint64, PrinterCondition> now;
    for (const PrinterRow &printer : printers) {
        const auto told = m_told.constFind(printer.id);
        if (needsAttention(printer.condition)) {
            now.insert(printer.id, printer.condition);
            if (told == m_told.cend() || *told != printer.condition)
                m_notify(printer.trouble(), troubleText(printer.condition));
        } else if (told != m_told.cend()) {
            QString text = QStringLiteral("Tickets that waited for it print now.");
            if (printer.condition == PrinterCondition::paperLow)
                text += QStringLiteral(" Its paper is running low.");
            m_notify(QStringLiteral("%1 is ready again").arg(printer.name), text);
        }
    }
    // A printer gone from the business is neither in trouble nor back.
    m_told = std::move(now);
}

void PrinterAlerts::updateUnprinted(bool watching,
                                    const QList<BridgeRuntime::UnprintedTicket> &tickets)
{
    QSet<qint64> listed;
    for (const BridgeRuntime::UnprintedTicket &ticket : tickets) {
        listed.insert(ticket.jobId);
        if (!watching || m_toldTickets.contains(ticket.jobId))
            continue;
        m_toldTickets.insert(ticket.jobId);
        m_notify(QStringLiteral("Ticket %1 did not print on %2")
                     .arg(QString::number(ticket.jobId), ticket.printerName),
                 QStringLiteral("Print it again from the web app."));
    }
    // A dismissed ticket that fails again is news again.
    m_toldTickets.intersect(listed);
}

} // namespace bridge
