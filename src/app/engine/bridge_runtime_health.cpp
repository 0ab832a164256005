// The health report of the engine's state now.
#include "engine/bridge_runtime.h"

#include "engine/health_report.h"
#include "platform/clock.h"
#include "printing/network_monitor.h"

namespace bridge {

std::optional<std::chrono::milliseconds> BridgeRuntime::reachabilityAge() const
{
    if (!m_reachabilityCheckedAt)
        return std::nullopt;
    return std::chrono::milliseconds(m_reachabilityCheckedAt->msecsTo(m_clock.now()));
}

QList<ServiceHealth> BridgeRuntime::health() const
{
    HealthState state;
    state.refused = m_refused;
    state.running = m_running;
    state.paired = m_session.has_value();
    state.status = m_status;
    if (m_session)
        state.realtime = m_session->realtime;
    state.printers = m_printers;
    if (m_session && m_status != BridgeStatus::stopped)
        state.rows = printerRows();
    state.network = m_networkMonitor->current();
    state.pushConnected = m_pushConnected;
    state.lastError = m_lastError;
    state.waitingOnServer = m_waiting.onServer().tickets;
    state.reachabilityAge = reachabilityAge();
    return healthReport(state);
}

} // namespace bridge
