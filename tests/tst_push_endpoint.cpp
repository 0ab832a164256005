#include "push/push_endpoint.h"

#include <QtTest>

using namespace bridge;

namespace {

RealtimeConfig block(const QString &scheme, const QString &host, qint64 port, const QString &key)
{
    RealtimeConfig config;
    config.scheme = scheme;
    config.host = host;
    config.port = port;
    config.key = key;
    return config;
}

const QString query = QStringLiteral("?protocol=7&client=quorvelin-bridge&version=2.7.1");
const QString notTheServer = QStringLiteral("outside its own domain");
const QString unencrypted = QStringLiteral("unencrypted push connection to another computer");
const QString badKey = QStringLiteral("push key is not in a form");

} // namespace

// Where a realtime block may send the push connection: nothing is resolved.
class TestPushEndpoint : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void check_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("host");
        QTest::addColumn<qint64>("port");
        QTest::addColumn<QString>("key");
        // The URL when accepted, else a part of the refusal.
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("refusal");

        const QString api = QStringLiteral("https://api.shop.example");
        QTest::newRow("https on the server's own host is wss")
            << api << "https"
            << "api.shop.example" << 443LL << "app-key"
            << "wss://api.shop.example:443/app/app-key" + query << "";
        QTest::newRow("wss on any port of the server's host")
            << api << "wss"
            << "API.Shop.Example" << 6001LL << "app-key"
            << "wss://api.shop.example:6001/app/app-key" + query << "";
        QTest::newRow("a sibling in the server's domain")
            << api << "wss"
            << "ws.shop.example" << 443LL << "k.1_x-Y"
            << "wss://ws.shop.example:443/app/k.1_x-Y" + query << "";
        QTest::newRow("a deeper name in the server's domain")
            << api << "wss"
            << "eu.ws.shop.example" << 443LL << "k"
            << "wss://eu.ws.shop.example:443/app/k" + query << "";
        QTest::newRow("the domain above the server's is not its site")
            << "https://shop.example"
            << "wss"
            << "evil.example" << 443LL << "k"
            << "" << notTheServer;
        QTest::newRow("another domain") << api << "wss"
                                        << "push.other.example" << 443LL << "k"
                                        << "" << notTheServer;
        QTest::newRow("a name that only ends like the domain") << api << "wss"
                                                               << "evilshop.example" << 443LL << "k"
                                                               << "" << notTheServer;
        QTest::newRow("a host carrying a user and a path")
            << api << "wss"
            << "evil.example/x@api.shop.example" << 443LL << "k"
            << ""
            << "not a host name";
        QTest::newRow("plain ws to another computer") << api << "http"
                                                      << "api.shop.example" << 80LL << "k"
                                                      << "" << unencrypted;
        QTest::newRow("an unknown scheme is plain, so refused off loopback")
            << api << "ftp"
            << "api.shop.example" << 8080LL << "k"
            << "" << unencrypted;
        QTest::newRow("port 80 on the same loopback host is fine")
            << "http://127.0.0.1:8000"
            << "http"
            << "127.0.0.1" << 80LL << "app-key"
            << "ws://127.0.0.1:80/app/app-key" + query << "";
        QTest::newRow("localhost beside localhost may be plain")
            << "http://localhost:8000"
            << "ws"
            << "localhost" << 6001LL << "k"
            << "ws://localhost:6001/app/k" + query << "";
        QTest::newRow("IPv6 loopback beside itself") << "http://[::1]:8000"
                                                     << "http"
                                                     << "[::1]" << 6001LL << "k"
                                                     << "ws://[::1]:6001/app/k" + query << "";
        QTest::newRow("another loopback address is another host") << "http://127.0.0.1:8000"
                                                                  << "http"
                                                                  << "127.0.0.9" << 80LL << "k"
                                                                  << "" << notTheServer;
        QTest::newRow("an IP address beside a name") << api << "wss"
                                                     << "192.0.2.7" << 443LL << "k"
                                                     << "" << notTheServer;
        QTest::newRow("a name beside an IP address") << "https://192.0.2.7"
                                                     << "wss"
                                                     << "api.shop.example" << 443LL << "k"
                                                     << "" << notTheServer;
        QTest::newRow("IP addresses that differ") << "https://192.0.2.7"
                                                  << "wss"
                                                  << "192.0.2.8" << 443LL << "k"
                                                  << "" << notTheServer;
        QTest::newRow("a key climbing out of the path with a query")
            << "http://127.0.0.1"
            << "http"
            << "127.0.0.1" << 80LL << "../../cgi-bin/reboot.cgi?confirm=1&x="
            << "" << badKey;
        QTest::newRow("a key of dots alone") << api << "wss"
                                             << "api.shop.example" << 443LL << ".."
                                             << "" << badKey;
        QTest::newRow("a key with a percent sign") << api << "wss"
                                                   << "api.shop.example" << 443LL << "a%2Fb"
                                                   << "" << badKey;
        QTest::newRow("a key over 128 characters")
            << api << "wss"
            << "api.shop.example" << 443LL << QString(129, 'k') << "" << badKey;
        QTest::newRow("a key of 128 characters")
            << api << "wss"
            << "api.shop.example" << 443LL << QString(128, 'k')
            << "wss://api.shop.example:443/app/" + QString(128, 'k') + query << "";
        QTest::newRow("a port that does not exist") << api << "wss"
                                                    << "api.shop.example" << 70000LL << "k"
                                                    << ""
                                                    << "port";
        QTest::newRow("no known server") << ""
                                         << "wss"
                                         << "api.shop.example" << 443LL << "k"
                                         << ""
                                         << "server's address";
    }

    void check()
    {
        QFETCH(QString, server);
        QFETCH(QString, scheme);
        QFETCH(QString, host);
        QFETCH(qint64, port);
        QFETCH(QString, key);
        QFETCH(QString, url);
        QFETCH(QString, refusal);
        const PushEndpoint::Result result =
            PushEndpoint::check(server, block(scheme, host, port, key), QStringLiteral("2.7.1"));
        if (refusal.isEmpty()) {
            QVERIFY2(result.accepted(), qPrintable(result.refusal));
            QCOMPARE(result.url.toString(QUrl::FullyEncoded), url);
        } else {
            QVERIFY2(result.refusal.contains(refusal), qPrintable(result.refusal));
            QVERIFY(result.url.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestPushEndpoint)
#include "tst_push_endpoint.moc"
