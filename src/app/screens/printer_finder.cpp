/*
 * Runs a search for printers on the local network and turns what answers into rows that QML can
 * show. A start first loads the known identities asynchronously, then takes a snapshot of the
 * business's printers and hands it to a fresh search object. The signals of that search fill the
 * counters and the found list, and its end sets the outcome text and drops the object. The rows
 * and progress texts are worked out from this state on each read, so every change to it is
 * followed by the one shared change signal.
 */
#include "screens/printer_finder.h"

#include "async/detached.h"
#include "engine/bridge_runtime.h"
#include "pairing/known_printers.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QVariantMap>

namespace bridge {

// The default factory keeps a reference to the runtime, so the runtime must outlive this object.
PrinterFinder::PrinterFinder(BridgeRuntime &runtime, QObject *parent)
    : QObject(parent), m_runtime(runtime),
      m_factory([&runtime] { return runtime.newPrinterSearch(); })
{
}

PrinterFinder::~PrinterFinder() = default;

QString PrinterFinder::progress() const
{
    if (!running())
        return {};
    // The total stays 0 from the reset in begin() until the search gives one, so the text shows no
    // "0 of 0".
    if (m_total == 0)
        return QStringLiteral("Looking at this computer's network…");
    return QStringLiteral("Looked at %1 of %2 addresses…").arg(m_done).arg(m_total);
}

double PrinterFinder::progressValue() const
{
    // The zero check avoids a division by zero before the total is known; 127 of 254 gives 0.5.
    return m_total == 0 ? 0.0 : double(m_done) / m_total;
}

QString PrinterFinder::whoText(const std::optional<PrinterIdentity> &identity)
{
    if (!identity)
        return QStringLiteral("Did not say what it is");
    QStringList words;
    if (identity->maker)
        words.append(identity->maker->trimmed());
    if (identity->model)
        words.append(identity->model->trimmed());
    // The model number stands in only when neither maker nor model was given.
    if (words.isEmpty() && identity->modelId)
        words.append(QStringLiteral("Model number %1").arg(*identity->modelId));
    QString who = words.join(QLatin1Char(' '));
    if (identity->serial && !identity->serial->trimmed().isEmpty())
        who += QStringLiteral(" · serial ") + identity->serial->trimmed();
    return who;
}

QVariantList PrinterFinder::results() const
{
    QVariantList rows;
    for (const FoundPrinter &found : m_found) {
        // Matching uses the list taken when the search began, not the runtime's present rows.
        const FoundMatch match = matchFound(found, m_printers);
        const QString name = match.printerId ? m_names.value(*match.printerId) : QString();
        QString whose;
        switch (match.kind) {
        case FoundMatch::Kind::byAddress:
            whose = QStringLiteral("%1, at its address in the web app").arg(name);
            break;
        // The printer answered at another address than the one listed, so the listed one is looked
        // up to show beside the found one.
        case FoundMatch::Kind::byIdentity: {
            QString listed;
            for (const BusinessPrinter &printer : m_printers) {
                if (match.printerId && printer.id == *match.printerId)
                    listed = printer.address;
            }
            whose = QStringLiteral("%1 — its address in the web app is %2").arg(name, listed);
            break;
        }
        case FoundMatch::Kind::notListed:
            whose = QStringLiteral("Not in the business's list");
            break;
        }
        rows.append(
            QVariantMap{{QStringLiteral("address"), found.address},
                        {QStringLiteral("who"), whoText(found.identity)},
                        {QStringLiteral("match"), whose},
                        {QStringLiteral("known"), match.kind != FoundMatch::Kind::notListed}});
    }
    return rows;
}

void PrinterFinder::start()
{
    // running() is false until begin() has made the search, so m_starting covers the wait for the
    // known printers and a second press cannot start two searches.
    if (running() || m_starting)
        return;
    m_starting = true;
    m_copied.clear();
    // The lambda captures nothing and takes the pointer as a parameter: a coroutine keeps its
    // parameters, while captures would be gone with the temporary lambda at the first suspension.
    startDetached(
        [](QPointer<PrinterFinder> self) -> QCoro::Task<> {
            // The business's printers with who they said they are.
            QHash<qint64, KnownPrinter> known;
            try {
                known = co_await KnownPrinters::all();
            } catch (...) {
                // matched by address alone then; the failure is the store's to tell
            }
            // The finder may have been destroyed during the wait above; nothing of it may be
            // touched before this check.
            if (!self)
                co_return;
            QList<BusinessPrinter> printers;
            self->m_names.clear();
            for (const PrinterRow &row : self->m_runtime.printerRows()) {
                printers.append({row.id, row.address, known.value(row.id).identity});
                self->m_names.insert(row.id, row.name);
            }
            self->m_starting = false;
            self->begin(std::move(printers));
        }(this),
        QStringLiteral("[bridge] find printers"));
}

void PrinterFinder::begin(QList<BusinessPrinter> printers)
{
    m_printers = std::move(printers);
    m_found.clear();
    m_outcome.clear();
    m_done = 0;
    m_total = 0;
    // The signals are connected before the search starts, so that even an early one is received.
    m_search = m_factory();
    PrinterSearch *search = m_search.get();
    connect(search, &PrinterSearch::progressed, this, [this](int done, int total) {
        m_done = done;
        m_total = total;
        Q_EMIT changed();
    });
    connect(search, &PrinterSearch::printerFound, this, [this](const FoundPrinter &printer) {
        m_found.append(printer);
        Q_EMIT changed();
    });
    connect(search, &PrinterSearch::finished, this,
            [this](PrinterSearch::End end) { finished(end); });
    m_search->start();
    m_total = m_search->total();
    Q_EMIT changed();
}

void PrinterFinder::finished(PrinterSearch::End end)
{
    switch (end) {
    case PrinterSearch::End::searched:
        m_outcome =
            m_found.isEmpty()
                ? QStringLiteral("No printer answered on this network.")
                : (m_found.size() == 1 ? QStringLiteral("Found 1 printer.")
                                       : QStringLiteral("Found %1 printers.").arg(m_found.size()));
        break;
    // What was found before the cancel stays in the results.
    case PrinterSearch::End::cancelled:
        m_outcome = QStringLiteral("Search cancelled.");
        break;
    case PrinterSearch::End::noLocalNetwork:
        m_outcome = QStringLiteral("This computer is on no local network, so there is nothing "
                                   "to search. Connect it to the shop's network first.");
        break;
    }
    // Gone once this slot returns: the search may end inside its own signal.
    if (m_search)
        m_search.release()->deleteLater();
    // The search pointer is already empty here, so whoever reads on this signal sees running()
    // false and no progress text.
    Q_EMIT changed();
}

void PrinterFinder::cancel()
{
    // Only asks the search to stop; the outcome text is set when its finished signal arrives.
    if (running())
        m_search->cancel();
}

void PrinterFinder::copyAddress(const QString &address)
{
    // A sink that was set takes the place of the clipboard, which is used only when the
    // application is a GUI one.
    if (m_clipboard)
        m_clipboard(address);
    else if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QGuiApplication::clipboard()->setText(address);
    m_copied =
        QStringLiteral("Copied %1: paste it as the printer's address in the web app.").arg(address);
    Q_EMIT changed();
}

} // namespace bridge
