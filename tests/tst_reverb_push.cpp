/*
 * Drives a ReverbPush client from connect to teardown without a real push server. A test starts a
 * connect, plays the server by feeding frames to the newest fake socket, and moves a fake clock by
 * hand, so time-outs and back-off can be checked to the millisecond. Results are read from three
 * records the fixture shares between tests and callbacks: the log lines, the up/down reports and
 * the delivered payloads. Order matters: a socket has to be established before its channels can be
 * confirmed, and the newest socket must be fetched again after each reconnection. Channel
 * authorisation is answered by a local HTTP server or by one in memory.
 */
#include "fake_bridge_server.h"
#include "fake_clock.h"
#include "fake_push_socket.h"
#include "http_test_server.h"
#include "pending.h"
#include "platform/debug_log.h"
#include "platform/qt_http_client.h"
#include "push/reverb_push.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using Reply = test::HttpTestServer::Reply;

namespace {

// The name is given bare: for a private channel the client puts "private-" in front on the wire,
// so "orders.5" is subscribed and confirmed as "private-orders.5". The purpose is fixed because
// the event callback in connect() checks for it.
RealtimeChannel channel(const QString &name, bool isPrivate,
                        const QString &event = QStringLiteral("job.queued"))
{
    RealtimeChannel c;
    c.purpose = RealtimePurpose::print;
    c.name = name;
    c.event = event;
    c.isPrivate = isPrivate;
    return c;
}

// The baseline that passes the client's endpoint check, because host is also the host of
// serverUrl. A test that moves one of the two has to move the other, or the connect is refused
// before a socket is opened. The scheme keeps the default of RealtimeConfig.
RealtimeConfig publicConfig(QList<RealtimeChannel> channels = {channel("bridge.4", false)})
{
    RealtimeConfig config;
    config.key = "app-key";
    config.host = "push.example";
    config.port = 443;
    config.channels = std::move(channels);
    config.serverUrl = "https://push.example";
    return config;
}

// Text that is not a JSON object gives an empty object, so a later lookup fails its comparison
// instead of crashing the test.
QJsonObject frameOf(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace

// Qt Test runs init() and cleanup() around each test slot, and around each row of a data-driven
// one, so no row sees the client, clock or records of the row before. A slot named with the ending
// _data supplies the rows for the slot of the same name.
class TestReverbPush : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::FakeClock> clock;
    // Keeps the sockets it made reachable through last(), the URLs asked for in urls and a journal
    // per socket. urls.size() is therefore the number of connection attempts so far, which is how
    // the tests detect a reconnection.
    std::unique_ptr<test::FakePushSocketFactory> factory;
    // Declared after the clock and the factory it is built from, so it is destroyed before them.
    std::unique_ptr<ReverbPush> push;
    // Each line that reaches the debug sink between init() and cleanup(), in order. Several tests
    // compare the whole list, so an additional log line in the client makes them fail.
    QStringList log;
    // One entry per up/down report. An attempt that fails before it was connected must add nothing
    // here; a drop after being connected adds a single false.
    QList<bool> changes;
    QList<QJsonObject> events;

    // Starts the attempt at once and returns while it is still open, so the caller can play the
    // server's part before asking for the result. A config that is turned down straight away comes
    // back already done.
    test::Pending<bool> connect(const RealtimeConfig &config, const QString &token = "tok-secret")
    {
        return test::Pending<bool>(push->connect(
            token, config, [this](bool up) { changes << up; },
            [this](RealtimePurpose purpose, const QJsonObject &payload) {
                // QVERIFY returns from the lambda and not from the test, so a wrong purpose marks
                // the test as failed and the payload is left out of events.
                QVERIFY(purpose == RealtimePurpose::print);
                events << payload;
            }));
    }

    // An owner that awaits connect and then acts on the result. It is static and takes the client
    // as a plain pointer, because the client may be destroyed while this coroutine is suspended;
    // after the await it does not touch the pointer again.
    static QCoro::Task<> connectThen(ReverbPush *push, ReverbPush::ConnectionCallback onChange,
                                     ReverbPush::EventCallback onEvent,
                                     std::function<void(bool)> afterwards)
    {
        QString token = "t";
        RealtimeConfig config = publicConfig();
        auto connecting = push->connect(std::move(token), std::move(config), std::move(onChange),
                                        std::move(onEvent));
        const bool connected = co_await std::move(connecting);
        // May destroy the client, with the client's own completion of the attempt possibly still
        // on the call stack.
        afterwards(connected);
    }

    // Connects with one public channel and goes all the way to connected.
    void connectFully()
    {
        // Leaves changes at {true} and one URL in the factory, which is the starting point the
        // callers count from. The subscribe frame stays in the socket's sent list, so tests that
        // count pings clear that list first.
        auto pending = connect(publicConfig());
        factory->last()->established();
        factory->last()->confirm("bridge.4");
        QVERIFY(pending.get());
    }

    // One line per scheduled wait, oldest first. The pattern ends in "in ", so the "[push]
    // reconnecting…" line, written when the wait is over, does not match.
    QStringList reconnectLines() const
    {
        return log.filter(QRegularExpression("^\\[push\\] reconnect in "));
    }

private Q_SLOTS:
    // The previous cleanup() has already destroyed the client, so replacing the clock and factory
    // here leaves nothing running on the old ones.
    void init()
    {
        clock = std::make_unique<test::FakeClock>();
        factory = std::make_unique<test::FakePushSocketFactory>();
        // With a fixed random share of 0 each wait is exactly its ladder step, which lets most
        // tests expect a round 5 s or 10 s.
        push = std::make_unique<ReverbPush>(
            *clock, factory->make(), std::make_shared<QtHttpClient>(*clock), Jitter::fixed(0));
        log.clear();
        changes.clear();
        events.clear();
        setDebugLogSink([this](const QString &line) { log << line; });
    }

    // The client goes first, while the sink, the clock and the factory still exist for whatever
    // its destruction triggers.
    void cleanup()
    {
        push.reset();
        QCoreApplication::processEvents();
        // Without a running event loop, processEvents() does not carry out deleteLater().
        // Delivering those deletions here keeps sockets of this test from living on into the next
        // one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The sink captures this fixture, so it is taken out once the test is over.
        setDebugLogSink({});
    }

    void urls_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("url");
        // The version at the end is the one urls() gives to the application before it builds the
        // URL; the two have to be changed together.
        const QString query = "/app/app-key?protocol=7&client=quorvelin-bridge&version=2.7.1";
        QTest::newRow("https is wss") << "https" << 443 << "wss://push.example:443" + query;
        QTest::newRow("wss is wss") << "wss" << 6001 << "wss://push.example:6001" + query;
        // Plain ws goes only to this computer; PushEndpoint holds the whole rule.
        QTest::newRow("http off loopback is refused") << "http" << 80 << "";
        QTest::newRow("anything else is plain, so refused") << "ftp" << 8080 << "";
    }

