// The engine as the screens see it: its parts wired together, the status,
// the activity log and the listeners.
#include "engine/bridge_runtime.h"

#include "engine/job_journal.h"
#include "models/network_snapshot.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/qt_http_client.h"
#include "push/reverb_push.h"
#include "server/bridge_api_client.h"

namespace bridge {

namespace {

// The clock is borrowed, not owned: the default factories below keep its address, so a clock
// passed in must outlive whatever they make.
Clock &clockOf(const EngineFacilities &facilities)
{
    return facilities.clock ? *facilities.clock : Clock::system();
}

// Moves its fields out of the facilities, which the constructor goes on reading for the other
// parts. That works because each helper moves different fields; one needed twice, such as jitter,
// has to be copied.
PrinterFleet::Reach reachOf(EngineFacilities &facilities)
{
    return PrinterFleet::Reach{
        std::move(facilities.probeLister),     std::move(facilities.probeConnector),
        std::move(facilities.networkPlatform), facilities.printerPort,
        std::move(facilities.printerFactory),  facilities.printQueues,
        std::move(facilities.subnetLister),    std::move(facilities.searchRange)};
}

// A factory passed in wins. Otherwise each call builds a client with an HTTP client of its own,
// for the url and token of that call.
ServerLink::ClientFactory clientsOf(EngineFacilities &facilities, Clock &clock)
{
    if (facilities.clientFactory)
        return std::move(facilities.clientFactory);
    return [clock = &clock](const QString &url, const QString &token) {
        return std::make_unique<BridgeApiClient>(url, token,
                                                 std::make_shared<QtHttpClient>(*clock));
    };
}

PushLink::PushFactory pushesOf(EngineFacilities &facilities, Clock &clock)
{
    if (facilities.pushFactory)
        return std::move(facilities.pushFactory);
    return [clock = &clock, jitter = facilities.jitter] {
        return std::make_unique<ReverbPush>(*clock, PushSocketFactory(), nullptr, jitter);
    };
}

// A probe that knows no printer yet asks the server for them.
QCoro::Task<bool> fetchInto(ServerLink &link, PrinterFleet &fleet, LifeCycle::Ticket ticket)
{
    auto fetching = link.fetchPrinters(ticket);
    const std::optional<QList<BridgePrinter>> printers = co_await std::move(fetching);
    if (!printers)
        co_return false; // the server could not say, or the epoch ended
    // An empty list is an answer too: it replaces the fleet's printers and the fetch returns true,
    // but it is not reported to the link as a success. Only a missing list returns false and
    // leaves the fleet as it was.
    fleet.setPrinters(*printers);
    if (!printers->isEmpty())
        link.succeeded();
    co_return true;
}

} // namespace

const std::chrono::milliseconds BridgeRuntime::stopWait = JobDrain::stopWait;
const std::chrono::milliseconds BridgeRuntime::probeTimeout = PrinterFleet::probeTimeout;
const std::chrono::milliseconds BridgeRuntime::settleProbeTimeout =
    PrinterFleet::settleProbeTimeout;
const std::chrono::milliseconds BridgeRuntime::recheckEvery = PrinterFleet::recheckEvery;
const std::chrono::milliseconds BridgeRuntime::idleCheckEvery = PrinterFleet::idleCheckEvery;

BridgeRuntime::BridgeRuntime(QObject *parent) : BridgeRuntime(Facilities{}, parent) {}

// The parts need each other in a circle, so they are joined by hooks that capture this and look
// the other part up when called. The fleet's hooks name m_link and m_drain, which are built after
// it: no part may call a hook from its own constructor.
BridgeRuntime::BridgeRuntime(Facilities facilities, QObject *parent)
    : QObject(parent), m_clock(clockOf(facilities)),
      m_fleet(context(),
              PrinterFleet::Hooks{
                  [this](Ticket ticket) { return fetchInto(m_link, m_fleet, ticket); },
                  [this] { return m_drain.busyPrinters(); }, [this] { return m_drain.drain(); },
                  [this] { setStatus(BridgeStatus::offline); }},
              m_waiting, reachOf(facilities)),
      m_drain(context(),
              JobDrain::Hooks{
                  [this] { return m_link.client(); }, [this] { m_link.succeeded(); },
                  [this] { m_link.pulled(); },
                  [this](const BridgeApiException &error) { m_link.reportFailed(error); },
                  [this](const BridgeApiException &error) { m_link.pullFailed(error); },
                  [this](const BridgeApiException &error) {
                      // Once refused, a late error from the drain stops here, so the link does not
                      // handle it as a new failure after onRefused has settled the state.
                      if (!m_refused)
                          m_link.fail(error);
                  },
                  [this] { return m_status; }, [this](BridgeStatus status) { setStatus(status); }},
              m_fleet, m_waiting, facilities.journalPath),
      m_link(
          context(),
          ServerLink::Hooks{
              [this](QList<BridgePrinter> printers) {
                  // The new list goes in before the probe is started, so that the probe handed
                  // back to the link covers the new printers.
                  m_fleet.setPrinters(std::move(printers));
                  m_fleet.invalidate();
                  return m_fleet.reprobe();
              },
              [this] { m_push.applyCadence(); }, [this] { return refresh(); },
              [this] { return m_drain.drain(); }, [this] { return onWake(); },
              [this] { return rebuild(); },
              [this](bool afterFailure) { m_push.serverAnswered(afterFailure); },
              [this] { onRefused(); },
              [this] { return m_push.isConnected() || !m_fleet.reachablePrinterIds().isEmpty(); },
              [this] { return m_fleet.network().isOnline(); }, [this] { return m_status; },
              [this](BridgeStatus status) { setStatus(status); }},
          m_waiting, clientsOf(facilities, m_clock), facilities.jitter),
      m_push(context(),
             PushLink::Hooks{[this] { return m_link.client(); }, [this] { return m_drain.drain(); },
                             [this] { m_waiting.announced(m_clock.now()); }},
             pushesOf(facilities, m_clock))
{
}

BridgeRuntime::~BridgeRuntime()
{
    // The parts are destroyed after this body has run, and their hooks still lead here. With the
    // flag set and the callbacks emptied, a late setStatus or notify reaches nobody outside.
    m_lifeCycle.end(); // before anything below can call back
    m_disposed = true;
    m_listeners.clear();
    m_onStatusChanged = {};
}

BridgeRuntime &BridgeRuntime::instance()
{
    static BridgeRuntime *runtime = [] {
        // The journal path is filled in here and not in the constructor, so a runtime built from
        // plain Facilities does not take up the default journal.
        Facilities facilities;
        facilities.journalPath = JobJournal::defaultPath();
        return new BridgeRuntime(std::move(facilities)); // lives as long as the process
    }();
    return *runtime;
}

// Called while the members are still being initialised, so it only takes addresses and captures
// this; nothing is read until a part uses it. Every part gets the same clock and life cycle, and
// logs and notifies through this object.
EngineContext BridgeRuntime::context()
{
    return EngineContext{
        &m_clock, &m_lifeCycle, [this] { return m_running; },
        [this](const QString &message, const QString &detail) { addLog(message, detail); },
        [this] { notify(); }};
}

QList<qint64> BridgeRuntime::reachablePrinterIds() const
{
    return m_fleet.reachablePrinterIds();
}

const std::optional<QDateTime> &BridgeRuntime::lastSuccessAt() const
{
    return m_link.lastSuccessAt();
}

const std::optional<QDateTime> &BridgeRuntime::reachabilityCheckedAt() const
{
    return m_fleet.checkedAt();
}

std::optional<std::chrono::milliseconds> BridgeRuntime::reachabilityAge() const
{
    return m_fleet.age();
}

std::unique_ptr<PrinterSearch> BridgeRuntime::newPrinterSearch() const
{
    return m_fleet.newSearch();
}

const QList<UnprintedTicket> &BridgeRuntime::unprintedTickets() const
{
    return m_drain.unprinted();
}

QString BridgeRuntime::statusLabel() const
{
    return bridge::statusLabel(m_status);
}

// The first case that applies wins: refused, no printer reachable, troubled printers, unprinted
// tickets. Refusal has to be tested before m_running, because onRefused clears that flag and the
// text would otherwise never show.
std::optional<QString> BridgeRuntime::attention() const
{
    if (m_refused)
        return QStringLiteral("No longer authorised");
    // From the last results, which stand while a re-probe runs, so it does not flicker.
    if (m_running && session() && m_fleet.reachablePrinterIds().isEmpty() && m_fleet.someDark())
        return QStringLiteral("No printer reachable");
    if (!m_running || !session())
        return std::nullopt;
    // Each printer whose tickets wait for someone: "Kitchen — out of paper",
    // or, when tickets are known to wait for it, "3 tickets waiting for
    // Kitchen since 19:34".
    QStringList troubles;
    const QDateTime now = m_clock.now();
    for (const PrinterRow &row : printerRows()) {
        // Waiting tickets take precedence over the condition, so a printer is named once: Kitchen
        // out of paper with 3 tickets waiting gives only the waiting text. If Bar is out of paper
        // with none waiting, its trouble follows after a comma.
        if (row.waitingTickets > 0)
            troubles.append(row.waiting(now));
        else if (needsAttention(row.condition))
            troubles.append(row.trouble());
    }
    if (!troubles.isEmpty())
        return troubles.join(QStringLiteral(", "));
    // Until someone has seen to them, tickets that did not print.
    const QList<UnprintedTicket> &unprinted = unprintedTickets();
    // A single ticket is named with its number and printer; two give "2 tickets did not print".
    if (unprinted.size() == 1)
        return QStringLiteral("Ticket %1 did not print on %2")
            .arg(QString::number(unprinted.first().jobId), unprinted.first().printerName);
    if (unprinted.size() > 1)
        return QStringLiteral("%1 tickets did not print").arg(unprinted.size());
    return std::nullopt;
}

QString BridgeRuntime::statusLine() const
{
    return attention().value_or(statusLabel());
}

int BridgeRuntime::addListener(Listener listener)
{
    // Ids count up and are not handed out again, so an old id cannot come to mean a newer
    // listener.
    const int id = m_nextListenerId++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void BridgeRuntime::note(const QString &message)
{
    // addLog only writes the line; the notify after it is what lets listeners see it.
    addLog(message);
    notify();
}

void BridgeRuntime::notify()
{
    if (m_disposed)
        return;
    // A copy: a listener may add or remove listeners.
    const auto listeners = m_listeners;
    // Since the round runs over the copy, a listener removed during it is still called this once,
    // and one added waits for the next round.
    for (const auto &[id, listener] : listeners)
        listener();
}

// The detail goes to the debug log alone; the activity log the user sees gets just the message.
void BridgeRuntime::addLog(const QString &message, const QString &detail)
{
    m_log.add(message, m_clock.now());
    debugLog(QStringLiteral("[bridge] ") + message + detail);
}

// The status is stored before anyone is called, so a listener that asks for it reads the new one.
// Setting the same status again calls nobody, so whoever changes something else must notify by
// itself.
void BridgeRuntime::setStatus(BridgeStatus status)
{
    if (status == m_status)
        return;
    m_status = status;
    if (m_onStatusChanged)
        m_onStatusChanged(status);
    notify();
}

// Stops the periodic work of all four parts but leaves the push connection to its own drop call,
// as onRefused shows.
void BridgeRuntime::cancelTimers()
{
    m_push.stopPolling();
    m_link.stopWatching();
    m_fleet.stopWatching();
    m_drain.stopWatching();
}

void BridgeRuntime::onRefused()
{
    m_drain.forgetJobs(); // the server no longer takes anything from this pairing
    // Both flags are set before setStatus, which calls the listeners at once: attention then
    // already answers "No longer authorised", and the parts already see the engine as not running.
    m_running = false;
    m_refused = true;
    cancelTimers();
    m_push.drop(); // its events would only lead to requests the server refuses
    setStatus(BridgeStatus::notPaired);
}

} // namespace bridge
