#pragma once

#include "app_export.h"
#include "engine/bridge_status.h"
#include "models/bridge_printer.h"
#include "models/bridge_session.h"
#include "models/network_snapshot.h"
#include "models/printer_row.h"
#include "models/service_health.h"

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace bridge {

// What the health report is made from: the engine's state at one moment.
struct HealthState
{
    bool refused = false; // the server refused this pairing
    bool running = false;
    bool paired = false; // a session has been read since the start
    BridgeStatus status = BridgeStatus::notPaired;
    std::optional<RealtimeConfig> realtime;
    QList<BridgePrinter> printers;
    QList<PrinterRow> rows;
    NetworkSnapshot network;
    bool pushConnected = false;
    std::optional<QString> lastError;
    int waitingOnServer = 0;
    // Since the last completed probe; none before one.
    std::optional<std::chrono::milliseconds> reachabilityAge;
};

// The rows, in order: Printing, Network, Live connection, and Server after a
// failed exchange; only Pairing without a pairing, or when it was refused.
[[nodiscard]] APP_EXPORT QList<ServiceHealth> healthReport(const HealthState &state);

// " Checked just now.", " Checked a minute ago.", " Checked 5 minutes ago.";
// empty before the first probe.
[[nodiscard]] APP_EXPORT QString checkedSuffix(std::optional<std::chrono::milliseconds> age);

} // namespace bridge
