#pragma once

#include "app_export.h"
#include "async/life_cycle.h"

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace bridge {

class BackgroundService;
class BridgeRuntime;

// Runs an engine of its own inside a background service and reports to the
// window through the service's message port: status, running, log and
// stopped messages; it takes the window's "reload" and "stop" commands.
// The desktop never starts one: see BackgroundService.
class APP_EXPORT BridgeTaskHandler
{
public:
    using RuntimeFactory = std::function<std::unique_ptr<BridgeRuntime>()>;

    // Without a factory, engines on the real facilities.
    explicit BridgeTaskHandler(BackgroundService &service, RuntimeFactory makeRuntime = {});
    ~BridgeTaskHandler();
    BridgeTaskHandler(const BridgeTaskHandler &) = delete;
    BridgeTaskHandler &operator=(const BridgeTaskHandler &) = delete;

    QCoro::Task<> onStart(QDateTime timestamp, QString starter);
    void onReceiveData(const QVariant &data);
    void onNotificationButtonPressed(const QString &id);
    QCoro::Task<> onDestroy(QDateTime timestamp);

    [[nodiscard]] BridgeRuntime *runtime() const { return m_runtime.get(); }

private:
    // Starting and tearing down are the transitions of one life cycle: a
    // stop that comes during a start supersedes it, and the start touches
    // nothing once it has.
    QCoro::Task<> start();
    QCoro::Task<> teardown();
    QCoro::Task<> startIn(LifeCycle::Ticket ticket);
    QCoro::Task<> teardownIn(LifeCycle::Ticket ticket);
    QCoro::Task<> stopFromNotification();
    QCoro::Task<> notify(QString text);
    void sendLog(const QString &text);
    void sendRunning(bool running);

    BackgroundService &m_service;
    RuntimeFactory m_makeRuntime;
    std::unique_ptr<BridgeRuntime> m_runtime;
    // The engine being stopped, which every teardown waits for.
    std::shared_ptr<SharedOperation> m_stopping;
    LifeCycle m_lifeCycle;
};

// The background entry point: installs a handler on the service.
void startBridgeCallback(BackgroundService &service);

} // namespace bridge
