#include "platform/network_proxy.h"

namespace bridge {

// The environment is the setting here. Qt's own reader on Linux, libproxy,
// would also take a desktop's settings, and may fetch a PAC file or look up
// a WPAD host on the network.
std::optional<QNetworkProxy> systemProxyFor(const QUrl &)
{
    return std::nullopt;
}

} // namespace bridge
