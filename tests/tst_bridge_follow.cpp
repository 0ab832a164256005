/*
 * Checks what the engine does when a printer stops answering at its listed address: one printer
 * giving the learned serial number is followed and gets the waiting job, while a different or
 * doubled serial number leaves the job queued. Shop joins a BridgeRuntime to loopback printers and
 * a loopback server; its tests first let the engine learn both identities, then destroy Kitchen,
 * put others on the same port, and read the outcome from rows, log, queue and received bytes.
 * Another test uses RuntimeHarness, where in-memory sets decide who answers. Settings backend and
 * debug sink are shared by the whole process, so one Shop must be gone before the next is built.
 */
#include "fake_clock.h"
#include "fake_printer.h"
#include "loopback_backend.h"
#include "memory_store.h"
#include "pending.h"
#include "runtime_harness.h"
#include "engine/bridge_runtime.h"
#include "engine/printer_follower.h"
#include "pairing/known_printers.h"
#include "pairing/settings_store.h"
#include "platform/debug_log.h"
#include "platform/tcp_connect.h"

#include <QtTest>

#include <memory>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

// 127.0.0.0/24 plays this computer's subnet; only 127.0.0.70–79 are dialled
// for real, so a search meets no other test's listener.
QCoro::Task<bool> connectInTestRange(QString address, quint16 port, std::optional<QString>,
                                     std::chrono::milliseconds timeout)
{
    const quint32 ip = QHostAddress(address).toIPv4Address();
    const quint32 first = QHostAddress(QStringLiteral("127.0.0.70")).toIPv4Address();
    if (ip < first || ip > first + 9)
        co_return false;
    try {
        // The time-out runs on the system clock, not on Shop's fake one, because the connection is
        // a real one. The unnamed third argument is dropped; connectTcp gets nullopt in its place.
        auto socket = co_await connectTcp(Clock::system(), address, port, std::nullopt, timeout);
        socket->close();
        co_return true;
    } catch (const TcpConnectError &) {
        co_return false;
    }
}

// Everything but the serial number is fixed, so two printers made with this differ in nothing else
// and a match on model alone cannot tell Kitchen from Bar.
PrinterIdentity identity(const QString &serial)
{
    PrinterIdentity who;
    who.modelId = 0x20;
    who.maker = QStringLiteral("Orvane");
    who.model = QStringLiteral("RP-80");
    who.serial = serial;
    return who;
}

} // namespace

// Following a printer that moved, in virtual time against real loopback
// printers and the server's side on loopback: Kitchen (serial K-1) is
// listed at 127.0.0.70 and Bar (same model, serial B-2) at 127.0.0.71.
class TestBridgeFollow : public QObject
{
    Q_OBJECT

    struct Shop
    {
        static constexpr auto token = "tok-follow-5e1a";
        test::LoopbackBackend backend{QString::fromLatin1(token)};
        // Held by pointer so that a test can take Kitchen off the network with reset() while the
        // rest of the shop goes on.
        std::unique_ptr<test::FakePrinter> kitchen =
            std::make_unique<test::FakePrinter>(QHostAddress(QStringLiteral("127.0.0.70")));
        // Members are initialised in the order they are declared, so this must stay after kitchen
        // and before bar, which listens on the same port. It is a copy because tests still need
        // the number once kitchen is gone.
        quint16 port = kitchen->port();
        test::FakePrinter bar{QHostAddress(QStringLiteral("127.0.0.71")), port};
        std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
        test::FakeClock clock;
        QStringList debug;
        std::unique_ptr<BridgeRuntime> runtime;

