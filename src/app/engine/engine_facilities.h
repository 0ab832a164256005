#pragma once

#include "engine/printer_fleet.h"
#include "engine/push_link.h"
#include "engine/server_link.h"
#include "platform/jitter.h"
#include "platform/network_platform.h"
#include "printing/reachability_probe.h"

#include <QString>

#include <memory>

namespace bridge {

class Clock;

// What the engine reaches; anything left empty is the real one.
struct EngineFacilities
{
    Clock *clock = nullptr;
    PrinterFleet::TransportFactory printerFactory;
    ServerLink::ClientFactory clientFactory;
    PushLink::PushFactory pushFactory;
    ReachabilityProbe::AddressLister probeLister;
    ReachabilityProbe::Connector probeConnector;
    std::unique_ptr<NetworkPlatform> networkPlatform;
    quint16 printerPort = 9100;
    // This computer's print queues; none: the system's.
    PrintQueues *printQueues = nullptr;
    // Where a printer that moved is looked for: this computer's subnets, in
    // the private ranges, unless given.
    PrinterSearch::SubnetLister subnetLister;
    SearchRange searchRange;
    // Where the job journal lives; none keeps the jobs in memory only.
    QString journalPath;
    // Spreads the retry and push reconnection waits of many bridges.
    Jitter jitter;
};

} // namespace bridge
