#pragma once

#include "app_export.h"

#include <QHash>
#include <QNetworkProxy>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkProxyFactory;

namespace bridge {

// One environment variable's value; none when it is unset or empty.
using EnvironmentLookup = std::function<std::optional<QString>(const QString &name)>;
// The operating system's own proxy setting for a URL; none where the
// environment is the system's setting.
using SystemProxyLookup = std::function<std::optional<QNetworkProxy>(const QUrl &url)>;

// How a connection to one server is made, and which setting said so.
struct ProxyChoice
{
    QNetworkProxy proxy{QNetworkProxy::NoProxy}; // NoProxy, HttpProxy or Socks5Proxy
    QString source;  // the variable or setting that decided; empty when none did
    QString problem; // why the proxy that `source` names is not used
};

// The proxy for a connection to `url` (http, https, ws or wss), read as curl
// reads the environment: `https_proxy` or `HTTPS_PROXY` for https,
// `http_proxy` (lower case only) for http, `wss_proxy` then the https ones
// for wss, `ws_proxy` then `http_proxy` for ws, `all_proxy` or `ALL_PROXY`
// after them; `no_proxy` or `NO_PROXY` lists hosts and domains reached
// directly (`*` for all, addresses with an optional /prefix). Where the
// environment names none, `system` decides. This computer is always reached
// directly unless `no_proxy` holds `<-loopback>`.
[[nodiscard]] APP_EXPORT ProxyChoice chooseProxy(const QUrl &url, const EnvironmentLookup &env,
                                                 const SystemProxyLookup &system);

// The debug line that says how `url`'s server is reached; never with the
// proxy's user name or password.
[[nodiscard]] APP_EXPORT QString proxyLogLine(const QUrl &url, const ProxyChoice &choice);

// Windows: the system's settings as Qt reads them (WinINET, WinHTTP, a PAC
// file). Elsewhere none: there the environment is the setting.
[[nodiscard]] std::optional<QNetworkProxy> systemProxyFor(const QUrl &url);

// Chooses the proxy for the API and push connections, and writes the choice
// to the debug log the first time for each server and whenever it changes.
// Main thread only: a QNetworkAccessManager asks its factory on its own thread.
class APP_EXPORT ProxyChooser
{
public:
    ProxyChooser(EnvironmentLookup env, SystemProxyLookup system);
    Q_DISABLE_COPY(ProxyChooser)

    [[nodiscard]] QNetworkProxy proxyFor(const QUrl &url);
    // For a QNetworkAccessManager, which owns it; this chooser outlives it.
    [[nodiscard]] QNetworkProxyFactory *newFactory();

    // This process's environment and the system's settings.
    static ProxyChooser &process();

private:
    EnvironmentLookup m_env;
    SystemProxyLookup m_system;
    QHash<QString, QString> m_logged; // origin -> the last line written for it
};

} // namespace bridge
