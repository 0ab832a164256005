// The engine printing through this computer's print queues: the real
// libcups against a CUPS scheduler of the test's own on loopback, whose raw
// queues print to loopback test printers.
#include "fake_printer.h"
#include "pending.h"
#include "private_cups.h"
#include "resetting_printer.h"
#include "runtime_harness.h"
#include "engine/job_journal.h"
#include "platform/print_queues.h"
#include "printing/queue_printer_service.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using test::FakePrinter;
using test::PrivateCups;
using Job = test::JobQueue;

namespace {

constexpr qint64 till = 4; // the printer without an address

// Runs the virtual clock along with the real scheduler until `done`.
bool drive(test::RuntimeHarness &h, const std::function<bool()> &done,
           std::chrono::milliseconds limit = 20s)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < limit.count()) {
        h.clock.advance(50ms);
        QTest::qWait(5);
    }
    return done();
}

QList<test::FakeBridgeServer::Ack> acksOf(const test::RuntimeHarness &h, qint64 id)
{
    QList<test::FakeBridgeServer::Ack> acks;
    for (const auto &ack : h.server.acks) {
        if (ack.id == id)
            acks.append(ack);
    }
    return acks;
}

} // namespace

class TestBridgeQueues : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateCups> m_cups;
    std::unique_ptr<FakePrinter> m_printer;
    QTemporaryDir m_dir;

    // The harness's engine with a fourth printer, without an address, given
    // the queue `queue`.
    std::unique_ptr<test::RuntimeHarness> harness(const QString &queue, bool journal = false)
    {
        auto h = std::make_unique<test::RuntimeHarness>();
        h->server.printers.append(test::FakeBridgeServer::printer(till, QString()));
        h->store->values.insert("queue_assignments", QJsonObject{{QString::number(till), queue}});
        BridgeRuntime::Facilities facilities = h->facilities();
        facilities.printQueues = &PrintQueues::system(); // the private scheduler's
        if (journal)
            facilities.journalPath = m_dir.filePath("journal.log");
        h->runtime = std::make_unique<BridgeRuntime>(std::move(facilities));
        return h;
    }
    void start(test::RuntimeHarness &h)
    {
        test::Pending<void> starting(h.runtime->start());
        QVERIFY(drive(h, [&] { return h.sockets.last() != nullptr; }));
        h.confirmPush();
        QVERIFY(drive(h, [&] { return starting.done(); }));
    }
    void addQueue(const QString &name)
    {
        QVERIFY2(m_cups->addRawQueue(
                     name, PrivateCups::socketDevice(m_printer->host(), m_printer->port())),
                 qPrintable(m_cups->errorLog().right(2000)));
    }
    [[nodiscard]] static PrinterRow rowOf(const test::RuntimeHarness &h)
    {
        return h.runtime->printerRows().last();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_cups = std::make_unique<PrivateCups>();
        if (!m_cups->running())
            QSKIP(qPrintable(
                QStringLiteral("no CUPS scheduler for this test: %1").arg(m_cups->failure())));
        m_printer = std::make_unique<FakePrinter>(QHostAddress(QStringLiteral("127.0.0.82")));
    }

    void cleanupTestCase()
    {
        m_printer.reset();
        m_cups.reset();
    }

    void aPushedTicketPrintsThroughTheQueueOnce()
    {
        addQueue("Till1");
        auto h = harness("Till1");
        start(*h);
        QCOMPARE(rowOf(*h).queue, "Till1");
        QVERIFY(h->runtime->reachablePrinterIds().contains(till));
        const int before = int(m_printer->jobs().size());
        const QByteArray bytes("\x1b@2x Soup\n\x00\xff\x1dV\x00", 14);
        const qint64 id = h->queueJob(till, bytes);
        h->push();
        QVERIFY(drive(*h, [&] { return h->server.queue.find(id)->state == Job::State::printed; }));
        QTest::qWait(300); // a second delivery would be here by now
        QCOMPARE(m_printer->jobs().size(), before + 1);
        QCOMPARE(m_printer->jobs().last(), bytes);
        QCOMPARE(acksOf(*h, id).size(), 1);
        QVERIFY(acksOf(*h, id).first().success);
        QVERIFY(h->logged(QStringLiteral("Printed job %1 on Printer 4 (14 bytes)").arg(id)));
    }

    // Held like a printer out of paper: left out of pulls, and printed once
    // the queue takes jobs again.
    void aPausedQueueHoldsItsPrinterAndTicketUntilItIsEnabled()
    {
        addQueue("Till2");
        QVERIFY(m_cups->disable("Till2"));
        auto h = harness("Till2");
        start(*h);
        QVERIFY(drive(*h, [&] { return !rowOf(*h).queueTrouble.isEmpty(); }));
        QCOMPARE(rowOf(*h).queueTrouble, "The print queue Till2 is paused. Resume it in this "
                                         "computer's printer settings.");
        QCOMPARE(rowOf(*h).condition, PrinterCondition::offline);
        // The health row says why, in the queue's terms.
        QVERIFY2(h->runtime->health().first().detail.contains(rowOf(*h).queueTrouble),
                 qPrintable(h->runtime->health().first().detail));
        const qint64 id = h->queueJob(till, "held ticket");
        h->push();
        h->clock.advance(2s);
        QCOMPARE(h->server.queue.find(id)->state, Job::State::queued);
        QVERIFY(!h->server.pulls.last().contains(till));

        const int before = int(m_printer->jobs().size());
        QVERIFY(m_cups->enable("Till2"));
        QVERIFY(drive(*h, [&] { return h->server.queue.find(id)->state == Job::State::printed; }));
        QCOMPARE(acksOf(*h, id).size(), 1);
        QVERIFY(rowOf(*h).queueTrouble.isEmpty());
        QVERIFY(drive(*h, [&] { return m_printer->jobs().size() == before + 1; }));
        QCOMPARE(m_printer->jobs().last(), "held ticket");
    }

    void aQueueRemovedWhileAssignedLeavesItsPrinterOutOfPulls()
    {
        addQueue("Till3");
        auto h = harness("Till3");
        start(*h);
        QVERIFY(h->runtime->reachablePrinterIds().contains(till));
        QVERIFY(m_cups->removeQueue("Till3"));
        const QString gone = QueuePrinterService::goneText("Till3");
        // The next idle question finds it gone.
        QVERIFY(drive(
            *h, [&] { return rowOf(*h).queueTrouble == gone; }, 40s));
        QCOMPARE(rowOf(*h).condition, PrinterCondition::notAnswering);
        QVERIFY(!h->runtime->reachablePrinterIds().contains(till));
        QVERIFY(h->logged(gone));
        QVERIFY(h->runtime->health().first().detail.contains(gone));
        const qint64 id = h->queueJob(till, "nowhere");
        h->push();
        h->clock.advance(2s);
        QCOMPARE(h->server.queue.find(id)->state, Job::State::queued);
    }

    void aJobTheSchedulerAbortsIsReportedFailed()
    {
        // A device that resets every connection, and a queue that gives up
        // on a job its device refuses.
        test::ResettingPrinter resetting("127.0.0.83");
        QVERIFY(resetting.port() != 0);
        // More than the sockets hold, so the reset meets a write however
        // late the printer takes the connection.
        QVERIFY2(m_cups->addRawQueue("Till4",
                                     QStringLiteral("socket://127.0.0.83:%1").arg(resetting.port()),
                                     {"printer-error-policy=abort-job"}),
                 qPrintable(m_cups->errorLog().right(2000)));
        auto h = harness("Till4");
        start(*h);
        const qint64 id = h->queueJob(till, QByteArray(16 * 1024 * 1024, 'x'));
        h->push();
        QVERIFY(drive(
            *h,
            [&] {
                return h->server.queue.find(id)->state != Job::State::claimed &&
                       h->server.queue.find(id)->state != Job::State::queued;
            },
            40s));
        QCOMPARE(h->server.queue.find(id)->state, Job::State::failed);
        QCOMPARE(acksOf(*h, id).size(), 1);
        QVERIFY(!acksOf(*h, id).first().success);
    }

    // The queue's device does not answer (switched off): the scheduler keeps
    // the job going to it and retries. The job goes nowhere, so the shop is
    // told, as for a job the queue holds with an error.
    void aJobWhoseDeviceDoesNotAnswerTellsTheShop()
    {
        QVERIFY2(m_cups->addRawQueue("Till6", QStringLiteral("socket://127.0.0.84:9")),
                 qPrintable(m_cups->errorLog().right(2000)));
        auto h = harness("Till6");
        start(*h);
        const qint64 id = h->queueJob(till, "to a printer switched off");
        h->push();
        // The scheduler has had it for seconds: it says the printer is unavailable.
        drive(
            *h, [&] { return !rowOf(*h).queueTrouble.isEmpty(); }, 15s);
        qInfo() << "DEBUG" << m_cups->run("lpstat", {"-l", "-p", "Till6"})
                << m_cups
                       ->run("ipptool", {"-tv", "ipp://" + m_cups->server() + "/printers/Till6",
                                         "get-printer-attributes.test"})
                       .right(3000);
        QCOMPARE(h->server.queue.find(id)->state, Job::State::claimed);
        QVERIFY2(!rowOf(*h).queueTrouble.isEmpty(),
                 "a job going to a device that does not answer reads as printing");
    }

    // The bridge died after handing a job to the queue and before reporting
    // it: the queue printed it, so the next start reports it printed.
    void aJobLeftInTheQueueByACrashIsReportedAtTheNextStart()
    {
        addQueue("Till5");
        auto h = harness("Till5", true);
        const qint64 id = h->queueJob(till, "printed while away");
        h->server.queue.pull({till}, 5);
        const qint64 queued = test::Pending<qint64>(PrintQueues::system().submit(
                                                        "Till5", "Job", "printed while away"))
                                  .get(20s);
        JobRecord record{id, till, JobRecord::Stage::sending, {}};
        record.queue = "Till5";
        record.queueJobId = queued;
        JobJournal(m_dir.filePath("journal.log"))
            .replace(JobJournal::pairingOf("https://shop.test", test::RuntimeHarness::token),
                     {record});
        start(*h);
        QVERIFY(drive(*h, [&] { return h->server.queue.find(id)->state == Job::State::printed; }));
        QCOMPARE(acksOf(*h, id).size(), 1);
        QVERIFY(h->logged(
            "The last run left 1 jobs in this computer's print queues: asking the queues what "
            "became of them."));
        QVERIFY(h->logged(
            QStringLiteral("Job %1 was printed by the print queue Till5 while the bridge was away.")
                .arg(id)));
        QCOMPARE(h->server.queue.find(id)->handedOut, 1); // never sent again
    }
};

QTEST_GUILESS_MAIN(TestBridgeQueues)
#include "tst_bridge_queues.moc"
