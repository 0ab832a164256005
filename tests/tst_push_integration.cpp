/*
 * Runs ReverbPush over real loopback sockets while its timers follow a fake clock. A test builds a
 * RealtimeConfig, starts connect(), waits for the outcome through test::Pending, then provokes the
 * server side and reads what happened from local lists filled by callbacks and by the debug log
 * sink. Two kinds of waiting mix: delays such as the 5 s before a reconnect pass when the test
 * advances the clock, while socket traffic needs the Qt event loop, which test::spinUntil turns.
 * The log sink is shared by the process and refers to a local list, so a test puts an empty one
 * back before it ends.
 */
#include "fake_clock.h"
#include "http_test_server.h"
#include "pending.h"
#include "push_test_server.h"
#include "platform/debug_log.h"
#include "platform/qt_http_client.h"
#include "platform/web_socket_push_socket.h"
#include "push/reverb_push.h"
#include "version.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using Reply = test::HttpTestServer::Reply;

namespace {
// The push host comes from `server`, while the authorisation endpoint and the server URL both come
// from `api`. The client compares the push host with the server URL's host, so the two servers
// must share a host for a connection to be tried; aPushServerBesideTheApiServerHearsNothing breaks
// that match on purpose.
RealtimeConfig configFor(const test::PushTestServer &server, const test::HttpTestServer &api,
                         const QString &authPath, QList<RealtimeChannel> channels)
{
    RealtimeConfig config;
    config.key = QStringLiteral("app-key");
    config.host = server.host();
    config.port = server.port();
    config.scheme = QStringLiteral("http");
    // Plain concatenation: the path brings its own leading slash, as in "/auth", and an empty path
    // leaves the bare base URL.
    config.authEndpoint = api.baseUrl() + authPath;
    config.serverUrl = api.baseUrl();
    config.channels = std::move(channels);
    return config;
}
// Answers one WebSocket opening handshake, then writes only the head of a
// text frame that announces `announced` bytes.
class FrameHeadServer : public QObject
{
public:
    // The announced length is captured by value, so the handlers need nothing from the
    // constructor's frame once it has returned.
    explicit FrameHeadServer(quint64 announced)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this, announced] {
            QTcpSocket *socket = m_server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, announced] {
                // Peeking leaves the bytes in the socket's buffer. A request that arrives in
                // pieces is looked at again from its start on the next readyRead, until the blank
                // line that ends its headers is there.
                const QByteArray request = socket->peek(socket->bytesAvailable());
                if (!request.contains("\r\n\r\n"))
                    return;
                // Takes the request out of the buffer, so bytes that come later are not read as
                // the same handshake again.
                socket->readAll();
                QByteArray key;
                // The header's name is matched in lower case, but the key is cut from the
                // untouched line because base64 depends on case. The name with its colon is 18
                // characters long, and trimmed() also removes the carriage return that splitting
                // at the newline leaves.
                for (const QByteArray &line : request.split('\n')) {
                    if (line.toLower().startsWith("sec-websocket-key:"))
                        key = line.mid(18).trimmed();
                }
                // The client checks this value against the key it sent and gives up the handshake
                // when they differ, so a made-up answer would end the test before any frame is
                // read.
                const QByteArray accept =
                    QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                             QCryptographicHash::Sha1)
                        .toBase64();
                socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                              accept + "\r\n\r\n");
                // A final text frame, unmasked as server frames are, whose length field of 127
                // says that the real length follows in eight bytes.
                QByteArray head("\x81\x7f", 2);
                // Writes the length with its highest byte first. For 600 MiB, 629145600 or
                // 0x25800000, the eight bytes are 00 00 00 00 25 80 00 00.
                for (int shift = 56; shift >= 0; shift -= 8)
                    head.append(char((announced >> shift) & 0xff));
                // Nine bytes of payload follow the head and nothing after them, so a client that
                // waited for the whole frame would wait on.
                socket->write(head + "{\"event\":");
            });
        });
        // No port is given, so the system picks a free one; port() reads it once this has run.
        m_server.listen(QHostAddress::LocalHost);
    }

    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }

private:
    // Owns the accepted sockets as well: nextPendingConnection() returns children of the server,
    // which go when it goes.
    QTcpServer m_server;
};

} // namespace

