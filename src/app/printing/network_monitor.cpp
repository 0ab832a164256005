/*
 * Turns connectivity signals into debounced readings of transports and IPv4 addresses, and
 * announces those that differ from the last one kept. start() takes the baseline before it
 * subscribes; each later signal goes through schedule() and refresh() to emitIfChanged(). Readings
 * suspend, so the code checks after a wait whether the monitor still exists or was closed.
 */
#include "printing/network_monitor.h"

#include "platform/clock.h"
#include "platform/debug_log.h"
#include "async/detached.h"
#include "platform/network_platform.h"

#include <QHostAddress>
#include <QPointer>

namespace bridge {

namespace {

QCoro::Task<QList<NetworkInterfaceInfo>> listWithin(Clock &clock, NetworkPlatform &platform)
{
    auto listing = platform.interfaces();
    auto listed = co_await clock.withTimeout(std::move(listing), NetworkMonitor::platformLimit);
    // Thrown so that a timeout takes the same path in localIPv4Addresses() as a platform failure:
    // logged, then an empty list.
    if (!listed)
        throw std::runtime_error("timed out");
    co_return std::move(*listed);
}

} // namespace

NetworkMonitor::NetworkMonitor(Clock &clock, std::unique_ptr<NetworkPlatform> platform,
                               QObject *parent)
    : QObject(parent), m_clock(clock),
      m_platform(platform ? std::move(platform) : NetworkPlatform::create(clock))
{
}

NetworkMonitor::~NetworkMonitor() = default;

QCoro::Task<> NetworkMonitor::start()
{
    if (m_started)
        co_return;
    // Set before the first wait, so a second call during the reading returns at once.
    m_started = true;
    QPointer<NetworkMonitor> self(this); // the engine may drop the monitor mid-reading
    const NetworkSnapshot first = co_await read();
    if (!self || m_closed) // disposed while reading: stay unsubscribed
        co_return;
    m_current = first;
    // Without a subscription the monitor still works through direct refresh() calls.
    try {
        m_subscription = m_platform->subscribe(
            [this] { schedule(); },
            [](const QString &error) {
                debugLog(QStringLiteral("[network] connectivity stream: %1").arg(error));
            });
    } catch (...) {
        debugLog(QStringLiteral("[network] connectivity unavailable: %1")
                     .arg(describeError(std::current_exception())));
    }
}

void NetworkMonitor::schedule()
{
    // Replacing the timer restarts the quiet period: signals at 0 and 300 ms lead to one reading
    // at 700 ms.
    m_debounceTimer = m_clock.singleShot(debounce, [this] {
        startDetached(
            [](NetworkMonitor *monitor) -> QCoro::Task<> { co_await monitor->refresh(); }(this),
            QStringLiteral("[network] refresh"));
    });
}

QCoro::Task<NetworkSnapshot> NetworkMonitor::refresh()
{
    QPointer<NetworkMonitor> self(this);
    const NetworkSnapshot snapshot = co_await read();
    // The caller gets its reading even when the monitor is gone; only the comparison and signal
    // are skipped.
    if (self)
        emitIfChanged(snapshot);
    co_return snapshot;
}

QCoro::Task<> NetworkMonitor::dispose()
{
    m_debounceTimer.reset();
    m_subscription.reset();
    m_started = false;
    // Stays set, so a start() still waiting for its first reading will not subscribe afterwards.
    m_closed = true;
    co_return;
}

void NetworkMonitor::emitIfChanged(const NetworkSnapshot &snapshot)
{
    if (snapshot.fingerprint() == m_current.fingerprint())
        return;
    // Updated even after dispose(), so current() follows later readings although nothing is
    // emitted.
    m_current = snapshot;
    if (m_closed)
        return;
    // Queued with the monitor as context: receivers run outside the reading's coroutine, and a
    // call still pending when the monitor is destroyed is dropped.
    QMetaObject::invokeMethod(
        this, [this, snapshot] { Q_EMIT changes(snapshot); }, Qt::QueuedConnection);
}

QCoro::Task<NetworkSnapshot> NetworkMonitor::read()
{
    QPointer<NetworkMonitor> self(this);
    Clock &clock = m_clock;
    const QStringList kinds = co_await transports();
    // This empty snapshot is never announced, since refresh() and start() make the same check.
    if (!self)
        co_return NetworkSnapshot();
    const QStringList addresses = co_await localIPv4Addresses(clock, m_platform.get());
    co_return NetworkSnapshot(kinds, addresses);
}

QCoro::Task<QStringList> NetworkMonitor::transports()
{
    QStringList names;
    try {
        auto query = m_platform->activeKinds();
        const auto kinds = co_await m_clock.withTimeout(std::move(query), platformLimit);
        if (!kinds)
            co_return names;
        for (const QString &kind : *kinds) {
            // Several interfaces may share a kind, which is listed once; "none" alone leaves the
            // list empty.
            if (kind != QLatin1String("none") && !names.contains(kind))
                names.append(kind);
        }
    } catch (...) {
        co_return QStringList();
    }
    // A fixed order keeps the platform's listing order from looking like a change.
    names.sort();
    co_return names;
}

QCoro::Task<QStringList> NetworkMonitor::localIPv4Addresses(Clock &clock, NetworkPlatform *platform)
{
    // Lives in the coroutine frame, so a platform created here lasts until the listing is done.
    std::unique_ptr<NetworkPlatform> own;
    if (!platform) {
        own = NetworkPlatform::create(clock);
        platform = own.get();
    }
    QStringList addresses;
    try {
        const QList<NetworkInterfaceInfo> interfaces = co_await listWithin(clock, *platform);
        for (const NetworkInterfaceInfo &interface : interfaces) {
            if (interface.isLoopback)
                continue;
            for (const QString &address : interface.ipv4Addresses) {
                // Link-local addresses are self-assigned when no DHCP server answers. Loopback is
                // checked per address too, in case the interface is not flagged as such.
                if (!address.startsWith(QLatin1String("169.254.")) &&
                    !QHostAddress(address).isLoopback())
                    addresses.append(address);
            }
        }
    } catch (...) {
        debugLog(QStringLiteral("[network] could not list interfaces: %1")
                     .arg(describeError(std::current_exception())));
        co_return QStringList();
    }
    addresses.sort();
    co_return addresses;
}

} // namespace bridge
