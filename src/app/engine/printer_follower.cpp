/*
 * Finds a printer again whose address changed, by the serial number it gave earlier, and redirects
 * printing to the new address while the web app's own stays on record. takeListed() compares a new
 * list with the last one and puts followed addresses in; asked() and printedAt() keep what is
 * known of a printer. lookFor() starts at most one search at a time, whose result searched()
 * judges and passes on through the follow hook. The coroutines check their ticket after a wait,
 * since the owner may be gone by then.
 */
#include "engine/printer_follower.h"

#include "async/detached.h"
#include "pairing/settings_store.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "printing/printer_whereabouts.h"
#include "server/bridge_api_exception.h"

#include <QScopeGuard>

namespace bridge {

namespace {

QString reasonWord(MovedPrinter::Reason reason)
{
    switch (reason) {
    case MovedPrinter::Reason::found:
        return QStringLiteral("found");
    case MovedPrinter::Reason::noSerial:
        return QStringLiteral("no serial number");
    case MovedPrinter::Reason::notFound:
        return QStringLiteral("nothing answered with its serial number");
    case MovedPrinter::Reason::modelOnly:
        return QStringLiteral("only printers of its model with another serial number");
    case MovedPrinter::Reason::serialTwice:
        return QStringLiteral("two printers answered with its serial number");
    case MovedPrinter::Reason::addressTaken:
        return QStringLiteral("it answers at another printer's address");
    case MovedPrinter::Reason::outsideSubnets:
        return QStringLiteral("it answers outside this computer's subnets");
    }
    return {};
}

} // namespace

PrinterFollower::PrinterFollower(EngineContext context, Hooks hooks, Reach reach)
    : m_context(std::move(context)), m_hooks(std::move(hooks)), m_reach(std::move(reach))
{
}

PrinterFollower::~PrinterFollower() = default;

// Expects the web app's own addresses, not the ones it returned earlier: a followed address fed
// back in would look like a change in the web app and end the following.
QList<BridgePrinter> PrinterFollower::takeListed(QList<BridgePrinter> printers)
{
    QHash<qint64, QString> listed;
    QHash<qint64, QString> names;
    for (BridgePrinter &printer : printers) {
        const QString address = printer.ip.value_or(QString()).trimmed();
        listed.insert(printer.id, address);
        names.insert(printer.id, printer.name);
        const auto before = m_listed.constFind(printer.id);
        if (before != m_listed.cend() && !sameAddress(*before, address)) {
            // The web app has a new address for it: that is where it prints.
            if (m_followed.remove(printer.id))
                debugLog(QStringLiteral("[bridge] printer %1 has a new address in the web app; "
                                        "no longer followed")
                             .arg(printer.id));
            m_notes.remove(printer.id);
            m_searchedAt.remove(printer.id);
        }
        // Done after the listed address was recorded, so m_listed keeps the web app's value and
        // only the returned list carries the followed one.
        if (const auto followed = m_followed.constFind(printer.id); followed != m_followed.cend())
            printer.ip = *followed;
    }
    for (auto gone = m_listed.cbegin(); gone != m_listed.cend(); ++gone) {
        if (listed.contains(gone.key()))
            continue;
        m_followed.remove(gone.key());
        m_notes.remove(gone.key());
        m_askedAt.remove(gone.key());
        m_searchedAt.remove(gone.key());
        if (m_known)
            m_known->remove(gone.key());
        // The stored entry is dropped even when m_known is not loaded yet; otherwise a later
        // load() would bring it back.
        startDetached(KnownPrinters::forget(gone.key()),
                      QStringLiteral("[bridge] forget a printer no longer listed"));
    }
    // Replaced only after both loops, which compare with the previous list.
    m_listed = std::move(listed);
    m_names = std::move(names);
    return printers;
}

std::optional<QString> PrinterFollower::listedAddress(qint64 printerId) const
{
    const auto found = m_listed.constFind(printerId);
    return found == m_listed.cend() ? std::nullopt : std::optional<QString>(*found);
}

std::optional<QString> PrinterFollower::followedAddress(qint64 printerId) const
{
    const auto found = m_followed.constFind(printerId);
    return found == m_followed.cend() ? std::nullopt : std::optional<QString>(*found);
}

// With A listed and B followed, a job for A goes to B and a job for C stays at C. Without a
// printer id the host is used as given.
QString PrinterFollower::addressFor(std::optional<qint64> printerId, const QString &host) const
{
    if (!printerId)
        return host;
    const std::optional<QString> followed = followedAddress(*printerId);
    const std::optional<QString> listed = listedAddress(*printerId);
    // A job that names another address than the list is newer news.
    if (followed && listed && sameAddress(*listed, host))
        return *followed;
    return host;
}

QString PrinterFollower::noteFor(qint64 printerId) const
{
    return m_notes.value(printerId);
}

QString PrinterFollower::nameOf(qint64 printerId) const
{
    const QString name = m_names.value(printerId).trimmed();
    return name.isEmpty() ? QStringLiteral("Printer %1").arg(printerId) : name;
}

QCoro::Task<> PrinterFollower::load()
{
    if (m_known)
        co_return;
    const Ticket ticket = m_context.ticket();
    QHash<qint64, KnownPrinter> known = co_await KnownPrinters::all();
    // Checked again after the wait because two loads can overlap: the first to finish wins, and
    // the second must not overwrite what asked() or rememberPrinted() has put in since.
    if (ticket.ownerAlive() && !m_known)
        m_known = std::move(known);
}

// False when the last asking was at this same address. Otherwise true if the identity or the last
// printing address is unknown, or if that address is another one. A printer with an identity that
// last printed at A is not asked at A, but is asked once at B.
QCoro::Task<bool> PrinterFollower::shouldAsk(qint64 printerId, QString address)
{
    const Ticket ticket = m_context.ticket();
    co_await load();
    if (!ticket.ownerAlive() || !m_known)
        co_return false;
    if (const auto asked = m_askedAt.constFind(printerId);
        asked != m_askedAt.cend() && sameAddress(*asked, address))
        co_return false;
    const KnownPrinter known = m_known->value(printerId);
    co_return !known.identity || !known.lastAddress || !sameAddress(*known.lastAddress, address);
}

void PrinterFollower::asked(qint64 printerId, const QString &address,
                            const std::optional<PrinterIdentity> &identity)
{
    // Noted before the return below, so a printer that gave no identity is not asked again at the
    // same address.
    m_askedAt.insert(printerId, address);
    // One that says nothing now keeps what it said before.
    if (!identity || !m_known || (*m_known)[printerId].identity == identity)
        return;
    (*m_known)[printerId].identity = identity;
    debugLog(QStringLiteral("[bridge] printer %1 at %2 says who it is%3")
                 .arg(QString::number(printerId), address,
                      identity->serial ? QStringLiteral(", with a serial number") : QString()));
    startDetached(KnownPrinters::rememberIdentity(printerId, *identity),
                  QStringLiteral("[bridge] remember who a printer is"));
}

void PrinterFollower::printedAt(qint64 printerId, const QString &address)
{
    startDetached(rememberPrinted(printerId, address),
                  QStringLiteral("[bridge] remember where a printer printed"));
}

QCoro::Task<> PrinterFollower::rememberPrinted(qint64 printerId, QString address)
{
    const Ticket ticket = m_context.ticket();
    co_await load();
    if (!ticket || !m_known)
        co_return;
    // Written only when it changed: a settings write for every ticket is not worth it.
    const std::optional<QString> last = m_known->value(printerId).lastAddress;
    if (last && sameAddress(*last, address))
        co_return;
    (*m_known)[printerId].lastAddress = address;
    // The copy in memory is changed first, so a ticket printed while this write is under way finds
    // the address equal and writes nothing.
    co_await KnownPrinters::rememberAddress(printerId, address);
}

// Includes the listed address of a printer that is itself followed elsewhere: if printer 2 is
// listed at A and followed at B, printer 1 may take neither.
QStringList PrinterFollower::takenBesides(qint64 printerId) const
{
    QStringList taken;
    for (auto listed = m_listed.cbegin(); listed != m_listed.cend(); ++listed) {
        if (listed.key() != printerId && !listed->isEmpty())
            taken.append(*listed);
    }
    for (auto followed = m_followed.cbegin(); followed != m_followed.cend(); ++followed) {
        if (followed.key() != printerId)
            taken.append(*followed);
    }
    return taken;
}

// m_starting covers the time before m_search exists, while search() reads the settings. Each
// printer becomes due again on its own after searchEvery.
void PrinterFollower::lookFor(const QList<qint64> &printerIds)
{
    if (m_search || m_starting || !m_context.running())
        return;
    const QDateTime now = m_context.clock->now();
    QList<qint64> due;
    for (const qint64 id : printerIds) {
        const auto last = m_searchedAt.constFind(id);
        if (last == m_searchedAt.cend() || last->msecsTo(now) >= searchEvery.count())
            due.append(id);
    }
    if (due.isEmpty())
        return;
    // Stamped before the outcome is known, so an attempt that ends early, for example because
    // following is switched off, also waits searchEvery before the next.
    for (const qint64 id : std::as_const(due))
        m_searchedAt.insert(id, now);
    startDetached(search(due, m_context.ticket()),
                  QStringLiteral("[bridge] look for printers that moved"));
}

std::unique_ptr<PrinterSearch> PrinterFollower::makeSearch() const
{
    auto search = std::make_unique<PrinterSearch>(*m_context.clock, m_reach.timeout, m_reach.port);
    if (m_reach.subnets)
        search->setSubnetLister(m_reach.subnets);
    if (m_reach.range)
        search->setRange(m_reach.range);
    if (m_reach.connector)
        search->setConnector(m_reach.connector);
    // A printer of the business that prints now is not asked over its job;
    // its address is another printer's anyway.
    search->setIdentityAsker(
        [ask = m_hooks.ask, busy = m_hooks.busyAddresses(), ticket = m_context.ticket()](
            QString address, quint16) -> QCoro::Task<std::optional<PrinterIdentity>> {
            // The busy list is the one from when the search was made. A busy address yields no
            // identity, the same result as a printer that says nothing.
            if (!ticket.ownerAlive() || busy.contains(address))
                return []() -> QCoro::Task<std::optional<PrinterIdentity>> {
                    // The inner lambda captures nothing, so its coroutine does not depend on a
                    // lambda object that is gone once the call returns.
                    co_return std::nullopt;
                }();
            return ask(std::move(address));
        });
    return search;
}

QCoro::Task<> PrinterFollower::search(QList<qint64> printerIds, Ticket ticket)
{
    // Set before the first wait and released only after m_search is set or the attempt is given
    // up, so a second lookFor() finds no gap to start in.
    m_starting = true;
    auto started = qScopeGuard([this, ticket] {
        if (ticket.ownerAlive())
            m_starting = false;
    });
    bool following = false;
    try {
        following = co_await SettingsStore::followMovedPrinters();
        if (ticket)
            co_await load();
    } catch (...) {
        debugLog(QStringLiteral("[bridge] following printers: %1")
                     .arg(describeError(std::current_exception())));
        co_return;
    }
    if (!ticket || !following || !m_known)
        co_return;
    QList<qint64> known;
    // Results are matched by serial number, so a printer without a remembered one is left out;
    // with none left no search runs.
    for (const qint64 id : std::as_const(printerIds)) {
        const std::optional<PrinterIdentity> identity = m_known->value(id).identity;
        if (identity && identity->serial && !identity->serial->isEmpty())
            known.append(id);
    }
    if (known.isEmpty())
        co_return;

    std::unique_ptr<PrinterSearch> search = makeSearch();
    PrinterSearch *running = search.get();
    QObject::connect(running, &PrinterSearch::finished, running,
                     [this, known, ticket, running](PrinterSearch::End end) {
                         // Ends the slot for a search that is no longer the current one. After the
                         // release below, running stays valid until control returns to the event
                         // loop, so its results can still be read.
                         if (!ticket.ownerAlive() || m_search.get() != running)
                             return;
                         // Gone once this slot returns: the search may end in its own signal.
                         m_search.release()->deleteLater();
                         if (end == PrinterSearch::End::searched && ticket)
                             searched(known, running->found(), running->subnets());
                         else if (end == PrinterSearch::End::noLocalNetwork)
                             debugLog(QStringLiteral("[bridge] no local network to look for "
                                                     "printers that moved"));
                     });
    // Stored before start(): if the search finishes within that call, the slot compares against
    // m_search and would otherwise ignore the result.
    m_search = std::move(search);
    debugLog(QStringLiteral("[bridge] looking for %1 printer(s) that stopped answering")
                 .arg(known.size()));
    m_search->start();
}

void PrinterFollower::searched(const QList<qint64> &printerIds, const QList<FoundPrinter> &found,
                               const QList<LocalSubnet> &subnets)
{
    const SearchRange range = m_reach.range ? m_reach.range : SearchRange(isPrivateRange);
    bool changed = false;
    for (const qint64 id : printerIds) {
        if (!m_known || !m_hooks.missing(id))
            continue; // it answers again where it was
        const std::optional<PrinterIdentity> identity = m_known->value(id).identity;
        if (!identity)
            continue;
        // takenBesides() is asked anew for each printer, so an address given to one in this loop
        // is already taken for the next.
        const MovedPrinter moved =
            movedPrinterAddress(*identity, found, takenBesides(id), subnets, range);
        const QString name = nameOf(id);
        if (moved.reason == MovedPrinter::Reason::found && moved.address) {
            const QString listed = m_listed.value(id);
            if (sameAddress(*moved.address, m_followed.value(id)))
                continue; // the probe brings it back where it is
            if (sameAddress(*moved.address, listed)) {
                // Back at the web app's address: that is where it prints again.
                if (m_followed.remove(id)) {
                    m_notes.remove(id);
                    m_hooks.follow(id, listed);
                    changed = true;
                }
                continue;
            }
            // Recorded before the hook runs, so that code reacting to it finds the new address
            // through followedAddress().
            m_followed.insert(id, *moved.address);
            const QString note = followedText(name, *moved.address, listed);
            m_notes.insert(id, note);
            m_context.say(note);
            m_hooks.follow(id, *moved.address);
            changed = true;
        } else if (moved.reason == MovedPrinter::Reason::serialTwice) {
            const QString note = twiceText(name);
            // Said only when the note differs from the last one, so repeated searches stay quiet.
            if (m_notes.value(id) != note) {
                m_notes.insert(id, note);
                m_context.say(note);
                changed = true;
            }
        } else {
            debugLog(QStringLiteral("[bridge] printer %1 not followed: %2")
                         .arg(QString::number(id), reasonWord(moved.reason)));
        }
    }
    if (changed)
        m_context.changed();
}

QString PrinterFollower::followedText(const QString &name, const QString &address,
                                      const QString &listed)
{
    return QStringLiteral("%1 answers at %2 now; its address in the web app is %3: update it "
                          "there.")
        .arg(name, address, listed);
}

QString PrinterFollower::twiceText(const QString &name)
{
    return QStringLiteral("%1 is not followed: two printers on this network give its serial "
                          "number. Correct its address in the web app.")
        .arg(name);
}

void PrinterFollower::answered(const QList<qint64> &printerIds)
{
    // Why it was not followed is old news once it answers where it is.
    for (const qint64 id : printerIds) {
        // A followed printer keeps its note, since the web app's address is still out of date.
        if (!m_followed.contains(id))
            m_notes.remove(id);
    }
}

// After this, shouldAsk() decides by m_known alone until the next asked().
void PrinterFollower::forgetAsked()
{
    m_askedAt.clear();
}

// Drops what is in memory and any running search; the stored entries stay, and the reset of
// m_known makes the next load() read them again.
void PrinterFollower::forget()
{
    m_search.reset();
    m_listed.clear();
    m_names.clear();
    m_followed.clear();
    m_notes.clear();
    m_askedAt.clear();
    m_searchedAt.clear();
    m_known.reset();
}

} // namespace bridge
