// The health report: one sentence per service for the console.
#include "engine/health_report.h"

#include "push/push_endpoint.h"

namespace bridge {

namespace {

// Why the session's realtime block is not used; empty when it is, or when
// there is none to use.
QString pushRefusal(const std::optional<RealtimeConfig> &realtime)
{
    if (!realtime || !realtime->isUsable())
        return {};
    return PushEndpoint::check(realtime->serverUrl, *realtime, {}).refusal;
}

ServiceHealth networkHealth(const NetworkSnapshot &snapshot)
{
    if (snapshot.isOnline()) {
        return {QStringLiteral("Network"), HealthLevel::good,
                QStringLiteral("On ") + snapshot.transports().join(QStringLiteral(", ")) +
                    QStringLiteral(". Printers are re-checked automatically whenever this "
                                   "changes.")};
    }
    return {QStringLiteral("Network"), HealthLevel::down,
            QStringLiteral("No network. The bridge will recover on its own when one returns.")};
}

// The server failed the last exchange: nothing for the shop to do. Say so,
// and what waits meanwhile.
ServiceHealth serverHealth(const HealthState &state)
{
    QString detail = state.lastError.value_or(QString()) +
                     QStringLiteral(" The bridge retries by itself; tickets wait on the server.");
    if (state.waitingOnServer == 1)
        detail += QStringLiteral(" 1 ticket is waiting.");
    else if (state.waitingOnServer > 1)
        detail += QStringLiteral(" %1 tickets are waiting.").arg(state.waitingOnServer);
    return {QStringLiteral("Server"), HealthLevel::down, detail};
}

QList<ServiceHealth> stoppedHealth(const NetworkSnapshot &snapshot)
{
    return {{QStringLiteral("Printing"), HealthLevel::down,
             QStringLiteral("The bridge is stopped, so nothing prints. Press Start to go on.")},
            networkHealth(snapshot),
            {QStringLiteral("Live connection"), HealthLevel::down,
             QStringLiteral("Closed while the bridge is stopped.")}};
}

} // namespace

QString checkedSuffix(std::optional<std::chrono::milliseconds> age)
{
    if (!age)
        return {};
    if (*age < std::chrono::seconds(30))
        return QStringLiteral(" Checked just now.");
    if (*age < std::chrono::minutes(2))
        return QStringLiteral(" Checked a minute ago.");
    return QStringLiteral(" Checked %1 minutes ago.")
        .arg(std::chrono::duration_cast<std::chrono::minutes>(*age).count());
}

QList<ServiceHealth> healthReport(const HealthState &state)
{
    // A device the server refused prints nothing, whatever its printers say.
    if (state.refused) {
        return {{QStringLiteral("Pairing"), HealthLevel::down,
                 QStringLiteral("This device is no longer authorised. Pair it again from the web "
                                "app.")}};
    }
    const NetworkSnapshot &snapshot = state.network;
    if (!state.paired && state.running) {
        // Paired, and the server has not given the session yet.
        const ServiceHealth server =
            state.lastError ? serverHealth(state)
                            : ServiceHealth{QStringLiteral("Server"), HealthLevel::warning,
                                            QStringLiteral("Connecting to the server…")};
        return {server, networkHealth(snapshot)};
    }
    if (!state.paired) {
        return {{QStringLiteral("Pairing"), HealthLevel::down,
                 QStringLiteral("Not paired. Connect this device from the web app.")}};
    }
    if (state.status == BridgeStatus::stopped)
        return stoppedHealth(snapshot);
    const qsizetype total = state.printers.size();
    qsizetype serviceable = 0;
    qsizetype cannotPrint = 0; // they answer, and say they cannot print
    bool someNetworked = false;
    QStringList dark;
    for (const BridgePrinter &printer : state.printers) {
        serviceable += printer.isServiceable() ? 1 : 0;
        someNetworked = someNetworked || printer.isNetworked();
        if (!printer.isServiceable())
            dark.append(printer.name);
    }

    ServiceHealth printing{QStringLiteral("Printing"), HealthLevel::good, {}};
    if (serviceable == 0) {
        printing.level = total == 0 ? HealthLevel::warning : HealthLevel::down;
        if (total == 0)
            printing.detail = QStringLiteral("No printers are set up for this business yet.");
        else if (!snapshot.isOnline())
            printing.detail =
                QStringLiteral("This device is offline, so no printer can be reached.");
        else if (someNetworked && !snapshot.hasLocalNetwork() && !snapshot.hasLocalLink())
            printing.detail = QStringLiteral(
                "This device is on mobile data only. Join the WiFi the printer is on.");
        else
            printing.detail =
                QStringLiteral("No printer answered on this network. Check the "
                               "printer is on and on the same network as this device.");
    } else {
        // What the printers said of themselves, as the title says it.
        QString said;
        for (const PrinterRow &row : state.rows) {
            // A print queue says itself why it takes nothing, gone or not.
            if (!row.queueTrouble.isEmpty()) {
                cannotPrint += row.condition == PrinterCondition::notAnswering ? 0 : 1;
                said += QLatin1Char(' ') + row.queueTrouble;
                continue;
            }
            if (row.condition == PrinterCondition::notAnswering ||
                (!needsAttention(row.condition) && row.condition != PrinterCondition::paperLow))
                continue;
            cannotPrint += needsAttention(row.condition) ? 1 : 0;
            said += QLatin1Char(' ') + conditionSentence(row.name, row.condition);
        }
        // "Reachable" next to "Kitchen is offline" reads as a contradiction:
        // once one that answers cannot print, the count is of those that can.
        printing.detail =
            (cannotPrint == 0
                 ? QStringLiteral("%1 of %2 printers reachable from here.").arg(serviceable)
                 : QStringLiteral("%1 of %2 printers can print from here.")
                       .arg(std::max<qsizetype>(0, serviceable - cannotPrint)))
                .arg(total) +
            checkedSuffix(state.reachabilityAge);
        if (!dark.isEmpty()) {
            printing.level = HealthLevel::warning;
            printing.detail +=
                QStringLiteral(" Not answering: %1.").arg(dark.join(QStringLiteral(", ")));
        }
        if (!said.isEmpty()) {
            printing.level = HealthLevel::warning;
            printing.detail += said;
        }
        // A printer followed to another address, or why it is not: the web
        // app's address wants correcting either way.
        for (const PrinterRow &row : state.rows) {
            if (row.following.isEmpty())
                continue;
            printing.level = HealthLevel::warning;
            printing.detail += QLatin1Char(' ') + row.following;
        }
    }

    QList<ServiceHealth> rows{printing, networkHealth(snapshot)};
    if (state.pushConnected) {
        rows.append({QStringLiteral("Live connection"), HealthLevel::good,
                     QStringLiteral("Connected. Print jobs arrive instantly.")});
    } else if (const QString refusal = pushRefusal(state.realtime); !refusal.isEmpty()) {
        rows.append(
            {QStringLiteral("Live connection"), HealthLevel::warning,
             QStringLiteral("Live connection not used. %1 Print jobs may be up to 20 seconds "
                            "late.")
                 .arg(refusal)});
    } else {
        rows.append({QStringLiteral("Live connection"), HealthLevel::warning,
                     QStringLiteral("Live connection is down, so print jobs may be up to 20 "
                                    "seconds late.")});
    }
    if (state.lastError)
        rows.append(serverHealth(state));
    return rows;
}

} // namespace bridge
