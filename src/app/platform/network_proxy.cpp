/*
 * Decides for each URL whether to connect directly or through a proxy, and names the setting that
 * decided. chooseProxy tests the scheme, this computer, the exceptions, the proxy variables and
 * then the system's setting, and the first that answers ends the search. ProxyChooser binds it to
 * one pair of lookups and logs its answers, and ChooserFactory hands them to Qt's network manager.
 * The logged lines, and the system answers kept by process(), are filed under the URL's origin, so
 * all paths on a server share one record.
 */
#include "platform/network_proxy.h"

#include "platform/debug_log.h"
#include "platform/url_origin.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QRegularExpression>

namespace bridge {

namespace {

// curl's default when a proxy setting names no port.
constexpr quint16 defaultProxyPort = 1080;

const auto thisComputer = QStringLiteral("this computer");
const auto systemSettings = QStringLiteral("system settings");
const auto loopbackSwitch = QStringLiteral("<-loopback>");

// The variables that name a proxy for `scheme`, in curl's order. Upper-case
// HTTP_PROXY is left out as curl leaves it out: a web server's CGI sets it
// from a request's Proxy header.
QStringList proxyVariables(const QString &scheme)
{
    QStringList names;
    if (scheme == QLatin1String("wss"))
        names << QStringLiteral("wss_proxy") << QStringLiteral("WSS_PROXY");
    else if (scheme == QLatin1String("ws"))
        names << QStringLiteral("ws_proxy") << QStringLiteral("WS_PROXY");
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        names << QStringLiteral("https_proxy") << QStringLiteral("HTTPS_PROXY");
    else
        names << QStringLiteral("http_proxy");
    names << QStringLiteral("all_proxy") << QStringLiteral("ALL_PROXY");
    return names;
}

struct Exceptions
{
    QString source;
    QStringList entries;
    bool proxyLoopback = false;
};

Exceptions readExceptions(const EnvironmentLookup &env)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    Exceptions exceptions;
    for (const QString &name : {QStringLiteral("no_proxy"), QStringLiteral("NO_PROXY")}) {
        // The first of the two names with a value is the whole list: they are not merged, and
        // NO_PROXY counts only when no_proxy gives nothing.
        if (const auto value = env(name)) {
            exceptions.source = name;
            exceptions.entries = value->toLower().split(separators, Qt::SkipEmptyParts);
            // Taken out of the list so that it is not compared with hosts; the number removed
            // tells whether it was there.
            exceptions.proxyLoopback = exceptions.entries.removeAll(loopbackSwitch) > 0;
            break;
        }
    }
    return exceptions;
}

// `host` is lower case, without a trailing dot; `address` is null for a name.
bool isExcepted(const QString &host, const QHostAddress &address, QString entry)
{
    if (entry == QLatin1String("*"))
        return true;
    if (!address.isNull()) {
        entry.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
        if (entry.contains(QLatin1Char('/'))) {
            // An entry that does not parse gives a null address and excepts nothing.
            const auto subnet = QHostAddress::parseSubnet(entry);
            return !subnet.first.isNull() && address.isInSubnet(subnet);
        }
        return QHostAddress(entry) == address;
    }
    // Three spellings mean the same: *.shop.example, .shop.example and shop.example all cover
    // shop.example and its hosts. An entry of a single dot ends up empty and matches no host.
    if (entry.startsWith(QLatin1String("*.")))
        entry.remove(0, 2);
    else if (entry.startsWith(QLatin1Char('.')))
        entry.remove(0, 1);
    if (entry.endsWith(QLatin1Char('.')))
        entry.chop(1);
    // A domain covers its own hosts: shop.example takes api.shop.example,
    // never notshop.example.
    return !entry.isEmpty() && (host == entry || host.endsWith(QLatin1Char('.') + entry));
}

struct ParsedProxy
{
    QNetworkProxy proxy;
    QString problem;
};

// `[scheme://][user[:password]@]host[:port]`, the scheme http when left out.
ParsedProxy parseProxy(const QString &value)
{
    QString text = value.trimmed();
    // Without a scheme, QUrl would read proxy.example:3128 as scheme proxy.example with path 3128,
    // so one is put in front before parsing.
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));
    const QUrl url(text);
    const QString scheme = url.scheme().toLower();
    QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy;
    if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h"))
        type = QNetworkProxy::Socks5Proxy;
    else if (scheme == QLatin1String("https"))
        return {{}, QStringLiteral("a proxy reached over https is not supported")};
    else if (scheme != QLatin1String("http"))
        return {{}, QStringLiteral("a %1 proxy is not supported").arg(scheme)};
    if (!url.isValid() || url.host().isEmpty())
        return {{}, QStringLiteral("it does not name a proxy")};

    // User name and password are percent-decoded, so p%40ss becomes p@ss. A value of proxy.example
    // alone gives port 1080.
    QNetworkProxy proxy(type, url.host(), quint16(url.port(defaultProxyPort)),
                        url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
    // socks5 looks names up here, socks5h has the proxy do it.
    if (scheme == QLatin1String("socks5"))
        proxy.setCapabilities(proxy.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
    return {proxy, {}};
}

QString originOf(const QUrl &url)
{
    // Built from scheme, host and port alone, so a path, query or user name in the URL reaches
    // neither the log nor the keys of the tables.
    QUrl origin;
    origin.setScheme(url.scheme().toLower());
    origin.setHost(url.host());
    origin.setPort(url.port());
    return origin.toString();
}

QString endpointOf(const QNetworkProxy &proxy)
{
    // An IPv6 address holds colons itself and needs brackets to set the port apart: ::1 with port
    // 3128 becomes [::1]:3128.
    const QString host = proxy.hostName();
    return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) +
           QLatin1Char(':') + QString::number(proxy.port());
}

