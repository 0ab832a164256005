#include "connect_proxy.h"
#include "fake_clock.h"
#include "fake_printer.h"
#include "loopback_backend.h"
#include "memory_store.h"
#include "pending.h"
#include "engine/bridge_runtime.h"
#include "pairing/pairing_service.h"
#include "pairing/settings_store.h"
#include "platform/debug_log.h"
#include "platform/network_proxy.h"
#include "platform/qt_http_client.h"
#include "platform/tcp_connect.h"
#include "push/reverb_push.h"
#include "server/bridge_api_client.h"
#include "server/bridge_api_exception.h"

#include <QFile>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslKey>
#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

const QStringList proxyVariables = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                    "ws_proxy",   "WS_PROXY",   "wss_proxy",   "WSS_PROXY",
                                    "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

QByteArray fixture(const char *name)
{
    QFile file(QStringLiteral(BRIDGE_TEST_DATA "/tls/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing test certificate %s", name);
    return file.readAll();
}

QSslCertificate certificate()
{
    return QSslCertificate(fixture("loopback.crt"));
}

QSslConfiguration serverTls()
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate());
    tls.setPrivateKey(QSslKey(fixture("loopback.key"), QSsl::Rsa));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

// A proxy as the table writes it: "" for none, else
// scheme://[user:password@]host:port with socks5h for a SOCKS5 proxy that
// looks names up itself.
QString written(const QNetworkProxy &proxy)
{
    if (proxy.type() == QNetworkProxy::NoProxy)
        return {};
    QString scheme = QStringLiteral("http");
    if (proxy.type() == QNetworkProxy::Socks5Proxy)
        scheme = proxy.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability)
                     ? QStringLiteral("socks5h")
                     : QStringLiteral("socks5");
    else if (proxy.type() != QNetworkProxy::HttpProxy)
        scheme = QStringLiteral("type%1").arg(int(proxy.type()));
    const QString user = proxy.user().isEmpty() && proxy.password().isEmpty()
                             ? QString()
                             : proxy.user() + ':' + proxy.password() + '@';
    const QString host =
        proxy.hostName().contains(':') ? '[' + proxy.hostName() + ']' : proxy.hostName();
    return scheme + "://" + user + host + ':' + QString::number(proxy.port());
}

std::optional<QNetworkProxy> readSystem(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    if (text == "direct")
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const QUrl url(text);
    return QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), quint16(url.port()));
}

// Connects a push client to `backend`'s push server and subscribes its
// channel; false when it cannot.
bool connectPush(test::LoopbackBackend &backend, const QString &token, Clock &clock,
                 std::shared_ptr<HttpClient> http, bool tls)
{
    RealtimeConfig config;
    config.key = QStringLiteral("app-key");
    config.host = backend.push.host();
    config.port = backend.push.port();
    config.scheme = tls ? QStringLiteral("https") : QStringLiteral("http");
    config.authEndpoint = backend.serverUrl() + "/broadcasting/auth";
    config.serverUrl = backend.serverUrl();
    config.channels = {{RealtimePurpose::print, QString::fromLatin1(backend.channel),
                        QString::fromLatin1(backend.event), true}};
    ReverbPush push(clock, {}, std::move(http), Jitter::fixed(0));
    const bool connected = test::await(push.connect(
        token, config, [](bool) {}, [](RealtimePurpose, const QJsonObject &) {}));
    test::await(push.disconnect());
    return connected && backend.push.subscribed().contains("private-orders.5");
}

// The connection itself, which the test then owns: the result type moves only.
QCoro::Task<QTcpSocket *> dial(Clock &clock, QString host, quint16 port)
{
    auto socket = co_await connectTcp(clock, std::move(host), port, std::nullopt, 5s);
    co_return socket.release();
}

} // namespace

// How the API and push connections reach their server: the choice from the
// environment and the system, and real traffic through a loopback proxy.
class TestProxy : public QObject
{
    Q_OBJECT

