#pragma once

#include "engine/bridge_runtime.h"
#include "printing/printer_service.h"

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
        QStringList localAddresses;
        QList<std::chrono::milliseconds> probeTimeouts; // one per connect attempt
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
