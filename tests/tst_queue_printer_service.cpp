/*
 * Runs tickets through QueuePrinterService against fake print queues and checks how each send
 * ends: printed, refused before a byte went, or failed with a warning that part may be on paper. A
 * test starts a send or a follow as a Pending, changes the job's state in the fake queues, then
 * advances the virtual clock so that the service looks again. The order matters: a state that is
 * overwritten before the next clock step goes unseen. The last tests cover the status query and
 * the choice of a queue by its name.
 */
#include "async/latch.h"
#include "fake_clock.h"
#include "fake_print_queues.h"
#include "pending.h"
#include "printing/printer_unreachable.h"
#include "printing/queue_match.h"
#include "printing/queue_printer_service.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using test::FakeClock;
using test::FakePrintQueues;
using test::Pending;

// The _data tables use QueueJob as a column type, which goes through QMetaType. The macro
// specialises a Qt template, so it has to stand at global scope, before the first use.
Q_DECLARE_METATYPE(bridge::QueueJob)

namespace {

// The expected messages below spell this name out, so a change here has to be made in those texts
// too.
const QString queueName = QStringLiteral("Kitchen_Printer");

// A clearance the test opens; it notes when the transport started it.
struct HeldClearance
{
    // While closed, it holds a send between the check of the queue and the submission.
    Latch gate;
    // Set before the wait on the gate, so a test can tell a clearance that was never asked for
    // from one that is still waiting.
    bool started = false;

    Clearance clearance()
    {
        // The coroutine reaches `this` through the lambda's closure, so both the returned
        // Clearance and this object must live until the send is through with them. The tests
        // declare the HeldClearance before the Pending, which is then destroyed first.
        return [this]() -> QCoro::Task<> {
            started = true;
            co_await gate.wait();
        };
    }
};

// `begun` tells whether printing had started before the hold. It decides whether a cancelled
// ticket can be handed back or may be partly on paper.
QueueJob held(QString reason, bool begun = false)
{
    return {QueueJobState::held, std::move(reason), begun};
}

} // namespace

// Queues and services are local to each test, but the clock carries over from one to the next.
// Tests therefore count in spans from now and must not rely on an absolute time.
class TestQueuePrinterService : public QObject
{
    Q_OBJECT

    FakeClock m_clock;

    // Runs the virtual clock in steps until `pending` ends or `limit` passed.
    template <typename T> void advanceUntil(Pending<T> &pending, std::chrono::milliseconds limit)
    {
        // `pending` is checked before each step, so the clock stops within 500ms of its end. A
        // limit of 10s gives at most 20 steps. Running into the limit is no failure here; the
        // caller has to check the outcome itself.
        for (std::chrono::milliseconds passed{0}; !pending.done() && passed < limit;
             passed += 500ms)
            m_clock.advance(500ms);
    }

private Q_SLOTS:
    void bytesGoToTheQueueAfterTheClearanceAndPrintWhenItCompletes()
    {
        FakePrintQueues queues;
        queues.addQueue(queueName);
        HeldClearance clearance;
        std::optional<qint64> keptId;
        // No count can be -1, so the comparison with 0 below also fails when the hook never ran.
        int queriesWhenKept = -1;
        QueuePrinterService::Hooks hooks;
        // Takes the id and the number of state queries at the same moment, which shows that the id
        // is handed out before the first query. An id kept that early can be given to follow()
        // after a restart. The co_return is what makes this a coroutine, though it waits for
        // nothing.
        hooks.submitted = [&](qint64 id) -> QCoro::Task<> {
            keptId = id;
            queriesWhenKept = queues.jobQueries();
            co_return;
        };
        const QueuePrinterService service(queues, queueName, QStringLiteral("Job 7"), m_clock,
                                          hooks);
        // The ticket contains zero bytes, so its length must be given; without it the array would
        // end after the seventh byte. 13 counts the twelve bytes written out and the literal's own
        // closing zero.
        const QByteArray bytes("\x1b@Soup\n\x00\xff\x1dV\x00", 13);

        Pending<PrintOutcome> sending(service.send(bytes, SendPlan{}, clearance.clearance()));
        // The send runs up to the closed gate while the Pending is being built, without a clock
        // step.
        QVERIFY(clearance.started);
        QVERIFY(queues.jobs().isEmpty()); // nothing before the clearance
        // Opening the gate resumes the send at once: the job is submitted and the hook has run
        // before the clock moves again.
        clearance.gate.open();
        QCOMPARE(queues.jobs().size(), 1);
        QCOMPARE(queues.jobs().first().bytes, bytes);
        QCOMPARE(queues.jobs().first().title, QStringLiteral("Job 7"));
        QCOMPARE(keptId, queues.jobs().first().id);
        QCOMPARE(queriesWhenKept, 0); // kept before the verdict is asked for

        m_clock.advance(2s);
        QVERIFY(!sending.done()); // waiting is no verdict
        // keptId has a value here, since the comparison above ends the test when it is empty.
        queues.setState(*keptId, {QueueJobState::printing, {}, true});
        m_clock.advance(200ms);
        QVERIFY(!sending.done());
        queues.setState(*keptId, {QueueJobState::completed, {}, true});
        // The span is the service's own constant, so this step follows when the polling interval
        // is changed.
        m_clock.advance(QueuePrinterService::slowPoll);
        QVERIFY(sending.done());
        // done() is true after a failure as well; get() is what shows that the send ended without
        // an error.
        sending.get();
        QCOMPARE(queues.jobs().size(), 1);
        QCOMPARE(queues.cancels(), 0);
    }

