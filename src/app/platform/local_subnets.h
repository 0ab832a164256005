#pragma once

#include "app_export.h"

#include <QHostAddress>
#include <QList>

namespace bridge {

// One IPv4 address of this computer and the length of its network's prefix.
struct LocalSubnet
{
    QHostAddress address;
    int prefixLength = 24;
    bool operator==(const LocalSubnet &) const = default;
};

// The IPv4 addresses of the interfaces that are up and running, loopback left out.
APP_EXPORT QList<LocalSubnet> listLocalSubnets();

} // namespace bridge
