#pragma once

#include "app_export.h"
#include "platform/tcp_connect.h"
#include "models/bridge_printer.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace bridge {

class Clock;

// Finds, for each printer, whether it accepts a TCP connection on its raw
// port from this machine and through which local address: first the
// addresses on the printer's /24 together with the default route, then the
// other private addresses; within a wave the first to connect wins.
class APP_EXPORT ReachabilityProbe
{
public:
    using AddressLister = std::function<QCoro::Task<QStringList>()>;
    // One attempt from a local address (none: the default route); true when it connected.
    using Connector = std::function<QCoro::Task<bool>(QString printerAddress, quint16 port,
                                                      std::optional<QString> localAddress,
                                                      std::chrono::milliseconds timeout)>;

    // The route mark of the default route: reachable without binding.
    static const QString unbound;

    // Without a lister, the machine's addresses; without a connector, real TCP.
    ReachabilityProbe(std::chrono::milliseconds timeout, quint16 port, Clock &clock,
                      AddressLister lister = {}, Connector connector = {});

    [[nodiscard]] std::chrono::milliseconds timeout() const { return m_config.timeout; }
    [[nodiscard]] quint16 port() const { return m_config.port; }
    [[nodiscard]] ReachabilityProbe withTimeout(std::chrono::milliseconds timeout) const;
    // Addresses it refuses are never dialled and come back unreachable.
    // A real connection also judges what a name resolves to by it.
    void setDialable(DialRule dialable) { m_config.dialable = std::move(dialable); }

    // Every printer probed at once; results in input order. Printers that are
    // not networked come back unchanged. Never fails.
    QCoro::Task<QList<BridgePrinter>> probe(QList<BridgePrinter> printers) const;
    // The winning local address, `unbound`, or none.
    QCoro::Task<std::optional<QString>> findRoute(QString printerAddress,
                                                  QStringList localAddresses) const;

    struct Config
    {
        std::chrono::milliseconds timeout;
        quint16 port;
        Clock *clock;
        AddressLister lister;
        Connector connector;
        DialRule dialable;
    };

private:
    // Each probe call copies the config, so a probe may be dropped mid-call.
    Config m_config;
};

} // namespace bridge
