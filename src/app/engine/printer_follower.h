#pragma once

#include "app_export.h"
#include "engine/engine_context.h"
#include "models/bridge_printer.h"
#include "pairing/known_printers.h"
#include "printing/printer_search.h"
#include "printing/search_range.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace bridge {

// Follows a printer of the business that moved to another address, by its
// serial number alone: keeps where the server lists each printer and where a
// moved one answers now, what each said it is and where it last printed,
// and looks for the missing ones in this computer's subnets.
class APP_EXPORT PrinterFollower
{
public:
    // A printer that stays missing is looked for again this often: a search
    // takes a /24 a few seconds and a few hundred connections.
    static constexpr std::chrono::milliseconds searchEvery{std::chrono::minutes(3)};

    struct Hooks
    {
        // Who the printer at `address` says it is, on a connection of its own.
        std::function<QCoro::Task<std::optional<PrinterIdentity>>(QString address)> ask;
        // The addresses printers of the business print on now: a search
        // does not ask them who they are meanwhile.
        std::function<QSet<QString>()> busyAddresses;
        // Whether the printer still does not answer where it was.
        std::function<bool(qint64 printerId)> missing;
        // The printer answers at `address` now: its work goes there.
        std::function<void(qint64 printerId, const QString &address)> follow;
    };
    struct Reach
    {
        PrinterSearch::SubnetLister subnets; // empty: this computer's
        SearchRange range;                   // empty: the private ranges
        ReachabilityProbe::Connector connector;
        quint16 port = 9100;
        std::chrono::milliseconds timeout{0};
    };

    PrinterFollower(EngineContext context, Hooks hooks, Reach reach);
    ~PrinterFollower();
    Q_DISABLE_COPY_MOVE(PrinterFollower)

    // The server's list: what it says of each address is kept, and a
    // followed printer is given where it answers now, for as long as the
    // server's address for it stays the one it was followed from.
    [[nodiscard]] QList<BridgePrinter> takeListed(QList<BridgePrinter> printers);
    [[nodiscard]] std::optional<QString> listedAddress(qint64 printerId) const;
    [[nodiscard]] std::optional<QString> followedAddress(qint64 printerId) const;
    // Where a job the server sent to `host` goes.
    [[nodiscard]] QString addressFor(std::optional<qint64> printerId, const QString &host) const;
    // What the card says of following it: where it answers now, or why it is
    // not followed; empty when nothing is to say.
    [[nodiscard]] QString noteFor(qint64 printerId) const;

    // Whether the printer answering at `address` is to be asked who it is:
    // its identity is not known, or was learnt elsewhere, and it was not
    // asked there yet.
    [[nodiscard]] QCoro::Task<bool> shouldAsk(qint64 printerId, QString address);
    void asked(qint64 printerId, const QString &address,
               const std::optional<PrinterIdentity> &identity);
    void printedAt(qint64 printerId, const QString &address);

    // Looks for the printers that stopped answering, each at most once every
    // `searchEvery`, in one search for all, when following is switched on
    // and their serial numbers are known.
    void lookFor(const QList<qint64> &printerIds);
    // They answer where they are: why one was not followed is old news.
    void answered(const QList<qint64> &printerIds);
    [[nodiscard]] bool searching() const { return m_search != nullptr; }
    // A search of this computer's subnets as the follower makes it; the
    // caller owns it and starts it.
    [[nodiscard]] std::unique_ptr<PrinterSearch> makeSearch() const;

    // "Kitchen answers at 192.168.1.41 now; its address in the web app is …"
    [[nodiscard]] static QString followedText(const QString &name, const QString &address,
                                              const QString &listed);
    // Why a printer whose serial number two printers give is not followed.
    [[nodiscard]] static QString twiceText(const QString &name);

    // A stop: what was asked is asked again; who answers where is kept.
    void forgetAsked();
    // A pairing has ended.
    void forget();

private:
    using Ticket = LifeCycle::Ticket;
    QCoro::Task<> load();
    QCoro::Task<> rememberPrinted(qint64 printerId, QString address);
    QCoro::Task<> search(QList<qint64> printerIds, Ticket ticket);
    void searched(const QList<qint64> &printerIds, const QList<FoundPrinter> &found,
                  const QList<LocalSubnet> &subnets);
    [[nodiscard]] QStringList takenBesides(qint64 printerId) const;
    [[nodiscard]] QString nameOf(qint64 printerId) const;

    EngineContext m_context;
    Hooks m_hooks;
    Reach m_reach;
    // Where the server lists each printer, and its name.
    QHash<qint64, QString> m_listed;
    QHash<qint64, QString> m_names;
    QHash<qint64, QString> m_followed;
    QHash<qint64, QString> m_notes;
    QHash<qint64, QString> m_askedAt;
    QHash<qint64, QDateTime> m_searchedAt;
    // What the settings hold, read once a pairing.
    std::optional<QHash<qint64, KnownPrinter>> m_known;
    std::unique_ptr<PrinterSearch> m_search;
    bool m_starting = false;
};

} // namespace bridge
