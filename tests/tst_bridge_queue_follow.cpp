// A job an earlier run left in one of this computer's print queues, followed
// at the next start, against queues the test sets (no print service needed).
#include "fake_print_queues.h"
#include "pending.h"
#include "runtime_harness.h"
#include "engine/job_journal.h"
#include "printing/queue_printer_service.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using test::FakePrintQueues;
using Job = test::JobQueue;

namespace {
constexpr qint64 till = 4; // the printer without an address
const QString queueName = QStringLiteral("Till");
} // namespace

class TestBridgeQueueFollow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    FakePrintQueues m_queues;

    std::unique_ptr<test::RuntimeHarness> harness()
    {
        auto h = std::make_unique<test::RuntimeHarness>();
        h->server.printers.append(test::FakeBridgeServer::printer(till, QString()));
        h->store->values.insert("queue_assignments",
                                QJsonObject{{QString::number(till), queueName}});
        BridgeRuntime::Facilities facilities = h->facilities();
        facilities.journalPath = m_dir.filePath(QStringLiteral("journal.log"));
        facilities.printQueues = &m_queues;
        h->runtime = std::make_unique<BridgeRuntime>(std::move(facilities));
        return h;
    }
    void start(test::RuntimeHarness &h)
    {
        test::Pending<void> starting(h.runtime->start());
        for (int i = 0; i < 200 && h.sockets.last() == nullptr; ++i)
            h.clock.advance(50ms);
        QVERIFY(h.sockets.last() != nullptr);
        h.confirmPush();
        for (int i = 0; i < 200 && !starting.done(); ++i)
            h.clock.advance(50ms);
        QVERIFY(starting.done());
    }
    // A job of printer `till` the last run gave to the queue, held there now.
    qint64 leftHeld(test::RuntimeHarness &h, const QString &reason)
    {
        const qint64 id = h.queueJob(till, "left in the queue");
        h.server.queue.pull({till}, 5);
        const qint64 queued =
            test::Pending<qint64>(m_queues.submit(queueName, "Job", "left in the queue")).get(5s);
        m_queues.setState(queued, {QueueJobState::held, reason, false});
        JobRecord record{id, till, JobRecord::Stage::sending, {}};
        record.queue = queueName;
        record.queueJobId = queued;
        JobJournal(m_dir.filePath(QStringLiteral("journal.log")))
            .replace(JobJournal::pairingOf("https://shop.test", test::RuntimeHarness::token),
                     {record});
        return id;
    }

private Q_SLOTS:
    void init()
    {
        m_queues = FakePrintQueues();
        m_queues.addQueue(queueName);
        QFile::remove(m_dir.filePath(QStringLiteral("journal.log")));
    }

    // While the queue holds it with an error the shop is told, as it is
    // for a job this run gave to the queue.
    void aJobLeftHeldWithAnErrorHoldsItsPrinterAtTheNextStart()
    {
        auto h = harness();
        const qint64 id = leftHeld(*h, QStringLiteral("Out of paper"));
        start(*h);
        h->clock.advance(5s);
        QCOMPARE(h->server.queue.find(id)->state, Job::State::claimed); // neither reported nor back
        QVERIFY2(!h->runtime->printerRows().last().queueTrouble.isEmpty(),
                 "the printer of a job held with an error is not held");
    }

    // Cancelled by the bound before any byte went out: handed back, as for
    // a job this run gave to the queue, not reported failed.
    void aJobLeftHeldAndCancelledUnprintedPastTheBoundIsHandedBack()
    {
        auto h = harness();
        const qint64 id = leftHeld(*h, QStringLiteral("Out of paper"));
        start(*h);
        h->clock.advance(QueuePrinterService::holdLimit + 5s);
        for (int i = 0; i < 100; ++i)
            h->clock.advance(100ms);
        QCOMPARE(m_queues.cancels(), 1);
        QVERIFY2(h->server.queue.find(id)->state != Job::State::failed,
                 "a job the queue confirmed cancelled before any byte went out is reported failed");
        // Handed back: the server queues it again for a bridge that can print it.
        QVERIFY(!h->server.acks.isEmpty());
        QCOMPARE(h->server.acks.first().id, id);
        QVERIFY(h->server.acks.first().unreachable);
        QVERIFY(!h->server.acks.first().success);
    }

    // A stop gives up waiting for a job the queue holds; a start in the same
    // run must not follow it a second time as one the last run left.
    void aStartAfterAStopThatGaveUpDoesNotFollowTheWatchedJobAgain()
    {
        auto h = harness();
        start(*h);
        const qint64 id = h->queueJob(till, "held across a stop");
        h->push();
        for (int i = 0; i < 100 && m_queues.jobs().isEmpty(); ++i)
            h->clock.advance(50ms);
        QCOMPARE(m_queues.jobs().size(), 1);
        const qint64 queued = m_queues.jobs().first().id;
        m_queues.setState(queued, {QueueJobState::held, QStringLiteral("Out of paper"), false});
        h->clock.advance(2s);
        test::Pending<void> stopping(h->runtime->stop());
        for (int i = 0; i < 200 && !stopping.done(); ++i)
            h->clock.advance(100ms);
        QVERIFY(stopping.done());
        start(*h);
        h->clock.advance(2s);
        m_queues.setState(queued, {QueueJobState::completed, {}, true});
        for (int i = 0; i < 1200 && h->server.queue.find(id)->state != Job::State::printed; ++i)
            h->clock.advance(100ms);
        QCOMPARE(h->server.queue.find(id)->state, Job::State::printed);
        QVERIFY2(!h->logged(QStringLiteral("Job %1 was printed by the print queue %2 while the "
                                           "bridge was away.")
                                .arg(id)
                                .arg(queueName)),
                 "a job this run watched is taken for one the last run left");
    }
};

QTEST_GUILESS_MAIN(TestBridgeQueueFollow)
#include "tst_bridge_queue_follow.moc"
