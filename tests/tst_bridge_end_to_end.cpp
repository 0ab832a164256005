#include "fake_clock.h"
#include "fake_printer.h"
#include "loopback_backend.h"
#include "memory_store.h"
#include "pending.h"
#include "platform/debug_log.h"
#include "services/bridge_runtime.h"
#include "services/settings_store.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

// The engine with the real API client, push client, probe and printer
// transport against the server's side on loopback. Real time, bounded.
class TestBridgeEndToEnd : public QObject
{
    Q_OBJECT

    // What arrived, without the probe's empty connections.
    static QList<QByteArray> printed(const test::FakePrinter &printer)
    {
        QList<QByteArray> jobs = printer.jobs();
        jobs.removeAll(QByteArray());
        return jobs;
    }

private Q_SLOTS:
    void pushedJobsPrintUnreachableOnesGoBackARefusalStops()
    {
        const QString token = QStringLiteral("tok-e2e-7f3a");
        test::LoopbackBackend backend(token);
        test::FakePrinter kitchen(QHostAddress(QStringLiteral("127.0.0.31")));
        const quint16 port = kitchen.port();
        auto bar =
            std::make_unique<test::FakePrinter>(QHostAddress(QStringLiteral("127.0.0.32")), port);
        backend.bridge.printers = {test::FakeBridgeServer::printer(1, "127.0.0.31"),
                                   test::FakeBridgeServer::printer(2, "127.0.0.32")};
        auto store = std::make_shared<test::MemoryStore>();
        store->values = {{"server_url", backend.serverUrl()}, {"bridge_token", token}};
        SettingsStore::setBackend(store);
        QStringList debug;
        setDebugLogSink([&](const QString &line) { debug << line; });

        BridgeRuntime::Facilities facilities;
        facilities.printerPort = port;
        BridgeRuntime runtime(std::move(facilities));
        test::await(runtime.start());
        QVERIFY2(runtime.isPushConnected(), qPrintable(debug.join('\n')));
        QCOMPARE(backend.push.subscribed(), QStringList({"private-orders.5"}));
        QCOMPARE(runtime.reachablePrinterIds(), QList<qint64>({1, 2}));
        QCOMPARE(runtime.status(), BridgeStatus::idle);

        // A pushed job, byte for byte, acknowledged as printed.
        QByteArray ticket("\x1b@Table 4\n2x Soup\n\x1dV\x00", 21);
        const qint64 first = backend.queueAndAnnounce(1, "127.0.0.31", ticket);
        test::spinUntil([&] { return backend.bridge.acks.size() == 1; });
        QCOMPARE(backend.bridge.acks[0].id, first);
        QVERIFY(backend.bridge.acks[0].success);
        test::spinUntil([&] { return printed(kitchen).size() == 1; });
        QVERIFY(printed(kitchen).first() == ticket);

        // The bar printer is switched off: its job goes back to the server.
        bar.reset();
        const qint64 second = backend.queueAndAnnounce(2, "127.0.0.32", "bar ticket");
        test::spinUntil([&] { return backend.bridge.acks.size() == 2; });
        QCOMPARE(backend.bridge.acks[1].id, second);
        QVERIFY(backend.bridge.acks[1].unreachable);
        QCOMPARE(backend.bridge.queue.find(second)->state, test::JobQueue::State::queued);
        test::spinUntil([&] { return runtime.reachablePrinterIds() == QList<qint64>({1}); });

        // The server stops accepting this bridge.
        backend.bridge.tokens.clear();
        test::await(runtime.refresh());
        QCOMPARE(runtime.status(), BridgeStatus::notPaired);
        QVERIFY(!runtime.isRunning());
        QCOMPARE(runtime.lastError(),
                 "This device is no longer authorised. Pair it again from the web app.");
        QCOMPARE(printed(kitchen).size(), 1); // nothing printed twice
        QVERIFY(!debug.join('\n').contains(token));

        test::await(runtime.stop());
        SettingsStore::setBackend({});
        setDebugLogSink({});
    }

    // Push is live and the server's poll is ten minutes off: a ticket for a
    // printer that was switched off prints soon after it is switched back
    // on, with no click. Virtual time for the waits, real sockets for the rest.
    void aTicketThatWaitedForADarkPrinterPrintsSoonAfterItIsBack()
    {
        const QString token = QStringLiteral("tok-e2e-b4ck");
        test::LoopbackBackend backend(token);
        backend.bridge.poll = QJsonObject{{"interval_seconds", 600}, {"interval_seconds_no_push", 600}};
        test::FakePrinter kitchen(QHostAddress(QStringLiteral("127.0.0.33")));
        const quint16 port = kitchen.port();
        backend.bridge.printers = {test::FakeBridgeServer::printer(1, "127.0.0.33"),
                                   test::FakeBridgeServer::printer(2, "127.0.0.34")};
        auto store = std::make_shared<test::MemoryStore>();
        store->values = {{"server_url", backend.serverUrl()}, {"bridge_token", token}};
        SettingsStore::setBackend(store);

        test::FakeClock clock;
        BridgeRuntime::Facilities facilities;
        facilities.clock = &clock;
        facilities.printerPort = port;
        BridgeRuntime runtime(std::move(facilities));
        test::await(runtime.start());
        QVERIFY(runtime.isPushConnected());
        QCOMPARE(runtime.reachablePrinterIds(), QList<qint64>({1})); // the bar printer is off

        // The push's pull names only the printer that answers; the ticket waits.
        const qsizetype pulls = backend.bridge.pulls.size();
        const qint64 id = backend.queueAndAnnounce(2, "127.0.0.34", "bar ticket");
        test::spinUntil([&] { return backend.bridge.pulls.size() > pulls && !runtime.isDraining(); });
        QCOMPARE(backend.bridge.pulls.last(), QList<qint64>({1}));
        QCOMPARE(backend.bridge.queue.find(id)->state, test::JobQueue::State::queued);

        test::FakePrinter bar(QHostAddress(QStringLiteral("127.0.0.34")), port);
        clock.advance(15s);
        test::spinUntil([&] { return backend.bridge.acks.size() == 1; });
        QCOMPARE(backend.bridge.acks[0].id, id);
        QVERIFY(backend.bridge.acks[0].success);
        QCOMPARE(printed(bar), QList<QByteArray>({"bar ticket"}));
        QCOMPARE(runtime.reachablePrinterIds(), QList<qint64>({1, 2}));

        test::await(runtime.stop());
        SettingsStore::setBackend({});
    }
};

QTEST_GUILESS_MAIN(TestBridgeEndToEnd)
#include "tst_bridge_end_to_end.moc"
