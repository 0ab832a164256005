#include "push/push_endpoint.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>
#include <optional>

namespace bridge {

namespace {

// Brackets come off an IPv6 literal; case and a surrounding blank do not count.
QString normalHost(QString host)
{
    host = host.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return host;
}

std::optional<QHostAddress> ipLiteral(const QString &host)
{
    QHostAddress address;
    if (!address.setAddress(host))
        return std::nullopt;
    return address;
}

// Letters, digits and hyphens in dot-separated labels: nothing that could end
// the authority or start a path, user or port.
bool isDnsName(const QString &host)
{
    static const QRegularExpression label(QStringLiteral("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$"));
    if (host.isEmpty() || host.size() > 253)
        return false;
    const QStringList labels = host.split(QLatin1Char('.'));
    return std::all_of(labels.cbegin(), labels.cend(),
                       [](const QString &l) { return label.match(l).hasMatch(); });
}

bool saneKey(const QString &key)
{
    static const QRegularExpression form(
        QStringLiteral("^[A-Za-z0-9._-]{1,%1}$").arg(PushEndpoint::maxKeyLength));
    // Dots alone would read as "this folder" or "the one above".
    static const QRegularExpression dotsOnly(QStringLiteral("^\\.+$"));
    return form.match(key).hasMatch() && !dotsOnly.match(key).hasMatch();
}

PushEndpoint::Result refuse(const QString &why)
{
    return {{}, why};
}

} // namespace

bool PushEndpoint::isLoopback(const QString &host)
{
    const QString h = normalHost(host);
    if (h == QLatin1String("localhost"))
        return true;
    const std::optional<QHostAddress> address = ipLiteral(h);
    return address && address->isLoopback();
}

bool PushEndpoint::sameSite(const QString &pushHost, const QString &apiHost)
{
    const QString push = normalHost(pushHost);
    const QString api = normalHost(apiHost);
    const std::optional<QHostAddress> pushIp = ipLiteral(push);
    const std::optional<QHostAddress> apiIp = ipLiteral(api);
    if (pushIp || apiIp)
        return pushIp && apiIp && pushIp->isEqual(*apiIp, QHostAddress::StrictConversion);
    if (!isDnsName(push) || !isDnsName(api))
        return false;
    if (push == api)
        return true;
    const qsizetype dot = api.indexOf(QLatin1Char('.'));
    const QString parent = api.mid(dot + 1);
    // "shop.example" is a site; "example" alone would take in every shop.
    if (dot < 0 || !parent.contains(QLatin1Char('.')))
        return false;
    return push.endsWith(QLatin1Char('.') + parent);
}

PushEndpoint::Result PushEndpoint::check(const QString &apiServerUrl, const RealtimeConfig &config,
                                         const QString &version)
{
    const QString apiHost = normalHost(QUrl(apiServerUrl).host());
    if (apiHost.isEmpty())
        return refuse(QStringLiteral("The bridge does not know its server's address."));
    const QString host = normalHost(config.host);
    if (!ipLiteral(host) && !isDnsName(host)) {
        return refuse(QStringLiteral("The server named a push address that is not a host name."));
    }
    if (!sameSite(host, apiHost)) {
        return refuse(QStringLiteral("The server named a push server (%1) outside its own "
                                     "domain (%2).")
                          .arg(host, apiHost));
    }
    if (config.port < 1 || config.port > 65535)
        return refuse(QStringLiteral("The server named a push port that does not exist."));
    const bool secure =
        config.scheme == QLatin1String("https") || config.scheme == QLatin1String("wss");
    if (!secure && !isLoopback(host)) {
        return refuse(QStringLiteral("The server asked for an unencrypted push connection to "
                                     "another computer."));
    }
    if (!saneKey(config.key))
        return refuse(QStringLiteral("The server's push key is not in a form the bridge uses."));

    QUrl url;
    url.setScheme(secure ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(host);
    url.setPort(int(config.port));
    url.setPath(QStringLiteral("/app/") + QString::fromLatin1(QUrl::toPercentEncoding(config.key)),
                QUrl::TolerantMode);
    QUrlQuery query;
    query.setQueryItems({{QStringLiteral("protocol"), QStringLiteral("7")},
                         {QStringLiteral("client"), QStringLiteral("quorvelin-bridge")},
                         {QStringLiteral("version"), version}});
    url.setQuery(query);
    return {url, {}};
}

} // namespace bridge
