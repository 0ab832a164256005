/*
 * Drives one engine at a time from service callbacks and window commands, and sends what happens
 * back as messages. Starts and stops both go through the life cycle, whose ticket tells the code
 * after a wait whether it may still touch the handler. A start first tears down an earlier engine,
 * then checks the pairing, then makes and starts a new engine. A teardown hands the engine to a
 * shared operation that later teardowns can join.
 */
#include "desktop/background/bridge_task_handler.h"

#include "desktop/background/background_service.h"
#include "platform/debug_log.h"
#include "async/detached.h"
#include "async/shared_operation.h"
#include "engine/bridge_runtime.h"
#include "pairing/settings_store.h"

#include <QVariantMap>

namespace bridge {

namespace {
const QString title = QStringLiteral("Quorvelin Bridge");
}

BridgeTaskHandler::BridgeTaskHandler(BackgroundService &service, RuntimeFactory makeRuntime)
    : m_service(service), m_makeRuntime(std::move(makeRuntime))
{
    if (!m_makeRuntime)
        m_makeRuntime = [] { return std::make_unique<BridgeRuntime>(); };
}

BridgeTaskHandler::~BridgeTaskHandler() = default;

void startBridgeCallback(BackgroundService &service)
{
    // A handler already installed is destroyed here, which ends its life cycle and makes its
    // tickets stale.
    service.setTaskHandler(std::make_unique<BridgeTaskHandler>(service));
}

QCoro::Task<> BridgeTaskHandler::onStart(QDateTime, QString starter)
{
    debugLog(QStringLiteral("BridgeTaskHandler.onStart(starter: %1)").arg(starter));
    co_await start();
}

QCoro::Task<> BridgeTaskHandler::start()
{
    // A start that had to queue calls this lambda only after run() has seen that the life cycle
    // has not ended, so the captured handler still exists.
    return m_lifeCycle.run(LifeCycle::Entry::queue,
                           [this](LifeCycle::Ticket ticket) { return startIn(ticket); });
}

QCoro::Task<> BridgeTaskHandler::teardown()
{
    return m_lifeCycle.run(LifeCycle::Entry::supersede,
                           [this](LifeCycle::Ticket ticket) { return teardownIn(ticket); });
}

QCoro::Task<> BridgeTaskHandler::startIn(LifeCycle::Ticket ticket)
{
    // A reload arrives with the old engine still running, so that one must have stopped before
    // another is made. With no engine and none stopping this returns at once.
    auto tearingDown = teardownIn(ticket);
    co_await std::move(tearingDown);
    if (!ticket)
        co_return;
    // No ticket check is needed between these two waits: both calls are static and touch nothing
    // of the handler.
    co_await SettingsStore::purgeLegacyKeys();
    const bool paired = co_await SettingsStore::isPaired();
    if (!ticket)
        co_return;
    if (!paired) {
        sendLog(QStringLiteral("Not paired — nothing to run."));
        auto notifying = notify(QStringLiteral("Not paired"));
        co_await std::move(notifying);
        co_return;
    }
    m_runtime = m_makeRuntime();
    // The engine may outlive the handler while it stops.
    m_runtime->setOnStatusChanged([this, alive = m_lifeCycle.ticket()](BridgeStatus status) {
        // Only the owner is checked, not the epoch, so a status the engine sends while a later
        // teardown is stopping it still reaches the window.
        if (!alive.ownerAlive())
            return;
        startDetached(notify(statusLabel(status)), QStringLiteral("BridgeTaskHandler notify"));
        m_service.sendToWindow({{QStringLiteral("type"), QStringLiteral("status")},
                                {QStringLiteral("value"), statusName(status)}});
    });
    co_await m_runtime->start();
    // A stop meanwhile took the engine, and may have freed it.
    if (!ticket)
        co_return;
    sendRunning(m_runtime->isRunning());
    sendLog(QStringLiteral("Background bridge started"));
    auto notifying = notify(m_runtime->statusLabel());
    co_await std::move(notifying);
}

QCoro::Task<> BridgeTaskHandler::teardownIn(LifeCycle::Ticket ticket)
{
    if (m_runtime) {
        // The lambda captures nothing and takes the engine as a parameter, so the engine lives in
        // the coroutine's own frame and can finish stopping after the handler is gone. The move
        // also leaves m_runtime null, so a second teardown cannot stop the same engine again.
        m_stopping =
            SharedOperation::start([](std::unique_ptr<BridgeRuntime> runtime) -> QCoro::Task<> {
                co_await runtime->stop();
                runtime->dispose();
            }(std::move(m_runtime)));
    }
    // Every teardown waits for the engine that is stopping, whoever began it.
    std::shared_ptr<SharedOperation> stopping = m_stopping;
    if (!stopping)
        co_return;
    // Say a reload in epoch 2 began this stop and a stop command opens epoch 3 meanwhile: both
    // wait on the same operation, the first then finds its ticket stale, and the second alone
    // clears the slot and tells the window.
    co_await stopping->wait();
    if (!ticket)
        co_return; // the handler went, or a later start or stop speaks for itself
    if (m_stopping == stopping)
        m_stopping.reset();
    sendRunning(false);
    sendLog(QStringLiteral("Background bridge stopped"));
}

QCoro::Task<> BridgeTaskHandler::notify(QString text)
{
    // Failures end here in the log, so a notification that cannot be updated does not break off
    // the start that asked for it.
    try {
        auto updating = m_service.updateNotification(title, std::move(text));
        co_await std::move(updating); // false with no service: nothing to update
    } catch (...) {
        debugLog(QStringLiteral("BridgeTaskHandler.updateService error: %1")
                     .arg(describeError(std::current_exception())));
    }
}

void BridgeTaskHandler::sendLog(const QString &text)
{
    debugLog(QStringLiteral("BridgeTaskHandler: %1").arg(text));
    m_service.sendToWindow(
        {{QStringLiteral("type"), QStringLiteral("log")}, {QStringLiteral("message"), text}});
}

void BridgeTaskHandler::sendRunning(bool running)
{
    m_service.sendToWindow(
        {{QStringLiteral("type"), QStringLiteral("running")}, {QStringLiteral("value"), running}});
}

void BridgeTaskHandler::onReceiveData(const QVariant &data)
{
    if (data.typeId() != QMetaType::QVariantMap)
        return;
    // A missing key gives an invalid QVariant, which the type test turns away like a non-string
    // value. An unknown command matches neither branch and is ignored.
    const QVariant command = data.toMap().value(QStringLiteral("cmd"));
    if (command.typeId() != QMetaType::QString)
        return;
    if (command.toString() == QLatin1String("reload"))
        startDetached(start(), QStringLiteral("BridgeTaskHandler reload"));
    else if (command.toString() == QLatin1String("stop"))
        startDetached(teardown(), QStringLiteral("BridgeTaskHandler stop"));
}

void BridgeTaskHandler::onNotificationButtonPressed(const QString &id)
{
    if (id == QLatin1String("stop_bridge"))
        startDetached(stopFromNotification(), QStringLiteral("BridgeTaskHandler stop"));
}

QCoro::Task<> BridgeTaskHandler::stopFromNotification()
{
    // Taken before the teardown, which opens a new epoch: this ticket is stale afterwards by
    // design, and just its ownerAlive() is of use.
    const LifeCycle::Ticket alive = m_lifeCycle.ticket();
    co_await teardown();
    if (!alive.ownerAlive())
        co_return;
    // Sent before the service is asked to stop, so the window hears of it even when stopService()
    // throws.
    m_service.sendToWindow({{QStringLiteral("type"), QStringLiteral("stopped")}});
    try {
        auto stopping = m_service.stopService();
        co_await std::move(stopping);
    } catch (...) {
        debugLog(QStringLiteral("BridgeTaskHandler.stopService error: %1")
                     .arg(describeError(std::current_exception())));
    }
}

QCoro::Task<> BridgeTaskHandler::onDestroy(QDateTime)
{
    co_await teardown();
}

} // namespace bridge
