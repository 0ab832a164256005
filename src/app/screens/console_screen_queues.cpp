// The Printers card's side of this computer's print queues: where each
// printer prints, why one without an address or with a queue in trouble
// does not, and the chooser of its queue.
#include "screens/console_screen.h"

#include "models/printer_row.h"
#include "models/service_health.h"

namespace bridge {

void ConsoleScreen::setClock(Clock &clock)
{
    m_clock = &clock;
    m_chooser->setClock(clock);
}

QString ConsoleScreen::placeOf(const PrinterRow &printer)
{
    if (!printer.queue.isEmpty())
        return QStringLiteral("%1 on this computer").arg(printer.queue);
    return printer.address;
}

void ConsoleScreen::addQueueFields(QVariantMap &entry, const PrinterRow &printer)
{
    QString hint;
    if (!printer.queue.isEmpty())
        hint = printer.queueTrouble;
    else if (printer.address.isEmpty())
        hint = QStringLiteral("No network address — choose this computer's printer for it");
    // Whatever the printer last said, nothing of it prints now.
    if (!hint.isEmpty() && !needsAttention(printer.condition)) {
        entry.insert(QStringLiteral("state"), printer.queue.isEmpty()
                                                  ? QStringLiteral("Cannot print")
                                                  : QStringLiteral("Not printing"));
        entry.insert(QStringLiteral("level"), levelName(HealthLevel::down));
        entry.insert(QStringLiteral("note"), QString());
    } else if (!hint.isEmpty()) {
        entry.insert(QStringLiteral("level"), levelName(HealthLevel::down));
    }
    entry.insert(QStringLiteral("hint"), hint);
    entry.insert(QStringLiteral("queueAction"),
                 printer.queue.isEmpty() ? QStringLiteral("Print through this computer's printer…")
                                         : QStringLiteral("Change this computer's printer…"));
}

void ConsoleScreen::chooseQueue(qint64 printerId)
{
    m_chooser->open(printerId);
}

} // namespace bridge