    QSslConfiguration m_defaultTls = QSslConfiguration::defaultConfiguration();
    QStringList m_log;

    void trustTheLoopbackCertificate()
    {
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificate(certificate());
        QSslConfiguration::setDefaultConfiguration(trusting);
    }

    // Every connection to this computer's servers through `proxy`, as a user
    // who wants to try a proxy against a local server sets it.
    static void useProxyForThisComputer(const test::ConnectProxy &proxy)
    {
        qputenv("https_proxy", proxy.url().toUtf8());
        qputenv("no_proxy", "<-loopback>");
    }

private Q_SLOTS:
    void init()
    {
        for (const QString &name : proxyVariables)
            qunsetenv(name.toLatin1().constData());
        m_log.clear();
        setDebugLogSink([this](const QString &line) { m_log << line; });
    }

    void cleanup()
    {
        for (const QString &name : proxyVariables)
            qunsetenv(name.toLatin1().constData());
        QSslConfiguration::setDefaultConfiguration(m_defaultTls);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        SettingsStore::setBackend({});
        setDebugLogSink({});
    }

    void choosesAsCurlReadsTheEnvironment_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("system"); // "" none, "direct", or the system's proxy
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("asksSystem");

        const QString shop = "https://shop.example/api/bridge/session";
        QTest::newRow("nothing set: straight to the server")
            << shop << QStringList() << ""
            << ""
            << "[proxy] No proxy for https://shop.example" << true;
        QTest::newRow("https_proxy carries https")
            << shop << QStringList{"https_proxy=http://10.1.2.3:3128"} << ""
            << "http://10.1.2.3:3128"
            << "[proxy] Using proxy 10.1.2.3:3128 for https://shop.example (https_proxy)" << false;
        QTest::newRow("HTTPS_PROXY when https_proxy is unset, the scheme left out")
            << shop << QStringList{"HTTPS_PROXY=10.1.2.4:3128"} << ""
            << "http://10.1.2.4:3128"
            << "[proxy] Using proxy 10.1.2.4:3128 for https://shop.example (HTTPS_PROXY)" << false;
        QTest::newRow("https_proxy wins over HTTPS_PROXY")
            << shop << QStringList{"HTTPS_PROXY=10.1.2.4:3128", "https_proxy=10.1.2.3:3128"} << ""
            << "http://10.1.2.3:3128"
            << "[proxy] Using proxy 10.1.2.3:3128 for https://shop.example (https_proxy)" << false;
        QTest::newRow("http_proxy does not carry https")
            << shop << QStringList{"http_proxy=http://10.1.2.3:3128"} << ""
            << ""
            << "[proxy] No proxy for https://shop.example" << true;
        QTest::newRow("all_proxy when the scheme has none of its own")
            << shop << QStringList{"all_proxy=socks5h://10.1.2.5"} << ""
            << "socks5h://10.1.2.5:1080"
            << "[proxy] Using SOCKS5 proxy 10.1.2.5:1080 for https://shop.example (all_proxy)"
            << false;
        QTest::newRow("the scheme's own wins over ALL_PROXY")
            << shop << QStringList{"ALL_PROXY=10.9.9.9:1", "https_proxy=10.1.2.3:3128"} << ""
            << "http://10.1.2.3:3128"
            << "[proxy] Using proxy 10.1.2.3:3128 for https://shop.example (https_proxy)" << false;
        QTest::newRow("socks5 looks names up on this computer")
            << shop << QStringList{"https_proxy=socks5://10.1.2.5:1081"} << ""
            << "socks5://10.1.2.5:1081"
            << "[proxy] Using SOCKS5 proxy 10.1.2.5:1081 for https://shop.example (https_proxy)"
            << false;
        QTest::newRow("an IPv6 proxy")
            << shop << QStringList{"https_proxy=http://[fd00::3]:3128"} << ""
            << "http://[fd00::3]:3128"
            << "[proxy] Using proxy [fd00::3]:3128 for https://shop.example (https_proxy)" << false;
        QTest::newRow("credentials reach the connection, decoded, and never the log")
            << shop << QStringList{"https_proxy=http://till%40shop:s3cr%3At@10.1.2.3:3128"} << ""
            << "http://till@shop:s3cr:t@10.1.2.3:3128"
            << "[proxy] Using proxy 10.1.2.3:3128 for https://shop.example (https_proxy)" << false;
        QTest::newRow("wss takes wss_proxy first")
            << "wss://push.shop.example/app/key?protocol=7"
            << QStringList{"https_proxy=10.1.2.3:3128", "wss_proxy=10.1.2.6:3128"} << ""
            << "http://10.1.2.6:3128"
            << "[proxy] Using proxy 10.1.2.6:3128 for wss://push.shop.example (wss_proxy)" << false;
        QTest::newRow("wss goes on to https_proxy, its port kept in the log")
            << "wss://push.shop.example:6001/app/key" << QStringList{"https_proxy=10.1.2.3:3128"}
            << ""
            << "http://10.1.2.3:3128"
            << "[proxy] Using proxy 10.1.2.3:3128 for wss://push.shop.example:6001 (https_proxy)"
            << false;

