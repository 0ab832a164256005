#include "desktop/printer_alerts.h"

#include "platform/clock.h"

namespace bridge {

namespace {

// What someone at the printer does about it, in a few words.
QString whatToDo(PrinterCondition condition)
{
    switch (condition) {
    case PrinterCondition::paperOut:
        return QStringLiteral("Load a new roll.");
    case PrinterCondition::coverOpen:
        return QStringLiteral("Close the cover.");
    case PrinterCondition::offline:
        return QStringLiteral("Check that it is on, has paper and its cover is closed, then press "
                              "its Feed button.");
    case PrinterCondition::error:
        return QStringLiteral("Clear any paper stuck at the cutter, then switch it off and on.");
    case PrinterCondition::notAnswering:
        return QStringLiteral("Check that it is on and connected.");
    case PrinterCondition::notAPrinterAddress:
        return QStringLiteral("Correct its address in the web app.");
    case PrinterCondition::unknownState:
        return QStringLiteral("Check that it is on and not busy elsewhere.");
    case PrinterCondition::ready:
    case PrinterCondition::printing:
    case PrinterCondition::paperLow:
        break;
    }
    return {};
}

// What to do, then what becomes of its tickets.
QString troubleText(PrinterCondition condition)
{
    if (condition == PrinterCondition::notAPrinterAddress)
        return QStringLiteral("Correct its address in the web app; until then its tickets "
                              "cannot print from here.");
    return whatToDo(condition) + QStringLiteral(" Its tickets wait and print once it is ready.");
}

} // namespace

PrinterAlerts::PrinterAlerts(Notify notify) : PrinterAlerts(std::move(notify), Clock::system()) {}

PrinterAlerts::PrinterAlerts(Notify notify, Clock &clock)
    : m_notify(std::move(notify)), m_clock(clock)
{
}

PrinterAlerts::~PrinterAlerts() = default;

void PrinterAlerts::update(bool watching, const QList<PrinterRow> &printers)
{
    if (!watching) {
        m_told.clear();
        m_toldPaperLow.clear();
        m_toldFollowing.clear();
        armReminder();
        return;
    }
    const QDateTime now = m_clock.now();
    QHash<qint64, Told> told;
    QSet<qint64> paperLow;
    for (const PrinterRow &printer : printers) {
        const auto before = m_told.constFind(printer.id);
        const bool wasTold = before != m_told.cend();
        // Printing says nothing of the paper; only a printer that says it is
        // fine ends the paper running low.
        const bool lowBefore = m_toldPaperLow.contains(printer.id);
        if (lowBefore && printer.condition != PrinterCondition::ready)
            paperLow.insert(printer.id);
        if (needsAttention(printer.condition)) {
            Told entry{printer, now, std::nullopt};
            if (wasTold && before->row.condition == printer.condition) {
                entry.toldAt = before->toldAt;
                entry.waitingSeenAt = before->waitingSeenAt;
            } else {
                m_notify(printer.trouble(),
                         printer.queueTrouble.isEmpty()
                             ? troubleText(printer.condition)
                             : printer.queueTrouble +
                                   QStringLiteral(" Its tickets wait and print once it is ready."));
            }
            if (printer.waitingTickets <= 0)
                entry.waitingSeenAt.reset();
            else if (!entry.waitingSeenAt)
                entry.waitingSeenAt = now;
            told.insert(printer.id, entry);
        } else if (wasTold) {
            QString text = QStringLiteral("Tickets that waited for it print now.");
            if (printer.condition == PrinterCondition::paperLow) {
                text += QStringLiteral(" Its paper is running low.");
                paperLow.insert(printer.id);
            }
            m_notify(QStringLiteral("%1 is ready again").arg(printer.name), text);
        } else if (printer.condition == PrinterCondition::paperLow && !lowBefore) {
            paperLow.insert(printer.id);
            m_notify(printer.trouble(),
                     QStringLiteral("Have a new roll ready. It prints on until the paper runs "
                                    "out."));
        }
    }
    tellFollowing(printers);
    // A printer gone from the business is neither in trouble nor back.
    m_told = std::move(told);
    m_toldPaperLow = std::move(paperLow);
    armReminder();
}

void PrinterAlerts::tellFollowing(const QList<PrinterRow> &printers)
{
    QHash<qint64, QString> told;
    for (const PrinterRow &printer : printers) {
        if (printer.following.isEmpty())
            continue;
        told.insert(printer.id, printer.following);
        if (m_toldFollowing.value(printer.id) == printer.following)
            continue;
        m_notify(printer.answersAt
                     ? QStringLiteral("%1 answers at another address").arg(printer.name)
                     : QStringLiteral("%1 cannot be followed").arg(printer.name),
                 printer.following);
    }
    m_toldFollowing = std::move(told);
}

std::optional<QDateTime> PrinterAlerts::reminderDue(const Told &told) const
{
    if (!told.waitingSeenAt)
        return std::nullopt;
    // A period after the shop last heard of it, or after tickets began to
    // wait, whichever came later.
    const QDateTime from = std::max(told.toldAt, *told.waitingSeenAt);
    return from.addMSecs(remindEvery.count());
}

void PrinterAlerts::armReminder()
{
    std::optional<QDateTime> earliest;
    for (const Told &told : std::as_const(m_told)) {
        const std::optional<QDateTime> due = reminderDue(told);
        if (due && (!earliest || *due < *earliest))
            earliest = due;
    }
    if (earliest == m_reminderAt && (m_reminder || !earliest))
        return;
    m_reminderAt = earliest;
    m_reminder.reset();
    if (!earliest)
        return;
    const qint64 wait = std::max<qint64>(0, m_clock.now().msecsTo(*earliest));
    m_reminder = m_clock.singleShot(std::chrono::milliseconds(wait), [this] { remind(); });
}

void PrinterAlerts::remind()
{
    m_reminder.reset();
    m_reminderAt.reset();
    const QDateTime now = m_clock.now();
    for (Told &told : m_told) {
        const std::optional<QDateTime> due = reminderDue(told);
        if (!due || *due > now)
            continue;
        told.toldAt = now;
        m_notify(QStringLiteral("Reminder: %1").arg(told.row.trouble()),
                 QStringLiteral("%1 %2.").arg(whatToDo(told.row.condition), told.row.waiting(now)));
    }
    armReminder();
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
