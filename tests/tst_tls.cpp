#include "fake_clock.h"
#include "fake_printer.h"
#include "http_test_server.h"
#include "loopback_backend.h"
#include "memory_store.h"
#include "pending.h"
#include "platform/debug_log.h"
#include "platform/qt_http_client.h"
#include "server/bridge_api_client.h"
#include "server/bridge_api_exception.h"
#include "engine/bridge_runtime.h"
#include "pairing/pairing_service.h"
#include "push/reverb_push.h"
#include "pairing/settings_store.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

// The server on loopback over HTTPS and WSS with a self-signed certificate:
// refused until the test trusts it, then used end to end.
class TestTls : public QObject
{
    Q_OBJECT

    QSslConfiguration m_defaultTls = QSslConfiguration::defaultConfiguration();

    static QByteArray fixture(const char *name)
    {
        QFile file(QStringLiteral(BRIDGE_TEST_DATA "/tls/") + QLatin1String(name));
        // Ends the run at once: an empty certificate would make later TLS failures look like the
        // refusal under test.
        if (!file.open(QIODevice::ReadOnly))
            qFatal("missing test certificate %s", name);
        return file.readAll();
    }

    static QSslCertificate certificate() { return QSslCertificate(fixture("loopback.crt")); }

    static QSslConfiguration serverTls()
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificate());
        tls.setPrivateKey(QSslKey(fixture("loopback.key"), QSsl::Rsa));
        // The server asks its clients for no certificate. This does not loosen the clients' own
        // check of the server.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        return tls;
    }

