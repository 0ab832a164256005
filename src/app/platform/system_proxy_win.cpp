#include "platform/network_proxy.h"

#include <QNetworkProxyFactory>

namespace bridge {

std::optional<QNetworkProxy> systemProxyFor(const QUrl &url)
{
    // The system's lists know http and https; a WebSocket goes as its http twin.
    QUrl asked = url;
    if (url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0)
        asked.setScheme(QStringLiteral("https"));
    else if (url.scheme().compare(QLatin1String("ws"), Qt::CaseInsensitive) == 0)
        asked.setScheme(QStringLiteral("http"));
    // The first that can carry a connection through to the server: a caching
    // proxy cannot for https or a WebSocket.
    for (const QNetworkProxy &proxy :
         QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(asked))) {
        if (proxy.type() == QNetworkProxy::NoProxy ||
            proxy.capabilities().testFlag(QNetworkProxy::TunnelingCapability))
            return proxy;
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

} // namespace bridge