    // Host and key stay those of publicConfig(), so scheme and port alone decide the outcome. The
    // port is expected in the result even when it is the scheme's own, as in wss with 443.
    void urls()
    {
        QFETCH(QString, scheme);
        QFETCH(int, port);
        QFETCH(QString, url);
        // The version the executable gave the application.
        QCoreApplication::setApplicationVersion(QStringLiteral("2.7.1"));
        RealtimeConfig config = publicConfig();
        config.scheme = scheme;
        config.port = port;
        QCOMPARE(ReverbPush::urlFor(config).toString(), url);
    }

    // The step doubles from 5 s and is capped at 120 s: attempt 4 gives 80, attempt 5 would give
    // 160 and is held at 120, as are the later ones.
    void reconnectLadder()
    {
        QList<qint64> delays;
        for (qint64 attempt = 0; attempt < 9; ++attempt)
            delays << ReverbPush::reconnectDelay(attempt).count();
        QCOMPARE(delays, QList<qint64>({5, 10, 20, 40, 80, 120, 120, 120, 120}));
        // A negative attempt counts as attempt 0 and does not shorten the wait.
        QCOMPARE(ReverbPush::reconnectDelay(-3).count(), 5);
    }

    // The data of a frame may be an object or a string that itself holds JSON. Whatever does not
    // end up as an object gives an empty payload, so handlers can look up keys without checking
    // the shape first.
    void payloads_data()
    {
        QTest::addColumn<QJsonValue>("data");
        QTest::addColumn<int>("keys");
        QTest::newRow("an object") << QJsonValue(QJsonObject{{"a", 1}}) << 1;
        QTest::newRow("a string holding an object") << QJsonValue("{\"a\":1,\"b\":2}") << 2;
        // Valid JSON, but not an object, so it counts the same as junk.
        QTest::newRow("a string holding an array") << QJsonValue("[1]") << 0;
        QTest::newRow("junk text") << QJsonValue("not json") << 0;
        QTest::newRow("an empty string") << QJsonValue("") << 0;
        QTest::newRow("a number") << QJsonValue(5) << 0;
        // Undefined is what a lookup returns for a frame that has no data key.
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << 0;
    }

    void payloads()
    {
        QFETCH(QJsonValue, data);
        QFETCH(int, keys);
        QCOMPARE(ReverbPush::payload(data).size(), keys);
    }

    // An empty key is caught before the factory is asked. Comparing the whole log also proves that
    // no reconnection was scheduled: repeating the same config could not succeed.
    void anUnusableConfigOpensNothing()
    {
        RealtimeConfig config = publicConfig();
        config.key.clear();
        auto pending = connect(config);
        QVERIFY(pending.done());
        QVERIFY(!pending.get());
        QCOMPARE(log, QStringList({"[push] connect: unusable realtime config"}));
        QVERIFY(factory->urls.isEmpty());
    }

