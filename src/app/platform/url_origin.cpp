#include "platform/url_origin.h"

#include <QHostAddress>

namespace bridge {

namespace {

int effectivePort(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return url.port(443);
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return url.port(80);
    // For other schemes a missing port stays -1, so two URLs that both omit it still match.
    return url.port();
}

} // namespace

bool isSameOrigin(const QUrl &a, const QUrl &b)
{
    // Testing one host for emptiness is enough, since the other must equal it. https and wss
    // differ here even though both default to 443.
    return a.isValid() && b.isValid() && !a.host().isEmpty() &&
           a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           effectivePort(a) == effectivePort(b);
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Only an address written out counts: a name could resolve anywhere.
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool isSafeForCredentials(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    // Every other scheme is refused, wss included.
    return scheme == QLatin1String("http") && isLoopbackHost(url.host());
}

} // namespace bridge