        Shop()
        {
            // With 600 s between polls, a runUntil that moves at most 20 s of virtual time does
            // not normally reach one; the checks rest on the push announcement and the engine's
            // own re-checks.
            backend.bridge.poll =
                QJsonObject{{"interval_seconds", 600}, {"interval_seconds_no_push", 600}};
            QJsonObject kitchenRecord = test::FakeBridgeServer::printer(1, "127.0.0.70");
            kitchenRecord["name"] = "Kitchen";
            QJsonObject barRecord = test::FakeBridgeServer::printer(2, "127.0.0.71");
            barRecord["name"] = "Bar";
            backend.bridge.printers = {kitchenRecord, barRecord};
            kitchen->setIdentity(identity(QStringLiteral("K-1")));
            bar.setIdentity(identity(QStringLiteral("B-2")));
            store->values = {{"server_url", backend.serverUrl()},
                             {"bridge_token", QString::fromLatin1(token)}};
            SettingsStore::setBackend(store);
            // The sink captures this Shop, so the destructor has to take it out before debug is
            // destroyed.
            setDebugLogSink([this](const QString &line) { debug << line; });

            BridgeRuntime::Facilities facilities;
            // A plain pointer: the clock has to outlive the runtime, which is why it is declared
            // before it.
            facilities.clock = &clock;
            facilities.printerPort = port;
            facilities.probeConnector = connectInTestRange;
            facilities.subnetLister = [] {
                return QList<LocalSubnet>{{QHostAddress(QStringLiteral("127.0.0.1")), 24}};
            };
            facilities.searchRange = [](quint32 address) { return address >> 24 == 127; };
            runtime = std::make_unique<BridgeRuntime>(std::move(facilities));
        }
        // The order matters: the runtime is stopped and destroyed first, then the clock moves an
        // hour so that waits due within it end while the settings backend and the debug sink are
        // still in place, and those two go last.
        ~Shop()
        {
            if (runtime)
                test::await(runtime->stop());
            runtime.reset();
            clock.advance(1h);
            SettingsStore::setBackend({});
            setDebugLogSink({});
        }

        // Real I/O and virtual time together, a little of each, until `done`
        // holds or a bounded while has passed; whether it holds.
        bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds at = 50ms)
        {
            // The condition is tested before each step, so one that holds already costs no time.
            // 400 steps of 50 ms make at most 20 s of virtual time, and of 25 ms 10 s, besides at
            // least 2 s of real waiting. Tests pass a condition that is always false when they
            // just want time to go by.
            for (int step = 0; step < 400 && !done(); ++step) {
                // Runs the event loop for real, without which no socket would move between two
                // steps of the clock.
                QTest::qWait(5);
                clock.advance(at);
            }
            // Asked once more, so that what the last step brought about still counts. The
            // condition may therefore be called again after it held and must not change anything.
            return done();
        }

        // Started, and both printers told who they are at the first idle question.
        bool startAndLearn()
        {
            test::await(runtime->start());
            if (runtime->reachablePrinterIds() != QList<qint64>({1, 2}))
                return false;
            // Stops one second short of the idle check, so that it falls due inside runUntil,
            // about 20 steps of 50 ms later, where the sockets get time to answer.
            clock.advance(BridgeRuntime::idleCheckEvery - 1s);
            return runUntil([&] {
                const auto known = test::await(KnownPrinters::all());
                return known.value(1).identity == identity(QStringLiteral("K-1")) &&
                       known.value(2).identity == identity(QStringLiteral("B-2"));
            });
        }

