#include "fake_network_platform.h"
#include "in_memory_printers.h"
#include "part_context.h"
#include "pending.h"
#include "engine/printer_fleet.h"
#include "engine/waiting_tickets.h"
#include "models/print_job.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

BridgePrinter printer(qint64 id, const QString &name, const QString &ip)
{
    BridgePrinter printer;
    printer.id = id;
    printer.name = name;
    printer.ip = ip;
    return printer;
}

PrintJob jobFor(qint64 printerId, const QString &ip)
{
    PrintJob job;
    job.id = 40 + printerId;
    job.printerId = printerId;
    job.ip = ip;
    return job;
}

// The fleet on its own: Kitchen (1, 10.0.0.11) and Bar (2, 10.0.0.12) that
// answer, on a Wi-Fi network.
struct Fleet
{
    Fleet()
    {
        printers.state->answering = {"10.0.0.11", "10.0.0.12"};
        network->clock = &part.clock;
        network->kinds = {"wifi"};
        network->interfaces = {NetworkInterfaceInfo{false, {"192.168.1.20"}}};
        fleet = std::make_unique<PrinterFleet>(
            part.context(),
            PrinterFleet::Hooks{[](LifeCycle::Ticket) -> QCoro::Task<bool> { co_return false; },
                                [this] { return busy; },
                                [this] {
                                    ++drains;
                                    return test::doneAtOnce();
                                },
                                [this] { ++offline; }},
            waiting,
            PrinterFleet::Reach{printers.lister(),
                                printers.connector(),
                                std::make_unique<test::FakeNetworkPlatform>(network),
                                9100,
                                printers.factory(),
                                {},
                                {}});
        fleet->setPrinters({printer(1, "Kitchen", "10.0.0.11"), printer(2, "Bar", "10.0.0.12")});
        test::await(fleet->watchNetwork());
        test::await(fleet->reprobe());
    }
    ~Fleet() { part.lifeCycle.end(); }
    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    [[nodiscard]] QList<qint64> pullable() const { return fleet->pullablePrinterIds(busy); }
    [[nodiscard]] PrinterCondition kitchen() const { return fleet->rows().first().condition; }
    void kitchenSays(const PrinterStatus &status)
    {
        PrinterFleet::JobWord word;
        word.notReady = status;
        fleet->takeJobWord(1, "10.0.0.11", fleet->planFor("10.0.0.11", {}), word);
    }

    test::PartContext part;
    test::InMemoryPrinters printers{part.clock};
    std::shared_ptr<test::FakeNetworkPlatform::Script> network =
        std::make_shared<test::FakeNetworkPlatform::Script>();
    WaitingTickets waiting;
    QSet<qint64> busy;
    int drains = 0, offline = 0;
    std::unique_ptr<PrinterFleet> fleet;
};

PrinterStatus paperOut()
{
    PrinterStatus status;
    status.paperOut = true;
    return status;
}

} // namespace