        // What is not used, and says why without the value's secrets.
        QTest::newRow("a proxy reached over https is not supported")
            << shop << QStringList{"https_proxy=https://till:s3cret@10.1.2.3:443"} << ""
            << ""
            << "[proxy] No proxy for https://shop.example: the one in https_proxy is not used, a "
               "proxy reached over https is not supported"
            << false;
        QTest::newRow("a SOCKS4 proxy is not supported")
            << shop << QStringList{"https_proxy=socks4://10.1.2.5:1080"} << ""
            << ""
            << "[proxy] No proxy for https://shop.example: the one in https_proxy is not used, a "
               "socks4 proxy is not supported"
            << false;
        QTest::newRow("a value that names no proxy")
            << shop << QStringList{"https_proxy=http://"} << ""
            << ""
            << "[proxy] No proxy for https://shop.example: the one in https_proxy is not used, it "
               "does not name a proxy"
            << false;

        // no_proxy.
        const QStringList viaProxy{"https_proxy=10.1.2.3:3128"};
        const auto except = [&](const char *noProxy) { return viaProxy + QStringList{noProxy}; };
        const QString excepted = "[proxy] No proxy for https://shop.example (no_proxy)";
        const QString proxied =
            "[proxy] Using proxy 10.1.2.3:3128 for https://notshop.example (https_proxy)";
        QTest::newRow("no_proxy names the host") << shop << except("no_proxy=shop.example") << ""
                                                 << "" << excepted << false;
        QTest::newRow("a domain in no_proxy covers its hosts")
            << "https://api.shop.example" << except("no_proxy=shop.example") << ""
            << ""
            << "[proxy] No proxy for https://api.shop.example (no_proxy)" << false;
        QTest::newRow("a leading dot or *. covers the hosts and the domain")
            << shop << except("no_proxy=*.shop.example,.other.example") << ""
            << "" << excepted << false;
        QTest::newRow("a domain is not a mere suffix")
            << "https://notshop.example" << except("no_proxy=shop.example") << ""
            << "http://10.1.2.3:3128" << proxied << false;
        QTest::newRow("case and a trailing dot do not matter")
            << "https://SHOP.example./x" << except("no_proxy=a.example  Shop.Example.") << ""
            << ""
            << "[proxy] No proxy for https://shop.example. (no_proxy)" << false;
        QTest::newRow("* alone excepts every host") << shop << except("no_proxy=*") << ""
                                                    << "" << excepted << false;
        QTest::newRow("NO_PROXY when no_proxy is unset")
            << shop << except("NO_PROXY=shop.example") << ""
            << ""
            << "[proxy] No proxy for https://shop.example (NO_PROXY)" << false;
        QTest::newRow("an address")
            << "https://10.0.0.7:8443" << except("no_proxy=10.0.0.7") << ""
            << ""
            << "[proxy] No proxy for https://10.0.0.7:8443 (no_proxy)" << false;
        QTest::newRow("a subnet") << "https://10.20.30.40"
                                  << except("no_proxy=shop.example,10.0.0.0/8") << ""
                                  << ""
                                  << "[proxy] No proxy for https://10.20.30.40 (no_proxy)" << false;
        QTest::newRow("an address outside the subnet")
            << "https://11.0.0.1" << except("no_proxy=10.0.0.0/8") << ""
            << "http://10.1.2.3:3128"
            << "[proxy] Using proxy 10.1.2.3:3128 for https://11.0.0.1 (https_proxy)" << false;
        QTest::newRow("an IPv6 address in brackets")
            << "https://[fd00::7]/" << except("no_proxy=[fd00::7]") << ""
            << ""
            << "[proxy] No proxy for https://[fd00::7] (no_proxy)" << false;