        // The runtime's log in reverse order, each line without its first 10 characters, so a test
        // can compare an entry with a message's exact text.
        [[nodiscard]] QStringList messages() const
        {
            QStringList out;
            for (const QString &line : runtime->log())
                out.prepend(line.mid(10));
            return out;
        }
        // An unknown id gives a default row instead of failing, so a missing printer shows up in
        // the caller's comparison.
        [[nodiscard]] PrinterRow row(qint64 id) const
        {
            for (const PrinterRow &row : runtime->printerRows()) {
                if (row.id == id)
                    return row;
            }
            return {};
        }
        // True for either outcome, followed or given up. It looks through everything gathered
        // since the Shop was built, and debug is not cleared between searches, so it serves to
        // await the first search and cannot tell a second one apart.
        [[nodiscard]] bool searchEnded() const
        {
            return std::any_of(debug.cbegin(), debug.cend(),
                               [](const QString &line) {
                                   return line.contains("not followed") ||
                                          line.contains("no local network");
                               }) ||
                   messages().join('\n').contains("Kitchen answers at") ||
                   messages().join('\n').contains("is not followed");
        }
    };

    // What arrived, without the probes' and questions' empty connections.
    static QList<QByteArray> printed(const test::FakePrinter &printer)
    {
        QList<QByteArray> jobs = printer.jobs();
        jobs.removeAll(QByteArray());
        return jobs;
    }

    // How often the server heard that job `id` printed.
    static int printedAcks(const test::LoopbackBackend &backend, qint64 id)
    {
        // An ack that hands a job back has success false and is not counted; a job reported
        // printed twice gives 2.
        return int(std::count_if(backend.bridge.acks.cbegin(), backend.bridge.acks.cend(),
                                 [id](const auto &ack) { return ack.id == id && ack.success; }));
    }

