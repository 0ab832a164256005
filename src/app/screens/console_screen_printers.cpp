// The console's Printers card: a row per printer, its test ticket, and the
// tickets that did not print.
#include "screens/console_screen.h"

#include "async/detached.h"
#include "engine/bridge_runtime.h"
#include "models/service_health.h"
#include "platform/clock.h"

#include <QPointer>

#include <algorithm>

namespace bridge {

QVariantMap ConsoleScreen::printerEntry(const PrinterRow &printer, const QDateTime &now,
                                        bool testing, const std::optional<TestResult> &test)
{
    QString printed = QStringLiteral("Not printed yet");
    if (printer.lastPrintedAt) {
        const QDateTime at = printer.lastPrintedAt->toLocalTime();
        // The time alone is today's; an older one says its day.
        const QString format = at.date() == now.toLocalTime().date()
                                   ? QStringLiteral("HH:mm")
                                   : QStringLiteral("d MMM, HH:mm");
        printed = QStringLiteral("Last printed ") + at.toString(format);
    }
    QString level = levelName(HealthLevel::good);
    if (needsAttention(printer.condition))
        level = levelName(HealthLevel::down);
    else if (printer.condition == PrinterCondition::paperLow)
        level = levelName(HealthLevel::warning);
    // Only a ready printer's note matters: any other state says more itself.
    QString note;
    if (printer.condition == PrinterCondition::ready) {
        if (printer.noPaperSensor)
            note = QStringLiteral("no paper sensor");
        else if (printer.confirmsPrinting)
            note = QStringLiteral("confirms printing");
    }
    QStringList detail{printed};
    if (const QString where = placeOf(printer); !where.isEmpty())
        detail.prepend(where);
    QVariantMap entry{{QStringLiteral("id"), printer.id},
                      {QStringLiteral("name"), printer.name},
                      {QStringLiteral("detail"), detail.join(QStringLiteral(" · "))},
                      {QStringLiteral("state"), conditionLabel(printer.condition)},
                      {QStringLiteral("level"), level},
                      {QStringLiteral("note"), note},
                      {QStringLiteral("waiting"), printer.waiting(now)},
                      {QStringLiteral("following"), printer.following},
                      {QStringLiteral("testing"), testing},
                      {QStringLiteral("test"), test ? test->text : QString()},
                      {QStringLiteral("testLevel"),
                       levelName(test && !test->printed ? HealthLevel::down : HealthLevel::good)}};
    addQueueFields(entry, printer);
    return entry;
}

QVariantList ConsoleScreen::printers() const
{
    const QDateTime now = m_clock->now();
    QVariantList rows;
    for (const PrinterRow &printer : m_runtime.printerRows()) {
        const auto tested = m_tested.find(printer.id);
        rows.append(printerEntry(printer, now, m_testing.contains(printer.id),
                                 tested == m_tested.end() ? std::nullopt
                                                          : std::optional(tested->second.result)));
    }
    return rows;
}

QString ConsoleScreen::printersNote() const
{
    if (!m_runtime.printerRows().isEmpty())
        return {};
    return connected()
               ? QStringLiteral("This business has no printers yet. Add them in the web app.")
               : QStringLiteral("The printers show here once the server answers.");
}

QVariantList ConsoleScreen::unprintedTickets() const
{
    QVariantList rows;
    for (const BridgeRuntime::UnprintedTicket &ticket : m_runtime.unprintedTickets()) {
        rows.append(QVariantMap{{QStringLiteral("jobId"), ticket.jobId},
                                {QStringLiteral("text"), ticket.text()}});
    }
    return rows;
}

void ConsoleScreen::printTest(qint64 printerId)
{
    if (m_testing.contains(printerId))
        return; // one test ticket at a time per printer
    m_testing.insert(printerId);
    m_tested.erase(printerId); // the last result is not this one's
    Q_EMIT changed();
    startDetached(
        [](QPointer<ConsoleScreen> self, BridgeRuntime &runtime, qint64 id) -> QCoro::Task<> {
            // The engine outlives every screen; the screen may go meanwhile.
            auto printing = runtime.printTest(id);
            std::exception_ptr failed;
            BridgeRuntime::TestOutcome outcome;
            try {
                outcome = co_await std::move(printing);
            } catch (...) {
                failed = std::current_exception(); // logged by the detached start
            }
            if (self) {
                self->m_testing.remove(id);
                self->showTestResult(id, outcome);
                Q_EMIT self->changed();
            }
            if (failed)
                std::rethrow_exception(failed);
        }(this, m_runtime, printerId),
        QStringLiteral("[bridge] test ticket"));
}

void ConsoleScreen::showTestResult(qint64 printerId, const BridgeRuntime::TestOutcome &outcome)
{
    if (outcome.line.isEmpty())
        return; // the printer is gone, and its row with it
    const QDateTime now = m_clock->now();
    TestResult result{outcome.printed, outcome.line};
    if (outcome.printed)
        result.text = QStringLiteral("Test ticket printed at %1")
                          .arg(now.toLocalTime().toString(QStringLiteral("HH:mm")));
    // The activity log keeps it; the row only while it is news.
    auto expiry = m_clock->singleShot(testResultShownFor, [this, printerId] {
        m_tested.erase(printerId);
        Q_EMIT changed();
    });
    m_tested.insert_or_assign(printerId, Tested{result, std::move(expiry)});
}

void ConsoleScreen::dismissUnprinted(qint64 jobId)
{
    const QList<BridgeRuntime::UnprintedTicket> &tickets = m_runtime.unprintedTickets();
    if (std::none_of(tickets.begin(), tickets.end(),
                     [jobId](const auto &ticket) { return ticket.jobId == jobId; }))
        return; // a second click on a row already gone
    // In the log, so that whoever reads it later knows someone saw it.
    m_runtime.note(QStringLiteral("Ticket %1 dismissed from the console.").arg(jobId));
    m_runtime.dismissUnprinted(jobId);
}

} // namespace bridge
