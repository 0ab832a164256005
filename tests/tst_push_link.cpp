/*
 * Drives PushLink with fake push sockets, a fake API server and a fake clock, to check when it
 * polls, when it drains and what it says. The Link fixture owns these parts and counts the hooks
 * PushLink calls. A test connects, answers as the push server through the last socket made, and
 * advances the clock; the counters are then compared just before and just after a delay runs out.
 */
#include "fake_bridge_server.h"
#include "fake_push_socket.h"
#include "part_context.h"
#include "pending.h"
#include "engine/push_link.h"
#include "push/reverb_push.h"
#include "server/bridge_api_client.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

// Used both in the session's realtime block and in the confirmation, which have to name the same
// channel for the push to count as live.
constexpr auto channel = "bridge.7";

// The push link on its own: push sockets and a server in memory.
struct Link
{
    // The hooks give PushLink the API client, count a drain that finishes at once, and count an
    // announcement. The last argument builds a ReverbPush on the fake sockets whenever the link
    // wants one. All of them capture `this`, hence the deleted copies below.
    Link()
    {
        // Lets the heartbeat be satisfied while tests advance the clock by minutes; unanswered
        // pings would end the connection.
        sockets.answeringPings = true;
        link = std::make_unique<PushLink>(part.context(),
                                          PushLink::Hooks{[this] { return client; },
                                                          [this] {
                                                              ++drains;
                                                              return test::doneAtOnce();
                                                          },
                                                          [this] { ++announced; }},
                                          [this] {
                                              return std::make_unique<ReverbPush>(
                                                  part.clock, sockets.make(),
                                                  server.client(part.clock), Jitter::fixed(0));
                                          });
    }
    // Runs before any member is destroyed, so the life cycle has ended while the link and its
    // parts still exist.
    ~Link() { part.lifeCycle.end(); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Takes the realtime block a session would carry and sets its scheme to https. The server URL
    // is added by hand and names the same host as the block, shop.test.
    [[nodiscard]] RealtimeConfig realtime() const
    {
        QJsonObject block =
            test::FakeBridgeServer::sessionWith("shop.test", 443, {}, channel, false)
                .value("realtime")
                .toObject();
        block["scheme"] = "https";
        RealtimeConfig config = RealtimeConfig::fromJson(block);
        config.serverUrl = "https://shop.test";
        return config;
    }
    // Plays the server's side in its order, first the connection and then the channel. Advancing
    // by 0 ms runs what is already due without letting time pass.
    void confirm()
    {
        sockets.last()->established();
        sockets.last()->confirm(QString::fromLatin1(channel));
        part.clock.advance(0ms);
    }
    // connect() must be started first, since it makes the socket that confirm() answers on, and
    // waited for last, since it finishes only with those answers.
    void connectLive()
    {
        test::Pending<void> connecting(link->connect(part.ticket(), realtime()));
        confirm();
        connecting.get();
    }

    // The order matters: `client` is built from `server` and the clock, and `link`, declared last,
    // is destroyed before everything it uses.
    test::PartContext part;
    test::FakeBridgeServer server{"tok-1"};
    std::shared_ptr<BridgeApiClient> client =
        std::make_shared<BridgeApiClient>("https://shop.test", "tok-1", server.client(part.clock));
    test::FakePushSocketFactory sockets;
    int drains = 0, announced = 0;
    std::unique_ptr<PushLink> link;
};

} // namespace

// The push connection and the poll cadence, driven without the rest of the engine.
class TestPushLink : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void withoutUsablePushItPollsEvery20Seconds()
    {
        Link l;
        test::await(l.link->connect(l.part.ticket(), std::nullopt));
        QCOMPARE(l.part.said, QStringList{"Push unavailable — falling back to polling."});
        QVERIFY(l.sockets.urls.isEmpty());
        QVERIFY(!l.link->isConnected());
        // One millisecond short of 20 s nothing has run; the next one brings the first drain.
        l.part.clock.advance(19999ms);
        QCOMPARE(l.drains, 0);
        l.part.clock.advance(1ms);
        QCOMPARE(l.drains, 1);
        l.part.clock.advance(20s);
        QCOMPARE(l.drains, 2);

        // Said once per start or rebuild.
        test::await(l.link->connect(l.part.ticket(), std::nullopt));
        QCOMPARE(l.part.said.size(), 1);
        l.link->restart();
        test::await(l.link->connect(l.part.ticket(), std::nullopt));
        QCOMPARE(l.part.said.size(), 2);
    }

    void theServersPolicySetsBothCadences()
    {
        Link l;
        l.server.poll = QJsonObject{{"interval_seconds", 300}, {"interval_seconds_no_push", 10}};
        test::await(l.client->printers()); // the policy comes with an answer
        l.connectLive();
        QVERIFY(l.link->isConnected());
        QCOMPARE(l.drains, 1); // a drain as soon as push is live
        l.part.clock.advance(299s);
        QCOMPARE(l.drains, 1);
        l.part.clock.advance(1s);
        QCOMPARE(l.drains, 2);

        // Polling now runs every 10 s, but the reconnect comes after 5 s, so no poll falls due in
        // between and the count stays at 2.
        l.sockets.last()->fail("gone"); // push drops: 10 s polling at once
        QVERIFY(!l.link->isConnected());
        l.part.clock.advance(4s);
        QCOMPARE(l.drains, 2);
        l.part.clock.advance(1s); // the push client reconnects after 5 s
        // One address per socket made: the second shows that the client tried again.
        QCOMPARE(l.sockets.urls.size(), 2);
        l.confirm();
        QVERIFY(l.link->isConnected());
        QCOMPARE(l.drains, 3); // and as soon as it is back
        // The long interval is back and starts anew: 299 s after the reconnect, nothing more has
        // been drained.
        l.part.clock.advance(299s);
        QCOMPARE(l.drains, 3);
    }

    void aPrintPushIsAnnouncedAndDrained()
    {
        Link l;
        l.connectLive();
        // Going live has already drained once, so the push is measured against this count.
        const int before = l.drains;
        l.sockets.last()->frame(
            {{"event", "job.queued"}, {"channel", QString::fromLatin1(channel)}, {"data", "{}"}});
        l.part.clock.advance(0ms);
        QCOMPARE(l.announced, 1);
        QCOMPARE(l.drains, before + 1);
        QVERIFY(l.part.said.contains("New ticket on the server — fetching it."));

        // A stopped engine hears nothing of it.
        l.part.running = false;
        l.sockets.last()->frame(
            {{"event", "job.queued"}, {"channel", QString::fromLatin1(channel)}, {"data", "{}"}});
        l.part.clock.advance(0ms);
        QCOMPARE(l.announced, 1);
    }
};

QTEST_GUILESS_MAIN(TestPushLink)
#include "tst_push_link.moc"
