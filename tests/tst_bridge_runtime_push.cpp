#include "pending.h"
#include "runtime_harness.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

// The push wiring and the poll cadence.
class TestBridgeRuntimePush : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void withoutUsablePushItPollsEvery20Seconds_data()
    {
        QTest::addColumn<bool>("privateWithoutAuth");
        QTest::newRow("no realtime block") << false;
        QTest::newRow("a private channel and no auth endpoint") << true;
    }

    void withoutUsablePushItPollsEvery20Seconds()
    {
        QFETCH(bool, privateWithoutAuth);
        test::RuntimeHarness h;
        if (privateWithoutAuth)
            h.server.session = test::FakeBridgeServer::sessionWith("push.test", 443, {}, "b", true);
        else
            h.server.session.remove("realtime");
        test::await(h.runtime->start());
        QVERIFY(h.logged("Push unavailable — falling back to polling."));
        QVERIFY(h.sockets.urls.isEmpty());
        QVERIFY(!h.runtime->isPushConnected());
        const qsizetype pulls = h.server.pulls.size();
        // 19999 ms and then 1 ms bracket the deadline: no pull may come early, and the one at
        // 20000 ms must come. The further 20 s shows that the timer repeats.
        h.clock.advance(19999ms);
        QCOMPARE(h.server.pulls.size(), pulls);
        h.clock.advance(1ms);
        QCOMPARE(h.server.pulls.size(), pulls + 1);
        h.clock.advance(20s);
        QCOMPARE(h.server.pulls.size(), pulls + 2);
    }

    // The harness's server is https://shop.test; a block breaking the push
    // rule means polling, a debug line and a health row that says why.
    void aRealtimeBlockBreakingThePushRuleMeansPolling_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("why");
        QTest::newRow("another host") << "127.0.0.1"
                                      << "https"
                                      << "app-key"
                                      << "outside its own domain";
        QTest::newRow("plain ws to the server's own host") << "shop.test"
                                                           << "http"
                                                           << "app-key"
                                                           << "unencrypted";
        QTest::newRow("a key climbing out of the path") << "shop.test"
                                                        << "https"
                                                        << "../../cgi-bin/reboot.cgi?confirm=1&x="
                                                        << "push key";
    }

    void aRealtimeBlockBreakingThePushRuleMeansPolling()
    {
        QFETCH(QString, host);
        QFETCH(QString, scheme);
        QFETCH(QString, key);
        QFETCH(QString, why);
        test::RuntimeHarness h;
        QJsonObject realtime = test::FakeBridgeServer::sessionWith(host, 80, {}, "b", false)
                                   .value("realtime")
                                   .toObject();
        realtime["scheme"] = scheme;
        realtime["key"] = key;
        h.server.session["realtime"] = realtime;
        test::await(h.runtime->start());
        QVERIFY(h.sockets.urls.isEmpty());
        QVERIFY(!h.runtime->isPushConnected());
        QVERIFY(h.logged("Push unavailable — falling back to polling."));
        const QStringList refused = h.debug.filter("[bridge] push refused: ");
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused.first().contains(why), qPrintable(refused.first()));
        const QList<ServiceHealth> rows = h.runtime->health();
        const auto live = std::find_if(rows.cbegin(), rows.cend(), [](const ServiceHealth &row) {
            return row.title == QStringLiteral("Live connection");
        });
        QVERIFY(live != rows.cend());
        QVERIFY2(live->detail.startsWith("Live connection not used. ") &&
                     live->detail.contains(why),
                 qPrintable(live->detail));
        const qsizetype pulls = h.server.pulls.size();
        h.clock.advance(19999ms);
        QCOMPARE(h.server.pulls.size(), pulls);
        h.clock.advance(1ms);
        QCOMPARE(h.server.pulls.size(), pulls + 1);
        QVERIFY(h.sockets.urls.isEmpty());
    }

    void theServersPolicySetsBothCadences()
    {
        test::RuntimeHarness h;
        h.server.poll = QJsonObject{{"interval_seconds", 300}, {"interval_seconds_no_push", 10}};
        h.startConnected();
        qsizetype pulls = h.server.pulls.size();
        h.clock.advance(299s);
        QCOMPARE(h.server.pulls.size(), pulls);
        h.clock.advance(1s);
        QCOMPARE(h.server.pulls.size(), ++pulls);

        h.sockets.last()->fail("gone"); // push drops: 10 s polling at once
        QVERIFY(!h.runtime->isPushConnected());
        // 4 s and 1 s reach the reconnect but stay short of the 10 s poll, so the second socket
        // comes from the push client and not from a pull.
        h.clock.advance(4s);
        QCOMPARE(h.server.pulls.size(), pulls);
        h.clock.advance(1s); // the push client reconnects after 5 s
        QCOMPARE(h.sockets.urls.size(), 2);
        h.confirmPush();
        QVERIFY(h.runtime->isPushConnected());
        QCOMPARE(h.server.pulls.size(), ++pulls); // a drain as soon as it is back
        // Had the 10 s cadence stayed on after the reconnect, these 299 s would hold 29 pulls.
        h.clock.advance(299s);
        QCOMPARE(h.server.pulls.size(), pulls);
    }

    // The server restarts: push drops and its reconnection steps grow while
    // the server does not answer. The first exchange that goes through
    // brings push back at once instead of at the end of the step.
    void aSuccessfulExchangeAfterFailuresReconnectsPushAtOnce()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.server.intercept = test::FakeBridgeServer::unreachable;
        h.sockets.last()->fail("gone");
        // Attempts at 5, 30 and 65 s, each given up after 15 s; the next is at 120 s.
        h.clock.advance(85s);
        QCOMPARE(h.sockets.urls.size(), 4);
        QVERIFY(h.runtime->lastError()); // the polls failed meanwhile

        h.server.intercept = {};
        test::await(h.runtime->refresh());
        QCOMPARE(h.sockets.urls.size(), 5);
        h.confirmPush();
        QVERIFY(h.runtime->isPushConnected());
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
    }

    // Push drops on its own while the server answers: the first poll after
    // brings it back at once, and only the first, so a push server that
    // stays down is asked on its own ladder, not at every poll.
    void theFirstExchangeAfterADropReconnectsPushOnce()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.sockets.refusing = true;
        h.sockets.last()->fail("gone");
        h.clock.advance(19s); // attempts at 5 and 15 s; the next would be at 35 s
        QCOMPARE(h.sockets.urls.size(), 3);
        h.clock.advance(1s); // the poll
        QCOMPARE(h.sockets.urls.size(), 4);
        h.clock.advance(39s); // another poll at 40 s; the ladder's next is at 60 s
        QCOMPARE(h.sockets.urls.size(), 4);
    }

    void aPushOfAnotherPurposeIsIgnored()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const qsizetype pulls = h.server.pulls.size();
        h.sockets.last()->frame({{"event", "other.event"}, {"channel", "bridge.7"}});
        h.settle();
        QCOMPARE(h.server.pulls.size(), pulls);
        QVERIFY(!h.logged("New ticket on the server — fetching it."));
    }
};

QTEST_GUILESS_MAIN(TestBridgeRuntimePush)
#include "tst_bridge_runtime_push.moc"
