/*
 * Keeps the running flag and owns the task handler. Updating the notification just reports the
 * flag, while stopping clears it and reports what it was, so a second stop in a row yields false.
 */
#include "desktop/background/background_service.h"

#include "desktop/background/bridge_task_handler.h"

namespace bridge {

BackgroundService::BackgroundService(QObject *parent) : QObject(parent) {}

BackgroundService::~BackgroundService() = default;

QCoro::Task<bool> BackgroundService::updateNotification(QString, QString)
{
    const bool running = m_running;
    co_return running;
}

QCoro::Task<bool> BackgroundService::stopService()
{
    const bool wasRunning = std::exchange(m_running, false);
    co_return wasRunning;
}

void BackgroundService::setTaskHandler(std::unique_ptr<BridgeTaskHandler> handler)
{
    m_handler = std::move(handler);
}

} // namespace bridge