// Unencrypted, the token is readable on the way: it goes to a proxy on this
// computer only, as it goes to a server on this computer only.
ProxyChoice checked(ProxyChoice choice, bool plain)
{
    // A refused proxy becomes a direct connection that keeps its source and says why; no further
    // setting is tried.
    if (plain && choice.proxy.type() != QNetworkProxy::NoProxy &&
        !isLoopbackHost(choice.proxy.hostName()))
        return {QNetworkProxy::NoProxy, choice.source,
                QStringLiteral("an unencrypted connection goes through a proxy on this computer "
                               "only")};
    return choice;
}

class ChooserFactory final : public QNetworkProxyFactory
{
public:
    explicit ChooserFactory(ProxyChooser &chooser) : m_chooser(chooser) {}

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        // The manager asks by URL; whatever else it might open is not a server of ours.
        if (query.queryType() != QNetworkProxyQuery::UrlRequest)
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        // The list holds one answer, so Qt has no second proxy or direct way to fall back on when
        // this one fails.
        return {m_chooser.proxyFor(query.url())};
    }

private:
    ProxyChooser &m_chooser;
};

} // namespace

ProxyChoice chooseProxy(const QUrl &url, const EnvironmentLookup &env,
                        const SystemProxyLookup &system)
{
    const QString scheme = url.scheme().toLower();
    const bool plain = scheme == QLatin1String("http") || scheme == QLatin1String("ws");
    if (!plain && scheme != QLatin1String("https") && scheme != QLatin1String("wss"))
        return {};

    QString host = url.host().toLower();
    // A fully qualified name may end in a dot, and has to match an entry written without it.
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    const Exceptions exceptions = readExceptions(env);
    if (isLoopbackHost(host) && !exceptions.proxyLoopback)
        return {QNetworkProxy::NoProxy, thisComputer, {}};
    const QHostAddress address(host);
    // Tested before any proxy is looked up, so the exceptions hold against the system's setting
    // too.
    for (const QString &entry : exceptions.entries) {
        if (isExcepted(host, address, entry))
            return {QNetworkProxy::NoProxy, exceptions.source, {}};
    }

    for (const QString &name : proxyVariables(scheme)) {
        const auto value = env(name);
        if (!value)
            continue;
        // The first variable with a value decides for good, even when it is unusable: if wss_proxy
        // names a proxy reached over https, a wss URL is reached directly, whatever all_proxy or
        // the system says.
        const ParsedProxy parsed = parseProxy(*value);
        if (!parsed.problem.isEmpty())
            return {QNetworkProxy::NoProxy, name, parsed.problem};
        return checked({parsed.proxy, name, {}}, plain);
    }

    if (system) {
        if (const auto proxy = system(url))
            return checked({*proxy, systemSettings, {}}, plain);
    }
    return {};
}