        // This computer.
        QTest::newRow("this computer is reached directly")
            << "https://127.0.0.1:8443" << viaProxy << ""
            << ""
            << "[proxy] No proxy for https://127.0.0.1:8443 (this computer)" << false;
        QTest::newRow("any 127 address is this computer")
            << "wss://127.4.5.6:8788" << QStringList{"all_proxy=10.1.2.3:3128"} << ""
            << ""
            << "[proxy] No proxy for wss://127.4.5.6:8788 (this computer)" << false;
        QTest::newRow("localhost")
            << "https://localhost:8443" << viaProxy << ""
            << ""
            << "[proxy] No proxy for https://localhost:8443 (this computer)" << false;
        QTest::newRow("::1") << "https://[::1]:8443" << viaProxy << ""
                             << ""
                             << "[proxy] No proxy for https://[::1]:8443 (this computer)" << false;
        QTest::newRow("<-loopback> in no_proxy sends this computer through the proxy")
            << "https://127.0.0.1:8443" << except("no_proxy=shop.example,<-loopback>") << ""
            << "http://10.1.2.3:3128"
            << "[proxy] Using proxy 10.1.2.3:3128 for https://127.0.0.1:8443 (https_proxy)"
            << false;
        QTest::newRow("plain ws goes through a proxy on this computer")
            << "ws://127.0.0.1:8788/app/key"
            << QStringList{"no_proxy=<-loopback>", "http_proxy=http://127.0.0.1:3128"} << ""
            << "http://127.0.0.1:3128"
            << "[proxy] Using proxy 127.0.0.1:3128 for ws://127.0.0.1:8788 (http_proxy)" << false;
        QTest::newRow("plain http goes through no proxy elsewhere")
            << "http://127.0.0.1:8787/api"
            << QStringList{"no_proxy=<-loopback>", "http_proxy=http://10.1.2.3:3128"} << ""
            << ""
            << "[proxy] No proxy for http://127.0.0.1:8787: the one in http_proxy is not used, "
               "an unencrypted connection goes through a proxy on this computer only"
            << false;
        QTest::newRow("plain ws goes through no proxy elsewhere")
            << "ws://127.0.0.1:8788/app/key"
            << QStringList{"no_proxy=<-loopback>", "all_proxy=socks5h://10.1.2.5:1080"} << ""
            << ""
            << "[proxy] No proxy for ws://127.0.0.1:8788: the one in all_proxy is not used, "
               "an unencrypted connection goes through a proxy on this computer only"
            << false;
        QTest::newRow("upper-case HTTP_PROXY is not read")
            << "http://127.0.0.1:8787/api"
            << QStringList{"no_proxy=<-loopback>", "HTTP_PROXY=http://127.0.0.1:3128"} << ""
            << ""
            << "[proxy] No proxy for http://127.0.0.1:8787" << true;

