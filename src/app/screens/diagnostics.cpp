/*
 * Turns the engine's current state and a few facts about the computer into one plain-text report.
 * The caller first gathers the version, platform, log folder and time into a context, then passes
 * it with the runtime, which is only read. The report is built as a list of lines, section by
 * section, and joined at the end. Names, messages and log lines go through one helper that
 * flattens line breaks, so the layout stays readable whatever they hold. Nothing is kept between
 * calls.
 */
#include "screens/diagnostics.h"

#include "engine/bridge_runtime.h"
#include "platform/log_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>
#include <QSysInfo>
#include <QUrl>

namespace bridge {

namespace {

// Server text may hold line breaks; one fact stays on one line so a name
// cannot pose as another section.
QString oneLine(QString text)
{
    for (QChar &c : text) {
        // The two separators are not in Unicode's control category, so they are named beside it.
        // Each match becomes one space: "A\r\nB" turns into "A", two spaces, "B".
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return text;
}

QString printerLine(const PrinterRow &printer)
{
    QStringList parts{oneLine(printer.name)};
    // A printer without an address leaves the part out, so no empty gap shows between two dots.
    if (!printer.address.isEmpty())
        parts << oneLine(printer.address);
    parts << conditionLabel(printer.condition);
    // A full date: the support person reads it later, maybe in another zone.
    parts << (printer.lastPrintedAt ? QStringLiteral("last printed ") +
                                          printer.lastPrintedAt->toLocalTime().toString(Qt::ISODate)
                                    : QStringLiteral("not printed yet"));
    return QStringLiteral("  ") + parts.join(QStringLiteral(" · "));
}

} // namespace

DiagnosticsContext DiagnosticsContext::current(const QString &serverUrl)
{
    // The clock is read here and not in the report, so a context filled by hand fixes the report's
    // own date.
    return {QCoreApplication::applicationVersion(),
            QSysInfo::prettyProductName() + QStringLiteral(" (") +
                QSysInfo::currentCpuArchitecture() + QLatin1Char(')'),
            serverUrl, QDir::toNativeSeparators(LogFile::defaultFolder()),
            QDateTime::currentDateTime()};
}

QString diagnosticsReport(const BridgeRuntime &runtime, const DiagnosticsContext &context)
{
    QStringList out;
    out << QStringLiteral("Quorvelin Bridge diagnostics, ") + context.now.toString(Qt::ISODate);
    out << QStringLiteral("Version: ") + context.version;
    out << QStringLiteral("Platform: ") + context.platform;
    // Whatever a typed address carried besides the server itself stays out.
    const QUrl server(context.serverUrl);
    out << QStringLiteral("Server: ") +
               oneLine(
                   server.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
                       .toString());
    // There is no session until the server has answered, so it is checked before its device name
    // is read.
    out << QStringLiteral("Device: ") + (runtime.session()
                                             ? oneLine(runtime.session()->deviceName)
                                             : QStringLiteral("(the server has not answered)"));
    out << QStringLiteral("Status: ") + oneLine(runtime.statusLine());

    out << QString() << QStringLiteral("Printers:");
    const QList<PrinterRow> printers = runtime.printerRows();
    if (printers.isEmpty())
        out << QStringLiteral("  (none)");
    for (const PrinterRow &printer : printers)
        out << printerLine(printer);
    // Unlike the printers, this section is left out altogether when it is empty.
    if (!runtime.unprintedTickets().isEmpty()) {
        out << QString() << QStringLiteral("Unprinted tickets:");
        for (const BridgeRuntime::UnprintedTicket &ticket : runtime.unprintedTickets())
            out << QStringLiteral("  ") + oneLine(ticket.text());
    }

    out << QString() << QStringLiteral("Health:");
    for (const ServiceHealth &row : runtime.health()) {
        // One arg() call fills all three places in a single pass, so a "%2" inside a title is not
        // taken for a placeholder.
        out << QStringLiteral("  %1 [%2]: %3")
                   .arg(oneLine(row.title), levelName(row.level), oneLine(row.detail));
    }

    const QStringList lines = runtime.log().mid(0, ActivityLog::capacity);
    // The count is of the lines listed below, not of the capacity.
    out << QString() << QStringLiteral("Activity (newest first, %1 lines):").arg(lines.size());
    for (const QString &line : lines)
        out << QStringLiteral("  ") + oneLine(line);

    out << QString() << QStringLiteral("Log folder: ") + context.logFolder;
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace bridge
