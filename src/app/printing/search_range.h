#pragma once

#include "app_export.h"
#include "platform/local_subnets.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace bridge {

// Which IPv4 addresses (host order) a search may look at.
using SearchRange = std::function<bool(quint32 address)>;

// 10/8, 172.16/12 and 192.168/16: the ranges a shop's network has.
[[nodiscard]] APP_EXPORT bool isPrivateRange(quint32 address);

// The most addresses looked at around one local address.
constexpr quint32 maxAddressesPerSubnet = 1024;

// The addresses a search looks at, in order, each once: the host addresses
// of each local address's subnet, this computer's own left out. A subnet of
// more than `maxAddressesPerSubnet` gives that many, centred on the local
// address (shifted to stay inside the subnet), since a router hands out
// addresses near its own. A local address outside `inRange` gives none, and
// so does any address outside it.
[[nodiscard]] APP_EXPORT QStringList searchAddresses(const QList<LocalSubnet> &subnets,
                                                     const SearchRange &inRange);

// Whether `address` is in the subnet of a local address, both in range.
[[nodiscard]] APP_EXPORT bool withinSubnets(const QString &address,
                                            const QList<LocalSubnet> &subnets,
                                            const SearchRange &inRange);

} // namespace bridge
