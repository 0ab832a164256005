/*
 * Reports the machine's network interfaces and signals when they change. The queries read
 * QNetworkInterface afresh on each call and finish without suspending. A subscription listens to
 * Qt's connectivity backend where one loads and also compares a text signature of the interfaces
 * on a periodic timer. Both paths end in the same onChange, so one change may be signalled more
 * than once and the callback has to tolerate that.
 */
#include "platform/network_platform.h"

#include "platform/clock.h"

#include <QNetworkInformation>
#include <QNetworkInterface>

namespace bridge {

namespace {

using namespace std::chrono_literals;

// Address changes that the connectivity backend does not signal are caught by this check.
constexpr auto interfaceCheckPeriod = 5s;

// Goes by the type Qt reports and nothing else, so whatever Qt calls Virtual counts as "vpn", and
// a type without a case here, Unknown included, becomes "other".
QString kindOf(const QNetworkInterface &interface)
{
    switch (interface.type()) {
    case QNetworkInterface::Ethernet:
        return QStringLiteral("ethernet");
    case QNetworkInterface::Wifi:
        return QStringLiteral("wifi");
    case QNetworkInterface::Ppp:
    case QNetworkInterface::Phonet:
    case QNetworkInterface::Ieee80216:
        return QStringLiteral("mobile");
    case QNetworkInterface::Virtual:
        return QStringLiteral("vpn");
    case QNetworkInterface::Loopback:
        return QStringLiteral("none");
    default:
        return QStringLiteral("other");
    }
}

QList<NetworkInterfaceInfo> listInterfaces()
{
    QList<NetworkInterfaceInfo> result;
    // No interface is left out: one that is down, or has only IPv6 addresses, still gets an entry,
    // with an empty address list in the second case.
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        NetworkInterfaceInfo info;
        info.isLoopback = interface.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                info.ipv4Addresses.append(entry.ip().toString());
        }
        result.append(info);
    }
    return result;
}

// Joins name, flags and addresses, IPv6 included, so an interface going down or gaining an address
// changes the text. Order counts too: the same interfaces listed in another order read as a
// change.
QString interfaceSignature()
{
    QStringList parts;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        QStringList addresses;
        for (const QNetworkAddressEntry &entry : interface.addressEntries())
            addresses.append(entry.ip().toString());
        parts.append(interface.name() + QString::number(int(interface.flags())) +
                     addresses.join(','));
    }
    return parts.join(';');
}

class QtSubscription final : public NetworkSubscription
{
public:
    // The signature is taken at subscription, so the first check reports only what changed since
    // then.
    QtSubscription(Clock &clock, std::function<void()> onChange) : m_signature(interfaceSignature())
    {
        // Without a backend the periodic check below is the sole source of changes.
        if (QNetworkInformation::loadDefaultBackend()) {
            QNetworkInformation *info = QNetworkInformation::instance();
            m_connections.append(QObject::connect(info, &QNetworkInformation::reachabilityChanged,
                                                  info, [onChange] { onChange(); }));
            m_connections.append(QObject::connect(info,
                                                  &QNetworkInformation::transportMediumChanged,
                                                  info, [onChange] { onChange(); }));
        }
        m_check = clock.periodic(interfaceCheckPeriod, [this, onChange] {
            QString now = interfaceSignature();
            if (now != m_signature) {
                // Stored before the callback runs, so a change is reported once by this check and
                // no member is touched after onChange returns.
                m_signature = std::move(now);
                onChange();
            }
        });
    }

    ~QtSubscription() override
    {
        // The connections have the QNetworkInformation singleton as their context, not this
        // object, so they would go on calling onChange if they were not cut here.
        for (const auto &connection : m_connections)
            QObject::disconnect(connection);
    }

private:
    QString m_signature;
    QList<QMetaObject::Connection> m_connections;
    // Declared last and so destroyed first, before the signature that its callback reads.
    std::unique_ptr<ClockTimer> m_check;
};

class QtNetworkPlatform final : public NetworkPlatform
{
public:
    explicit QtNetworkPlatform(Clock &clock) : m_clock(clock) {}

    QCoro::Task<QStringList> activeKinds() override
    {
        QStringList kinds;
        for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
            const auto flags = interface.flags();
            // An interface must be both up and running to count. Kinds are listed once, in the
            // order met: ethernet, wifi, ethernet gives ethernet, wifi; with nothing active the
            // list is empty.
            if (flags.testFlag(QNetworkInterface::IsUp) &&
                flags.testFlag(QNetworkInterface::IsRunning) &&
                !flags.testFlag(QNetworkInterface::IsLoopBack)) {
                const QString kind = kindOf(interface);
                if (!kinds.contains(kind))
                    kinds.append(kind);
            }
        }
        co_return kinds;
    }

    QCoro::Task<QList<NetworkInterfaceInfo>> interfaces() override { co_return listInterfaces(); }

    std::unique_ptr<NetworkSubscription> subscribe(std::function<void()> onChange,
                                                   std::function<void(QString)>) override
    {
        return std::make_unique<QtSubscription>(m_clock, std::move(onChange));
    }

private:
    // Borrowed: the clock must outlive this object, since subscribe uses it for each new timer.
    Clock &m_clock;
};

} // namespace

std::unique_ptr<NetworkPlatform> NetworkPlatform::create(Clock &clock)
{
    return std::make_unique<QtNetworkPlatform>(clock);
}

} // namespace bridge