        // The system's settings.
        QTest::newRow("the system's proxy where the environment names none")
            << shop << QStringList() << "http://10.9.9.9:8080"
            << "http://10.9.9.9:8080"
            << "[proxy] Using proxy 10.9.9.9:8080 for https://shop.example (system settings)"
            << true;
        QTest::newRow("the system may say direct")
            << shop << QStringList() << "direct"
            << ""
            << "[proxy] No proxy for https://shop.example (system settings)" << true;
        QTest::newRow("the environment wins over the system")
            << shop << viaProxy << "http://10.9.9.9:8080"
            << "http://10.1.2.3:3128"
            << "[proxy] Using proxy 10.1.2.3:3128 for https://shop.example (https_proxy)" << false;
        QTest::newRow("no_proxy excepts from the system's proxy too")
            << shop << QStringList{"no_proxy=shop.example"} << "http://10.9.9.9:8080"
            << "" << excepted << false;
        QTest::newRow("this computer is not asked of the system")
            << "https://127.0.0.1:8443" << QStringList() << "http://10.9.9.9:8080"
            << ""
            << "[proxy] No proxy for https://127.0.0.1:8443 (this computer)" << false;
        QTest::newRow("plain http takes no system proxy elsewhere")
            << "http://127.0.0.1:8787" << QStringList{"no_proxy=<-loopback>"}
            << "http://10.9.9.9:8080"
            << ""
            << "[proxy] No proxy for http://127.0.0.1:8787: the one in system settings is not "
               "used, an unencrypted connection goes through a proxy on this computer only"
            << true;
    }

    void choosesAsCurlReadsTheEnvironment()
    {
        QFETCH(QString, url);
        QFETCH(QStringList, environment);
        QFETCH(QString, system);
        QFETCH(QString, proxy);
        QFETCH(QString, line);
        QFETCH(bool, asksSystem);

        QHash<QString, QString> variables;
        for (const QString &pair : environment)
            variables.insert(pair.section('=', 0, 0), pair.section('=', 1));
        const EnvironmentLookup env = [&](const QString &name) -> std::optional<QString> {
            if (!variables.contains(name))
                return std::nullopt;
            return variables.value(name);
        };
        bool asked = false;
        const SystemProxyLookup lookup = [&](const QUrl &) {
            asked = true;
            return readSystem(system);
        };

        const ProxyChoice choice = chooseProxy(QUrl(url), env, lookup);
        QCOMPARE(written(choice.proxy), proxy);
        const QString logged = proxyLogLine(QUrl(url), choice);
        QCOMPARE(logged, line);
        QCOMPARE(asked, asksSystem);
        for (const QString &secret : {QStringLiteral("s3cr"), QStringLiteral("till")})
            QVERIFY2(!logged.contains(secret), qPrintable(logged));
    }

    // Once per server, and again when what it uses changes.
    void theChoiceIsLoggedOncePerServerAndAgainWhenItChanges()
    {
        QHash<QString, QString> variables;
        ProxyChooser chooser(
            [&](const QString &name) -> std::optional<QString> {
                if (!variables.contains(name))
                    return std::nullopt;
                return variables.value(name);
            },
            {});
        const QUrl session("https://shop.example/api/bridge/session");
        const QUrl jobs("https://shop.example/api/bridge/jobs/pull");
        const QUrl push("wss://ws.shop.example/app/key");

        QCOMPARE(chooser.proxyFor(session).type(), QNetworkProxy::NoProxy);
        QCOMPARE(chooser.proxyFor(jobs).type(), QNetworkProxy::NoProxy);
        QCOMPARE(chooser.proxyFor(push).type(), QNetworkProxy::NoProxy);
        variables.insert("https_proxy", "http://u:pw@10.1.2.3:3128");
        QCOMPARE(written(chooser.proxyFor(jobs)), "http://u:pw@10.1.2.3:3128");
        QCOMPARE(written(chooser.proxyFor(session)), "http://u:pw@10.1.2.3:3128");
        variables.insert("https_proxy", "http://u:other@10.1.2.3:3128");
        QCOMPARE(written(chooser.proxyFor(jobs)), "http://u:other@10.1.2.3:3128");

        QCOMPARE(m_log, QStringList({
                            "[proxy] No proxy for https://shop.example",
                            "[proxy] No proxy for wss://ws.shop.example",
                            "[proxy] Using proxy 10.1.2.3:3128 for https://shop.example "
                            "(https_proxy)",
                        }));
    }

    // Pairing, the API, the channel authorisation and the push socket all go
    // through the proxy, and a ticket prints; the printer is dialled directly.
    void theBridgeWorksEndToEndThroughAProxy()
    {
        trustTheLoopbackCertificate();
        test::ConnectProxy proxy;
        useProxyForThisComputer(proxy);

        const QString token = QStringLiteral("tok-proxy-7a8b");
        test::LoopbackBackend backend(token, 0, 0, serverTls());
        test::FakePrinter printer(QHostAddress(QStringLiteral("127.0.0.62")));
        backend.bridge.printers = {test::FakeBridgeServer::printer(4, "127.0.0.62")};
        auto store = std::make_shared<test::MemoryStore>();
        SettingsStore::setBackend(store);
        backend.http.on(
            "/api/bridge/pair/redeem",
            test::HttpTestServer::Reply::json(201, "{\"token\":\"" + token.toUtf8() +
                                                       "\",\"device\":{\"name\":\"Till\"}}"));
        QCOMPARE(test::await(PairingService().pair("ab12cd", "Till", backend.serverUrl())), "Till");

        BridgeRuntime::Facilities facilities;
        facilities.printerPort = printer.port();
        BridgeRuntime runtime(std::move(facilities));
        test::await(runtime.start());
        QVERIFY(runtime.isPushConnected());
        const QByteArray ticket("\x1b@Table 4\n2x Soup\n\x1dV\x00", 20);
        const qint64 id = backend.queueAndAnnounce(4, "127.0.0.62", ticket);
        test::spinUntil([&] { return backend.bridge.acks.size() == 1; });
        QCOMPARE(backend.bridge.acks.first().id, id);
        QVERIFY(backend.bridge.acks.first().success);
        QList<QByteArray> jobs = printer.jobs();
        jobs.removeAll(QByteArray());
        QCOMPARE(jobs, QList<QByteArray>({ticket}));
        test::await(runtime.stop());

        const QString api = QStringLiteral("127.0.0.1:%1").arg(QUrl(backend.serverUrl()).port());
        const QString push = QStringLiteral("127.0.0.1:%1").arg(backend.push.port());
        QVERIFY2(proxy.tunnels().contains(api), qPrintable(proxy.tunnels().join(' ')));
        QVERIFY2(proxy.tunnels().contains(push), qPrintable(proxy.tunnels().join(' ')));
        for (const QString &line : proxy.requestLines()) {
            QVERIFY2(line == "CONNECT " + api + " HTTP/1.1" ||
                         line == "CONNECT " + push + " HTTP/1.1",
                     qPrintable(line));
        }
        const QString via =
            QStringLiteral("[proxy] Using proxy 127.0.0.1:%1 for ").arg(proxy.port());
        QCOMPARE(m_log.count(via + "https://" + api + " (https_proxy)"), 1);
        QCOMPARE(m_log.count(via + "wss://" + push + " (https_proxy)"), 1);
    }

    void theServersCertificateIsStillCheckedThroughTheProxy()
    {
        test::ConnectProxy proxy;
        useProxyForThisComputer(proxy);
        test::FakeClock clock;
        test::HttpTestServer server(clock, QHostAddress(QHostAddress::LocalHost), 0, serverTls());
        BridgeApiClient client(server.baseUrl(), "tok-proxy-1c2d",
                               std::make_shared<QtHttpClient>(clock));

        QCOMPARE(
            test::Pending<BridgeSession>(client.session()).failure<BridgeApiException>().message(),
            "Could not reach the server.");
        QCOMPARE(proxy.tunnels(), QStringList({QStringLiteral("127.0.0.1:%1").arg(server.port())}));
        QVERIFY(server.requests().isEmpty());
    }

    void theProxysCredentialsAreSentAndNeverLogged_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("works");
        QTest::newRow("the right password") << QByteArray("s3cr:t") << true;
        QTest::newRow("a wrong password fails the call") << QByteArray("wrong") << false;
    }

    void theProxysCredentialsAreSentAndNeverLogged()
    {
        QFETCH(QByteArray, password);
        QFETCH(bool, works);
        trustTheLoopbackCertificate();
        test::ConnectProxy proxy;
        proxy.requireCredentials("till@shop", password);
        qputenv(
            "https_proxy",
            QStringLiteral("http://till%40shop:s3cr%3At@127.0.0.1:%1").arg(proxy.port()).toUtf8());
        qputenv("no_proxy", "<-loopback>");
        const QString token = QStringLiteral("tok-proxy-3e4f");
        test::LoopbackBackend backend(token, 0, 0, serverTls());
        test::FakeClock clock;
        auto http = std::make_shared<QtHttpClient>(clock);
        BridgeApiClient client(backend.serverUrl(), token, http);
        const QByteArray expected = "Basic " + QByteArray("till@shop:s3cr:t").toBase64();

        if (!works) {
            QCOMPARE(test::Pending<BridgeSession>(client.session())
                         .failure<BridgeApiException>()
                         .message(),
                     "Could not reach the server.");
            QVERIFY(backend.http.requests().isEmpty());
            QVERIFY(proxy.tunnels().isEmpty());
        } else {
            test::await(client.session());
            QCOMPARE(backend.http.requests().size(), 1);
            QCOMPARE(backend.http.requests().first().path(), "/api/bridge/session");
            QVERIFY(connectPush(backend, token, clock, http, true));
            QCOMPARE(proxy.tunnels().size(), 2);
        }
        QVERIFY(proxy.authorizations().contains(expected));
        const QString log = m_log.join('\n');
        QVERIFY2(log.contains("[proxy] Using proxy 127.0.0.1:"), qPrintable(log));
        QVERIFY2(!log.contains("s3cr") && !log.contains("till"), qPrintable(log));
    }

    // The proxy named for every scheme is not used for this computer's
    // servers unless no_proxy says <-loopback>; a printer socket is told to
    // use none, so that no system or application setting takes it (Qt itself
    // leaves loopback out, so the printer here cannot show it by its traffic).
    void thisComputerIsReachedDirectlyAndPrintersAlways()
    {
        test::ConnectProxy proxy;
        for (const char *name : {"http_proxy", "https_proxy", "ws_proxy", "all_proxy"})
            qputenv(name, proxy.url().toUtf8());
        const QString token = QStringLiteral("tok-proxy-5a6b");
        test::LoopbackBackend backend(token);
        test::FakeClock clock;
        auto http = std::make_shared<QtHttpClient>(clock);

        test::await(BridgeApiClient(backend.serverUrl(), token, http).session());
        QCOMPARE(backend.http.requests().size(), 1);
        QVERIFY(connectPush(backend, token, clock, http, false));

        test::FakePrinter printer(QHostAddress(QStringLiteral("127.0.0.63")));
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
        std::unique_ptr<QTcpSocket> socket(test::await(dial(clock, "127.0.0.63", printer.port())));
        QCOMPARE(socket->proxy().type(), QNetworkProxy::NoProxy);
        socket->write("\x1b@ping\n");
        socket->disconnectFromHost();
        test::spinUntil([&] { return !printer.jobs().isEmpty(); });
        QCOMPARE(printer.jobs().first(), QByteArray("\x1b@ping\n"));

        QCOMPARE(proxy.requestLines(), QStringList());
        const QString log = m_log.join('\n');
        QVERIFY2(
            log.contains(
                QStringLiteral("[proxy] No proxy for %1 (this computer)").arg(backend.serverUrl())),
            qPrintable(log));
        QVERIFY2(
            log.contains(QStringLiteral("[proxy] No proxy for ws://127.0.0.1:%1 (this computer)")
                             .arg(backend.push.port())),
            qPrintable(log));
    }
};

QTEST_GUILESS_MAIN(TestProxy)
#include "tst_proxy.moc"
