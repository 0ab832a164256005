#include "printing/search_range.h"

#include <QHostAddress>
#include <QSet>

#include <algorithm>
#include <optional>

namespace bridge {

namespace {

struct Span
{
    quint32 first = 0;
    quint32 last = 0;
};

std::optional<quint32> ipv4(const QHostAddress &address)
{
    bool ok = false;
    const quint32 value = address.toIPv4Address(&ok);
    if (!ok || address.protocol() != QAbstractSocket::IPv4Protocol)
        return std::nullopt;
    return value;
}

quint32 maskOf(int prefixLength)
{
    const int length = std::clamp(prefixLength, 0, 32);
    return length == 0 ? 0 : quint32(0xffffffffu << (32 - length));
}

// The host addresses of the subnet: without the network and broadcast
// addresses, except on a /31, whose two addresses are both hosts.
std::optional<Span> hostsOf(quint32 address, int prefixLength)
{
    if (prefixLength >= 32)
        return std::nullopt;
    const quint32 mask = maskOf(prefixLength);
    const quint32 network = address & mask;
    const quint32 broadcast = network | ~mask;
    if (prefixLength == 31)
        return Span{network, broadcast};
    return Span{network + 1, broadcast - 1};
}

} // namespace

bool isPrivateRange(quint32 address)
{
    return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1u) ||
           (address >> 16) == ((192u << 8) | 168u);
}

QStringList searchAddresses(const QList<LocalSubnet> &subnets, const SearchRange &inRange)
{
    QSet<quint32> own;
    for (const LocalSubnet &subnet : subnets) {
        if (const std::optional<quint32> address = ipv4(subnet.address))
            own.insert(*address);
    }
    QSet<quint32> taken;
    QStringList addresses;
    for (const LocalSubnet &subnet : subnets) {
        const std::optional<quint32> local = ipv4(subnet.address);
        if (!local || !inRange(*local))
            continue;
        const std::optional<Span> hosts = hostsOf(*local, subnet.prefixLength);
        if (!hosts)
            continue;
        Span window = *hosts;
        if (quint64(hosts->last) - hosts->first + 1 > maxAddressesPerSubnet) {
            const quint64 half = maxAddressesPerSubnet / 2;
            const quint64 lowest = hosts->first;
            const quint64 highest = quint64(hosts->last) - maxAddressesPerSubnet + 1;
            const quint64 start =
                std::clamp(*local >= lowest + half ? *local - half : lowest, lowest, highest);
            window = Span{quint32(start), quint32(start + maxAddressesPerSubnet - 1)};
        }
        for (quint64 at = window.first; at <= window.last; ++at) {
            const quint32 address = quint32(at);
            if (own.contains(address) || taken.contains(address) || !inRange(address))
                continue;
            taken.insert(address);
            addresses.append(QHostAddress(address).toString());
        }
    }
    return addresses;
}

bool withinSubnets(const QString &address, const QList<LocalSubnet> &subnets,
                   const SearchRange &inRange)
{
    const std::optional<quint32> value = ipv4(QHostAddress(address.trimmed()));
    if (!value || !inRange(*value))
        return false;
    return std::any_of(subnets.cbegin(), subnets.cend(), [&](const LocalSubnet &subnet) {
        const std::optional<quint32> local = ipv4(subnet.address);
        const quint32 mask = maskOf(subnet.prefixLength);
        return local && inRange(*local) && (*local & mask) == (*value & mask);
    });
}

} // namespace bridge
