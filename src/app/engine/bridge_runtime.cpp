// The engine's life cycle: start, refresh, stop, unpair, wake, failures,
// the retry ladder, the watchdog and the rebuild.
#include "engine/bridge_runtime.h"

#include "models/json_fields.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "async/detached.h"
#include "platform/qt_http_client.h"
#include "async/shared_operation.h"
#include "server/bridge_api_client.h"
#include "server/bridge_api_exception.h"
#include "engine/job_journal.h"
#include "platform/tcp_connect.h"
#include "platform/url_origin.h"
#include "printing/network_monitor.h"
#include "printing/printer_address.h"
#include "printing/printer_service.h"
#include "push/reverb_push.h"
#include "pairing/settings_store.h"

#include <QUrl>

#include <algorithm>
#include <array>

namespace bridge {

namespace {

using namespace std::chrono_literals;

const QString notPairedText = QStringLiteral("This device is not paired yet.");
constexpr std::array<std::chrono::seconds, 6> retryLadder{5s, 15s, 30s, 60s, 120s, 300s};

// The transport for an address no printer has: nothing is dialled.
class RefusedAddress final : public PrinterTransport
{
public:
    explicit RefusedAddress(QString host) : m_host(std::move(host)) {}
    QCoro::Task<PrintOutcome> send(QByteArray, SendPlan, Clearance) const override
    {
        throw NotAPrinterAddress(m_host);
    }
    QCoro::Task<StatusAnswer> queryStatus() const override { throw NotAPrinterAddress(m_host); }

private:
    QString m_host;
};

Clock &clockOf(const BridgeRuntime::Facilities &facilities)
{
    return facilities.clock ? *facilities.clock : Clock::system();
}

} // namespace

BridgeRuntime::BridgeRuntime(QObject *parent) : BridgeRuntime(Facilities{}, parent) {}

BridgeRuntime::BridgeRuntime(Facilities facilities, QObject *parent)
    : QObject(parent), m_clock(clockOf(facilities)), m_jitter(std::move(facilities.jitter)),
      m_reachabilityProbe(probeTimeout, facilities.printerPort, m_clock,
                          std::move(facilities.probeLister), std::move(facilities.probeConnector)),
      m_networkMonitor(
          std::make_unique<NetworkMonitor>(m_clock, std::move(facilities.networkPlatform))),
      m_printerFactory(std::move(facilities.printerFactory)),
      m_clientFactory(std::move(facilities.clientFactory)),
      m_pushFactory(std::move(facilities.pushFactory)), m_ledger(std::make_shared<JobLedger>())
{
    if (!facilities.journalPath.isEmpty())
        m_journal = std::make_shared<JobJournal>(facilities.journalPath);
    Clock *clock = &m_clock;
    // What may be dialled is decided here, for jobs, questions, test tickets
    // and probes alike, and again for what a name resolves to; the flag
    // outlives the engine for calls still running.
    const DialRule dialable = [serverIsLocal = m_serverIsLocal](const QString &address) {
        return isPrinterAddress(address, *serverIsLocal);
    };
    if (!m_printerFactory) {
        m_printerFactory = [clock, port = facilities.printerPort, dialable](
                               const QString &host, const std::optional<QHostAddress> &source) {
            return std::make_unique<LanPrinterService>(host, port, source, *clock, dialable);
        };
    }
    if (!m_clientFactory) {
        m_clientFactory = [clock](const QString &url, const QString &token) {
            return std::make_unique<BridgeApiClient>(url, token,
                                                     std::make_shared<QtHttpClient>(*clock));
        };
    }
    if (!m_pushFactory)
        m_pushFactory = [clock, jitter = m_jitter] {
            return std::make_unique<ReverbPush>(*clock, PushSocketFactory(), nullptr, jitter);
        };
    m_printerFactory =
        [dialable, inner = std::move(m_printerFactory)](
            const QString &host,
            const std::optional<QHostAddress> &source) -> std::unique_ptr<PrinterTransport> {
        if (!dialable(host))
            return std::make_unique<RefusedAddress>(host);
        return inner(host, source);
    };
    m_reachabilityProbe.setDialable(dialable);
}

BridgeRuntime::~BridgeRuntime()
{
    m_lifeCycle.end(); // before anything below can call back
    m_disposed = true;
    m_listeners.clear();
    m_onStatusChanged = {};
    // The push client goes first: it calls back into the engine.
    m_push.reset();
}

BridgeRuntime &BridgeRuntime::instance()
{
    static BridgeRuntime *runtime = [] {
        Facilities facilities;
        facilities.journalPath = JobJournal::defaultPath();
        return new BridgeRuntime(std::move(facilities)); // lives as long as the process
    }();
    return *runtime;
}

QString BridgeRuntime::statusLabel() const
{
    return bridge::statusLabel(m_status);
}

std::optional<QString> BridgeRuntime::attention() const
{
    if (m_refused)
        return QStringLiteral("No longer authorised");
    // From the last results, which stand while a re-probe runs, so it does not flicker.
    if (m_running && m_session && m_reachablePrinterIds.isEmpty() && !m_darkPrinterIds.isEmpty())
        return QStringLiteral("No printer reachable");
    if (!m_running || !m_session)
        return std::nullopt;
    // Each printer whose tickets wait for someone: "Kitchen — out of paper",
    // or, when tickets are known to wait for it, "3 tickets waiting for
    // Kitchen since 19:34".
    QStringList troubles;
    const QDateTime now = m_clock.now();
    for (const PrinterRow &row : printerRows()) {
        if (row.waitingTickets > 0)
            troubles.append(row.waiting(now));
        else if (needsAttention(row.condition))
            troubles.append(row.trouble());
    }
    if (!troubles.isEmpty())
        return troubles.join(QStringLiteral(", "));
    // Until someone has seen to them, tickets that did not print.
    if (m_unprinted.size() == 1)
        return QStringLiteral("Ticket %1 did not print on %2")
            .arg(QString::number(m_unprinted.first().jobId), m_unprinted.first().printerName);
    if (m_unprinted.size() > 1)
        return QStringLiteral("%1 tickets did not print").arg(m_unprinted.size());
    return std::nullopt;
}

QString BridgeRuntime::statusLine() const
{
    return attention().value_or(statusLabel());
}

const NetworkSnapshot &BridgeRuntime::network() const
{
    return m_networkMonitor->current();
}

int BridgeRuntime::addListener(Listener listener)
{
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
    for (const auto &[id, listener] : listeners)
        listener();
}

void BridgeRuntime::addLog(const QString &message, const QString &detail)
{
    m_log.add(message, m_clock.now());
    debugLog(QStringLiteral("[bridge] ") + message + detail);
}

void BridgeRuntime::setStatus(BridgeStatus status)
{
    if (status == m_status)
        return;
    m_status = status;
    if (m_onStatusChanged)
        m_onStatusChanged(status);
    notify();
}

void BridgeRuntime::markSuccess()
{
    m_lastSuccessAt = m_clock.now();
    // The server answered: its error is over, whichever exchange failed.
    const bool hadError = m_lastError.has_value();
    const bool wasFailing =
        hadError || m_status == BridgeStatus::offline || m_status == BridgeStatus::serverTrouble;
    m_lastError.reset();
    // An engine that is not running (refused) is not idle because a call went through.
    if (m_running &&
        (m_status == BridgeStatus::offline || m_status == BridgeStatus::starting ||
         m_status == BridgeStatus::notPaired || m_status == BridgeStatus::serverTrouble))
        setStatus(BridgeStatus::idle);
    // Push went down with the server, most likely: it need not wait out its
    // reconnection step now that the server answers. Once per drop without
    // a failure, so a push server down on its own is not asked at every poll.
    const bool firstSinceDrop = std::exchange(m_pushDroppedUnheard, false);
    if (m_running && (wasFailing || firstSinceDrop) && m_push && !m_pushConnected)
        m_push->reconnectNow();
    if (hadError)
        notify();
}

BridgeStatus BridgeRuntime::failureStatus(const BridgeApiException &error) const
{
    // Push or a printer answering shows the network works: it is the server.
    const bool nothingAnswers =
        !error.statusCode() && !m_pushConnected && m_reachablePrinterIds.isEmpty();
    if (!m_networkMonitor->current().isOnline() || nothingAnswers)
        return BridgeStatus::offline;
    return BridgeStatus::serverTrouble;
}

void BridgeRuntime::markServerFailure(const BridgeApiException &error)
{
    m_lastError = error.displayMessage();
    if (m_running)
        setStatus(failureStatus(error));
    notify();
}

void BridgeRuntime::fail(const BridgeApiException &error)
{
    const std::optional<int> code = error.statusCode();
    m_lastError = error.displayMessage();
    if (code == 401 || code == 403) {
        forgetJobs(); // the server no longer takes anything from this pairing
        m_running = false;
        m_refused = true;
        cancelTimers();
        dropPush(); // its events would only lead to requests the server refuses
        setStatus(BridgeStatus::notPaired);
    } else {
        setStatus(failureStatus(error));
    }
    // One line: the shop's sentence, with what the server said for support.
    QString detail;
    if (code && (*code < 400 || *code > 499))
        detail =
            QStringLiteral(" (server error %1: %2)").arg(QString::number(*code), error.message());
    addLog(*m_lastError, detail);
    notify();
}

void BridgeRuntime::scheduleRetry()
{
    if (!m_running)
        return;
    std::chrono::milliseconds step = retryLadder[std::clamp<qint64>(m_retryAttempt, 0, 5)];
    if (m_waiting.onServer().tickets > 0)
        step = std::min<std::chrono::milliseconds>(step, retryWhileWaiting);
    const std::chrono::milliseconds delay = m_jitter.spread(step);
    if (m_retryAttempt < 5)
        ++m_retryAttempt;
    m_retryDueAt = m_clock.now().addMSecs(delay.count());
    m_retryTimer = m_clock.singleShot(
        delay, [this] { startDetached(retry(), QStringLiteral("[bridge] retry")); });
    addLog(QStringLiteral("Retrying in %1s.")
               .arg(std::chrono::round<std::chrono::seconds>(delay).count()));
}

void BridgeRuntime::cancelTimers()
{
    m_pollTimer.reset();
    m_retryTimer.reset();
    m_watchdogTimer.reset();
    m_recheckTimer.reset();
    m_reportTimer.reset();
    m_statusTimer.reset();
    m_idleCheckTimer.reset();
}

void BridgeRuntime::dropPush()
{
    m_pushConnected = false;
    if (std::shared_ptr<ReverbPush> old = std::exchange(m_push, {})) {
        startDetached(
            [](std::shared_ptr<ReverbPush> push) -> QCoro::Task<> {
                co_await push->disconnect();
            }(std::move(old)),
            QStringLiteral("[bridge] push disconnect"));
    }
}

QCoro::Task<> BridgeRuntime::start()
{
    return m_lifeCycle.run(
        LifeCycle::Entry::queue, [this](Ticket ticket) { return startIn(ticket); },
        [this] { return !m_running; });
}

QCoro::Task<> BridgeRuntime::stop()
{
    return m_lifeCycle.run(LifeCycle::Entry::supersede,
                           [this](Ticket ticket) { return stopIn(ticket); });
}

QCoro::Task<> BridgeRuntime::unpair()
{
    return m_lifeCycle.run(LifeCycle::Entry::supersede,
                           [this](Ticket ticket) { return unpairIn(ticket); });
}

QCoro::Task<> BridgeRuntime::switchPairing()
{
    return m_lifeCycle.run(LifeCycle::Entry::supersede,
                           [this](Ticket ticket) { return switchPairingIn(ticket); });
}

QCoro::Task<> BridgeRuntime::rebuild()
{
    // Stopped or refused while this waited for its turn: nothing to rebuild.
    return m_lifeCycle.run(
        LifeCycle::Entry::queue, [this](Ticket ticket) { return rebuildIn(ticket); },
        [this] { return m_running; });
}

void BridgeRuntime::dispose()
{
    startDetached(m_lifeCycle.run(LifeCycle::Entry::supersede,
                                  [this](Ticket ticket) { return disposeIn(ticket); }),
                  QStringLiteral("[bridge] dispose"));
    m_disposed = true;
    m_listeners.clear();
}

QCoro::Task<> BridgeRuntime::refresh()
{
    return refreshIn(m_lifeCycle.ticket());
}

QCoro::Task<> BridgeRuntime::retry()
{
    // What failed may have been a pull: what waited prints as soon as the
    // server answers again, not at the next poll.
    const Ticket ticket = m_lifeCycle.ticket();
    const qint64 attempt = m_retryAttempt;
    auto refreshing = refreshIn(ticket);
    co_await std::move(refreshing);
    if (ticket && m_running && !m_retryTimer) {
        m_retryAttempt = attempt; // the ladder goes on until a pull succeeds too
        co_await drainQueue();
    }
}

QCoro::Task<> BridgeRuntime::checkAgain()
{
    // A refusal that has passed (the server was restarting) is found by
    // starting again: a refresh alone would leave an engine with no poll.
    if (m_refused && !m_running) {
        co_await start();
        co_return;
    }
    const Ticket ticket = m_lifeCycle.ticket();
    // Asked for by a person: a printer held since it failed a job gets its
    // chance now rather than at its next re-check.
    m_heldPrinterIds.clear();
    auto refreshing = refreshIn(ticket);
    co_await std::move(refreshing);
    // And a printer that said it could not print is asked now: the person
    // may just have changed its paper.
    if (ticket && m_running)
        co_await recheckNotReadyPrinters();
    if (ticket && m_running)
        co_await drainQueue();
}

QCoro::Task<> BridgeRuntime::startIn(Ticket ticket)
{
    if (m_running)
        co_return;
    const QString url = co_await SettingsStore::serverUrl();
    const QString token = co_await SettingsStore::bridgeToken();
    if (!ticket)
        co_return;
    if (url.isEmpty() || token.isEmpty()) {
        addLog(notPairedText);
        m_lastError = notPairedText;
        setStatus(BridgeStatus::notPaired);
        co_return;
    }
    // A push client of an earlier run speaks for its pairing: the new one
    // connects with the token just read.
    dropPush();
    m_refused = false;
    adoptJournal(url, token);
    m_ledger->reportNow(); // a new start tries what the last one kept at once
    // Running before it says it is starting: the screens read the report
    // when told, and a report of an engine not running says "Not paired".
    m_running = true;
    m_lastError.reset();
    replaceClient(url, token);
    co_await watchNetwork();
    if (!ticket)
        co_return;
    notify(); // the network as first read
    auto refreshing = refreshIn(ticket);
    co_await std::move(refreshing);
    if (!ticket)
        co_return;

    m_lastWatchdogTick = m_clock.now();
    m_watchdogTimer = m_clock.periodic(watchdogPeriod, [this] {
        startDetached(checkWatchdog(), QStringLiteral("[bridge] watchdog"));
    });
    // A printer still held from the last run (a refusal stopped it) is asked
    // again, or it would stay out of pulls for good.
    watchNotReadyPrinters();
    watchIdlePrinters();
    notify();
}

QCoro::Task<> BridgeRuntime::refreshIn(Ticket ticket)
{
    std::shared_ptr<BridgeApiClient> client = m_apiClient;
    if (!client || !ticket)
        co_return;
    m_retryTimer.reset();
    std::optional<BridgeApiException> failure;
    try {
        auto fetchingSession = client->session();
        BridgeSession session = co_await std::move(fetchingSession);
        if (!ticket)
            co_return;
        m_session = std::move(session);
        if (m_pairedWithHost) {
            // The business the server names, or the server's host when it names none.
            const QString business = m_session->profileName.trimmed();
            addLog(QStringLiteral("Paired with %1.")
                       .arg(business.isEmpty() ? *m_pairedWithHost : business));
            m_pairedWithHost.reset();
        }
        auto fetchingPrinters = client->printers();
        QList<BridgePrinter> printers = co_await std::move(fetchingPrinters);
        if (!ticket)
            co_return;
        m_printers = std::move(printers);
        invalidateReachability();
        co_await reprobe();
        if (!ticket)
            co_return;
        m_lastError.reset();
        m_retryAttempt = 0;
        markSuccess();
        applyPollCadence();
    } catch (const BridgeApiException &error) {
        failure = error;
    } catch (const JsonTypeError &) {
        failure = BridgeApiException::unreadable(std::current_exception());
    }
    if (failure) {
        if (!ticket)
            co_return;
        fail(*failure);
        scheduleRetry();
    }
    if (m_running && !m_push) {
        auto connecting = connectPush(ticket);
        co_await std::move(connecting);
        if (!ticket)
            co_return;
    }
    notify();
}

BridgeRuntime::Connection BridgeRuntime::detach()
{
    m_running = false;
    cancelTimers();
    Connection connection{std::exchange(m_apiClient, {}),
                          std::exchange(m_push, {}),
                          m_drainInFlight,
                          m_drainCutOff,
                          m_ledger,
                          &m_clock};
    m_pushConnected = false;
    m_darkPrinterIds.clear(); // the next start's first probe is no return
    m_heldPrinterIds.clear();
    m_printerStatus.clear(); // each printer's next job asks it afresh
    m_mutePrinterIds.clear();
    m_answers.forget(); // a printer that starts answering is heard after a start
    invalidateReachability();
    return connection;
}

QCoro::Task<> BridgeRuntime::release(Connection connection, Ticket ticket)
{
    // The drain belongs to an earlier epoch now: it prints what it pulled,
    // starts no new pass, and ends. Only what was captured is used here, so
    // this may go on after the engine is gone.
    if (connection.drain && !connection.drain->isDone()) {
        if (ticket)
            addLog(QStringLiteral("Finishing the print queue before stopping…"));
        QString failure;
        try {
            auto waiting = connection.drain->wait();
            auto bounded = connection.clock->withTimeout(std::move(waiting), stopWait);
            if (!co_await std::move(bounded)) {
                // What it has not begun goes back to the server now, while
                // the client is open, so another bridge can print it tonight.
                if (connection.drainCutOff)
                    *connection.drainCutOff = true;
                connection.ledger->handBackUnstarted(
                    QStringLiteral("Not printed: the bridge stopped before printing it."));
                if (connection.client) {
                    auto settling = sendSettled(connection.client, connection.ledger);
                    auto settlingBounded =
                        connection.clock->withTimeout(std::move(settling), handBackWait);
                    co_await std::move(settlingBounded);
                }
                failure = QStringLiteral("the print queue did not finish within %1 seconds")
                              .arg(stopWait.count() / 1000);
            }
        } catch (...) {
            failure = messageForPeople(std::current_exception());
        }
        // A later transition says its own; what was captured is closed anyway.
        if (ticket && !failure.isEmpty())
            addLog(QStringLiteral("Gave up waiting for the print queue: %1").arg(failure));
    }
    if (connection.push)
        co_await connection.push->disconnect();
    if (connection.client)
        connection.client->close();
}

QCoro::Task<> BridgeRuntime::stopIn(Ticket ticket)
{
    auto releasing = release(detach(), ticket);
    co_await std::move(releasing);
    const bool paired = co_await SettingsStore::isPaired();
    if (ticket)
        setStatus(paired ? BridgeStatus::stopped : BridgeStatus::notPaired);
}

QCoro::Task<std::shared_ptr<BridgeApiClient>> BridgeRuntime::releaseAndSettle(Connection connection,
                                                                              Ticket ticket)
{
    // The drain hands back what it pulled, and the kept acknowledgements go
    // out, while the old server still takes the old token.
    std::shared_ptr<BridgeApiClient> client = std::exchange(connection.client, {});
    std::shared_ptr<JobLedger> ledger = connection.ledger;
    auto releasing = release(std::move(connection), ticket);
    co_await std::move(releasing);
    if (client) {
        auto settling = sendSettled(client, ledger);
        co_await std::move(settling);
    }
    co_return client;
}

void BridgeRuntime::forgetPairing()
{
    m_refused = false;
    forgetJobs();
    m_session.reset();
    m_printers = {};
    m_reachablePrinterIds = {};
    m_darkPrinterIds.clear();
    m_heldPrinterIds.clear();
    m_printerStatus.clear();
    m_mutePrinterIds.clear();
    m_answers.forget();
    m_unprinted.clear();
    m_lastPrintedAt.clear();
    m_waiting.clear();
    m_pairedWithHost.reset();
}

QCoro::Task<> BridgeRuntime::unpairIn(Ticket ticket)
{
    Connection connection = detach();
    auto clearing = SettingsStore::setBridgeToken(QString());
    co_await std::move(clearing);
    // The token is gone here whatever comes next, so the server hears of it
    // even if a later transition took over meanwhile.
    auto settling = releaseAndSettle(std::move(connection), ticket);
    std::shared_ptr<BridgeApiClient> client = co_await std::move(settling);
    QString failure;
    if (client) {
        try {
            auto revoking = client->revoke();
            co_await std::move(revoking);
        } catch (const BridgeApiException &error) {
            // A token the server refuses is revoked already: saying so again
            // would only repeat the refusal.
            if (error.statusCode() != 401 && error.statusCode() != 403)
                failure = error.displayMessage();
        } catch (...) {
            failure = messageForPeople(std::current_exception());
        }
    }
    if (client)
        client->close();
    if (!ticket)
        co_return;
    forgetPairing(); // what the server did not take belongs to the pairing that ends here
    if (!failure.isEmpty())
        addLog(
            QStringLiteral("Could not tell the server this device was unpaired: %1").arg(failure));
    addLog(QStringLiteral("Unpaired: this device no longer prints for this account."));
    setStatus(BridgeStatus::notPaired);
}

QCoro::Task<> BridgeRuntime::switchPairingIn(Ticket ticket)
{
    auto settling = releaseAndSettle(detach(), ticket);
    std::shared_ptr<BridgeApiClient> client = co_await std::move(settling);
    if (client)
        client->close();
    if (!ticket)
        co_return;
    forgetPairing();
    const QString url = co_await SettingsStore::serverUrl();
    if (!ticket)
        co_return;
    m_pairedWithHost = QUrl(url).host(); // said once the session names the business
    auto starting = startIn(ticket);
    co_await std::move(starting);
}

QCoro::Task<> BridgeRuntime::disposeIn(Ticket ticket)
{
    auto stopping = stopIn(ticket);
    co_await std::move(stopping);
    if (!ticket)
        co_return;
    QObject::disconnect(m_networkSubscription);
    m_networkSubscription = {};
    co_await m_networkMonitor->dispose();
}

QCoro::Task<> BridgeRuntime::onWake()
{
    if (!m_running)
        co_return;
    const Ticket ticket = m_lifeCycle.ticket();
    invalidateReachability();
    co_await m_networkMonitor->refresh();
    if (!ticket)
        co_return;
    co_await drainQueue();
}

QCoro::Task<> BridgeRuntime::checkWatchdog()
{
    if (!m_running || m_lifeCycle.isChanging())
        co_return;
    const Ticket ticket = m_lifeCycle.ticket();
    const std::optional<QDateTime> previous = m_lastWatchdogTick;
    m_lastWatchdogTick = m_clock.now();
    if (previous && previous->msecsTo(*m_lastWatchdogTick) > asleepAfter.count()) {
        addLog(QStringLiteral("This device was asleep — re-checking the network and printers."));
        co_await onWake();
        if (!ticket)
            co_return;
    }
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
    // Printers on this computer are for a server on this computer only.
    *m_serverIsLocal = isLoopbackHost(QUrl(url).host());
    m_retryAttempt = 0;
    m_pushUnavailableSaid = false;
    setStatus(BridgeStatus::starting);
}

QCoro::Task<> BridgeRuntime::rebuildIn(Ticket ticket)
{
    // Nothing picks up the old connection from here on. A drain still using
    // the old client keeps its own copy, which goes when the drain ends.
    m_pollTimer.reset();
    m_retryTimer.reset();
    m_apiClient.reset();
    std::shared_ptr<ReverbPush> push = std::exchange(m_push, {});
    m_pushConnected = false;
    const QString url = co_await SettingsStore::serverUrl();
    const QString token = co_await SettingsStore::bridgeToken();
    if (push)
        co_await push->disconnect();
    if (!ticket)
        co_return;
    if (url.isEmpty() || token.isEmpty()) {
        auto stopping = stopIn(ticket);
        co_await std::move(stopping);
        co_return;
    }
    replaceClient(url, token);
    auto refreshing = refreshIn(ticket);
    co_await std::move(refreshing);
}

void BridgeRuntime::forgetJobs()
{
    m_ledger->setObserver({}); // a drain of the pairing that ended may still write to it
    m_ledger->setDurability({});
    m_ledger = std::make_shared<JobLedger>();
    m_journalPairing.clear();
    if (m_journal)
        m_journal->clear();
}

void BridgeRuntime::adoptJournal(const QString &url, const QString &token)
{
    if (!m_journal)
        return;
    const QString pairing = JobJournal::pairingOf(url, token);
    if (pairing == m_journalPairing)
        return; // started again in the same run: what is in memory is newer than any file
    QList<JobRecord> left = m_journal->takeFor(pairing);
    int printed = 0, handedBack = 0, failed = 0;
    for (JobRecord &record : left) {
        switch (record.stage) {
        case JobRecord::Stage::pulled:
            // Never begun: back to the queue, to print on the next pull.
            record.stage = JobRecord::Stage::handedBack;
            record.error = QStringLiteral("Not printed: the bridge stopped before printing it.");
            break;
        case JobRecord::Stage::sending:
            // Printing twice is worse than reporting: it is never sent again.
            record.stage = JobRecord::Stage::failed;
            record.error = QStringLiteral(
                "The bridge stopped while sending this job to the printer; it may have printed "
                "in part.");
            break;
        case JobRecord::Stage::sent:
        case JobRecord::Stage::failed:
        case JobRecord::Stage::handedBack:
            break;
        }
        printed += record.stage == JobRecord::Stage::sent ? 1 : 0;
        handedBack += record.stage == JobRecord::Stage::handedBack ? 1 : 0;
        failed += record.stage == JobRecord::Stage::failed ? 1 : 0;
    }
    m_ledger->setObserver({});
    m_ledger->setDurability({});
    m_ledger = std::make_shared<JobLedger>();
    m_ledger->setObserver([journal = m_journal, pairing](const QList<JobRecord> &touched,
                                                         const QList<qint64> &dropped, bool whole) {
        if (whole)
            journal->replace(pairing, touched);
        else
            journal->record(pairing, touched, dropped);
    });
    m_ledger->setDurability([journal = m_journal] { return JobJournal::durability(journal); });
    m_ledger->restore(std::move(left));
    m_journalPairing = pairing;
    if (printed + handedBack + failed > 0)
        addLog(QStringLiteral("The last run left %1 jobs unreported: reporting %2 printed, %3 "
                              "handed back, %4 failed.")
                   .arg(printed + handedBack + failed)
                   .arg(printed)
                   .arg(handedBack)
                   .arg(failed));
}

} // namespace bridge
