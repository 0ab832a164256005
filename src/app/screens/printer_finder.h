#pragma once

#include "app_export.h"
#include "printing/printer_search.h"
#include "printing/printer_whereabouts.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>

namespace bridge {

class BridgeRuntime;

// "Find printers on this network" on the Printers card: the search with its
// progress and cancel, and what answered, each told apart as a printer of
// the business (by address, or by identity at another address) or not in
// its list, with a way to copy its address for the web app.
class APP_EXPORT PrinterFinder : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY changed)
    // "Looked at 37 of 254 addresses…" while it runs.
    Q_PROPERTY(QString progress READ progress NOTIFY changed)
    Q_PROPERTY(double progressValue READ progressValue NOTIFY changed)
    // What the last search came to; before the first, what it is for.
    Q_PROPERTY(QString outcome READ outcome NOTIFY changed)
    // One map per printer that answered, in the order they did: address,
    // who (maker, model and serial where given), match (whose it is),
    // known (a printer of the business).
    Q_PROPERTY(QVariantList results READ results NOTIFY changed)
    // "Copied 192.168.1.41." for a while after a copy.
    Q_PROPERTY(QString copied READ copied NOTIFY changed)
public:
    using SearchFactory = std::function<std::unique_ptr<PrinterSearch>()>;

    // The engine's search by default.
    explicit PrinterFinder(BridgeRuntime &runtime, QObject *parent = nullptr);
    ~PrinterFinder() override;
    Q_DISABLE_COPY_MOVE(PrinterFinder)

    void setSearchFactory(SearchFactory factory) { m_factory = std::move(factory); }
    // Where a copied address goes; empty: the system clipboard.
    void setClipboardSink(std::function<void(const QString &)> sink)
    {
        m_clipboard = std::move(sink);
    }

    [[nodiscard]] bool running() const { return m_search && m_search->running(); }
    [[nodiscard]] QString progress() const;
    [[nodiscard]] double progressValue() const;
    [[nodiscard]] QString outcome() const { return m_outcome; }
    [[nodiscard]] QVariantList results() const;
    [[nodiscard]] QString copied() const { return m_copied; }

    // "Orvane RP-80 · serial K-1"; what a printer that gave less said.
    [[nodiscard]] static QString whoText(const std::optional<PrinterIdentity> &identity);

    Q_INVOKABLE void start();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void copyAddress(const QString &address);

Q_SIGNALS:
    void changed();

private:
    void begin(QList<BusinessPrinter> printers);
    void finished(PrinterSearch::End end);

    BridgeRuntime &m_runtime;
    SearchFactory m_factory;
    std::function<void(const QString &)> m_clipboard;
    std::unique_ptr<PrinterSearch> m_search;
    QList<BusinessPrinter> m_printers;
    QHash<qint64, QString> m_names;
    QList<FoundPrinter> m_found;
    QString m_outcome = QStringLiteral(
        "Lists the printers on this computer's network with their addresses, for the web app.");
    QString m_copied;
    int m_done = 0;
    int m_total = 0;
    bool m_starting = false;
};

} // namespace bridge
