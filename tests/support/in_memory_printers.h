#pragma once

#include "engine/bridge_runtime.h"
#include "printing/printer_service.h"

#include <QHash>
#include <QHostAddress>
#include <QSet>

#include <chrono>
#include <memory>

namespace bridge::test {

// Printers for the engine without sockets (FakePrinter is one on a loopback
// socket): what each job delivered, which hosts refuse, fail mid-write or take
// time, and a probe that finds the answering ones.
class InMemoryPrinters
{
public:
    struct Delivery
    {
        QString host;
        std::optional<QHostAddress> source;
        QByteArray bytes;
    };
    struct State
    {
        Clock *clock = nullptr;
        QList<Delivery> delivered;
        QSet<QString> refusing;  // PrinterUnreachable
        QSet<QString> failing;   // PrinterWriteError after the send time
        QSet<QString> answering; // to the probe
        std::chrono::milliseconds sendTime{0};
        // A slower printer; a full buffer stalls its writes this long.
        QHash<QString, std::chrono::milliseconds> sendTimeFor;
        // What each printer says when asked; ready when not listed.
        QHash<QString, PrinterStatus> status;
        // Said after the next job's bytes, and from then on.
        QHash<QString, PrinterStatus> statusAfterNext;
        QSet<QString> silent;     // answer no status request
        QSet<QString> garbled;    // answer it with bytes that are no status
        QSet<QString> confirming; // confirm each ticket once printed
        // Who each says it is when asked; none when not listed.
        QHash<QString, std::optional<PrinterIdentity>> identities;
        QStringList askedStatus;                // hosts asked on a job's connection
        int statusQueries = 0;                  // connections with status requests only
        std::chrono::milliseconds queryTime{0}; // how long such a question takes
        QStringList localAddresses;
        QList<std::chrono::milliseconds> probeTimeouts; // one per connect attempt
        QStringList probed;                             // the address of each attempt
        // Connections under way to each printer, probes' and questions', and
        // the most there ever were at once.
        QHash<QString, int> underWay;
        int mostAtOnce = 0;
        int sends = 0;
    };

    explicit InMemoryPrinters(Clock &clock);

    [[nodiscard]] BridgeRuntime::PrinterFactory factory() const;
    [[nodiscard]] ReachabilityProbe::AddressLister lister() const;
    // Answering hosts connect at once; the others stay silent until the time-out.
    [[nodiscard]] ReachabilityProbe::Connector connector() const;

    std::shared_ptr<State> state = std::make_shared<State>();
};

} // namespace bridge::test
