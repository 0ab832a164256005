// The server's side of the engine: refresh, success and failure, the retry
// ladder and the watchdog.
#include "engine/server_link.h"

#include "async/detached.h"
#include "engine/waiting_tickets.h"
#include "models/json_fields.h"
#include "platform/clock.h"
#include "server/bridge_api_client.h"

#include <algorithm>
#include <array>

namespace bridge {

namespace {
using namespace std::chrono_literals;
constexpr std::array<std::chrono::seconds, 6> retryLadder{5s, 15s, 30s, 60s, 120s, 300s};
} // namespace

ServerLink::ServerLink(EngineContext context, Hooks hooks, const WaitingTickets &waiting,
                       ClientFactory clients, Jitter jitter)
    : m_context(std::move(context)), m_clock(*m_context.clock), m_hooks(std::move(hooks)),
      m_waiting(waiting), m_clients(std::move(clients)), m_jitter(std::move(jitter))
{
}

ServerLink::~ServerLink() = default;

void ServerLink::replaceClient(const QString &url, const QString &token)
{
    if (m_client)
        m_client->close();
    m_client = m_clients(url, token);
    m_retryAttempt = 0;
}

std::shared_ptr<BridgeApiClient> ServerLink::takeClient()
{
    return std::exchange(m_client, {});
}

void ServerLink::forget()
{
    m_session.reset();
    m_pairedWithHost.reset();
}

QCoro::Task<bool> ServerLink::refresh(LifeCycle::Ticket ticket)
{
    std::shared_ptr<BridgeApiClient> client = m_client;
    if (!client || !ticket)
        co_return false;
    m_retryTimer.reset();
    std::optional<BridgeApiException> failure;
    try {
        auto fetchingSession = client->session();
        BridgeSession session = co_await std::move(fetchingSession);
        if (!ticket)
            co_return false;
        m_session = std::move(session);
        if (m_pairedWithHost) {
            // The business the server names, or the server's host when it names none.
            const QString business = m_session->profileName.trimmed();
            m_context.say(QStringLiteral("Paired with %1.")
                              .arg(business.isEmpty() ? *m_pairedWithHost : business));
            m_pairedWithHost.reset();
        }
        auto fetchingPrinters = client->printers();
        QList<BridgePrinter> printers = co_await std::move(fetchingPrinters);
        if (!ticket)
            co_return false;
        auto taking = m_hooks.takePrinters(std::move(printers));
        co_await std::move(taking);
        if (!ticket)
            co_return false;
        m_lastError.reset();
        m_retryAttempt = 0;
        succeeded();
        m_hooks.refreshed();
    } catch (const BridgeApiException &error) {
        failure = error;
    } catch (const JsonTypeError &) {
        failure = BridgeApiException::unreadable(std::current_exception());
    }
    if (failure) {
        if (!ticket)
            co_return false;
        fail(*failure);
        scheduleRetry();
    }
    co_return true;
}

QCoro::Task<std::optional<QList<BridgePrinter>>> ServerLink::fetchPrinters(LifeCycle::Ticket ticket)
{
    std::shared_ptr<BridgeApiClient> client = m_client;
    if (!client)
        co_return std::nullopt;
    try {
        auto fetching = client->printers();
        QList<BridgePrinter> printers = co_await std::move(fetching);
        if (!ticket)
            co_return std::nullopt;
        co_return printers;
    } catch (const BridgeApiException &error) {
        if (ticket)
            fail(error);
    } catch (const JsonTypeError &) {
        if (ticket)
            fail(BridgeApiException::unreadable(std::current_exception()));
    }
    co_return std::nullopt;
}

void ServerLink::succeeded()
{
    m_lastSuccessAt = m_clock.now();
    // The server answered: its error is over, whichever exchange failed.
    const bool hadError = m_lastError.has_value();
    const BridgeStatus status = m_hooks.status();
    const bool wasFailing =
        hadError || status == BridgeStatus::offline || status == BridgeStatus::serverTrouble;
    m_lastError.reset();
    // An engine that is not running (refused) is not idle because a call went through.
    if (m_context.running() &&
        (status == BridgeStatus::offline || status == BridgeStatus::starting ||
         status == BridgeStatus::notPaired || status == BridgeStatus::serverTrouble))
        m_hooks.setStatus(BridgeStatus::idle);
    m_hooks.answered(wasFailing);
    if (hadError)
        m_context.changed();
}

void ServerLink::pulled()
{
    m_retryAttempt = 0;
    succeeded();
}

BridgeStatus ServerLink::failureStatus(const BridgeApiException &error) const
{
    // Push or a printer answering shows the network works: it is the server.
    const bool nothingAnswers = !error.statusCode() && !m_hooks.othersAnswer();
    if (!m_hooks.online() || nothingAnswers)
        return BridgeStatus::offline;
    return BridgeStatus::serverTrouble;
}

void ServerLink::reportFailed(const BridgeApiException &error)
{
    m_lastError = error.displayMessage();
    if (m_context.running())
        m_hooks.setStatus(failureStatus(error));
    m_context.changed();
}

void ServerLink::fail(const BridgeApiException &error)
{
    const std::optional<int> code = error.statusCode();
    m_lastError = error.displayMessage();
    if (code == 401 || code == 403)
        m_hooks.refused(); // the server no longer takes anything from this pairing
    else
        m_hooks.setStatus(failureStatus(error));
    // One line: the shop's sentence, with what the server said for support.
    QString detail;
    if (code && (*code < 400 || *code > 499))
        detail =
            QStringLiteral(" (server error %1: %2)").arg(QString::number(*code), error.message());
    m_context.log(*m_lastError, detail);
    m_context.changed();
}

void ServerLink::pullFailed(const BridgeApiException &error)
{
    fail(error);
    // Tickets wait on the server: they are asked for again on the retry
    // ladder rather than at the next poll. A retry already armed keeps its
    // time, unless it is further off than a ticket known to wait may wait.
    const bool tooFarForWaiting =
        m_retryDueAt && m_waiting.onServer().tickets > 0 &&
        m_clock.now().msecsTo(*m_retryDueAt) >
            qint64(double(retryWhileWaiting.count()) * (1 + Jitter::maxShare));
    if (!m_retryTimer || tooFarForWaiting)
        scheduleRetry();
}

void ServerLink::scheduleRetry()
{
    if (!m_context.running())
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
    m_context.say(QStringLiteral("Retrying in %1s.")
                      .arg(std::chrono::round<std::chrono::seconds>(delay).count()));
}

QCoro::Task<> ServerLink::retry()
{
    // What failed may have been a pull: what waited prints as soon as the
    // server answers again, not at the next poll.
    const LifeCycle::Ticket ticket = m_context.ticket();
    const qint64 attempt = m_retryAttempt;
    auto refreshing = m_hooks.refresh();
    co_await std::move(refreshing);
    if (ticket && m_context.running() && !m_retryTimer) {
        m_retryAttempt = attempt; // the ladder goes on until a pull succeeds too
        co_await m_hooks.drain();
    }
}

void ServerLink::cancelRetry()
{
    m_retryTimer.reset();
}

void ServerLink::startWatchdog()
{
    m_lastWatchdogTick = m_clock.now();
    m_watchdogTimer = m_clock.periodic(watchdogPeriod, [this] {
        startDetached(checkWatchdog(), QStringLiteral("[bridge] watchdog"));
    });
}

void ServerLink::stopWatching()
{
    m_retryTimer.reset();
    m_watchdogTimer.reset();
}

QCoro::Task<> ServerLink::checkWatchdog()
{
    if (!m_context.running() || m_context.lifeCycle->isChanging())
        co_return;
    const LifeCycle::Ticket ticket = m_context.ticket();
    const std::optional<QDateTime> previous = m_lastWatchdogTick;
    m_lastWatchdogTick = m_clock.now();
    if (previous && previous->msecsTo(*m_lastWatchdogTick) > asleepAfter.count()) {
        m_context.say(
            QStringLiteral("This device was asleep — re-checking the network and printers."));
        co_await m_hooks.wake();
        if (!ticket)
            co_return;
    }
    const qint64 elapsed =
        m_lastSuccessAt ? m_lastSuccessAt->msecsTo(m_clock.now()) : rebuildAfter.count();
    if (elapsed >= rebuildAfter.count()) {
        m_context.say(QStringLiteral("Nothing has succeeded for %1m — rebuilding the connection.")
                          .arg(elapsed / 60000));
        co_await m_hooks.rebuild();
    }
}

} // namespace bridge