// A printer's hold and its re-checks, driven without the rest of the engine.
class TestPrinterFleet : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A printer that failed a job though it takes a connection is held out of
    // pulls until its re-check 15 s on, though it answers every second; it
    // comes back after the printers that never left, as a pull names them.
    void aPrinterThatFailedAJobIsHeldUntilItsRecheck()
    {
        Fleet f;
        QCOMPARE(f.pullable(), (QList<qint64>{1, 2}));
        f.fleet->markUnreachable(1);
        QCOMPARE(f.pullable(), QList<qint64>{2});
        QCOMPARE(f.kitchen(), PrinterCondition::notAnswering);
        const std::optional<PrinterFleet::Hold> hold = f.fleet->holdFor(jobFor(1, "10.0.0.11"));
        QVERIFY(hold);
        QCOMPARE(hold->error, "Printer unreachable from this device.");
        QCOMPARE(hold->why, "Kitchen did not answer.");
        QVERIFY(!f.fleet->holdFor(jobFor(2, "10.0.0.12")));

        f.part.clock.advance(14s);
        QCOMPARE(f.pullable(), QList<qint64>{2});
        QCOMPARE(f.drains, 0);
        f.part.clock.advance(1s);
        QCOMPARE(f.pullable(), (QList<qint64>{2, 1}));
        QCOMPARE(f.kitchen(), PrinterCondition::ready);
        QVERIFY(f.part.said.contains("Kitchen answers again."));
        QCOMPARE(f.drains, 1);
        QVERIFY(!f.fleet->holdFor(jobFor(1, "10.0.0.11")));
    }

    // One found dark by a probe since comes back as soon as it answers.
    void aHeldPrinterFoundDarkComesBackWithItsFirstAnswer()
    {
        Fleet f;
        f.fleet->markUnreachable(1);
        f.printers.state->answering = {"10.0.0.12"};
        f.part.clock.advance(1s);
        f.printers.state->answering = {"10.0.0.11", "10.0.0.12"};
        f.part.clock.advance(3s); // the last re-check's time-out, then the next
        QCOMPARE(f.pullable(), (QList<qint64>{2, 1}));
        QCOMPARE(f.drains, 1);
    }

    // A printer that says it cannot print is held and asked every second,
    // except while it prints; once it can, what waited for it is drained.
    void aPrinterThatCannotPrintIsAskedEverySecondUntilItCan()
    {
        Fleet f;
        f.printers.state->status.insert("10.0.0.11", paperOut());
        f.kitchenSays(paperOut());
        QVERIFY(
            f.part.said.contains("Kitchen is out of paper. Its tickets wait until it is ready."));
        QCOMPARE(f.pullable(), QList<qint64>{2});
        QCOMPARE(f.kitchen(), PrinterCondition::paperOut);
        QCOMPARE(f.fleet->holdFor(jobFor(1, "10.0.0.11"))->why, "Kitchen is out of paper.");
        QCOMPARE(f.fleet->leftOutOfPull({2}, {}), QSet<qint64>{1});

        f.part.clock.advance(3s);
        QCOMPARE(f.printers.state->statusQueries, 3);
        f.busy = {1};
        f.part.clock.advance(2s);
        QCOMPARE(f.printers.state->statusQueries, 3); // a job's connection says it anyway
        f.busy = {};

        f.printers.state->status.remove("10.0.0.11");
        f.part.clock.advance(1s);
        QCOMPARE(f.printers.state->statusQueries, 4);
        QVERIFY(f.part.said.contains("Kitchen is ready again."));
        QCOMPARE(f.drains, 1);
        QCOMPARE(f.pullable(), (QList<qint64>{1, 2}));
        f.part.clock.advance(5s);
        QCOMPARE(f.printers.state->statusQueries, 4); // nothing held, nothing asked
    }

    // What each end of work leaves of a printer's record. Kitchen failed a
    // job (held, dark, out of the pull) and Bar printed and said its paper
    // runs low. A stop forgets what the printers said and that Kitchen was
    // held, but keeps the pull's printers and when Bar last printed; a person's
    // "Check again" frees Kitchen alone; only a pairing that ends forgets
    // the printers, the pull and when each printed.
    void whatEachEndLeavesOfAPrintersRecord_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<QList<qint64>>("reachable");
        QTest::addColumn<bool>("kitchenHeld");
        QTest::addColumn<PrinterCondition>("kitchen");
        QTest::addColumn<PrinterCondition>("bar");
        QTest::addColumn<bool>("barPrintedKept");
        QTest::newRow("a stop") << "stop" << QList<qint64>{2} << false << PrinterCondition::ready
                                << PrinterCondition::ready << true;
        QTest::newRow("check again")
            << "checkAgain" << QList<qint64>{2} << false << PrinterCondition::notAnswering
            << PrinterCondition::paperLow << true;
        QTest::newRow("the pairing ends")
            << "forget" << QList<qint64>{} << false << PrinterCondition::ready
            << PrinterCondition::ready << false;
    }

    void whatEachEndLeavesOfAPrintersRecord()
    {
        QFETCH(QString, end);
        QFETCH(QList<qint64>, reachable);
        QFETCH(bool, kitchenHeld);
        QFETCH(PrinterCondition, kitchen);
        QFETCH(PrinterCondition, bar);
        QFETCH(bool, barPrintedKept);
        Fleet f;
        PrinterStatus low;
        low.paperLow = true;
        PrinterFleet::JobWord word;
        word.outcome.after = low;
        f.fleet->takeJobWord(2, "10.0.0.12", f.fleet->planFor("10.0.0.12", {}), word);
        f.fleet->printed(2, "10.0.0.12");
        f.fleet->markUnreachable(1);
        QCOMPARE(f.fleet->reachablePrinterIds(), QList<qint64>{2});
        QCOMPARE(f.fleet->rows().at(1).condition, PrinterCondition::paperLow);

        if (end == "stop") {
            f.part.running = false;
            f.fleet->stopWatching();
            f.fleet->forgetStates();
            QVERIFY(!f.fleet->isFresh()); // the next start's first probe is no return
        } else if (end == "checkAgain") {
            f.fleet->releaseHeld();
        } else {
            f.part.running = false;
            f.fleet->stopWatching();
            f.fleet->forgetStates();
            f.fleet->forget();
            QVERIFY(f.fleet->rows().isEmpty());
            // The next pairing's refresh lists the same printers again.
            f.fleet->setPrinters(
                {printer(1, "Kitchen", "10.0.0.11"), printer(2, "Bar", "10.0.0.12")});
        }
        QCOMPARE(f.fleet->reachablePrinterIds(), reachable);
        QCOMPARE(f.fleet->holdFor(jobFor(1, "10.0.0.11")).has_value(), kitchenHeld);
        const QList<PrinterRow> rows = f.fleet->rows();
        QCOMPARE(rows.at(0).condition, kitchen);
        QCOMPARE(rows.at(1).condition, bar);
        QCOMPARE(rows.at(1).lastPrintedAt.has_value(), barPrintedKept);
    }

    // The pull names printers in the order they came back: one back from
    // its re-check goes after those that never left, until the next probe,
    // which names them in the server's order again.
    void aPullNamesPrintersInTheOrderTheyCameBack()
    {
        Fleet f;
        f.fleet->markUnreachable(1);
        f.part.clock.advance(15s);
        QCOMPARE(f.fleet->reachablePrinterIds(), (QList<qint64>{2, 1}));
        f.fleet->markUnreachable(2);
        QCOMPARE(f.fleet->reachablePrinterIds(), QList<qint64>{1});
        f.part.clock.advance(15s);
        QCOMPARE(f.fleet->reachablePrinterIds(), (QList<qint64>{1, 2}));
        f.fleet->markUnreachable(1);
        f.fleet->invalidate();
        test::await(f.fleet->reprobe()); // held: only its re-check brings it back
        QCOMPARE(f.fleet->reachablePrinterIds(), QList<qint64>{2});
        f.fleet->releaseHeld();
        test::await(f.fleet->reprobe());
        QCOMPARE(f.fleet->reachablePrinterIds(), (QList<qint64>{1, 2}));
    }

    void losingTheNetworkDarkensEveryNetworkedPrinter()
    {
        Fleet f;
        f.network->kinds = {};
        f.network->interfaces = {};
        f.network->signal();
        f.part.clock.advance(1s);
        QCOMPARE(f.offline, 1);
        QVERIFY(f.pullable().isEmpty());
        QVERIFY(f.fleet->someDark());
        QVERIFY(f.part.said.contains("Network lost — no printer can be reached."));
    }
};

QTEST_GUILESS_MAIN(TestPrinterFleet)
#include "tst_printer_fleet.moc"
