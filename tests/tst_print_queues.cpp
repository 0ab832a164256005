// This computer's print queues through the real libcups, against a CUPS
// scheduler of the test's own on loopback whose raw queues print to
// loopback test printers.
#include "fake_clock.h"
#include "fake_printer.h"
#include "pending.h"
#include "platform/print_queues.h"
#include "printing/queue_printer_service.h"
#include "private_cups.h"
#include "resetting_printer.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using test::FakeClock;
using test::FakePrinter;
using test::Pending;
using test::PrivateCups;
using test::ResettingPrinter;

namespace {

// Three runs of the 256 byte values and a ten-byte tail, 778 bytes in all (3 * 256 + 10), so a
// byte that is dropped, altered or handled as text on the way shows up when the whole is compared.
QByteArray everyByte()
{
    QByteArray bytes;
    for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 256; ++value)
            bytes.append(char(value));
    }
    // The length is passed because the tail ends in a NUL byte: built from the literal alone, the
    // array would stop before it and hold nine bytes instead of ten.
    return bytes + QByteArray("\x1b@Soup\n\x1dV\x00", 10);
}

// For calls that only the scheduler has to answer: it waits up to 30 seconds of real time and
// leaves m_clock alone. Work that also depends on the virtual clock goes through drive() instead.
template <typename T> T awaitReal(QCoro::Task<T> task)
{
    return Pending<T>(std::move(task)).get(30s);
}

} // namespace