private Q_SLOTS:
    void aMovedPrinterIsFollowedAndItsWaitingTicketPrintsThereOnce()
    {
        Shop shop;
        // Declared after shop, so it runs while shop still exists. It also checks for an exception
        // in flight, since a failing await can leave the test without a failed QVERIFY.
        auto dump = qScopeGuard([&] {
            if (QTest::currentTestFailed() || std::uncaught_exceptions())
                qWarning().noquote() << shop.debug.join('\n') << shop.messages().join('\n');
        });
        QVERIFY(shop.startAndLearn());

        // The router hands Kitchen another address; its ticket waits.
        shop.kitchen.reset();
        // On the old port, because the engine dials every printer at the one printerPort it was
        // given.
        test::FakePrinter moved(QHostAddress(QStringLiteral("127.0.0.72")), shop.port);
        moved.setIdentity(identity(QStringLiteral("K-1")));
        const qint64 id = shop.backend.queueAndAnnounce(1, "127.0.0.70", "soup for table 4");
        QVERIFY(shop.runUntil([&] {
            return shop.runtime->printerRows().first().condition == PrinterCondition::notAnswering;
        }));
        QCOMPARE(shop.backend.bridge.queue.find(id)->state, test::JobQueue::State::queued);

        // The next re-check looks for it by its serial number and follows it.
        QVERIFY(shop.runUntil([&] { return shop.searchEnded(); }));
        // Spelled out in full and then compared with followedText, so a change of wording in
        // either place is noticed.
        const QString message = QStringLiteral(
            "Kitchen answers at 127.0.0.72 now; its address in the web app is 127.0.0.70: "
            "update it there.");
        QVERIFY2(shop.messages().contains(message), qPrintable(shop.messages().join('\n')));
        QCOMPARE(message, PrinterFollower::followedText("Kitchen", "127.0.0.72", "127.0.0.70"));

        // It answers there: what waited prints there, once, reported printed once.
        shop.clock.advance(BridgeRuntime::recheckEvery);
        QVERIFY(shop.runUntil(
            [&] { return printedAcks(shop.backend, id) == 1 && !shop.runtime->isDraining(); }));
        QCOMPARE(printed(moved), QList<QByteArray>({"soup for table 4"}));
        QCOMPARE(shop.backend.bridge.queue.find(id)->state, test::JobQueue::State::printed);
        QCOMPARE(printed(shop.bar), QList<QByteArray>());
        // The card, the health row and the log say where it answers now.
        const PrinterRow kitchen = shop.row(1);
        // The listed address stays as the web app has it; the followed one is kept beside it in
        // answersAt.
        QCOMPARE(kitchen.address, "127.0.0.70");
        QCOMPARE(kitchen.answersAt, std::optional<QString>("127.0.0.72"));
        QCOMPARE(kitchen.following, message);
        QCOMPARE(kitchen.condition, PrinterCondition::ready);
        QVERIFY(shop.runtime->health().first().detail.contains(message));
        QCOMPARE(shop.messages().count(message), 1);
        // Where it last printed is kept for the next time.
        QVERIFY(shop.runUntil([&] {
            return test::await(KnownPrinters::find(1)).lastAddress ==
                   std::optional<QString>("127.0.0.72");
        }));

        // Another ticket goes there too, and a re-check later prints nothing twice.
        const qint64 second = shop.backend.queueAndAnnounce(1, "127.0.0.70", "wine");
        QVERIFY(shop.runUntil([&] { return printedAcks(shop.backend, second) == 1; }));
        // Lets 10 s of virtual time pass; the result is false by design and is ignored.
        shop.runUntil([] { return false; }, 25ms);
        QCOMPARE(printed(moved), QList<QByteArray>({"soup for table 4", "wine"}));
        QCOMPARE(printedAcks(shop.backend, id), 1);

        // The web app gets its new address: the followed one is forgotten.
        QJsonObject record = shop.backend.bridge.printers[0].toObject();
        // toObject() gave a copy, so the changed record has to be put back into the array before
        // refresh() can fetch it.
        record["ip"] = "127.0.0.72";
        shop.backend.bridge.printers[0] = record;
        test::await(shop.runtime->refresh());
        QCOMPARE(shop.row(1).address, "127.0.0.72");
        QCOMPARE(shop.row(1).answersAt, std::nullopt);
        QCOMPARE(shop.row(1).following, QString());
        const qint64 third = shop.backend.queueAndAnnounce(1, "127.0.0.72", "coffee");
        QVERIFY(shop.runUntil([&] { return printedAcks(shop.backend, third) == 1; }));
        QCOMPARE(printed(moved).last(), "coffee");
    }

    // On the engine's in-memory printers (10.0.0.20/24 is this computer's):
    // Kitchen moves to 10.0.0.41 and is followed, then goes back to its
    // listed address, where the next search finds it and it prints again.
    void aFollowedPrinterBackAtItsListedAddressPrintsThere()
    {
        test::RuntimeHarness h;
        h.setNetwork({"ethernet"}, {"10.0.0.20"});
        h.subnets = {{QHostAddress(QStringLiteral("10.0.0.20")), 24}};
        auto &printers = *h.printers.state;
        printers.identities.insert("10.0.0.11", identity("K-1"));
        h.startConnected();
        h.clock.advance(BridgeRuntime::idleCheckEvery);
        QCOMPARE(test::await(KnownPrinters::find(1)).identity, identity("K-1"));
        const auto moveKitchen = [&](const QString &from, const QString &to) {
            printers.answering.remove(from);
            printers.refusing.insert(from);
            printers.identities.remove(from);
            printers.answering.insert(to);
            printers.refusing.remove(to);
            printers.identities.insert(to, identity("K-1"));
        };
        const auto deliveredTo = [&](const QString &host) {
            QList<QByteArray> bytes;
            for (const auto &delivery : printers.delivered) {
                if (delivery.host == host)
                    bytes.append(delivery.bytes);
            }
            return bytes;
        };

        moveKitchen("10.0.0.11", "10.0.0.41");
        h.queueJob(1, "soup");
        h.push();
        // 20 steps of 500 ms: within 10 s of virtual time the move must be noticed, searched for
        // and the job delivered.
        for (int i = 0; i < 20; ++i)
            h.clock.advance(500ms);
        QCOMPARE(deliveredTo("10.0.0.41"), QList<QByteArray>({"soup"}));
        QCOMPARE(h.runtime->printerRows().first().answersAt, std::optional<QString>("10.0.0.41"));

        // Back where the web app has it: found there once it is looked for again.
        moveKitchen("10.0.0.41", "10.0.0.11");
        const qint64 wine = h.queueJob(1, "wine");
        h.push();
        for (int i = 0; i < 200; ++i)
            h.clock.advance(1s);
        QCOMPARE(deliveredTo("10.0.0.11"), QList<QByteArray>({"wine"}));
        QCOMPARE(h.server.queue.find(wine)->state, test::JobQueue::State::printed);
        QCOMPARE(h.runtime->printerRows().first().answersAt, std::nullopt);
        QCOMPARE(h.runtime->printerRows().first().following, QString());
        QCOMPARE(h.runtime->printerRows().first().address, "10.0.0.11");
    }

    // Kitchen goes off its address; who else answers is never taken for it.
    void aPrinterThatIsNotSurelyItIsNotFollowed_data()
    {
        QTest::addColumn<QStringList>("serials"); // at 127.0.0.72, .73, …
        QTest::addColumn<bool>("following");
        QTest::addColumn<QString>("note");
        QTest::newRow("only printers of its model with other serial numbers answer")
            << QStringList{"B-9", "Z-7"} << true << QString();
        // One match would be followed; two leave no way to tell which is Kitchen, so the shop is
        // told to correct the address itself.
        QTest::newRow("two printers answer with its serial number")
            << QStringList{"K-1", "K-1"} << true
            << "Kitchen is not followed: two printers on this network give its serial number. "
               "Correct its address in the web app.";
        QTest::newRow("following is switched off") << QStringList{"K-1"} << false << QString();
    }

    void aPrinterThatIsNotSurelyItIsNotFollowed()
    {
        QFETCH(QStringList, serials);
        QFETCH(bool, following);
        QFETCH(QString, note);
        Shop shop;
        // Has to come after Shop has installed its settings backend and before the runtime starts.
        // The identities are learned in every row, even with following off, as the next check
        // requires.
        test::await(SettingsStore::setFollowMovedPrinters(following));
        QVERIFY(shop.startAndLearn());

        shop.kitchen.reset();
        std::vector<std::unique_ptr<test::FakePrinter>> others;
        for (int i = 0; i < serials.size(); ++i) {
            others.push_back(std::make_unique<test::FakePrinter>(
                QHostAddress(QStringLiteral("127.0.0.%1").arg(72 + i)), shop.port));
            others.back()->setIdentity(identity(serials[i]));
        }
        const qint64 id = shop.backend.queueAndAnnounce(1, "127.0.0.70", "soup");
        QVERIFY(
            shop.runUntil([&] { return shop.row(1).condition == PrinterCondition::notAnswering; }));
        if (following) // else nothing is looked for, and nothing is to wait for
            QVERIFY(shop.runUntil([&] { return shop.searchEnded(); }));
        // Re-checks go on a while: nothing changes.
        shop.runUntil([] { return false; }, 25ms);

        // Still queued means neither lost nor reported: the job remains on the server until
        // Kitchen answers or its address is corrected.
        QCOMPARE(shop.backend.bridge.queue.find(id)->state, test::JobQueue::State::queued);
        for (const auto &other : others)
            QCOMPARE(printed(*other), QList<QByteArray>());
        QCOMPARE(printed(shop.bar), QList<QByteArray>());
        QCOMPARE(shop.row(1).answersAt, std::nullopt);
        QCOMPARE(shop.row(1).following, note);
        QCOMPARE(shop.row(1).condition, PrinterCondition::notAnswering);
        QVERIFY(!shop.messages().join('\n').contains("answers at"));
        QCOMPARE(shop.messages().contains(note), !note.isEmpty());
        // With following off, nothing is looked for at all.
        QCOMPARE(shop.debug.join('\n').contains("looking for"), following);
    }
};

// Runs the slots under a QCoreApplication, with no display needed. The moc file is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBridgeFollow)
#include "tst_bridge_follow.moc"
