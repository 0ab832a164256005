/*
 * Walks the network interfaces through Qt and gathers their IPv4 addresses afresh on each call.
 */
#include "platform/local_subnets.h"

#include <QNetworkInterface>

namespace bridge {

QList<LocalSubnet> listLocalSubnets()
{
    QList<LocalSubnet> subnets;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const auto flags = interface.flags();
        // An interface can be up without running, such as a port with no cable in it, so both
        // flags are needed.
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback())
                continue;
            // An interface with two IPv4 addresses gives two entries.
            subnets.append({address, entry.prefixLength()});
        }
    }
    return subnets;
}

} // namespace bridge