// Some tests call PrintQueues directly, others go through QueuePrinterService on top of it. They
// share one scheduler, one printer and the queue Kitchen_Printer, and Qt Test runs the slots in
// the order they are declared. So a test that pauses the shared queue enables it again, one that
// adds a queue removes it, and most count printed jobs from a `before` taken at their start.
class TestPrintQueues : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateCups> m_cups;
    std::unique_ptr<FakePrinter> m_printer;
    PrintQueues &m_queues = PrintQueues::system();
    // Handed to the QueuePrinterService objects. It is moved by drive() and by the test of the
    // time bound, so virtual waits pass without their real length.
    FakeClock m_clock;

    QueueJob jobState(const QString &queue, qint64 id)
    {
        return awaitReal(m_queues.job(queue, id));
    }

    // Asks until the job is in `wanted` (real time: the scheduler works on its own).
    QueueJob waitForState(const QString &queue, qint64 id, QueueJobState wanted,
                          std::chrono::milliseconds limit = 20s)
    {
        QElapsedTimer waited;
        waited.start();
        QueueJob job;
        // The limit is looked at between questions only, so one slow answer can carry the wait
        // past it.
        while (waited.elapsed() < limit.count()) {
            job = jobState(queue, id);
            if (job.state == wanted)
                return job;
            QTest::qWait(50);
        }
        // On a timeout this is the last state seen, not a failure, so callers compare the state
        // themselves.
        return job;
    }

    // Runs the virtual clock along with the real scheduler until `pending` ends.
    template <typename T> void drive(Pending<T> &pending, std::chrono::milliseconds limit = 30s)
    {
        // Each round moves virtual time by 100 ms and lets real events run for 20 ms, about five
        // times real speed. The limit counts real time: 3s allows at most 150 rounds, or 15
        // virtual seconds. Reaching it is silent, so the caller has to check done() or ask for the
        // result.
        QElapsedTimer waited;
        waited.start();
        while (!pending.done() && waited.elapsed() < limit.count()) {
            m_clock.advance(100ms);
            QTest::qWait(20);
        }
    }

    void addQueue(const QString &name, const QString &device, const QStringList &options = {})
    {
        // A failed QVERIFY2 returns from this helper only; the calling test is marked failed but
        // runs on. The end of the scheduler's log goes into the message to show the cause.
        QVERIFY2(m_cups->addRawQueue(name, device, options),
                 qPrintable(m_cups->errorLog().right(2000)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_cups = std::make_unique<PrivateCups>();
        // A skip here skips every test in the class, so a computer without a usable scheduler
        // reports no failures.
        if (!m_cups->running())
            QSKIP(qPrintable(
                QStringLiteral("no CUPS scheduler for this test: %1").arg(m_cups->failure())));
        m_printer = std::make_unique<FakePrinter>(QHostAddress(QStringLiteral("127.0.0.10")));
        addQueue(QStringLiteral("Kitchen_Printer"),
                 PrivateCups::socketDevice(m_printer->host(), m_printer->port()));
    }

    void cleanupTestCase()
    {
        // The printer goes first, while the scheduler that has a queue pointing at it still
        // exists. After a skipped start both pointers may be null or unused, and reset() accepts
        // that.
        m_printer.reset();
        m_cups.reset();
    }

    void theQueuesAreListedAsTheSystemReportsThem()
    {
        addQueue(QStringLiteral("Bar"), PrivateCups::socketDevice("127.0.0.11", 9100));
        // Bar is made both the default and paused, while Kitchen_Printer is neither, so each flag
        // is seen once true and once false in the same listing.
        QVERIFY(!m_cups->run(QStringLiteral("lpadmin"), {"-d", "Bar"}).isEmpty());
        QVERIFY(m_cups->disable(QStringLiteral("Bar")));
        const QList<PrintQueue> listed = awaitReal(m_queues.queues());
        QStringList names;
        for (const PrintQueue &queue : listed)
            names.append(queue.name);
        // Sorted so that the comparison does not depend on the order in which the queues are
        // reported.
        names.sort();
        QCOMPARE(names, (QStringList{"Bar", "Kitchen_Printer"}));
        for (const PrintQueue &queue : listed) {
            const bool bar = queue.name == QLatin1String("Bar");
            QCOMPARE(queue.isDefault, bar);
            QCOMPARE(queue.paused, bar);
            QCOMPARE(queue.takesJobs(), !bar);
            QVERIFY2(queue.device.startsWith(QLatin1String("socket://127.0.0.1")),
                     qPrintable(queue.device));
            QVERIFY(!queue.driver.isEmpty());
        }
        QVERIFY(m_cups->removeQueue(QStringLiteral("Bar")));
        QCOMPARE(awaitReal(m_queues.queues()).size(), 1);
    }

    void theExactBytesArriveOnceAndTheJobCompletes()
    {
        const QByteArray bytes = everyByte();
        const qint64 id = awaitReal(
            m_queues.submit(QStringLiteral("Kitchen_Printer"), QStringLiteral("Job 1"), bytes));
        QVERIFY(id > 0);
        const QueueJob done =
            waitForState(QStringLiteral("Kitchen_Printer"), id, QueueJobState::completed);
        QCOMPARE(done.state, QueueJobState::completed);
        QVERIFY(done.begun);
        // The scheduler's word that the job completed and the printer's own record of it are
        // separate events, so the record is waited for as well.
        test::spinUntil([&] { return !m_printer->jobs().isEmpty(); });
        QTest::qWait(300); // a second delivery would be here by now
        // Counts from the start of the whole run, not from a `before`, so no earlier slot may
        // print to this printer.
        QCOMPARE(m_printer->jobs().size(), 1);
        QCOMPARE(m_printer->jobs().first(), bytes);
    }

    void aPausedQueueHoldsTheJobUntilItIsEnabled()
    {
        const QString queue = QStringLiteral("Kitchen_Printer");
        const int before = int(m_printer->jobs().size());
        // Pausing comes before submitting; the other way round the scheduler could start the job
        // before the queue stops.
        QVERIFY(m_cups->disable(queue));
        const qint64 id = awaitReal(m_queues.submit(queue, QStringLiteral("Job 2"), "held ticket"));
        const QueueJob held = jobState(queue, id);
        QCOMPARE(held.state, QueueJobState::held);
        QCOMPARE(held.reason, QStringLiteral("Paused"));
        QVERIFY(!held.begun);
        // Half a second in which a job that was wrongly let through would reach the printer.
        QTest::qWait(500);
        QCOMPARE(int(m_printer->jobs().size()), before);
        QVERIFY(m_cups->enable(queue));
        QCOMPARE(waitForState(queue, id, QueueJobState::completed).state, QueueJobState::completed);
        test::spinUntil([&] { return int(m_printer->jobs().size()) == before + 1; });
        QCOMPARE(m_printer->jobs().last(), QByteArray("held ticket"));
    }

    void aJobCancelledBeforeItBeganNeverPrints()
    {
        const QString queue = QStringLiteral("Kitchen_Printer");
        const int before = int(m_printer->jobs().size());
        // The queue is paused so that the job cannot begin before the cancel reaches it; otherwise
        // `begun` would depend on timing.
        QVERIFY(m_cups->disable(queue));
        const qint64 id = awaitReal(m_queues.submit(queue, QStringLiteral("Job 3"), "never"));
        const QueueJob cancelled = awaitReal(m_queues.cancel(queue, id));
        QCOMPARE(cancelled.state, QueueJobState::cancelled);
        QVERIFY(!cancelled.begun);
        QVERIFY(m_cups->enable(queue));
        // Enabling the queue is the real trial: a job still waiting there would print within this
        // second.
        QTest::qWait(1000);
        QCOMPARE(int(m_printer->jobs().size()), before);
        // What has ended stays so.
        QCOMPARE(awaitReal(m_queues.cancel(queue, id)).state, QueueJobState::cancelled);
        // An id that this scheduler never gave out is answered with the state unknown rather than
        // with an exception.
        QCOMPARE(jobState(queue, 999999).state, QueueJobState::unknown);
    }

    void aJobTheSchedulerAbortsIsReportedAborted()
    {
        // A printer that resets the connection as the bytes come, on a queue
        // that gives up on a job whose device fails.
        ResettingPrinter resetting("127.0.0.12");
        QVERIFY(resetting.port() != 0);
        const QString queue = QStringLiteral("Resetting");
        // More than the sockets hold, so the reset meets a write however
        // late the printer takes the connection.
        addQueue(queue, QStringLiteral("socket://127.0.0.12:%1").arg(resetting.port()),
                 {QStringLiteral("printer-error-policy=abort-job")});
        QElapsedTimer took;
        took.start();
        const qint64 id = awaitReal(
            m_queues.submit(queue, QStringLiteral("Job 4"), QByteArray(16 * 1024 * 1024, 'x')));
        const QueueJob aborted = waitForState(queue, id, QueueJobState::aborted);
        qInfo("the scheduler aborted the job after %lld ms: \"%s\"", took.elapsed(),
              qPrintable(aborted.reason));
        QCOMPARE(aborted.state, QueueJobState::aborted);
        // Unlike a job cancelled while held, this one had started, so part of it may already be on
        // paper.
        QVERIFY(aborted.begun);
        QVERIFY(m_cups->removeQueue(queue));
    }

    void aDeviceThatRefusesLeavesTheJobPrintingWithTheSystemsWords()
    {
        const quint16 port = test::closedPort(QHostAddress(QStringLiteral("127.0.0.13")));
        const QString queue = QStringLiteral("Refusing");
        addQueue(queue, PrivateCups::socketDevice(QStringLiteral("127.0.0.13"), port));
        QElapsedTimer took;
        took.start();
        const qint64 id = awaitReal(m_queues.submit(queue, QStringLiteral("Job 5"), "refused"));
        QueueJob job;
        // The awaited words only end the wait early. If they never come, the loop stops after ten
        // seconds and the checks below judge the last answer, asking for the state printing and
        // any reason at all.
        while (took.elapsed() < 10000) {
            job = jobState(queue, id);
            if (job.reason.contains(QLatin1String("not exist")))
                break;
            QTest::qWait(100);
        }
        qInfo("a refusing device, after %lld ms: state %d, \"%s\"", took.elapsed(), int(job.state),
              qPrintable(job.reason));
        // The socket backend keeps trying: the job stays the queue's.
        QCOMPARE(job.state, QueueJobState::printing);
        QVERIFY(!job.reason.isEmpty());
        // Cancelling ends the retries before the queue is removed.
        QCOMPARE(awaitReal(m_queues.cancel(queue, id)).state, QueueJobState::cancelled);
        QVERIFY(m_cups->removeQueue(queue));
    }

    void theTransportPrintsThroughTheQueueAndIsHeldByAPausedOne()
    {
        const QString queue = QStringLiteral("Kitchen_Printer");
        const int before = int(m_printer->jobs().size());
        // Optional, so that a hook that was never called differs from one called with some id; it
        // is checked before it is read.
        std::optional<qint64> kept;
        QList<QueueJob> told;
        QueuePrinterService::Hooks hooks;
        hooks.submitted = [&](qint64 id) -> QCoro::Task<> {
            kept = id;
            co_return;
        };
        hooks.progress = [&](const QueueJob &job) { told.append(job); };
        const QueuePrinterService service(m_queues, queue, QStringLiteral("Job 6"), m_clock, hooks);
        Pending<PrintOutcome> printing(service.send("through the queue", SendPlan{}, clearedNow()));
        drive(printing);
        printing.get();
        QVERIFY(kept);
        // Asked of the scheduler itself, so the outcome does not rest on the transport's word
        // alone.
        QCOMPARE(jobState(queue, *kept).state, QueueJobState::completed);
        test::spinUntil([&] { return int(m_printer->jobs().size()) == before + 1; });
        QCOMPARE(m_printer->jobs().last(), QByteArray("through the queue"));

        // A paused queue takes no job: not one byte is given to it.
        QVERIFY(m_cups->disable(queue));
        const QueuePrinterService paused(m_queues, queue, QStringLiteral("Job 7"), m_clock, hooks);
        Pending<PrintOutcome> refused(paused.send("not yet", SendPlan{}, clearedNow()));
        drive(refused);
        // The refusal arrives as a QueueNotTaking failure, whose reason is text for a person; only
        // the telling part of it is compared.
        QVERIFY(refused.failure<QueueNotTaking>().reason().contains(QLatin1String("is paused")));
        QCOMPARE(int(m_printer->jobs().size()), before + 1);
        QVERIFY(m_cups->enable(queue));
    }

    void aJobPausedInTheQueueIsHeldToldAndPrintedOnceWhenEnabled()
    {
        const QString queue = QStringLiteral("Kitchen_Printer");
        const int before = int(m_printer->jobs().size());
        QList<QueueJob> told;
        QueuePrinterService::Hooks hooks;
        hooks.progress = [&](const QueueJob &job) { told.append(job); };
        const QueuePrinterService service(m_queues, queue, QStringLiteral("Job 9"), m_clock, hooks);
        // Paused after the transport found it taking jobs, before it gives the job.
        const Clearance pauseFirst = [&]() -> QCoro::Task<> {
            // QVERIFY cannot stand here, since it expands to a plain return, which a coroutine may
            // not contain. That the pause took effect shows below, where the job is reported held.
            m_cups->disable(queue);
            co_return;
        };
        Pending<PrintOutcome> printing(service.send("paused ticket", SendPlan{}, pauseFirst));
        // Runs for three real seconds and must end with the send still pending: a held job is
        // neither a success nor yet a failure.
        drive(printing, 3s);
        QVERIFY(!printing.done());
        QVERIFY(!told.isEmpty());
        QCOMPARE(told.last(), (QueueJob{QueueJobState::held, QStringLiteral("Paused"), false}));
        QCOMPARE(int(m_printer->jobs().size()), before);
        QVERIFY(m_cups->enable(queue));
        drive(printing);
        printing.get();
        test::spinUntil([&] { return int(m_printer->jobs().size()) == before + 1; });
        // Time for a second copy to arrive, which the exact count below would then catch.
        QTest::qWait(300);
        QCOMPARE(int(m_printer->jobs().size()), before + 1);
        QCOMPARE(m_printer->jobs().last(), QByteArray("paused ticket"));
        QCOMPARE(told.last().state, QueueJobState::completed);
    }

    void aJobHeldPastTheBoundIsCancelledAndHandedBack()
    {
        const QString queue = QStringLiteral("Kitchen_Printer");
        const int before = int(m_printer->jobs().size());
        std::optional<qint64> kept;
        QueuePrinterService::Hooks hooks;
        hooks.submitted = [&](qint64 id) -> QCoro::Task<> {
            kept = id;
            co_return;
        };
        const QueuePrinterService service(m_queues, queue, QStringLiteral("Job 10"), m_clock,
                                          hooks);
        const Clearance pauseFirst = [&]() -> QCoro::Task<> {
            m_cups->disable(queue);
            co_return;
        };
        Pending<PrintOutcome> printing(service.send("too late", SendPlan{}, pauseFirst));
        // Long enough for the job to be submitted, which `kept` proves, and at most five virtual
        // seconds, so the long wait has barely begun.
        drive(printing, 1s);
        QVERIFY(kept);
        // Virtual time in steps shorter than a question's limit, with real
        // time between them for the scheduler to answer.
        for (int step = 0; step < 60 && !printing.done(); ++step) {
            // Sixty steps of 20 seconds make 20 virtual minutes, and the bound on holding has to
            // fall within them. The loop stops as soon as the send ends.
            m_clock.advance(20s);
            QTest::qWait(50);
        }
        drive(printing);
        QCOMPARE(
            printing.failure<QueueNotTaking>().reason(),
            QStringLiteral("The print queue Kitchen_Printer held the ticket too long (Paused)."));
        QVERIFY(kept);
        // The cancel must have reached the scheduler before the ticket is handed back; a job left
        // there would print once the queue is enabled, and a second attempt would print it again.
        QCOMPARE(jobState(queue, *kept).state, QueueJobState::cancelled);
        QVERIFY(m_cups->enable(queue));
        QTest::qWait(1000);
        QCOMPARE(int(m_printer->jobs().size()), before);
    }

    void aQueueRemovedWhileAssignedTakesNoJob()
    {
        // The queue is really added and then removed, so its name was once valid and the send has
        // to find out for itself that it is gone.
        addQueue(QStringLiteral("Gone_Soon"), PrivateCups::socketDevice("127.0.0.14", 9100));
        QVERIFY(m_cups->removeQueue(QStringLiteral("Gone_Soon")));
        const QueuePrinterService service(m_queues, QStringLiteral("Gone_Soon"),
                                          QStringLiteral("Job 8"), m_clock);
        Pending<PrintOutcome> sending(service.send("lost?", SendPlan{}, clearedNow()));
        drive(sending);
        QVERIFY(sending.failure<QueueNotTaking>().reason().contains(
            QLatin1String("not on this computer")));
    }

    void aSchedulerThatIsGoneFailsTheCalls()
    {
        const QByteArray earlier = qgetenv("CUPS_SERVER");
        // Set before queues() is called, so the request already goes to a loopback port where
        // nobody listens.
        qputenv("CUPS_SERVER", QByteArray("127.0.0.1:") + QByteArray::number(test::closedPort()));
        Pending<QList<PrintQueue>> listing(m_queues.queues());
        bool failed = false;
        try {
            listing.get(20s);
        } catch (const PrintQueueError &) {
            failed = true;
        }
        // Restored before the check, because a failing QVERIFY returns at once and would leave the
        // dead address set for whatever runs next.
        qputenv("CUPS_SERVER", earlier);
        QVERIFY(failed);
    }
};

// Runs with a QCoreApplication: the waits need an event loop, but no display.
QTEST_GUILESS_MAIN(TestPrintQueues)
#include "tst_print_queues.moc"
