/*
 * Turns a BridgeStatus into text in two forms, one worded for people and one that spells the
 * enumerator for messages. The two switches are independent and have no default case, so a new
 * status needs a line in both.
 */
#include "engine/bridge_status.h"

namespace bridge {

QString statusLabel(BridgeStatus status)
{
    switch (status) {
    case BridgeStatus::notPaired:
        return QStringLiteral("Not paired");
    case BridgeStatus::starting:
        return QStringLiteral("Connecting…");
    case BridgeStatus::idle:
        return QStringLiteral("Idle");
    case BridgeStatus::printing:
        return QStringLiteral("Printing");
    case BridgeStatus::offline:
        return QStringLiteral("Offline");
    case BridgeStatus::stopped:
        return QStringLiteral("Stopped");
    case BridgeStatus::serverTrouble:
        return QStringLiteral("Server trouble");
    }
    // Reached only by a value outside the enumerators above, which gives a null string.
    return {};
}

// Receivers of the messages see these exact spellings, so rewording a label above is harmless to
// them while changing a name here is not.
QString statusName(BridgeStatus status)
{
    switch (status) {
    case BridgeStatus::notPaired:
        return QStringLiteral("notPaired");
    case BridgeStatus::starting:
        return QStringLiteral("starting");
    case BridgeStatus::idle:
        return QStringLiteral("idle");
    case BridgeStatus::printing:
        return QStringLiteral("printing");
    case BridgeStatus::offline:
        return QStringLiteral("offline");
    case BridgeStatus::stopped:
        return QStringLiteral("stopped");
    case BridgeStatus::serverTrouble:
        return QStringLiteral("serverTrouble");
    }
    return {};
}

} // namespace bridge
