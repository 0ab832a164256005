// The engine's life cycle: start, refresh, stop, unpair, wake, failures,
// the retry ladder, the watchdog and the rebuild.
#include "services/bridge_runtime.h"

#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/detached.h"
#include "platform/qt_http_client.h"
#include "platform/shared_operation.h"
#include "services/bridge_api_client.h"
#include "services/bridge_api_exception.h"
#include "services/network_monitor.h"
#include "services/printer_service.h"
#include "services/reverb_push.h"
#include "services/settings_store.h"

#include <algorithm>
#include <array>

namespace bridge {

namespace {

using namespace std::chrono_literals;

// Used by start both as a log line and as the last error, so the log and the console show the same
// words.
const QString notPairedText = QStringLiteral("This device is not paired yet.");
// The wait before each automatic refresh, indexed by m_retryAttempt; the last step repeats for as
// long as refreshes keep failing.
constexpr std::array<std::chrono::seconds, 6> retryLadder{5s, 15s, 30s, 60s, 120s, 300s};

Clock &clockOf(const BridgeRuntime::Facilities &facilities)
{
    return facilities.clock ? *facilities.clock : Clock::system();
}

} // namespace

// An empty Facilities makes the other constructor fall back to the system clock and to the
// factories it builds itself.
BridgeRuntime::BridgeRuntime(QObject *parent) : BridgeRuntime(Facilities{}, parent) {}

// The clock comes first because the probe and the network monitor are built with it. A clock
// passed in is held by reference, so it must outlive the engine. Facilities is taken apart member
// by member; its port is a plain number and can still be read after the moves.
BridgeRuntime::BridgeRuntime(Facilities facilities, QObject *parent)
    : QObject(parent), m_clock(clockOf(facilities)),
      m_reachabilityProbe(probeTimeout, facilities.printerPort, m_clock,
                          std::move(facilities.probeLister), std::move(facilities.probeConnector)),
      m_networkMonitor(
          std::make_unique<NetworkMonitor>(m_clock, std::move(facilities.networkPlatform))),
      m_printerFactory(std::move(facilities.printerFactory)),
      m_clientFactory(std::move(facilities.clientFactory)),
      m_pushFactory(std::move(facilities.pushFactory))
{
    // The default factories capture this pointer and not the engine, so they depend on nothing but
    // the clock.
    Clock *clock = &m_clock;
    if (!m_printerFactory) {
        m_printerFactory = [clock, port = facilities.printerPort](
                               const QString &host, const std::optional<QHostAddress> &source) {
            return std::make_unique<LanPrinterService>(host, port, source, *clock);
        };
    }
    if (!m_clientFactory) {
        m_clientFactory = [clock](const QString &url, const QString &token) {
            return std::make_unique<BridgeApiClient>(url, token,
                                                     std::make_shared<QtHttpClient>(*clock));
        };
    }
    if (!m_pushFactory)
        m_pushFactory = [clock] { return std::make_unique<ReverbPush>(*clock); };
}

BridgeRuntime::~BridgeRuntime()
{
    // Set before anything is torn down, so a notify reached from the push client's destruction
    // returns at once.
    m_disposed = true;
    m_listeners.clear();
    m_onStatusChanged = {};
    // The push client goes first: it calls back into the engine.
    m_push.reset();
}

BridgeRuntime &BridgeRuntime::instance()
{
    static BridgeRuntime *runtime = new BridgeRuntime; // lives as long as the process
    return *runtime;
}

QString BridgeRuntime::statusLabel() const
{
    // Qualified, because inside the class the member of the same name hides the free function.
    return bridge::statusLabel(m_status);
}

const NetworkSnapshot &BridgeRuntime::network() const
{
    return m_networkMonitor->current();
}

int BridgeRuntime::addListener(Listener listener)
{
    // Ids count up from 0 and are not reused. The map is ordered by id, so listeners run in the
    // order they were added.
    const int id = m_nextListenerId++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void BridgeRuntime::removeListener(int id)
{
    m_listeners.erase(id);
}

void BridgeRuntime::notify()
{
    if (m_disposed)
        return;
    // A copy: a listener may add or remove listeners.
    const auto listeners = m_listeners;
    // Since the copy is what runs, a listener removed during this round may still be called once
    // more.
    for (const auto &[id, listener] : listeners)
        listener();
}

void BridgeRuntime::addLog(const QString &message)
{
    m_log.add(message, m_clock.now());
    debugLog(QStringLiteral("[bridge] ") + message);
}

// An unchanged status tells nobody. Code that changes other visible state, such as the last error
// or the printers, therefore has to call notify itself.
void BridgeRuntime::setStatus(BridgeStatus status)
{
    if (status == m_status)
        return;
    m_status = status;
    if (m_onStatusChanged)
        m_onStatusChanged(status);
    notify();
}

// Printing is left alone on purpose: a refresh that succeeds during a drain must not show the
// engine as idle while jobs are still going out.
void BridgeRuntime::markSuccess()
{
    m_lastSuccessAt = m_clock.now();
    if (m_status == BridgeStatus::offline || m_status == BridgeStatus::starting ||
        m_status == BridgeStatus::notPaired)
        setStatus(BridgeStatus::idle);
}

// Turns a failed call into visible state. Status 401 or 403 ends the pairing: work stops and the
// timers go. Other errors, including those without a status code, only show offline, and kept
// acknowledgements stay for a later drain.
void BridgeRuntime::fail(const BridgeApiException &error)
{
    const std::optional<int> code = error.statusCode();
    m_lastError = error.displayMessage();
    // Codes outside 400 to 499 also go to the debug log with the raw message: a 503 does, a 404
    // does not.
    if (code && (*code < 400 || *code > 499)) {
        debugLog(QStringLiteral("[bridge] server error %1: %2")
                     .arg(QString::number(*code), error.message()));
    }
    if (code == 401 || code == 403) {
        m_pendingAcks.clear(); // the server no longer takes anything from this pairing
        m_running = false;
        cancelTimers();
        setStatus(BridgeStatus::notPaired);
    } else {
        setStatus(BridgeStatus::offline);
    }
    addLog(*m_lastError);
    // Needed even after setStatus: a second failure while already offline changes the error but
    // not the status, so nothing else would tell the listeners.
    notify();
}

// Does nothing once the engine is stopped, so refresh can call it right after fail even when fail
// has just ended the pairing. Successive failures wait 5, 15, 30, 60, 120 and then 300 seconds;
// the attempt stays at 5 until a refresh succeeds or the client is replaced.
void BridgeRuntime::scheduleRetry()
{
    if (!m_running)
        return;
    const auto delay = retryLadder[std::clamp<qint64>(m_retryAttempt, 0, 5)];
    if (m_retryAttempt < 5)
        ++m_retryAttempt;
    // Storing the new timer drops the previous one, so at most one retry is pending.
    m_retryTimer = m_clock.singleShot(
        delay, [this] { startDetached(refresh(), QStringLiteral("[bridge] retry")); });
    addLog(QStringLiteral("Retrying in %1s.").arg(delay.count()));
}

void BridgeRuntime::cancelTimers()
{
    m_pollTimer.reset();
    m_retryTimer.reset();
    m_watchdogTimer.reset();
}

// m_running is tested twice because reading the settings suspends: two starts may both pass the
// first test, and only the one that resumes first goes on.
QCoro::Task<> BridgeRuntime::start()
{
    if (m_running)
        co_return;
    QPointer<BridgeRuntime> self(this);
    const QString url = co_await SettingsStore::serverUrl();
    const QString token = co_await SettingsStore::bridgeToken();
    if (!self || m_running)
        co_return; // another start got there first
    if (url.isEmpty() || token.isEmpty()) {
        addLog(notPairedText);
        m_lastError = notPairedText;
        setStatus(BridgeStatus::notPaired);
        co_return;
    }
    // A push client left by a refusal speaks for the old pairing: it goes,
    // so the new one connects with the token just read.
    if (std::shared_ptr<ReverbPush> old = std::exchange(m_push, {})) {
        m_pushConnected = false;
        // Disconnecting runs detached so that a slow close does not hold up the start. The client
        // is passed as a parameter, which lives in the coroutine's frame, so it stays alive until
        // the disconnect is over.
        startDetached(
            [](std::shared_ptr<ReverbPush> push) -> QCoro::Task<> {
                co_await push->disconnect();
            }(std::move(old)),
            QStringLiteral("[bridge] push disconnect"));
    }
    replaceClient(url, token);
    // Set before the network is watched, because onNetworkChanged ignores changes while the engine
    // is not running.
    m_running = true;
    m_lastError.reset();
    co_await watchNetwork();
    if (!self)
        co_return;
    co_await refreshAndConnectPush();
    if (!self)
        co_return;

    // The tick starts from now, after the first refresh, so a time left from an earlier run is not
    // taken for a sleep.
    m_lastWatchdogTick = m_clock.now();
    m_watchdogTimer = m_clock.periodic(watchdogPeriod, [this] {
        startDetached(checkWatchdog(), QStringLiteral("[bridge] watchdog"));
    });
    notify();
}

// Session first, then printers, then a probe; the error and the retry count are cleared only when
// all three steps are through. A failure in between keeps what was already stored, so a new
// session may stand beside the old printers.
QCoro::Task<> BridgeRuntime::refresh()
{
    // An own reference, so the client outlives the awaits even if stop or rebuild replaces
    // m_apiClient meanwhile.
    std::shared_ptr<BridgeApiClient> client = m_apiClient;
    if (!client)
        co_return;
    // This refresh takes the place of a pending retry; without the reset, one asked for by hand
    // would soon be followed by another.
    m_retryTimer.reset();
    QPointer<BridgeRuntime> self(this);
    try {
        auto fetchingSession = client->session();
        BridgeSession session = co_await std::move(fetchingSession);
        if (!self)
            co_return;
        m_session = std::move(session);
        auto fetchingPrinters = client->printers();
        QList<BridgePrinter> printers = co_await std::move(fetchingPrinters);
        if (!self)
            co_return;
        m_printers = std::move(printers);
        invalidateReachability();
        co_await reprobe();
        if (!self)
            co_return;
        m_lastError.reset();
        m_retryAttempt = 0;
        markSuccess();
        applyPollCadence();
        // A start whose first refresh failed found no session to connect
        // push with; the first refresh that succeeds connects it.
        if (m_running && !m_push && usableRealtime()) {
            co_await connectPush();
            if (!self)
                co_return;
        }
    } catch (const BridgeApiException &error) {
        if (!self)
            co_return;
        fail(error);
        scheduleRetry();
    }
    notify();
}

// The order matters: first no new work, then the running drain, then push, and the API client
// last, since the drain still needs it to acknowledge its jobs.
QCoro::Task<> BridgeRuntime::stop()
{
    QPointer<BridgeRuntime> self(this);
    // Stops can overlap while they wait. If a second call raises the count from 1 to 2, the first
    // resumes with 1, sees the difference and leaves the clean-up to the second.
    const qint64 generation = ++m_stopGeneration;
    m_running = false;
    cancelTimers();

    if (std::shared_ptr<SharedOperation> drain = m_drainInFlight) {
        addLog(QStringLiteral("Finishing the print queue before stopping…"));
        QString failure;
        try {
            auto waiting = drain->wait();
            auto bounded = m_clock.withTimeout(std::move(waiting), stopWait);
            if (!co_await std::move(bounded))
                failure = QStringLiteral("the print queue did not finish within %1 seconds")
                              .arg(stopWait.count() / 1000);
        } catch (...) {
            // A drain that ended in an error must not keep the engine from stopping, so it is only
            // logged. The text is kept for after the handler, here and in unpair.
            failure = describeError(std::current_exception());
        }
        if (!self)
            co_return;
        if (!failure.isEmpty())
            addLog(QStringLiteral("Gave up waiting for the print queue: %1").arg(failure));
    }

    std::shared_ptr<BridgeApiClient> client = m_apiClient;
    if (std::shared_ptr<ReverbPush> push = m_push) {
        co_await push->disconnect();
        if (!self)
            co_return;
    }
    if (client)
        client->close();

    if (generation != m_stopGeneration)
        co_return; // a later stop finishes the clean-up
    m_push.reset();
    m_pushConnected = false;
    m_apiClient.reset();
    invalidateReachability();
    setStatus(BridgeStatus::notPaired);
}

QCoro::Task<> BridgeRuntime::unpair()
{
    QPointer<BridgeRuntime> self(this);
    std::shared_ptr<BridgeApiClient> client = m_apiClient;
    // The token goes first, so the device no longer starts as paired even when the server cannot
    // be told. The client taken above still carries out the revocation.
    co_await SettingsStore::setBridgeToken(QString());
    if (!self)
        co_return;
    m_pendingAcks.clear(); // they belong to the pairing that ends here
    if (client) {
        QString failure;
        try {
            auto revoking = client->revoke();
            co_await std::move(revoking);
        } catch (...) {
            failure = describeError(std::current_exception());
        }
        if (!self)
            co_return;
        if (!failure.isEmpty())
            addLog(QStringLiteral("Could not tell the server this device was unpaired: %1")
                       .arg(failure));
    }
    m_session.reset();
    m_printers = {};
    m_reachablePrinterIds = {};
    // Last, because stop closes the client that the revocation needed.
    co_await stop();
}

// Makes the old probe result stale before the drain, which then probes again before it pulls.
QCoro::Task<> BridgeRuntime::onWake()
{
    if (!m_running)
        co_return;
    QPointer<BridgeRuntime> self(this);
    invalidateReachability();
    co_await m_networkMonitor->refresh();
    if (!self)
        co_return;
    co_await drainQueue();
}

void BridgeRuntime::dispose()
{
    // Started before the listeners are cleared: the task runs at once up to its first suspension,
    // so the engine is already marked as not running when this call returns.
    startDetached(disposeAsync(), QStringLiteral("[bridge] dispose"));
    m_disposed = true;
    m_listeners.clear();
}

QCoro::Task<> BridgeRuntime::disposeAsync()
{
    QPointer<BridgeRuntime> self(this);
    co_await stop();
    if (!self)
        co_return;
    QObject::disconnect(m_networkSubscription);
    m_networkSubscription = {};
    co_await m_networkMonitor->dispose();
}

// Each tick looks for two things: a gap between ticks that means the device slept, and too long a
// time without success. It stays out while a rebuild is under way, as that may outlast a tick.
QCoro::Task<> BridgeRuntime::checkWatchdog()
{
    if (!m_running || m_rebuilding)
        co_return;
    QPointer<BridgeRuntime> self(this);
    const std::optional<QDateTime> previous = m_lastWatchdogTick;
    m_lastWatchdogTick = m_clock.now();
    // Ticks are 60 s apart, so a gap above 120 s means the timer was held up. A gap of exactly 120
    // s does not count.
    if (previous && previous->msecsTo(*m_lastWatchdogTick) > asleepAfter.count()) {
        addLog(QStringLiteral("This device was asleep — re-checking the network and printers."));
        co_await onWake();
        if (!self)
            co_return;
    }
    // Measured after the wake-up work, so a pull that succeeded there brings the time down and
    // spares the rebuild. With no success so far the limit itself is used: 360000 ms, logged as
    // 6m, which rebuilds at this tick.
    const qint64 elapsed =
        m_lastSuccessAt ? m_lastSuccessAt->msecsTo(m_clock.now()) : rebuildAfter.count();
    if (elapsed >= rebuildAfter.count()) {
        addLog(QStringLiteral("Nothing has succeeded for %1m — rebuilding the connection.")
                   .arg(elapsed / 60000));
        co_await rebuild();
    }
}

void BridgeRuntime::replaceClient(const QString &url, const QString &token)
{
    if (m_apiClient)
        m_apiClient->close();
    m_apiClient = m_clientFactory(url, token);
    // A new client starts the ladder again at 5 s.
    m_retryAttempt = 0;
    setStatus(BridgeStatus::starting);
}

QCoro::Task<> BridgeRuntime::refreshAndConnectPush()
{
    QPointer<BridgeRuntime> self(this);
    // An API error is handled inside refresh, so the push attempt follows even after a refresh
    // that failed.
    co_await refresh();
    if (self)
        co_await connectPush();
}

// Reads the settings anew and replaces both connections. While the engine lives, every way out
// clears m_rebuilding; a flag left set would silence the watchdog and block later rebuilds.
QCoro::Task<> BridgeRuntime::rebuild()
{
    if (m_rebuilding)
        co_return;
    m_rebuilding = true;
    QPointer<BridgeRuntime> self(this);
    try {
        const QString url = co_await SettingsStore::serverUrl();
        const QString token = co_await SettingsStore::bridgeToken();
        if (!self)
            co_return;
        if (url.isEmpty() || token.isEmpty()) {
            co_await stop();
            if (self)
                m_rebuilding = false;
            co_return;
        }
        // Only these two timers go. The watchdog keeps ticking, so it can try again if this
        // rebuild brings no success.
        m_pollTimer.reset();
        m_retryTimer.reset();
        if (std::shared_ptr<ReverbPush> push = m_push) {
            co_await push->disconnect();
            if (!self)
                co_return;
            // The disconnect suspends, and another push client may have been stored meanwhile;
            // only the one closed here is dropped.
            if (m_push == push)
                m_push.reset();
        }
        m_pushConnected = false;
        replaceClient(url, token);
        co_await refreshAndConnectPush();
        if (!self)
            co_return;
    } catch (...) {
        if (self)
            m_rebuilding = false;
        throw;
    }
    m_rebuilding = false;
}

} // namespace bridge