// The push client against a loopback push server over real WebSockets, with
// a loopback authorisation endpoint that signs channels as the web app does.
class TestPushIntegration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once before the tests. The first test expects the same version in the path
    // that the client asks for.
    void initTestCase()
    {
        QCoreApplication::setApplicationVersion(QStringLiteral(BRIDGE_VERSION)); // as the host does
    }

    // One connection through its whole life: authorisation, an event, quiet time, a drop, the
    // reconnect, another event and the disconnect. The list `changes` tells the story in order and
    // must end as true, false, true, false.
    void connectAuthoriseReceiveSurviveADrop()
    {
        const QString token = QStringLiteral("bridge-token-6c1f");
        test::FakeClock clock;
        test::PushTestServer server(QStringLiteral("app-key"), "app-secret");
        test::HttpTestServer auth(clock);
        // Plays the web app's authorisation route: without the right token it answers 403,
        // otherwise it signs the socket id and channel name with the push server's own sign(), so
        // that server can accept the result.
        auth.setFallback([&](const test::HttpTestServer::Request &request) {
            if (request.header("X-Bridge-Token") != token.toUtf8())
                return Reply::json(403, "{\"message\":\"Unauthenticated.\"}");
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            const QString signature = server.sign(body.value("socket_id").toString(),
                                                  body.value("channel_name").toString());
            return Reply::json(200, QJsonDocument(QJsonObject{{"auth", signature}}).toJson());
        });

        // The last value of a channel makes it private. With true, "orders.5" is subscribed as
        // "private-orders.5" and goes through authorisation; with false, "kitchen" keeps its name.
        const RealtimeConfig config =
            configFor(server, auth, QStringLiteral("/broadcasting/auth"),
                      {{RealtimePurpose::print, QStringLiteral("orders.5"),
                        QStringLiteral("job.queued"), true},
                       {RealtimePurpose::print, QStringLiteral("kitchen"),
                        QStringLiteral("ticket.queued"), false}});

        QStringList log;
        setDebugLogSink([&](const QString &line) { log << line; });
        QList<bool> changes;
        QList<QJsonObject> events;
        // The empty second argument leaves the client on real sockets; tst_push_link.cpp passes a
        // fake socket factory there. Fixed zero jitter makes the reconnect delay exactly 5 s,
        // which the log line and the clock steps below rely on.
        ReverbPush push(clock, {}, std::make_shared<QtHttpClient>(clock), Jitter::fixed(0));
        test::Pending<bool> connecting(push.connect(
            token, config, [&](bool up) { changes << up; },
            [&](RealtimePurpose, const QJsonObject &payload) { events << payload; }));

        QVERIFY(connecting.get());
        QCOMPARE(changes, QList<bool>({true}));
        QCOMPARE(server.lastPath(),
                 "/app/app-key?protocol=7&client=quorvelin-bridge&version=" BRIDGE_VERSION);
        QCOMPARE(server.subscribed(), QStringList({"private-orders.5", "kitchen"}));
        QVERIFY(server.rejected().isEmpty());

        server.trigger("private-orders.5", "job.queued", R"({"job_id":41})");
        test::spinUntil([&] { return events.size() == 1; });
        QCOMPARE(events.first().value("job_id").toInt(), 41);

        // A ping gets its pong, which keeps the heartbeat satisfied.
        clock.advance(30s);
        clock.advance(30s);
        clock.advance(30s);
        // The clock has moved 90 s in all, and still no second change is reported.
        QCOMPARE(changes, QList<bool>({true}));

        // The closing reaches the client through a real socket, so the test has to turn the event
        // loop until the change is reported.
        server.dropAll();
        test::spinUntil([&] { return changes.size() == 2; });
        QCOMPARE(changes.last(), false);
        QVERIFY(log.contains("[push] reconnect in 5s"));
        // Brings the reconnect due. The new handshake and subscriptions again travel over sockets,
        // hence the wait that follows.
        clock.advance(5s);
        test::spinUntil([&] { return changes.size() == 3; });
        QCOMPARE(changes.last(), true);
        QCOMPARE(server.connectionCount(), 2);
        // The server's list grows over both connections: two channels, each subscribed twice, make
        // four.
        QCOMPARE(server.subscribed().size(), 4);

        server.trigger("kitchen", "ticket.queued", R"({"job_id":42})");
        test::spinUntil([&] { return events.size() == 2; });

        // Disconnecting reports a last false, which is why the list gains a fourth entry.
        test::await(push.disconnect());
        QCOMPARE(changes, QList<bool>({true, false, true, false}));
        setDebugLogSink({});
        // The token went out with the authorisation request, yet no line of the debug log may
        // repeat it.
        QVERIFY(!log.join('\n').contains(token));
    }

    // Rows on both sides of the limit: exactly the limit arrives, one byte more drops the
    // connection. The row in 16 KiB frames has no single frame over the limit, so it passes only
    // if the client adds up the frames of a message.
    void aPushMessageOver64KiBFailsTheConnectionWhichComesBack_data()
    {
        QTest::addColumn<int>("size");      // of the whole frame's text
        QTest::addColumn<int>("frameSize"); // 0: one frame
        QTest::addColumn<bool>("dropped");
        // Cast to int because QFETCH needs the same type as the column was declared with.
        const int limit = int(WebSocketPushSocket::maxMessageBytes);
        QTest::newRow("one frame of 64 KiB arrives") << limit << 0 << false;
        QTest::newRow("one frame a byte over") << limit + 1 << 0 << true;
        QTest::newRow("a message over it in 16 KiB frames") << limit + 1 << 16 * 1024 << true;
        QTest::newRow("a frame of 600 KiB") << 600 * 1024 << 0 << true;
    }

    // For each row, sends one message of an exact size. A message that fits must arrive without a
    // drop; a larger one must deliver nothing, end the connection with a logged reason, and leave
    // the client able to reconnect and receive again.
    void aPushMessageOver64KiBFailsTheConnectionWhichComesBack()
    {
        QFETCH(int, size);
        QFETCH(int, frameSize);
        QFETCH(bool, dropped);
        test::FakeClock clock;
        test::PushTestServer server(QStringLiteral("app-key"), "app-secret");
        test::HttpTestServer api(clock);
        const RealtimeConfig config = configFor(server, api, QStringLiteral("/auth"),
                                                {{RealtimePurpose::print, QStringLiteral("kitchen"),
                                                  QStringLiteral("ticket.queued"), false}});
        QStringList log;
        setDebugLogSink([&](const QString &line) { log << line; });
        QList<bool> changes;
        QList<QJsonObject> events;
        ReverbPush push(clock, {}, std::make_shared<QtHttpClient>(clock), Jitter::fixed(0));
        test::Pending<bool> connecting(push.connect(
            "t", config, [&](bool up) { changes << up; },
            [&](RealtimePurpose, const QJsonObject &payload) { events << payload; }));
        QVERIFY(connecting.get());
        // Set after connecting, so the frame size is changed only once the handshake and
        // subscription are done.
        if (frameSize)
            server.setOutgoingFrameSize(frameSize);

        // The frame exactly `size` bytes long, as the server writes it.
        const auto frameOf = [](const QByteArray &data) {
            // The payload travels as a string inside the JSON, so each of its quotes is escaped
            // and costs an extra byte. Building the frame and measuring it takes that into
            // account.
            return QJsonDocument(QJsonObject{{"event", "ticket.queued"},
                                             {"data", QString::fromUtf8(data)},
                                             {"channel", "kitchen"}})
                .toJson(QJsonDocument::Compact);
        };
        const QByteArray head = "{\"job_id\":1,\"pad\":\"";
        const QByteArray tail = "\"}";
        // Measures the frame with an empty pad, then fills the difference with 'x', which needs no
        // escaping and so adds one byte each. The empty frame is 82 bytes, so the 600 KiB row gets
        // 614400 - 82 = 614318 of them.
        const QByteArray data = head + QByteArray(size - frameOf(head + tail).size(), 'x') + tail;
        QCOMPARE(frameOf(data).size(), size);
        server.trigger("kitchen", "ticket.queued", data);
        // This branch returns early, so it has to disconnect and clear the log sink itself.
        if (!dropped) {
            test::spinUntil([&] { return events.size() == 1; });
            QCOMPARE(changes, QList<bool>({true}));
            test::await(push.disconnect());
            setDebugLogSink({});
            return;
        }
        test::spinUntil([&] { return changes.size() == 2; });
        QCOMPARE(changes.last(), false);
        QVERIFY(events.isEmpty());
        // The second argument prints the whole log when the expected line is missing.
        QVERIFY2(log.contains(QStringLiteral("[push] stream error: a push message over %1 bytes")
                                  .arg(WebSocketPushSocket::maxMessageBytes)),
                 qPrintable(log.join('\n')));
        QVERIFY(log.contains("[push] reconnect in 5s"));

        // The next connection works, and takes what fits.
        clock.advance(5s);
        test::spinUntil([&] { return changes.size() == 3; });
        QCOMPARE(changes.last(), true);
        QCOMPARE(server.connectionCount(), 2);
        server.trigger("kitchen", "ticket.queued", R"({"job_id":2})");
        test::spinUntil([&] { return events.size() == 1; });
        QCOMPARE(events.first().value("job_id").toInt(), 2);
        test::await(push.disconnect());
        setDebugLogSink({});
    }

    // The frame's bytes never come: what ends the connection is its head.
    void aFrameAnnouncing600MiBEndsTheConnectionAtItsHead()
    {
        test::FakeClock clock;
        FrameHeadServer server(600ULL * 1024 * 1024);
        RealtimeConfig config;
        config.key = QStringLiteral("app-key");
        // Written out because FrameHeadServer offers only a port. The server URL below names the
        // same host, as the client requires, and no authorisation endpoint is set since the one
        // channel is public.
        config.host = QStringLiteral("127.0.0.1");
        config.port = server.port();
        config.scheme = QStringLiteral("http");
        config.serverUrl = QStringLiteral("http://127.0.0.1");
        config.channels = {{RealtimePurpose::print, QStringLiteral("kitchen"),
                            QStringLiteral("ticket.queued"), false}};
        QStringList log;
        setDebugLogSink([&](const QString &line) { log << line; });
        ReverbPush push(clock, {}, std::make_shared<QtHttpClient>(clock), Jitter::fixed(0));
        test::Pending<bool> connecting(push.connect("t", config, {}, {}));
        QVERIFY(!connecting.get()); // well within the handshake's 15 s: the clock stood still
        QVERIFY2(log.contains(QStringLiteral("[push] stream error: a push message over %1 bytes")
                                  .arg(WebSocketPushSocket::maxMessageBytes)),
                 qPrintable(log.join('\n')));
        // A first connection that fails is retried like one that drops, so the disconnect below
        // also has a pending reconnect to end.
        QVERIFY(log.contains("[push] reconnect in 5s"));
        test::await(push.disconnect());
        setDebugLogSink({});
    }

    // Another loopback address is another computer as far as the rule goes:
    // a listener there hears nothing, while the API server's own host works.
    void aPushServerBesideTheApiServerHearsNothing()
    {
        test::FakeClock clock;
        test::PushTestServer server(QStringLiteral("app-key"), "app-secret");
        test::HttpTestServer api(clock);
        QTcpServer beside;
        QVERIFY(beside.listen(QHostAddress(QStringLiteral("127.0.0.9")), 0));
        int heard = 0;
        // Counts connections as they are accepted; the loop ends when nextPendingConnection()
        // returns null.
        QObject::connect(&beside, &QTcpServer::newConnection, &beside, [&] {
            while (QTcpSocket *socket = beside.nextPendingConnection()) {
                ++heard;
                socket->deleteLater();
            }
        });
        QStringList log;
        setDebugLogSink([&](const QString &line) { log << line; });
        ReverbPush push(clock, {}, std::make_shared<QtHttpClient>(clock), Jitter::fixed(0));
        RealtimeConfig config = configFor(server, api, {},
                                          {{RealtimePurpose::print, QStringLiteral("kitchen"),
                                            QStringLiteral("ticket.queued"), false}});
        // Only the push host and port change; the server URL still names the API server, so the
        // two hosts now differ.
        config.host = QStringLiteral("127.0.0.9");
        config.port = beside.serverPort();
        test::Pending<bool> refused(push.connect("t", config, {}, {}));
        QVERIFY(!refused.get(2s));
        // Far beyond the 5 s delay, so a scheduled reconnect would have come due. The event loop
        // then gets a turn, so that a connection made to the listener could be counted before the
        // check.
        clock.advance(10min); // no reconnect asks again
        QCoreApplication::processEvents();
        QCOMPARE(heard, 0);
        QVERIFY2(!log.filter("[push] connect refused: ").isEmpty(), qPrintable(log.join('\n')));

        // The same ReverbPush is used again with a matching host: a refusal must not keep a later
        // connect() from working.
        config.host = server.host();
        config.port = server.port();
        test::Pending<bool> accepted(push.connect("t", config, {}, {}));
        QVERIFY(accepted.get());
        QCOMPARE(server.connectionCount(), 1);
        QCOMPARE(heard, 0);
        test::await(push.disconnect());
        setDebugLogSink({});
    }

    // The authorisation endpoint answers 200, so the client goes on to subscribe with the
    // signature it was given. It is the push server that rejects the channel, and its error must
    // make connect() come out false.
    void aWrongSignatureIsRefusedByTheServer()
    {
        test::FakeClock clock;
        test::PushTestServer server(QStringLiteral("app-key"), "app-secret");
        test::HttpTestServer auth(clock);
        auth.on("/auth", Reply::json(200, "{\"auth\":\"app-key:forged\"}"));
        const RealtimeConfig config =
            configFor(server, auth, QStringLiteral("/auth"),
                      {{RealtimePurpose::print, QStringLiteral("orders.5"),
                        QStringLiteral("job.queued"), true}});
        QStringList log;
        setDebugLogSink([&](const QString &line) { log << line; });
        ReverbPush push(clock, {}, std::make_shared<QtHttpClient>(clock), Jitter::fixed(0));
        test::Pending<bool> connecting(push.connect("t", config, {}, {}));
        QVERIFY(!connecting.get());
        QCOMPARE(server.rejected(), QStringList({"private-orders.5"}));
        QVERIFY(!log.filter("[push] failing connection: server error:").isEmpty());
        test::await(push.disconnect());
        setDebugLogSink({});
    }
};

// Sockets and timers need an event loop but no window, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestPushIntegration)
#include "tst_push_integration.moc"
