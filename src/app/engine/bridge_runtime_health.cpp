// The health report of the engine's state now.
#include "engine/bridge_runtime.h"

#include "engine/health_report.h"
#include "models/network_snapshot.h"

namespace bridge {

QList<ServiceHealth> BridgeRuntime::health() const
{
    HealthState state;
    state.refused = m_refused;
    state.running = m_running;
    state.paired = session().has_value();
    state.status = m_status;
    // Without a session, realtime is left as a fresh HealthState has it.
    if (session())
        state.realtime = session()->realtime;
    state.printers = printers();
    // The status is checked beside the session, so a stopped engine reports no rows even while a
    // session is still held.
    if (session() && m_status != BridgeStatus::stopped)
        state.rows = printerRows();
    state.network = network();
    state.pushConnected = isPushConnected();
    state.lastError = lastError();
    state.waitingOnServer = m_waiting.onServer().tickets;
    state.reachabilityAge = reachabilityAge();
    return healthReport(state);
}

} // namespace bridge
