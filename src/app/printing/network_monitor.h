#pragma once

#include "app_export.h"
#include "models/network_snapshot.h"

#include <QObject>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

namespace bridge {

class Clock;
class ClockTimer;
class NetworkPlatform;
class NetworkSubscription;

// Keeps a snapshot of the machine's network and reports when it changes:
// each connectivity signal leads, after 400 ms of quiet, to a reading, and a
// reading with a new fingerprint is emitted. Platform failures never reach
// the caller; they read as missing transports or addresses.
class APP_EXPORT NetworkMonitor : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds debounce{400};
    static constexpr std::chrono::milliseconds platformLimit{std::chrono::seconds(3)};

    // Without a platform, the machine's own.
    explicit NetworkMonitor(Clock &clock, std::unique_ptr<NetworkPlatform> platform = {},
                            QObject *parent = nullptr);
    ~NetworkMonitor() override;
    Q_DISABLE_COPY_MOVE(NetworkMonitor)

    // Reads the first snapshot (not emitted) and starts listening; once.
    QCoro::Task<> start();
    // Reads now, emits when the network changed, and returns the reading.
    QCoro::Task<NetworkSnapshot> refresh();
    // Stops listening; later readings emit nothing.
    QCoro::Task<> dispose();

    [[nodiscard]] const NetworkSnapshot &current() const { return m_current; }

    // The machine's IPv4 addresses, sorted, without loopback and 169.254.*;
    // empty when they cannot be listed within 3 s.
    static QCoro::Task<QStringList> localIPv4Addresses(Clock &clock,
                                                       NetworkPlatform *platform = nullptr);

Q_SIGNALS:
    // A changed snapshot, delivered on a later turn of the event loop.
    void changes(const bridge::NetworkSnapshot &snapshot);

private:
    QCoro::Task<NetworkSnapshot> read();
    QCoro::Task<QStringList> transports();
    void schedule();
    void emitIfChanged(const NetworkSnapshot &snapshot);

    Clock &m_clock;
    std::unique_ptr<NetworkPlatform> m_platform;
    std::unique_ptr<NetworkSubscription> m_subscription;
    std::unique_ptr<ClockTimer> m_debounceTimer;
    NetworkSnapshot m_current;
    bool m_started = false;
    bool m_closed = false;
};

} // namespace bridge