    // No socket, and no reconnect that would ask again.
    void aRefusedEndpointOpensNothing_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("key");
        QTest::newRow("a host outside the server's domain") << "push.other.example"
                                                            << "app-key";
        // Put into the path unchecked, this key would give /app/../../x?y=?protocol=7 and so pick
        // its own path and query.
        QTest::newRow("a key climbing out of the path") << "push.example"
                                                        << "../../x?y=";
    }

    void aRefusedEndpointOpensNothing()
    {
        QFETCH(QString, host);
        QFETCH(QString, key);
        RealtimeConfig config = publicConfig();
        config.host = host;
        config.key = key;
        auto pending = connect(config);
        QVERIFY(pending.done());
        QVERIFY(!pending.get());
        // A single line rules out a "reconnect in" line next to the refusal.
        QCOMPARE(log.size(), 1);
        QVERIFY2(log.first().startsWith("[push] connect refused: "), qPrintable(log.first()));
        // Longer than the ladder's highest step of 120 s, so a scheduled attempt would have shown
        // up in urls by now.
        clock->advance(10min);
        QVERIFY(factory->urls.isEmpty());
        QVERIFY(changes.isEmpty());
    }

    // The attempt completes at the last missing confirmation, not at the first one and not when
    // the socket opens.
    void connectsWhenEveryChannelIsConfirmed()
    {
        auto pending = connect(publicConfig({channel("a", false), channel("b", false)}));
        auto *socket = factory->last();
        socket->established("9.9");
        // Subscribe frames go out in the order of the config, and the second does not wait for the
        // first to be confirmed. The text is compared literally, so the order of the keys counts
        // too.
        QCOMPARE(socket->sent,
                 QStringList({"{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":\"a\"}}",
                              "{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":\"b\"}}"}));
        socket->confirm("a");
        socket->confirm("c"); // not configured: changes nothing
        QVERIFY(!pending.done());
        QVERIFY(changes.isEmpty());
        socket->confirm("b");
        QVERIFY(pending.get());
        QCOMPARE(changes, QList<bool>({true}));
        QVERIFY(log.contains("[push] socket open (socket_id=9.9) — subscribing"));
        QVERIFY(log.contains("[push] subscribed to a"));
    }

    // Bridges that lost the server together come back spread over a tenth of each step.
    void eachReconnectionWaitsItsStepAndARandomPart_data()
    {
        QTest::addColumn<double>("share");
        QTest::addColumn<QList<qint64>>("waitsMs");
        QTest::addColumn<QStringList>("lines");
        // Each row lists the exact waits and the seconds shown in the log. The wait is the step
        // plus a tenth of the step times the share, cut to whole milliseconds; the log rounds it
        // to the nearest second.
        QTest::newRow("no random part keeps the ladder as it was")
            << 0.0 << QList<qint64>{5000, 10000, 20000, 40000, 80000, 120000, 120000}
            << QStringList{"5s", "10s", "20s", "40s", "80s", "120s", "120s"};
        // For the 20 s step: 20000 + 2000 × 0.3 = 20600 ms, which the log shows as 21s. The 5 s
        // step gives 5150 ms and still reads 5s.
        QTest::newRow("a third of the random part adds three hundredths")
            << 0.3 << QList<qint64>{5150, 10300, 20600, 41200, 82400, 123600, 123600}
            << QStringList{"5s", "10s", "21s", "41s", "82s", "124s", "124s"};
        // For the 5 s step: 500 × 0.999 = 499.5, cut to 499, so 5499 ms. The 120 s step gives
        // 131988 ms, so the random part may go past the ladder's cap of 120 s.
        QTest::newRow("the largest random part stays under a tenth")
            << 0.999 << QList<qint64>{5499, 10999, 21998, 43996, 87992, 131988, 131988}
            << QStringList{"5s", "11s", "22s", "44s", "88s", "132s", "132s"};
        // A share of 7 is limited to just under 1, so each wait ends one millisecond short of the
        // full tenth: 21999 ms instead of 22000 for the 20 s step.
        QTest::newRow("a source out of range neither shortens nor overshoots")
            << 7.0 << QList<qint64>{5499, 10999, 21999, 43999, 87999, 131999, 131999}
            << QStringList{"5s", "11s", "22s", "44s", "88s", "132s", "132s"};
    }

    void eachReconnectionWaitsItsStepAndARandomPart()
    {
        QFETCH(double, share);
        QFETCH(QList<qint64>, waitsMs);
        QFETCH(QStringList, lines);
        // Replaces the client from init(), which had a share of 0 and has not connected to
        // anything.
        push = std::make_unique<ReverbPush>(
            *clock, factory->make(), std::make_shared<QtHttpClient>(*clock), Jitter::fixed(share));
        // Each attempt now fails at once, so the next step of the ladder follows without a
        // handshake time-out in between.
        factory->refusing = true;
        auto pending = connect(publicConfig());
        QVERIFY(!pending.get());
        for (const qint64 wait : waitsMs) {
            // Pins the wait from both sides: one millisecond early there is no new attempt, and at
            // the exact moment there is one and not two.
            const auto attempts = factory->urls.size();
            clock->advance(std::chrono::milliseconds(wait - 1));
            QCOMPARE(factory->urls.size(), attempts);
            clock->advance(1ms);
            QCOMPARE(factory->urls.size(), attempts + 1);
            // Lets posted events of the failed attempt run, so the next wait is in place before
            // the clock moves again.
            QCoreApplication::processEvents();
        }
        QStringList expected;
        for (const QString &line : lines)
            expected << "[push] reconnect in " + line;
        // The first refusal and the seven attempts after it log eight waits in all; the eighth has
        // no expectation and is cut off.
        QCOMPARE(reconnectLines().mid(0, lines.size()), expected);
    }

    // The limit of 15 s runs from connect(). The socket stays silent here, so neither established
    // nor a confirmation arrives.
    void handshakeTimeoutThenReconnectFiveSecondsLater()
    {
        auto pending = connect(publicConfig());
        clock->advance(14999ms);
        QVERIFY(!pending.done());
        clock->advance(1ms);
        QVERIFY(pending.done());
        QVERIFY(!pending.get());
        QCOMPARE(log, QStringList({"[push] handshake timed out after 0:00:15.000000",
                                   "[push] reconnect in 5s"}));
        clock->advance(4999ms);
        // The step is counted from the time-out, so the second attempt comes 20 s after the first.
        QCOMPARE(factory->urls.size(), 1);
        clock->advance(1ms);
        QCOMPARE(factory->urls.size(), 2);
        QCOMPARE(log.last(), "[push] reconnecting…");
        QVERIFY(changes.isEmpty()); // never connected, nothing to report
    }

    // Goes by the log instead of the exact moments, and shows that a server that was never reached
    // is not reported as down.
    void aRefusingServerWalksTheWholeLadder()
    {
        factory->refusing = true;
        auto pending = connect(publicConfig());
        QVERIFY(!pending.get());
        QVERIFY(log.first().startsWith("[push] stream error: Connection refused"));
        for (int i = 0; i < 7; ++i) {
            // 120 s covers the longest step, so each pass fires at least one attempt. The first
            // pass fires several, since 5 + 10 + 20 + 40 s fit into it, which is why the
            // comparison below takes the first seven lines.
            clock->advance(120s);
            QCoreApplication::processEvents();
        }
        const QStringList expected{"[push] reconnect in 5s",  "[push] reconnect in 10s",
                                   "[push] reconnect in 20s", "[push] reconnect in 40s",
                                   "[push] reconnect in 80s", "[push] reconnect in 120s",
                                   "[push] reconnect in 120s"};
        QCOMPARE(reconnectLines().mid(0, 7), expected);
        QVERIFY(changes.isEmpty());
    }

    // An exception from the factory is treated like a refused connection: the caller gets false
    // and the ladder starts. A config that is refused, by contrast, is not tried again.
    void theFactoryFailingIsAFailedAttempt()
    {
        factory->throwing = true;
        auto pending = connect(publicConfig());
        QVERIFY(!pending.get());
        QCOMPARE(log, QStringList({"[push] connect failed: socket factory failed",
                                   "[push] reconnect in 5s"}));
    }

    void aDroppedConnectionReportsOnceAndRetriesAfterFiveSeconds()
    {
        connectFully();
        factory->last()->fail("boom");
        factory->last()->end(); // the stream ended at the error: ignored
        // One false for the two signals; a second one would tell the owner about a drop that did
        // not happen.
        QCOMPARE(changes, QList<bool>({true, false}));
        QCOMPARE(reconnectLines(), QStringList({"[push] reconnect in 5s"}));

        // Two failed attempts climb the ladder; a success resets it.
        clock->advance(5s);
        // The drop scheduled the 5 s step just waited out. This failure moves on to 10 s, which
        // the next advance waits out exactly.
        factory->last()->fail();
        clock->advance(10s);
        factory->last()->established();
        factory->last()->confirm("bridge.4");
        QCoreApplication::processEvents();
        QCOMPARE(push->reconnectAttempt(), 0);
        QCOMPARE(changes, QList<bool>({true, false, true}));
        // A plain end of the stream counts as a drop just like an error. The wait is 5 s again;
        // without the reset it would have been 20 s.
        factory->last()->end();
        QCOMPARE(reconnectLines().last(), "[push] reconnect in 5s");
    }

    // The owner knows the server answers again: the step it waits out is cut
    // short, once; a connection or an attempt under way is left alone.
    void reconnectNowTriesOnlyWhileWaitingOutAStep()
    {
        connectFully();
        // While connected there is no step to cut short, so no second socket is opened.
        push->reconnectNow();
        QCOMPARE(factory->urls.size(), 1);

        factory->last()->fail("boom");
        push->reconnectNow();
        // The attempt starts inside the call, without the clock moving.
        QCOMPARE(factory->urls.size(), 2);
        push->reconnectNow(); // connecting already
        clock->advance(5s);   // the step it replaced does not fire
        QCOMPARE(factory->urls.size(), 2);
        factory->last()->established();
        factory->last()->confirm("bridge.4");
        QCoreApplication::processEvents();
        QCOMPARE(changes, QList<bool>({true, false, true}));

        test::await(push->disconnect());
        // disconnect() ended the client's wish to be connected, so there is no waiting step and
        // the call must not bring the connection back.
        push->reconnectNow();
        clock->advance(120s);
        QCOMPARE(factory->urls.size(), 2);
    }

    // A tick comes every 30 s after connecting. It sends a ping unless more than 75 s have passed
    // since the last frame, in which case the connection is given up.
    void heartbeatPingsAndGivesUpOnSilence()
    {
        connectFully();
        // Held as a QPointer because the client drops the socket when it gives up; a plain pointer
        // could dangle.
        QPointer<test::FakePushSocket> socket = factory->last();
        // Takes out the subscribe frame, so what is counted below is pings.
        socket->sent.clear();
        for (int tick = 0; tick < 4; ++tick) {
            clock->advance(30s);
            socket->frame({{"event", "pusher:pong"}, {"data", "{}"}});
        }
        QCOMPARE(socket->sentEvents(), QStringList(4, "pusher:ping"));
        QCOMPARE(socket->sent.first(), "{\"event\":\"pusher:ping\",\"data\":{}}");

        // Silence: pings at 30 and 60 s, the third tick (90 s) gives up.
        clock->advance(60s);
        // Four pings from the answered rounds and two from the silent ones.
        QCOMPARE(socket->sentEvents().size(), 6);
        QVERIFY(changes == QList<bool>({true}));
        clock->advance(30s);
        QCOMPARE(changes, QList<bool>({true, false}));
        QVERIFY(log.contains("[push] no frame for 75s — treating socket as dead"));
        // The journal belongs to the factory and can be read after the socket is gone. front() is
        // the first socket's journal.
        QCOMPARE(factory->journals.front()->last(), "close");
        QCOMPARE(reconnectLines(), QStringList({"[push] reconnect in 5s"}));
    }

    // The pong at 15 s moves the silence off the rhythm of the ticks, so that the tick at 90 s
    // falls on exactly 75 s. The limit has to be exceeded, not just reached.
    void silenceOfExactlySeventyFiveSecondsStillPings()
    {
        connectFully();
        QPointer<test::FakePushSocket> socket = factory->last();
        clock->advance(15s);
        socket->frame({{"event", "pusher:pong"}, {"data", "{}"}});
        socket->sent.clear();
        clock->advance(75s); // ticks at 15, 45 and exactly 75 s of silence
        QCOMPARE(socket->sentEvents(), QStringList(3, "pusher:ping"));
        QCOMPARE(changes, QList<bool>({true}));
        clock->advance(30s); // 105 s
        QCOMPARE(changes, QList<bool>({true, false}));
    }

    // The attempt got as far as established before its time ran out. A confirmation that comes 100
    // ms later must not turn it into a connection.
    void aLateConfirmationCannotReviveATimedOutAttempt()
    {
        auto pending = connect(publicConfig());
        QPointer<test::FakePushSocket> first = factory->last();
        clock->advance(1s);
        first->established();
        // The time-out is counted from connect() and is not restarted by established, otherwise it
        // would come at 16 s.
        clock->advance(14100ms); // 15.1 s: the attempt timed out at 15 s
        QVERIFY(!pending.get());
        QCOMPARE(factory->journals.front()->last(), "close");
        // The client may already have deleted the socket; if so, there is nothing left that could
        // deliver the frame.
        if (first)
            first->confirm("bridge.4");
        QVERIFY(changes.isEmpty());
        QVERIFY(!push->isConnected());

        clock->advance(4900ms); // 20 s: the scheduled reconnection
        QCOMPARE(factory->urls.size(), 2);
        auto *second = factory->last();
        second->established();
        second->confirm("bridge.4");
        QCOMPARE(changes, QList<bool>({true}));
        second->sent.clear();
        clock->advance(30s);
        // Exactly one ping after 30 s: the late confirmation did not leave a second heartbeat
        // running beside this one.
        QCOMPARE(second->sentEvents(), QStringList({"pusher:ping"}));
    }

    // Connected on socket 1, then two connects overlap: the first waits for
    // socket 1's slow close, the second opens socket 2 meanwhile.
    void startOverlappingConnects(std::optional<test::Pending<bool>> &older,
                                  std::optional<test::Pending<bool>> &newer)
    {
        connectFully();
        // Makes the close take 1 s on the fake clock, which keeps the older connect suspended
        // until the test moves time on.
        factory->last()->closeClock = clock.get();
        factory->last()->closeDelay = 1s;
        older.emplace(connect(publicConfig()));
        newer.emplace(connect(publicConfig()));
        // One socket from connectFully() and one from the newer connect; the older one has not
        // opened any.
        QCOMPARE(factory->urls.size(), 2);
    }

    void overlappingConnectsLeaveTheLatestInCharge()
    {
        std::optional<test::Pending<bool>> older, newer;
        startOverlappingConnects(older, newer);
        clock->advance(1s); // the older one's wait ends: it gives way
        // On waking, the older connect finds that a newer one has taken over. It ends with false
        // instead of opening a third socket or closing the newer one's.
        QVERIFY(!older->get());
        QCOMPARE(factory->urls.size(), 2);
        factory->last()->established();
        factory->last()->confirm("bridge.4");
        QVERIFY(newer->get());
        // One minute is past the 15 s handshake limit but below the 75 s of silence at which the
        // heartbeat would give up.
        clock->advance(1min); // no orphaned time-out tears it down
        QVERIFY(push->isConnected());
        // The false belongs to socket 1, closed to make room; the last true to socket 2.
        QCOMPARE(changes, QList<bool>({true, false, true}));
        QCOMPARE(factory->urls.size(), 2);
    }

    void aClientDestroyedWithConnectsPendingRunsNothingLater()
    {
        std::optional<test::Pending<bool>> older, newer;
        startOverlappingConnects(older, newer);
        // Both connects are suspended here, one in the slow close and one in its handshake. Each
        // must still complete with false, or its caller would wait for good.
        push.reset();
        // Long enough for the 1 s close, the 15 s time-out and a first reconnection to fire, had
        // any of them been left behind.
        clock->advance(1min);
        QVERIFY(!older->get());
        QVERIFY(!newer->get());
        QCOMPARE(factory->urls.size(), 2);
        QCOMPARE(reconnectLines(), QStringList());
    }

    void aNewConnectRestartsTheLadder()
    {
        factory->refusing = true;
        QVERIFY(!connect(publicConfig()).get());
        // Both steps run out within one advance: attempts at 5 s and at 15 s fail, and the third
        // wait is 20 s.
        clock->advance(5s + 10s);
        QCOMPARE(reconnectLines().last(), "[push] reconnect in 20s");
        QVERIFY(!connect(publicConfig()).get());
        // A connect by the owner starts over at the first step instead of going on from the 20 s
        // reached by the earlier one.
        QCOMPARE(reconnectLines().last(), "[push] reconnect in 5s");
    }

    void theOwnerMayDestroyTheClientFromAnyCallback_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("connection up") << "up";
        QTest::newRow("connection down") << "down";
        QTest::newRow("an event") << "event";
        QTest::newRow("the resumed connect caller") << "caller";
    }

    // The client is destroyed from inside its own call, so after each callback, and after
    // completing the attempt, it has to find out whether it still exists before it touches a
    // member.
    void theOwnerMayDestroyTheClientFromAnyCallback()
    {
        QFETCH(QString, where);
        bool destroyed = false;
        const auto destroy = [&] {
            push.reset();
            destroyed = true;
        };
        ReverbPush::ConnectionCallback onChange = [&](bool up) {
            if ((up && where == "up") || (!up && where == "down"))
                destroy();
        };
        ReverbPush::EventCallback onEvent = [&](RealtimePurpose, const QJsonObject &) {
            if (where == "event")
                destroy();
        };
        std::function<void(bool)> afterwards = [&](bool connected) {
            // Limited to a failed connect, so in this row the resumption comes from the failure
            // path, where the client would otherwise go on to schedule a retry.
            if (where == "caller" && !connected)
                destroy();
        };
        test::Pending<void> running(
            connectThen(push.get(), std::move(onChange), std::move(onEvent), afterwards));
        // Destroying the client may take the socket with it. The pointer then turns null, and the
        // checks below skip the signals that follow.
        QPointer<test::FakePushSocket> socket = factory->last();
        if (where == "caller") {
            // Failing before established ends the attempt with false, which is what resumes the
            // caller.
            socket->fail();
        } else {
            socket->established();
            socket->confirm("bridge.4");
            QCoreApplication::processEvents();
            // The frame has neither channel nor data and is still delivered, since the event name
            // matches.
            if (socket && where == "event")
                socket->frame({{"event", "job.queued"}});
            if (socket && where == "down")
                socket->fail();
        }
        QVERIFY(running.get());
        QVERIFY(destroyed);
        clock->advance(10min); // nothing of the client runs any more
        // A client that survived in part, such as a leftover timer, would have opened a second
        // socket in these ten minutes.
        QCOMPARE(factory->urls.size(), 1);
        QVERIFY(!log.contains("[push] reconnecting…"));
    }

    // Silence is measured on the wall clock while the ticks follow the advancing time. The jump
    // fires nothing by itself, but the first tick at 30 s sees 110 s without a frame and gives up;
    // without the jump it would have sent a ping.
    void aWallClockJumpCountsAsSilence()
    {
        connectFully();
        clock->jumpWallClock(80s); // the machine slept
        clock->advance(30s);
        QCOMPARE(changes, QList<bool>({true, false}));
        QVERIFY(log.contains("[push] no frame for 75s — treating socket as dead"));
    }

    void disconnectWhileSubscribingEndsTheAttemptQuietly()
    {
        auto pending = connect(publicConfig({channel("a", false), channel("b", false)}));
        factory->last()->established();
        factory->last()->confirm("a");
        test::await(push->disconnect());
        QVERIFY(!pending.get());
        // last() may be null once the socket has been dropped.
        if (auto *socket = factory->last())
            socket->confirm("b"); // a frame after the end changes nothing
        clock->advance(10min);
        // The attempt had not reached connected, so there is no up to take back.
        QVERIFY(changes.isEmpty());
        QCOMPARE(factory->urls.size(), 1);
    }

    void aBinaryFrameCountsAsLife()
    {
        connectFully();
        // Without the binary frame the tick at 90 s would find more than 75 s of silence. With it,
        // the ticks at 90 and 120 s see 30 and 60 s.
        clock->advance(60s);
        Q_EMIT factory->last()->binaryFrame("\x01");
        clock->advance(60s); // 60 s since the binary frame: still alive
        QCOMPARE(changes, QList<bool>({true}));
    }

    void disconnectWhileConnectedReportsFalseOnceThenNothing()
    {
        connectFully();
        QPointer<test::FakePushSocket> socket = factory->last();
        test::await(push->disconnect());
        QCOMPARE(changes, QList<bool>({true, false}));
        // The socket is removed through a deferred deletion, which has to be delivered by hand
        // before the QPointer turns null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!socket); // closed and dropped
        clock->advance(10min);
        QCOMPARE(changes, QList<bool>({true, false}));
        QCOMPARE(factory->urls.size(), 1);
    }

    // The socket exists but has said nothing yet. The waiting caller still gets its answer from
    // disconnect() and need not wait for the time-out.
    void disconnectWhileOpeningCompletesTheAttemptWithFalse()
    {
        auto pending = connect(publicConfig());
        test::await(push->disconnect());
        QVERIFY(!pending.get());
        clock->advance(10min);
        QCOMPARE(factory->urls.size(), 1);
        QVERIFY(changes.isEmpty());
    }

    void disconnectWhileWaitingCancelsTheReconnection()
    {
        factory->refusing = true;
        QVERIFY(!connect(publicConfig()).get());
        // Makes sure that a wait really is pending, so that the disconnect has something to
        // cancel.
        QCOMPARE(reconnectLines().size(), 1);
        test::await(push->disconnect());
        clock->advance(10min);
        QCOMPARE(factory->urls.size(), 1);
        QVERIFY(changes.isEmpty());
    }

    void disconnectWhenIdleDoesNothing()
    {
        test::await(push->disconnect());
        // Not even a log line, as there was no socket, attempt or wait to end.
        QVERIFY(log.isEmpty());
    }

    void aReplacedSocketNoLongerCounts()
    {
        auto pending = connect(publicConfig());
        QPointer<test::FakePushSocket> stale = factory->last();
        clock->advance(15s + 5s); // time-out, then the next attempt replaces it
        QCOMPARE(factory->urls.size(), 2);
        // Plays a whole life on the old socket, success and failure alike. The success must not
        // count as connected, and the failure must not tear down the attempt that replaced it.
        if (stale) {
            stale->established();
            stale->confirm("bridge.4");
            stale->fail();
            stale->end();
        }
        QVERIFY(changes.isEmpty());
        QVERIFY(!push->isConnected());
        // The current attempt was left intact and can still complete.
        factory->last()->established();
        factory->last()->confirm("bridge.4");
        QCOMPARE(changes, QList<bool>({true}));
    }

    void establishedFrames_data()
    {
        QTest::addColumn<QJsonValue>("data");
        QTest::addColumn<QString>("outcome"); // the subscribe frame sent, or the failing line
        const QString subscribed =
            "{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":\"bridge.4\"}}";
        // Without a socket_id the private channels could not be authorised. The connection is
        // failed for public channels too, as the config used here shows.
        const QString noId =
            "[push] failing connection: connection_established carried no socket_id";
        QTest::newRow("data as an object")
            << QJsonValue(QJsonObject{{"socket_id", "1.2"}}) << subscribed;
        QTest::newRow("data as a JSON string")
            << QJsonValue("{\"socket_id\":\"1.2\"}") << subscribed;
        QTest::newRow("data as junk") << QJsonValue("junk") << noId;
        QTest::newRow("data without socket_id") << QJsonValue(QJsonObject{{"x", 1}}) << noId;
        // Present but empty counts as missing.
        QTest::newRow("an empty socket_id") << QJsonValue(QJsonObject{{"socket_id", ""}}) << noId;
    }

    void establishedFrames()
    {
        QFETCH(QJsonValue, data);
        QFETCH(QString, outcome);
        auto pending = connect(publicConfig());
        auto *socket = factory->last();
        socket->frame({{"event", "pusher:connection_established"}, {"data", data}});
        // The outcome column has two meanings: text starting with a brace is the subscribe frame
        // expected on the wire, other text is a log line of a failed connection.
        if (outcome.startsWith("{")) {
            QCOMPARE(socket->sent, QStringList({outcome}));
        } else {
            QVERIFY(log.contains(outcome));
            QVERIFY(!pending.get());
            QCOMPARE(reconnectLines(), QStringList({"[push] reconnect in 5s"}));
        }
    }

    // The event name must match a configured channel. The channel is compared when the frame
    // carries one; a frame without it is accepted on the event name alone.
    void eventFrames_data()
    {
        QTest::addColumn<QJsonObject>("frame");
        QTest::addColumn<bool>("dispatched");
        QTest::newRow("matching event without channel")
            << QJsonObject{{"event", "job.queued"}, {"data", "{\"job_id\":7}"}} << true;
        QTest::newRow("matching event on its channel")
            << QJsonObject{{"event", "job.queued"},
                           {"channel", "bridge.4"},
                           {"data", QJsonObject{{"job_id", 7}}}}
            << true;
        QTest::newRow("matching event on another channel")
            << QJsonObject{{"event", "job.queued"}, {"channel", "bridge.5"}} << false;
        QTest::newRow("another event") << QJsonObject{{"event", "job.done"}} << false;
        QTest::newRow("no event name") << QJsonObject{{"data", "{}"}} << false;
    }

    void eventFrames()
    {
        QFETCH(QJsonObject, frame);
        QFETCH(bool, dispatched);
        auto pending = connect(publicConfig());
        factory->last()->established(); // dispatch needs no confirmation
        factory->last()->frame(frame);
        QCOMPARE(events.size(), dispatched ? 1 : 0);
        if (dispatched && frame.contains("data"))
            QCOMPARE(events.first().value("job_id").toInt(), 7);
    }

    // Not JSON, JSON that is not an object, and an event that is not a string. None of them may
    // log a line or end the attempt, since a stray frame says nothing about the connection.
    void junkFramesAreIgnored()
    {
        auto pending = connect(publicConfig());
        auto *socket = factory->last();
        Q_EMIT socket->textFrame("not json");
        Q_EMIT socket->textFrame("[1,2]");
        Q_EMIT socket->textFrame("{\"event\":5}");
        QVERIFY(log.isEmpty());
        QVERIFY(!pending.done());
    }

    void throwingHandlersAreLogged()
    {
        // Calls the client directly, because the connect() helper would install its own handlers
        // that do not throw.
        auto pending = test::Pending<bool>(push->connect(
            "t", publicConfig(), [](bool) { throw std::runtime_error("state handler broke"); },
            [](RealtimePurpose, const QJsonObject &) {
                throw std::runtime_error("handler broke");
            }));
        factory->last()->established();
        factory->last()->frame({{"event", "job.queued"}});
        factory->last()->confirm("bridge.4");
        QVERIFY(log.contains("[push] event handler threw: handler broke"));
        QVERIFY(log.contains("[push] connection handler threw: state handler broke"));
        // The exception stops at the client: the attempt still completes with true and the
        // connection stays up.
        QVERIFY(pending.get());
        QVERIFY(push->isConnected());
    }

    // These three names share one path: the data is logged, then the connection is failed and
    // retried after 5 s.
    void serverErrorFrames_data()
    {
        QTest::addColumn<QString>("event");
        QTest::newRow("pusher:error") << "pusher:error";
        QTest::newRow("pusher_internal:subscription_error") << "pusher_internal:subscription_error";
        QTest::newRow("pusher:subscription_error") << "pusher:subscription_error";
    }

    void serverErrorFrames()
    {
        QFETCH(QString, event);
        connectFully();
        factory->last()->frame({{"event", event}, {"data", QJsonObject{{"code", 4200}}}});
        QVERIFY(log.contains("[push] server error: {\"code\":4200}"));
        QVERIFY(log.contains("[push] failing connection: server error: {\"code\":4200}"));
        // The error arrives on a working connection, so it is reported as a drop.
        QCOMPARE(changes, QList<bool>({true, false}));
        QCOMPARE(reconnectLines(), QStringList({"[push] reconnect in 5s"}));
    }

    void privateChannelsAreAuthorised()
    {
        test::HttpTestServer auth(*clock);
        auth.on("/broadcasting/auth", Reply::json(200, "{\"auth\":\"app-key:abc\"}"));
        RealtimeConfig config = publicConfig({channel("orders.5", true)});
        config.authEndpoint = auth.baseUrl() + "/broadcasting/auth";
        // Both the authorisation endpoint and the push host are checked against serverUrl, so all
        // three have to point at the local server.
        config.serverUrl = auth.baseUrl();
        config.host = QUrl(config.serverUrl).host();
        auto pending = connect(config);
        factory->last()->established("77.1");
        // The authorisation is a real HTTP exchange. Its answer arrives through the event loop and
        // not by moving the fake clock.
        test::spinUntil([&] { return factory->last()->sent.size() == 1; });
        QCOMPARE(factory->last()->sent.first(),
                 "{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":\"private-orders.5\","
                 "\"auth\":\"app-key:abc\"}}");
        const auto &request = auth.requests().first();
        // The request carries the socket_id of this connection and the prefixed channel name, the
        // same name that is subscribed afterwards.
        QCOMPARE(request.body,
                 QByteArray("{\"socket_id\":\"77.1\",\"channel_name\":\"private-orders.5\"}"));
        QCOMPARE(request.header("X-Bridge-Token"), QByteArray("tok-secret"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // The token goes out in a request header and must stay out of the log in whatever line is
        // written.
        QVERIFY(!log.join('\n').contains("tok-secret"));
    }

    void refusedAuthorisationFailsTheConnection_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("line");
        QTest::newRow("403") << 403 << QByteArray("{}")
                             << "[push] auth for private-orders.5 failed: HTTP 403";
        // No line of its own is expected here; the test then relies on the general "auth failed"
        // line.
        QTest::newRow("200 with an empty auth") << 200 << QByteArray("{\"auth\":\"\"}") << "";
        QTest::newRow("200 with a body that is not JSON")
            << 200 << QByteArray("<html>")
            << "[push] auth for private-orders.5 threw: the answer is not JSON";
    }

    void refusedAuthorisationFailsTheConnection()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, line);
        test::HttpTestServer auth(*clock);
        auth.on("/auth", Reply::json(status, body));
        // The public channel comes second, so it would be subscribed after the private one if the
        // client carried on past the failure.
        RealtimeConfig config = publicConfig({channel("orders.5", true), channel("later", false)});
        config.authEndpoint = auth.baseUrl() + "/auth";
        config.serverUrl = auth.baseUrl();
        config.host = QUrl(config.serverUrl).host();
        auto pending = connect(config);
        factory->last()->established();
        test::spinUntil([&] { return pending.done(); });
        QVERIFY(!pending.get());
        QVERIFY(log.contains("[push] failing connection: auth failed for private-orders.5"));
        if (!line.isEmpty())
            QVERIFY2(!log.filter(line).isEmpty(), qPrintable(log.join('\n')));
        // Closed without a subscribe frame: later channels are not subscribed.
        QCOMPARE(*factory->journals.front(), QStringList({"close"}));
    }

    // Scheme, host and port have to be equal to those of the server, and the path is free. This
    // decides where the bridge token may be sent.
    void theAuthorisationEndpointMustBeOnTheServersOwnSchemeHostAndPort_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("another path of the server")
            << "https://shop.example/shop"
            << "https://shop.example/broadcasting/auth" << true;
        // 443 is the port https has anyway, so writing it out changes nothing, while 8443 in the
        // next row is a different place.
        QTest::newRow("the scheme's own port written out")
            << "https://shop.example"
            << "https://shop.example:443/auth" << true;
        QTest::newRow("another port on the same host") << "https://shop.example"
                                                       << "https://shop.example:8443/auth" << false;
        QTest::newRow("another host") << "https://shop.example"
                                      << "https://collector.example/auth" << false;
        // A host under the server's own is turned down as well: the comparison is for equality,
        // not for belonging to the same domain.
        QTest::newRow("a host under the server's") << "https://shop.example"
                                                   << "https://push.shop.example/auth" << false;
        QTest::newRow("plain http on the same host") << "https://shop.example"
                                                     << "http://shop.example/auth" << false;
        QTest::newRow("no server known") << ""
                                         << "https://shop.example/auth" << false;
    }

    // The authorisation is answered in memory: nothing leaves the process.
    void theAuthorisationEndpointMustBeOnTheServersOwnSchemeHostAndPort()
    {
        QFETCH(QString, server);
        QFETCH(QString, endpoint);
        QFETCH(bool, allowed);
        test::FakeBridgeServer auth("tok-secret");
        // Answers any request with a valid authorisation, whatever its path. A request that should
        // not have been made would therefore succeed and show up in auth.requests.
        auth.intercept = [](const auto &) {
            return std::optional(Reply::json(200, "{\"auth\":\"app-key:sig\"}"));
        };
        // The client from init() uses a real HTTP client, so it is replaced by one whose requests
        // end in the fake server.
        push = std::make_unique<ReverbPush>(*clock, factory->make(), auth.client(*clock),
                                            Jitter::fixed(0));
        RealtimeConfig config = publicConfig({channel("orders.5", true)});
        config.authEndpoint = endpoint;
        config.serverUrl = server;
        // Matches the server in each row that has one, so the socket opens and the endpoint alone
        // decides the outcome.
        config.host = "shop.example";
        auto pending = connect(config);
        if (server.isEmpty()) {
            // Without a server no push server is allowed either: no socket at all.
            QVERIFY(!pending.get());
            QVERIFY(factory->urls.isEmpty());
            QVERIFY(auth.requests.isEmpty());
            return;
        }
        factory->last()->established("3.3");
        if (allowed) {
            test::spinUntil([&] { return factory->last()->sent.size() == 1; });
            QCOMPARE(auth.requests.size(), 1);
            QCOMPARE(auth.requests.first().header("X-Bridge-Token"), QByteArray("tok-secret"));
            factory->last()->confirm("private-orders.5");
            QVERIFY(pending.get());
            return;
        }
        test::spinUntil([&] { return pending.done(); });
        QVERIFY(!pending.get());
        // The refusal comes before the request, so the token has not left the client.
        QVERIFY(auth.requests.isEmpty());
        QVERIFY2(!log.filter("[push] auth for private-orders.5 refused: the endpoint ").isEmpty(),
                 qPrintable(log.join('\n')));
        QVERIFY(log.contains("[push] failing connection: auth failed for private-orders.5"));
        // Unlike a refused push host, a refused endpoint is a failed connection and goes on up the
        // ladder.
        QCOMPARE(reconnectLines(), QStringList({"[push] reconnect in 5s"}));
        QCOMPARE(*factory->journals.front(), QStringList({"close"}));
    }

    // Two connections each ask for an authorisation, and the first answer arrives while the second
    // connection is waiting for its own. A signature is made for one socket_id, so the first
    // answer, asked for with 1.1, must not be sent on the connection 2.2.
    void anAuthorisationInFlightSendsNothingOnTheNextConnection()
    {
        test::HttpTestServer auth(*clock);
        Reply slow = Reply::json(200, "{\"auth\":\"app-key:sig\"}");
        // Counted on the fake clock: an answer is due 8 s after its request came in.
        slow.delay = 8s;
        auth.on("/auth", slow);
        RealtimeConfig config = publicConfig({channel("orders.5", true)});
        config.authEndpoint = auth.baseUrl() + "/auth";
        config.serverUrl = auth.baseUrl();
        config.host = QUrl(config.serverUrl).host();
        auto pending = connect(config);
        QPointer<test::FakePushSocket> first = factory->last();
        first->established("1.1");
        // The request has to have arrived before the clock moves, or its 8 s would start late and
        // the times below would shift.
        test::spinUntil([&] { return auth.requests().size() == 1; });

        clock->advance(1s);
        first->end();       // torn down while the authorisation is out
        clock->advance(5s); // t = 6 s: the next attempt
        QCOMPARE(factory->urls.size(), 2);
        auto *second = factory->last();
        second->established("2.2");
        test::spinUntil([&] { return auth.requests().size() == 2; });

        clock->advance(2s); // t = 8 s: the old pass's answer arrives
        // The answer travels over a real local connection and may need several turns of the event
        // loop. Checking at once could pass simply because it had not come in yet.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        QVERIFY(second->sent.isEmpty());

        // The second request came in at 6 s, so its answer is due at 14 s, well before that
        // attempt's own time-out at 21 s.
        clock->advance(6s); // t = 14 s: the new pass's own answer
        test::spinUntil([&] { return !second->sent.isEmpty(); });
        QCOMPARE(second->sent.size(), 1);
        QVERIFY(second->sent.first().contains("\"channel\":\"private-orders.5\""));
        QVERIFY(frameOf(second->sent.first()).value("data").toObject().value("auth") ==
                "app-key:sig");
    }
};

// Creates a QCoreApplication and no GUI, which is enough for the event loop and the network. The
// moc output is included below because the class with Q_OBJECT is declared in a source file.
QTEST_GUILESS_MAIN(TestReverbPush)
#include "tst_reverb_push.moc"