    // Each row breaks one thing. Refusals over the printer itself, out of paper or offline, carry
    // a status; those over the queue, gone, paused or rejecting, carry none.
    void aQueueThatCannotTakeTheJobGetsNoByte_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("withStatus");
        QTest::newRow("a queue that is gone")
            << "gone"
            << "The print queue Kitchen_Printer is not on this computer any more. Choose another "
               "printer for it on the Printers card."
            << false;
        QTest::newRow("a paused queue")
            << "paused"
            << "The print queue Kitchen_Printer is paused. Resume it in this computer's printer "
               "settings."
            << false;
        QTest::newRow("a queue that takes no jobs")
            << "rejecting"
            << "The print queue Kitchen_Printer does not take jobs. Let it take them in this "
               "computer's printer settings."
            << false;
        QTest::newRow("a printer out of paper, in the system's words")
            << "paperOut"
            << "The printer of queue Kitchen_Printer is out of paper (Media empty)." << true;
        QTest::newRow("an offline printer")
            << "offline"
            << "The printer of queue Kitchen_Printer is offline. Check that it is on and "
               "connected."
            << true;
    }
    void aQueueThatCannotTakeTheJobGetsNoByte()
    {
        QFETCH(QString, setUp);
        QFETCH(QString, reason);
        QFETCH(bool, withStatus);
        FakePrintQueues queues;
        // For "gone" another queue is added instead of none, so the search has to fail on the name
        // and not on an empty list.
        PrintQueue &queue = queues.addQueue(setUp == "gone" ? QStringLiteral("Other") : queueName);
        queue.paused = setUp == "paused";
        // This flag is good when true, hence the reversed test: it is false for "rejecting" alone.
        queue.accepting = setUp != "rejecting";
        queue.paperOut = setUp == "paperOut";
        queue.offline = setUp == "offline";
        // The queue's own words end up in brackets in the reason. The offline row sets none and
        // gets fixed advice instead.
        if (setUp == "paperOut")
            queue.message = QStringLiteral("Media empty");
        HeldClearance clearance;
        // With the gate already open the send could not stop there, so `started` staying false
        // shows that the queue is checked before the clearance is asked for.
        clearance.gate.open();
        const QueuePrinterService service(queues, queueName, QStringLiteral("Job 1"), m_clock);

        Pending<PrintOutcome> sending(service.send("ticket", SendPlan{}, clearance.clearance()));
        const auto refused = sending.failure<QueueNotTaking>();
        QCOMPARE(refused.reason(), reason);
        QCOMPARE(refused.queue(), queueName);
        QCOMPARE(refused.status().has_value(), withStatus);
        QVERIFY(!clearance.started);
        QVERIFY(queues.jobs().isEmpty());
    }

    void aPrintServiceThatDoesNotAnswerLeavesThePrinterUnreached()
    {
        FakePrintQueues queues;
        queues.addQueue(queueName);
        queues.unreachable = true;
        const QueuePrinterService service(queues, queueName, QStringLiteral("Job 1"), m_clock);
        Pending<PrintOutcome> sending(service.send("ticket", SendPlan{}, clearedNow()));
        // Without an answer nothing is known about the queue, so this is PrinterUnreachable and
        // not QueueNotTaking. host() carries the queue's name in place of an address.
        QCOMPARE(sending.failure<PrinterUnreachable>().host(), queueName);
        Pending<StatusAnswer> asking(service.queryStatus());
        QVERIFY(asking.failed());
    }

    void aHeldJobIsToldAndPrintsOnceMendedWithinTheBound()
    {
        FakePrintQueues queues;
        queues.addQueue(queueName);
        QList<QueueJob> told;
        QueuePrinterService::Hooks hooks;
        // `told` must outlive the send, because the hook appends to it by reference at each
        // reported change.
        hooks.progress = [&](const QueueJob &job) { told.append(job); };
        const QueuePrinterService service(queues, queueName, QStringLiteral("Job 2"), m_clock,
                                          hooks);
        Pending<PrintOutcome> sending(service.send("ticket", SendPlan{}, clearedNow()));
        const qint64 id = queues.jobs().first().id;
        queues.setState(id, held(QStringLiteral("Paused")));
        // Has to stay below holdLimit: up to there a hold neither ends the send nor cancels the
        // job.
        m_clock.advance(14min);
        QVERIFY(!sending.done());
        QCOMPARE(queues.cancels(), 0);
        queues.setState(id, {QueueJobState::completed, {}, true});
        m_clock.advance(1s);
        sending.get();
        // Each change once, in order: waiting, held with its reason, completed.
        QCOMPARE(told.size(), 3);
        QCOMPARE(told.at(1), held(QStringLiteral("Paused")));
        QCOMPARE(told.last().state, QueueJobState::completed);
    }

    // Handing back needs both conditions: printing had not begun and the queue confirmed the
    // cancel. If either is missing, part of the ticket may be on paper and a second print could
    // double it.
    void theBoundCancelsAndHandsBackOnlyAJobConfirmedCancelledBeforeAnyByte_data()
    {
        QTest::addColumn<QueueJob>("heldAs");
        QTest::addColumn<bool>("cancelConfirmed");
        QTest::addColumn<bool>("handedBack");
        QTest::newRow("held before it began, cancelled: handed back")
            << held(QStringLiteral("Paused")) << true << true;
        QTest::newRow("held after it began, cancelled: failed")
            << held(QStringLiteral("Unable to write print data"), true) << true << false;
        QTest::newRow("held, the cancel not confirmed: failed")
            << held(QStringLiteral("Paused")) << false << false;
    }
    void theBoundCancelsAndHandsBackOnlyAJobConfirmedCancelledBeforeAnyByte()
    {
        QFETCH(QueueJob, heldAs);
        QFETCH(bool, cancelConfirmed);
        QFETCH(bool, handedBack);
        FakePrintQueues queues;
        queues.addQueue(queueName);
        // Makes the job still look held after the cancel, so the confirmation never comes.
        if (!cancelConfirmed)
            queues.cancelOutcome = heldAs;
        const QueuePrinterService service(queues, queueName, QStringLiteral("Job 3"), m_clock);
        Pending<PrintOutcome> sending(service.send("ticket", SendPlan{}, clearedNow()));
        queues.setState(queues.jobs().first().id, heldAs);
        // Stops 2s short of the limit, where the send must still be waiting. The next call may go
        // up to 8s past it, which leaves time for the cancel and its confirmation.
        m_clock.advance(QueuePrinterService::holdLimit - 2s);
        QVERIFY(!sending.done());
        advanceUntil(sending, 10s);
        QVERIFY(sending.done());
        // One cancel even when it is not confirmed: the service gives up instead of repeating it.
        QCOMPARE(queues.cancels(), 1);
        const QString why =
            QStringLiteral("The print queue Kitchen_Printer held the ticket too long (%1).")
                .arg(heldAs.reason);
        // The reason is the same in both cases; the exception type separates them. QueueNotTaking
        // means the ticket is handed back, PrinterWriteError that it may be partly printed.
        if (handedBack) {
            QCOMPARE(sending.failure<QueueNotTaking>().reason(), why);
        } else {
            QCOMPARE(QString::fromUtf8(sending.failure<PrinterWriteError>().what()),
                     why + QStringLiteral(" It may have printed in part."));
        }
    }

    // An empty entry in `states` stands for the queue forgetting the job, so `{{}}` is a list with
    // one such entry and not an empty list.
    void whatTheQueueEndsWithIsTheVerdict_data()
    {
        QTest::addColumn<QList<QueueJob>>("states");
        QTest::addColumn<bool>("forgetsPrinted"); // as the Windows spooler
        QTest::addColumn<QString>("failure");     // empty: printed
        // For an aborted job `begun` decides the ending: true adds the warning about a partial
        // print, false in the next row leaves it out.
        QTest::newRow("aborted after it began")
            << QList<QueueJob>{{QueueJobState::aborted, QStringLiteral("Connection reset"), true}}
            << false
            << "The print queue Kitchen_Printer gave up on the job (Connection reset). It may have "
               "printed in part.";
        QTest::newRow("aborted before it began")
            << QList<QueueJob>{{QueueJobState::aborted, {}, false}} << false
            << "The print queue Kitchen_Printer gave up on the job.";
        QTest::newRow("cancelled at the computer before it began")
            << QList<QueueJob>{{QueueJobState::cancelled, {}, false}} << false
            << "The job was cancelled in the print queue Kitchen_Printer.";
        // Having been seen printing is enough to count a vanished job as printed, even where the
        // queue does not normally forget printed jobs.
        QTest::newRow("forgotten after it was seen printing: printed")
            << QList<QueueJob>{{QueueJobState::printing, {}, true}, {}} << false << "";
        QTest::newRow("forgotten while it waited")
            << QList<QueueJob>{{}} << false
            << "The print queue Kitchen_Printer lost the job. It may have printed in part.";
        QTest::newRow("forgotten by a spooler that forgets printed jobs, while watched: printed")
            << QList<QueueJob>{{}} << true << "";
        // The hold is the last thing seen, so the disappearance does not count as printed, unlike
        // in the row above where the job vanished while waiting.
        QTest::newRow("forgotten by that spooler after it held the job")
            << QList<QueueJob>{held(QStringLiteral("Offline")), {}} << true
            << "The print queue Kitchen_Printer lost the job. It may have printed in part.";
    }

    void whatTheQueueEndsWithIsTheVerdict()
    {
        QFETCH(QList<QueueJob>, states);
        QFETCH(bool, forgetsPrinted);
        QFETCH(QString, failure);
        FakePrintQueues queues;
        queues.forgetsPrinted = forgetsPrinted;
        queues.addQueue(queueName);
        const QueuePrinterService service(queues, queueName, QStringLiteral("Job 4"), m_clock);
        Pending<PrintOutcome> sending(service.send("ticket", SendPlan{}, clearedNow()));
        const qint64 id = queues.jobs().first().id;
        for (const QueueJob &state : states) {
            if (state.state == QueueJobState::unknown)
                queues.forget(id);
            else
                queues.setState(id, state);
            // Gives the service a poll for each state. Without this step "printing, then
            // forgotten" would look like "forgotten while it waited" and turn from printed into
            // failed.
            m_clock.advance(200ms);
        }
        QVERIFY(sending.done());
        if (failure.isEmpty())
            sending.get();
        else
            QCOMPARE(QString::fromUtf8(sending.failure<PrinterWriteError>().what()), failure);
        QCOMPARE(queues.cancels(), 0);
    }

    void aSubmissionThatFailsSaysWhetherBytesMayHaveGone()
    {
        FakePrintQueues queues;
        queues.addQueue(queueName);
        const QueuePrinterService service(queues, queueName, QStringLiteral("Job 5"), m_clock);
        // The second argument says whether bytes may have gone. False leads to QueueNotTaking with
        // the reason as given; true, in the second send, leads to PrinterWriteError with the
        // warning added.
        queues.submitFailure = PrintQueueError(QStringLiteral("refused"), false);
        Pending<PrintOutcome> refused(service.send("ticket", SendPlan{}, clearedNow()));
        QCOMPARE(refused.failure<QueueNotTaking>().reason(), QStringLiteral("refused"));
        queues.submitFailure = PrintQueueError(QStringLiteral("cut off"), true);
        Pending<PrintOutcome> cut(service.send("ticket", SendPlan{}, clearedNow()));
        QCOMPARE(QString::fromUtf8(cut.failure<PrinterWriteError>().what()),
                 QStringLiteral("cut off It may have printed in part."));
    }

    void aPrintServiceSilentForAWhileDoesNotEndTheWait()
    {
        FakePrintQueues queues;
        queues.addQueue(queueName);
        const QueuePrinterService service(queues, queueName, QStringLiteral("Job 6"), m_clock);
        Pending<PrintOutcome> sending(service.send("ticket", SendPlan{}, clearedNow()));
        // Set after the submission on purpose: before it, silence ends the send as unreachable.
        // Once the queue has the job, silence says nothing about its fate and the service keeps
        // asking.
        queues.unreachable = true;
        m_clock.advance(30s);
        QVERIFY(!sending.done());
        queues.unreachable = false;
        queues.setState(queues.jobs().first().id, {QueueJobState::completed, {}, true});
        m_clock.advance(1s);
        sending.get();
    }

    void aPrintServiceThatHangsEndsNoWaitForever()
    {
        FakePrintQueues queues;
        queues.addQueue(queueName);
        const QueuePrinterService service(queues, queueName, QStringLiteral("Job 9"), m_clock);
        // Listing hangs: the printer counts as not reached, and nothing is given.
        queues.answerAfter(m_clock, QueuePrinterService::callLimit + 10s);
        Pending<PrintOutcome> listing(service.send("ticket", SendPlan{}, clearedNow()));
        m_clock.advance(QueuePrinterService::callLimit + 1s);
        QCOMPARE(listing.failure<PrinterUnreachable>().host(), queueName);
        // Now callLimit + 11s have passed, one second more than the late answer needs. A send that
        // still acted on it would submit its job here.
        m_clock.advance(10s); // the late answer changes nothing
        QVERIFY(queues.jobs().isEmpty());

        // Taking the bytes hangs: they may have gone.
        queues.answerAfter(m_clock, 0ms);
        Pending<PrintOutcome> sending(service.send("ticket", SendPlan{}, clearedNow()));
        // The listing was already asked for with no delay, so the new delay meets only the
        // submission. The advance by 0ms then lets the listing's answer through.
        queues.answerAfter(m_clock, QueuePrinterService::submitLimit + 10s);
        m_clock.advance(0ms);
        advanceUntil(sending, QueuePrinterService::submitLimit + 2s);
        QCOMPARE(QString::fromUtf8(sending.failure<PrinterWriteError>().what()),
                 QStringLiteral("The print queue Kitchen_Printer did not answer while taking the "
                                "job. It may have printed in part."));
        // Lets the late answer arrive while the queues and the service still exist. The clock
        // outlives this test, and an answer left waiting on it would come due in a later one.
        m_clock.advance(20s);
    }

    void aJobKeptFromAnEarlierRunIsFollowedNotSentAgain_data()
    {
        QTest::addColumn<bool>("known");
        QTest::addColumn<QString>("failure");
        QTest::newRow("completed in the queue's history: printed") << true << "";
        QTest::newRow("no longer known: failed, never sent again")
            << false
            << "The print queue Kitchen_Printer no longer knows the job. It may have printed in "
               "part.";
    }
    void aJobKeptFromAnEarlierRunIsFollowedNotSentAgain()
    {
        QFETCH(bool, known);
        QFETCH(QString, failure);
        FakePrintQueues queues;
        queues.forgetsPrinted = true; // a job gone unwatched may not have printed, even so
        queues.addQueue(queueName);
        const QueuePrinterService earlier(queues, queueName, QStringLiteral("Job 8"), m_clock);
        // Plays the earlier run. Its send is left open, and just the job's id goes on to the later
        // service.
        Pending<PrintOutcome> first(earlier.send("ticket", SendPlan{}, clearedNow()));
        const qint64 id = queues.jobs().first().id;
        if (known)
            queues.setState(id, {QueueJobState::completed, {}, true});
        else
            queues.forget(id);

        const QueuePrinterService later(queues, queueName, QStringLiteral("Job 8"), m_clock);
        // follow() starts from the id alone and never saw the job waiting. A forgotten job is thus
        // a failure here, although a send that watched it would count it as printed with this
        // spooler.
        Pending<PrintOutcome> following(later.follow(id));
        m_clock.advance(200ms);
        QVERIFY(following.done());
        if (failure.isEmpty())
            following.get();
        else
            QCOMPARE(QString::fromUtf8(following.failure<PrinterWriteError>().what()), failure);
        // One job means the ticket was not sent a second time; none means the lost one was not
        // replaced.
        QCOMPARE(queues.jobs().size(), known ? 1 : 0);
    }

    void theQueuesStateIsItsStatus()
    {
        FakePrintQueues queues;
        PrintQueue &queue = queues.addQueue(queueName);
        const QueuePrinterService service(queues, queueName, QStringLiteral("status"), m_clock);
        QCOMPARE(test::await(service.queryStatus()).status, PrinterStatus{});
        queue.paused = true;
        // A paused queue still gives an answer, reported as offline. A queue that is gone makes
        // the query itself fail.
        const StatusAnswer paused = test::await(service.queryStatus());
        QCOMPARE(paused.kind, StatusAnswer::Kind::status);
        QVERIFY(paused.status.offline);
        // The queue is looked up anew for each query, so the earlier good answers do not hide that
        // it is gone.
        queues.listed.clear();
        Pending<StatusAnswer> gone(service.queryStatus());
        QVERIFY(gone.failed());
        QCOMPARE(gone.failure<PrinterUnreachable>().host(), queueName);
    }

    // Names match as a whole once case, blanks and punctuation are set aside, and a single queue
    // has to match. In doubt nothing is suggested.
    void aQueueIsSuggestedOnlyWhenItsNameAloneMatches_data()
    {
        QTest::addColumn<QString>("printer");
        QTest::addColumn<QStringList>("queues");
        QTest::addColumn<QString>("suggested"); // empty: none
        const QStringList usual = {"Office_Laser", "Kitchen_Printer", "ACME_TR_80II"};
        QTest::newRow("blanks and case aside") << "Kitchen printer" << usual << "Kitchen_Printer";
        QTest::newRow("punctuation aside") << "Acme TR-80II" << usual << "ACME_TR_80II";
        QTest::newRow("a part of a name is no match") << "Kitchen" << usual << "";
        QTest::newRow("two that match suggest neither")
            << "Bar" << QStringList{"bar", "BAR_"} << "";
        // Both names are empty once punctuation is dropped. Compared plainly they would be equal,
        // so an empty name has to be ruled out.
        QTest::newRow("a name without letters matches nothing") << "—" << QStringList{"_"} << "";
    }
    void aQueueIsSuggestedOnlyWhenItsNameAloneMatches()
    {
        QFETCH(QString, printer);
        QFETCH(QStringList, queues);
        QFETCH(QString, suggested);
        QList<PrintQueue> listed;
        // Sets the name and leaves the other fields at their defaults, so nothing else can
        // influence the match.
        for (const QString &name : queues) {
            PrintQueue queue;
            queue.name = name;
            listed.append(queue);
        }
        // No suggestion becomes an empty string, the table's sign for none.
        QCOMPARE(suggestedQueue(printer, listed).value_or(QString()), suggested);
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestQueuePrinterService)
#include "tst_queue_printer_service.moc"
