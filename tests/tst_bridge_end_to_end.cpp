#include "fake_clock.h"
#include "fake_printer.h"
#include "loopback_backend.h"
#include "memory_store.h"
#include "pending.h"
#include "platform/debug_log.h"
#include "engine/bridge_runtime.h"
#include "pairing/settings_store.h"

#include <QTemporaryDir>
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
        backend.bridge.poll =
            QJsonObject{{"interval_seconds", 600}, {"interval_seconds_no_push", 600}};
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
        test::spinUntil(
            [&] { return backend.bridge.pulls.size() > pulls && !runtime.isDraining(); });
        QCOMPARE(backend.bridge.pulls.last(), QList<qint64>({1}));
        QCOMPARE(backend.bridge.queue.find(id)->state, test::JobQueue::State::queued);

        test::FakePrinter bar(QHostAddress(QStringLiteral("127.0.0.34")), port);
        clock.advance(BridgeRuntime::recheckEvery);
        test::spinUntil([&] { return backend.bridge.acks.size() == 1; });
        QCOMPARE(backend.bridge.acks[0].id, id);
        QVERIFY(backend.bridge.acks[0].success);
        QCOMPARE(printed(bar), QList<QByteArray>({"bar ticket"}));
        QCOMPARE(runtime.reachablePrinterIds(), QList<qint64>({1, 2}));

        test::await(runtime.stop());
        SettingsStore::setBackend({});
    }

    // Push is live and the poll far away: a ticket for a printer out of
    // paper goes back untouched, and prints once, with no click, soon after
    // the paper is changed. Virtual time for the waits, real sockets for the rest.
    void aTicketForAPrinterOutOfPaperPrintsOnceTheyAreChanged()
    {
        const QString token = QStringLiteral("tok-e2e-p4p3r");
        test::LoopbackBackend backend(token);
        backend.bridge.poll =
            QJsonObject{{"interval_seconds", 600}, {"interval_seconds_no_push", 600}};
        test::FakePrinter kitchen(QHostAddress(QStringLiteral("127.0.0.35")));
        PrinterStatus out;
        out.paperOut = true;
        out.offline = true;
        kitchen.setStatus(out);
        backend.bridge.printers = {test::FakeBridgeServer::printer(1, "127.0.0.35")};
        auto store = std::make_shared<test::MemoryStore>();
        store->values = {{"server_url", backend.serverUrl()}, {"bridge_token", token}};
        SettingsStore::setBackend(store);

        test::FakeClock clock;
        BridgeRuntime::Facilities facilities;
        facilities.clock = &clock;
        facilities.printerPort = kitchen.port();
        BridgeRuntime runtime(std::move(facilities));
        test::await(runtime.start());
        QVERIFY(runtime.isPushConnected());

        const QByteArray ticket("\x1b@Table 9\n1x Pie\n", 17);
        const qint64 id = backend.queueAndAnnounce(1, "127.0.0.35", ticket);
        test::spinUntil([&] { return backend.bridge.acks.size() == 1; });
        QVERIFY(backend.bridge.acks[0].unreachable);
        QCOMPARE(backend.bridge.acks[0].error, "Printer 1 is out of paper.");
        QCOMPARE(backend.bridge.queue.find(id)->state, test::JobQueue::State::queued);
        QCOMPARE(printed(kitchen), QList<QByteArray>());
        QVERIFY(runtime.statusLine().startsWith("1 ticket waiting for Printer 1 since "));

        // Another push while it is out: the pull leaves it out.
        const qsizetype pulls = backend.bridge.pulls.size();
        backend.queueAndAnnounce(1, "127.0.0.35", "later");
        test::spinUntil([&] {
            return runtime.log().filter(QStringLiteral("New ticket on the server")).size() == 2 &&
                   !runtime.isDraining();
        });
        QCOMPARE(backend.bridge.pulls.size(), pulls); // the only printer is held
        QCOMPARE(backend.bridge.queue.find(id)->handedOut, 1);
        // The one handed back and the one announced since both wait for it.
        QVERIFY2(runtime.statusLine().startsWith("2 tickets waiting for Printer 1 since "),
                 qPrintable(runtime.statusLine() + " | " + runtime.log().join(" | ")));

        kitchen.setStatus(PrinterStatus{}); // paper changed
        clock.advance(BridgeRuntime::recheckEvery);
        // Time moves on as the printer is asked: the question waits a moment
        // for a confirmation this printer never gives.
        test::spinUntil([&] {
            clock.advance(10ms);
            return backend.bridge.acks.size() == 3 && !runtime.isDraining();
        });
        QCOMPARE(printed(kitchen), QList<QByteArray>({ticket, "later"}));
        int printedAcks = 0;
        for (const auto &ack : backend.bridge.acks)
            printedAcks += ack.id == id && ack.success ? 1 : 0;
        QCOMPARE(printedAcks, 1);
        QCOMPARE(backend.bridge.queue.find(id)->state, test::JobQueue::State::printed);
        QCOMPARE(runtime.statusLine(), "Idle");

        test::await(runtime.stop());
        SettingsStore::setBackend({});
    }

    // The server answers 500 for good to one ticket's acknowledgement. The
    // tickets after it print, before and after a restart that finds it in
    // the journal, and the bridge never shows itself offline. Virtual time
    // for the waits, real sockets for the rest.
    void anAcknowledgementTheServerNeverTakesHoldsUpNoTicketAcrossARestart()
    {
        const QString token = QStringLiteral("tok-e2e-k3pt");
        test::LoopbackBackend backend(token);
        test::FakePrinter kitchen(QHostAddress(QStringLiteral("127.0.0.35")));
        backend.bridge.printers = {test::FakeBridgeServer::printer(1, "127.0.0.35")};
        auto store = std::make_shared<test::MemoryStore>();
        store->values = {{"server_url", backend.serverUrl()}, {"bridge_token", token}};
        SettingsStore::setBackend(store);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        test::FakeClock clock;
        QList<BridgeStatus> statuses;
        const auto run = [&] {
            BridgeRuntime::Facilities facilities;
            facilities.clock = &clock;
            facilities.printerPort = kitchen.port();
            facilities.journalPath = folder.filePath(QStringLiteral("journal.json"));
            auto runtime = std::make_unique<BridgeRuntime>(std::move(facilities));
            runtime->setOnStatusChanged([&statuses](BridgeStatus status) { statuses << status; });
            return runtime;
        };
        const qint64 stuck = backend.bridge.queue.add(1, QStringLiteral("127.0.0.35"), "stuck");
        const QByteArray stuckAck = "/api/bridge/print/jobs/" + QByteArray::number(stuck) + "/ack";
        int stuckTries = 0;
        backend.bridge.intercept =
            [&](const auto &request) -> std::optional<test::HttpTestServer::Reply> {
            if (request.path() != stuckAck)
                return std::nullopt;
            ++stuckTries;
            return test::HttpTestServer::Reply::json(500, "{}");
        };
        const auto printsPromptly = [&](BridgeRuntime &runtime, const QByteArray &ticket) {
            const qint64 id = backend.queueAndAnnounce(1, QStringLiteral("127.0.0.35"), ticket);
            test::spinUntil([&] {
                return backend.bridge.queue.find(id)->state == test::JobQueue::State::printed &&
                       !runtime.isDraining();
            });
        };

        auto runtime = run();
        test::await(runtime->start());
        QVERIFY(runtime->isPushConnected());
        backend.announce();
        test::spinUntil([&] { return stuckTries == 1 && !runtime->isDraining(); });
        printsPromptly(*runtime, "second");
        test::await(runtime->stop());
        runtime.reset();
        QVERIFY(QFile::exists(folder.filePath(QStringLiteral("journal.json"))));

        // The next run reports it first, fails again, and prints all the same.
        runtime = run();
        test::await(runtime->start());
        test::spinUntil([&] { return stuckTries == 2; });
        printsPromptly(*runtime, "third");
        clock.advance(5s);
        test::spinUntil([&] { return stuckTries == 3 && !runtime->isDraining(); });
        printsPromptly(*runtime, "fourth");
        QVERIFY(!statuses.contains(BridgeStatus::offline));
        QCOMPARE(runtime->status(), BridgeStatus::idle);
        QCOMPARE(printed(kitchen), QList<QByteArray>({"stuck", "second", "third", "fourth"}));
        test::await(runtime->stop());
        SettingsStore::setBackend({});
    }
};

QTEST_GUILESS_MAIN(TestBridgeEndToEnd)
#include "tst_bridge_end_to_end.moc"
