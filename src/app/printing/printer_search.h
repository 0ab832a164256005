#pragma once

#include "app_export.h"
#include "platform/local_subnets.h"
#include "printing/printer_identity.h"
#include "printing/reachability_probe.h"
#include "printing/search_range.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace bridge {

class Clock;

// A device that took a connection on the raw port, and who it said it is.
struct FoundPrinter
{
    QString address;
    std::optional<PrinterIdentity> identity;
    bool operator==(const FoundPrinter &) const = default;
};

// Looks for printers on the raw port in this computer's own subnets (see
// searchAddresses), a bounded number of connections at once, and asks each
// one that answers who it is. Signals come on later turns of the event loop,
// never from inside start() or cancel(), and the search may be destroyed in
// any of its slots. Attempts under way when it is cancelled or destroyed
// run out within their time-out on the clock and touch nothing of it; the
// clock must outlive them (the application's does).
class APP_EXPORT PrinterSearch : public QObject
{
    Q_OBJECT
public:
    enum class End {
        searched,       // every address was tried
        cancelled,      // cancel() or start() again
        noLocalNetwork, // no address of this computer has a subnet to search
    };
    Q_ENUM(End)

    // Connections open at once: a /24 of addresses that do not answer ends
    // in four rounds of the probe's time-out.
    static constexpr int defaultMaxConnections = 64;

    using SubnetLister = std::function<QList<LocalSubnet>()>;
    // One attempt to connect; true when it connected (its connection closed again).
    using Connector = ReachabilityProbe::Connector;
    using IdentityAsker =
        std::function<QCoro::Task<std::optional<PrinterIdentity>>(QString address, quint16 port)>;

    // Without the setters below: this computer's subnets, the private ranges,
    // real TCP and askIdentity, each attempt within `timeout`.
    PrinterSearch(Clock &clock, std::chrono::milliseconds timeout, quint16 port,
                  QObject *parent = nullptr);
    ~PrinterSearch() override;
    Q_DISABLE_COPY_MOVE(PrinterSearch)

    void setSubnetLister(SubnetLister lister) { m_lister = std::move(lister); }
    void setRange(SearchRange inRange) { m_inRange = std::move(inRange); }
    void setConnector(Connector connector) { m_connector = std::move(connector); }
    void setIdentityAsker(IdentityAsker asker) { m_asker = std::move(asker); }
    void setMaxConnections(int count) { m_maxConnections = count < 1 ? 1 : count; }

    // Lists the subnets and starts; a search under way is cancelled first.
    void start();
    // Opens no more connections; finished(cancelled) follows at once.
    void cancel();

    [[nodiscard]] bool running() const;
    [[nodiscard]] int done() const;
    [[nodiscard]] int total() const;
    // The subnets this search lists, for movedPrinterAddress.
    [[nodiscard]] QList<LocalSubnet> subnets() const;
    // What answered so far, in the order it did.
    [[nodiscard]] QList<FoundPrinter> found() const;
    // The most attempts that were under way at once in this search.
    [[nodiscard]] int peakConnections() const;

    struct State;

Q_SIGNALS:
    void progressed(int done, int total);
    void printerFound(const bridge::FoundPrinter &printer);
    void finished(bridge::PrinterSearch::End end);

private:
    void end(End how);

    Clock &m_clock;
    std::chrono::milliseconds m_timeout;
    quint16 m_port;
    SubnetLister m_lister;
    SearchRange m_inRange;
    Connector m_connector;
    IdentityAsker m_asker;
    int m_maxConnections = defaultMaxConnections;
    // This search's own; a new search gets a new one, so late answers of
    // an earlier one change nothing.
    std::shared_ptr<State> m_state;
};

} // namespace bridge