private Q_SLOTS:
    // Qt Test calls this after each test function, also after a failed check has returned early
    // from it, so no trust or store leaks into the next test.
    void cleanup()
    {
        QSslConfiguration::setDefaultConfiguration(m_defaultTls);
        SettingsStore::setBackend({});
        // The first test's sink refers to its local list, which is gone by now.
        setDebugLogSink({});
    }

    void anUntrustedCertificateFailsEveryCallAndNothingIsSent()
    {
        QVERIFY(!certificate().isNull());
        const QString token = QStringLiteral("tok-tls-0a1b");
        test::LoopbackBackend backend(token, 0, 0, serverTls());
        QVERIFY(backend.serverUrl().startsWith("https://127.0.0.1:"));
        test::FakeClock clock;
        auto http = std::make_shared<QtHttpClient>(clock);
        const auto unreachable = [](auto task) {
            using T = typename decltype(task)::value_type;
            return test::Pending<T>(std::move(task))
                .template failure<BridgeApiException>()
                .message();
        };

        QCOMPARE(unreachable(PairingService(http).pair("ab12cd", "Till", backend.serverUrl())),
                 "Could not reach the server.");
        BridgeApiClient client(backend.serverUrl(), token, http);
        QCOMPARE(unreachable(client.session()), "Could not reach the server.");
        QCOMPARE(unreachable(client.printers()), "Could not reach the server.");
        QCOMPARE(unreachable(client.pull({1})), "Could not reach the server.");
        QCOMPARE(unreachable(client.ackJob(7, true)), "Could not reach the server.");
        QVERIFY(backend.http.requests().isEmpty()); // not a byte of a request got through

        // The push client refuses the server and tries again on its ladder.
        QStringList log;
        setDebugLogSink([&](const QString &line) { log << line; });
        RealtimeConfig config;
        config.key = QStringLiteral("app-key");
        config.host = backend.push.host();
        config.port = backend.push.port();
        config.scheme = QStringLiteral("https");
        config.authEndpoint = backend.serverUrl() + "/broadcasting/auth";
        config.serverUrl = backend.serverUrl();
        config.channels = {{RealtimePurpose::print, QStringLiteral("orders.5"),
                            QStringLiteral("job.queued"), true}};
        ReverbPush push(clock, {}, http, Jitter::fixed(0));
        test::Pending<bool> connecting(push.connect(
            token, config, [](bool) {}, [](RealtimePurpose, const QJsonObject &) {}));
        QVERIFY(!connecting.get());
        const auto refusals = [&] {
            return log.filter(QRegularExpression("^\\[push\\] stream error: .*certificate")).size();
        };
        QCOMPARE(refusals(), 1);
        QVERIFY2(log.contains("[push] reconnect in 5s"), qPrintable(log.join('\n')));
        clock.advance(5s);
        test::spinUntil([&] { return refusals() == 2; });
        QVERIFY(log.contains("[push] reconnect in 10s"));
        QVERIFY(!push.isConnected());
        // No upgrade request and no channel authorisation got through.
        QCOMPARE(backend.push.connectionCount(), 0);
        QVERIFY(backend.http.requests().isEmpty());
        test::await(push.disconnect());
        QVERIFY(!log.join('\n').contains(token));
    }

    // Between https servers a redirect goes on, without the token.
    void anHttpsRedirectToAnotherPortIsFollowedWithoutTheToken()
    {
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificate(certificate());
        QSslConfiguration::setDefaultConfiguration(trusting);
        test::FakeClock clock;
        const QString token = QStringLiteral("tok-tls-4e5f");
        const QHostAddress loopback(QHostAddress::LocalHost);
        test::HttpTestServer server(clock, loopback, 0, serverTls());
        test::HttpTestServer other(clock, loopback, 0, serverTls());
        server.on("/api/bridge/session",
                  test::HttpTestServer::Reply::redirect(302, other.baseUrl().toUtf8() + "/moved"));
        other.on("/moved", test::HttpTestServer::Reply::json(200, "{\"user\":{\"name\":\"Ana\"}}"));
        BridgeApiClient client(server.baseUrl(), token, std::make_shared<QtHttpClient>(clock));

        QCOMPARE(test::await(client.session()).userName, "Ana");
        QCOMPARE(server.requests().first().header("X-Bridge-Token"), token.toUtf8());
        QCOMPARE(other.requests().size(), 1);
        QCOMPARE(other.requests().first().header("X-Bridge-Token"), QByteArray());
    }

    // A server on this computer that speaks https is not taken for a
    // plain-http one: only its https answer counts.
    void anHttpsServerOnThisComputerIsNotTakenForPlainHttp()
    {
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificate(certificate());
        QSslConfiguration::setDefaultConfiguration(trusting);
        test::FakeClock clock;
        test::HttpTestServer server(clock, QHostAddress(QHostAddress::LocalHost), 0, serverTls());
        server.setFallback(
            [](const auto &) { return test::HttpTestServer::Reply::json(404, "{}"); });
        const PairingService pairing(std::make_shared<QtHttpClient>(clock));
        test::Pending<std::optional<QString>> asking(
            pairing.plainHttpInstead(server.baseUrl(), 2s));
        test::spinUntil([&] { return !server.requests().isEmpty(); });
        clock.advance(2s); // the plain-http question gets no answer from a TLS server
        QCOMPARE(asking.get(), std::nullopt);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().path(), "/");
    }

    void aTrustedCertificateWorksEndToEnd()
    {
        // A self-signed certificate is its own issuer, so adding it as a CA is enough to trust it.
        // It becomes the default before any client is created.
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificate(certificate());
        QSslConfiguration::setDefaultConfiguration(trusting);

        const QString token = QStringLiteral("tok-tls-2c3d");
        test::LoopbackBackend backend(token, 0, 0, serverTls());
        test::FakePrinter printer(QHostAddress(QStringLiteral("127.0.0.61")));
        // Printer 3 carries the address on which the fake printer listens, so a job for it really
        // reaches that socket.
        backend.bridge.printers = {test::FakeBridgeServer::printer(3, "127.0.0.61")};

        // Paired over HTTPS into an empty store.
        auto store = std::make_shared<test::MemoryStore>();
        // Pairing writes the token into this store. The runtime below is handed no token directly,
        // so it depends on what pairing saved.
        SettingsStore::setBackend(store);
        backend.http.on(
            "/api/bridge/pair/redeem",
            test::HttpTestServer::Reply::json(201, "{\"token\":\"" + token.toUtf8() +
                                                       "\",\"device\":{\"name\":\"Till\"}}"));
        QCOMPARE(test::await(PairingService().pair("ab12cd", "Till", backend.serverUrl())), "Till");
        QCOMPARE(store->values.value("bridge_token").toString(), token);

        BridgeRuntime::Facilities facilities;
        // The fake printer has a port of its own, which the runtime must be told.
        facilities.printerPort = printer.port();
        BridgeRuntime runtime(std::move(facilities));
        test::await(runtime.start());
        QVERIFY(runtime.isPushConnected());
        QCOMPARE(backend.push.subscribed(), QStringList({"private-orders.5"}));

        const QByteArray ticket("\x1b@Table 9\n1x Tea\n\x1dV\x00", 19);
        const qint64 id = backend.queueAndAnnounce(3, "127.0.0.61", ticket);
        test::spinUntil([&] { return backend.bridge.acks.size() == 1; });
        QCOMPARE(backend.bridge.acks.first().id, id);
        QVERIFY(backend.bridge.acks.first().success);
        QList<QByteArray> jobs = printer.jobs();
        // With empty entries dropped, the list must hold the ticket exactly once, so a second
        // print would fail the comparison too.
        jobs.removeAll(QByteArray());
        QCOMPARE(jobs, QList<QByteArray>({ticket}));
        // Awaited while the backend and the printer still exist, as the runtime talks to both.
        test::await(runtime.stop());
    }
};

QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
