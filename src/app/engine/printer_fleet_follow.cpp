// Who each printer is, and following one that moved to another address.
#include "engine/printer_fleet.h"

#include "async/detached.h"
#include "engine/printer_follower.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/local_subnets.h"
#include "server/bridge_api_exception.h"

namespace bridge {

namespace {

// Holds the transport while it asks.
QCoro::Task<std::optional<PrinterIdentity>>
identityThrough(std::unique_ptr<PrinterTransport> transport)
{
    co_return co_await transport->askIdentity();
}

} // namespace

std::unique_ptr<PrinterFollower> PrinterFleet::makeFollower(Reach &reach)
{
    PrinterFollower::Hooks hooks{
        // Through the transports, so what may be dialled is decided as for jobs.
        [transports = m_transports](QString address) {
            return identityThrough(transports(address, std::nullopt));
        },
        [this] {
            QSet<QString> addresses;
            const QSet<qint64> busy = m_hooks.busyPrinters();
            for (const BridgePrinter &printer : std::as_const(m_printers)) {
                if (busy.contains(printer.id) && printer.isNetworked())
                    addresses.insert(printer.ip->trimmed());
            }
            return addresses;
        },
        [this](qint64 printerId) { return isDark(printerId); },
        [this](qint64 printerId, const QString &address) { followTo(printerId, address); }};
    // A server on this computer is the development set-up, whose printers
    // are on this computer too: its loopback /24 is searched then, and no
    // network beyond it.
    if (!reach.subnets) {
        reach.subnets = [serverIsLocal = m_serverIsLocal] {
            return *serverIsLocal ? QList<LocalSubnet>{{QHostAddress(QHostAddress::LocalHost), 24}}
                                  : listLocalSubnets();
        };
    }
    if (!reach.searchRange) {
        reach.searchRange = [serverIsLocal = m_serverIsLocal](quint32 address) {
            return *serverIsLocal ? address >> 24 == 127 : isPrivateRange(address);
        };
    }
    PrinterFollower::Reach search{std::move(reach.subnets), std::move(reach.searchRange),
                                  reach.connector, reach.port, probeTimeout};
    return std::make_unique<PrinterFollower>(m_context, std::move(hooks), std::move(search));
}

void PrinterFleet::setPrinters(QList<BridgePrinter> printers)
{
    m_printers = m_follower->takeListed(std::move(printers));
}

QString PrinterFleet::addressFor(std::optional<qint64> printerId, const QString &host) const
{
    return m_follower->addressFor(printerId, host);
}

std::unique_ptr<PrinterSearch> PrinterFleet::newSearch() const
{
    return m_follower->makeSearch();
}

void PrinterFleet::followMissing()
{
    QList<qint64> missing;
    for (const BridgePrinter &printer : std::as_const(m_printers)) {
        if (printer.isNetworked() && isDark(printer.id))
            missing.append(printer.id);
    }
    if (!missing.isEmpty())
        m_follower->lookFor(missing);
}

void PrinterFleet::followTo(qint64 printerId, const QString &address)
{
    // Its probes, questions and test tickets go there too; the dark
    // re-check finds it answering there and prints what waited.
    QList<BridgePrinter> printers = m_printers;
    for (BridgePrinter &printer : printers) {
        if (printer.id == printerId) {
            printer = printer.copyWith(true, false);
            printer.ip = address;
        }
    }
    m_printers = std::move(printers);
    // A probe under way dialled the old address: what it found is not stored.
    ++m_probeGeneration;
    State &state = m_states[printerId];
    if (state.held)
        state.heldUntil = m_clock.now();
    m_context.changed();
}

QCoro::Task<> PrinterFleet::askWhoItIs(BridgePrinter printer, Ticket ticket)
{
    const QString host = printer.ip.value_or(QString()).trimmed();
    bool ask = false;
    try {
        ask = co_await m_follower->shouldAsk(printer.id, host);
    } catch (...) {
        debugLog(QStringLiteral("[bridge] who the printers are: %1")
                     .arg(describeError(std::current_exception())));
    }
    if (!ask || !ticket || host.isEmpty())
        co_return;
    debugLog(QStringLiteral("[bridge] asking printer %1 at %2 who it is")
                 .arg(QString::number(printer.id), host));
    auto asking = identityThrough(transportFor(printer.id, host));
    const std::optional<PrinterIdentity> identity = co_await std::move(asking);
    if (ticket)
        m_follower->asked(printer.id, host, identity);
}

} // namespace bridge
