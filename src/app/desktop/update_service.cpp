/*
 * Shares one update service whose check and install coroutines finish at once, changing no state
 * and emitting no signal.
 */
#include "desktop/update_service.h"

namespace bridge {

QString toString(UpdateState state)
{
    switch (state) {
    case UpdateState::unknown:
        return QStringLiteral("UpdateState.unknown");
    case UpdateState::upToDate:
        return QStringLiteral("UpdateState.upToDate");
    case UpdateState::available:
        return QStringLiteral("UpdateState.available");
    case UpdateState::downloading:
        return QStringLiteral("UpdateState.downloading");
    case UpdateState::readyToInstall:
        return QStringLiteral("UpdateState.readyToInstall");
    }
    // Reached only by a value outside the enum; without a default, compilers can flag an unhandled
    // state.
    return {};
}

UpdateService &UpdateService::instance()
{
    static UpdateService *service = new UpdateService; // lives as long as the process
    return *service;
}

QCoro::Task<> UpdateService::checkForUpdates()
{
    co_return;
}

QCoro::Task<> UpdateService::installWhenIdle(std::function<bool()> isIdle)
{
    // Asks `isIdle` once, and only when an update is ready; if busy, it returns without waiting.
    if (m_state == UpdateState::readyToInstall && isIdle())
        co_await install();
}

QCoro::Task<> UpdateService::install()
{
    co_return;
}

} // namespace bridge