QString proxyLogLine(const QUrl &url, const ProxyChoice &choice)
{
    const QString origin = originOf(url);
    if (choice.proxy.type() != QNetworkProxy::NoProxy) {
        const QString kind = choice.proxy.type() == QNetworkProxy::Socks5Proxy
                                 ? QStringLiteral("SOCKS5 proxy")
                                 : QStringLiteral("proxy");
        return QStringLiteral("[proxy] Using %1 %2 for %3 (%4)")
            .arg(kind, endpointOf(choice.proxy), origin, choice.source);
    }
    // The problem is tested before the bare source, because a refused choice carries both and
    // would otherwise lose its reason.
    if (!choice.problem.isEmpty())
        return QStringLiteral("[proxy] No proxy for %1: the one in %2 is not used, %3")
            .arg(origin, choice.source, choice.problem);
    if (!choice.source.isEmpty())
        return QStringLiteral("[proxy] No proxy for %1 (%2)").arg(origin, choice.source);
    return QStringLiteral("[proxy] No proxy for %1").arg(origin);
}

ProxyChooser::ProxyChooser(EnvironmentLookup env, SystemProxyLookup system)
    : m_env(std::move(env)), m_system(std::move(system))
{
}

QNetworkProxy ProxyChooser::proxyFor(const QUrl &url)
{
    // Worked out anew for each request, while the log line is compared with the last one for the
    // origin. Ten requests to one server with the same answer write one line, and a changed answer
    // writes another.
    const ProxyChoice choice = chooseProxy(url, m_env, m_system);
    QString line = proxyLogLine(url, choice);
    const QString origin = originOf(url);
    auto logged = m_logged.find(origin);
    if (logged == m_logged.end() || *logged != line) {
        debugLog(line);
        m_logged.insert(origin, std::move(line));
    }
    return choice.proxy;
}

QNetworkProxyFactory *ProxyChooser::newFactory()
{
    return new ChooserFactory(*this);
}

ProxyChooser &ProxyChooser::process()
{
    // The system's answer may take seconds (a setup script, automatic
    // detection) and is asked on the main thread before every request: it is
    // kept a while for each server.
    struct Kept
    {
        // None is an answer too and is kept like the others, so the system is not asked again at
        // once for a server without a proxy.
        std::optional<QNetworkProxy> proxy;
        QDeadlineTimer until;
    };
    // Declared before the chooser whose lookup uses it, so that it is destroyed after the chooser.
    static QHash<QString, Kept> kept;
    static ProxyChooser chooser(
        [](const QString &name) -> std::optional<QString> {
            QString value = qEnvironmentVariable(name.toLatin1().constData());
            if (value.isEmpty())
                return std::nullopt;
            return value;
        },
        [](const QUrl &url) {
            const QString origin = originOf(url);
            const auto found = kept.constFind(origin);
            if (found != kept.constEnd() && !found->until.hasExpired())
                return found->proxy;
            // A changed system setting can go unnoticed for a server for up to five minutes,
            // whereas the environment is read each time. An expired answer is replaced by the
            // insert below.
            constexpr std::chrono::minutes keptFor{5};
            const std::optional<QNetworkProxy> proxy = systemProxyFor(url);
            kept.insert(origin, {proxy, QDeadlineTimer(keptFor)});
            return proxy;
        });
    return chooser;
}

} // namespace bridge
