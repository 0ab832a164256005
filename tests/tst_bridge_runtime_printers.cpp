#include "pending.h"
#include "runtime_harness.h"
#include "printing/printer_service.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using Job = test::JobQueue;

// What printers say of themselves, and one lane per printer: a printer that
// cannot print holds only its own tickets, and tells the shop why.
class TestBridgeRuntimePrinters : public QObject
{
    Q_OBJECT

    static PrinterStatus paperOut()
    {
        // Offline is set along with paper out, and the tests still expect the paperOut condition:
        // the more specific reason wins over plain offline.
        PrinterStatus status;
        status.paperOut = true;
        status.offline = true;
        return status;
    }

    static QList<QByteArray> deliveredTo(const test::RuntimeHarness &h, const QString &host)
    {
        // Keeps the order of delivery, so comparing with a list checks order and duplicates at
        // once; an empty list means nothing was sent to that host.
        QList<QByteArray> bytes;
        for (const auto &delivery : h.printers.state->delivered) {
            if (delivery.host == host)
                bytes.append(delivery.bytes);
        }
        return bytes;
    }

    static std::optional<PrinterRow> rowOf(const test::RuntimeHarness &h, qint64 id)
    {
        // Takes a fresh snapshot on each call, so a test can call it again after moving the clock
        // and see the new condition.
        for (const PrinterRow &row : h.runtime->printerRows()) {
            if (row.id == id)
                return row;
        }
        return std::nullopt;
    }

private Q_SLOTS:
    void aPrinterOutOfPaperHoldsItsTicketsUntilItIsReady()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->status["10.0.0.11"] = paperOut();
        const qint64 held = h.queueJob(1, "soup");
        const qint64 other = h.queueJob(2, "wine");
        test::await(h.runtime->drainQueue());

        // Not one byte went to it; the job went back with the reason, and
        // the other printer's ticket printed.
        QCOMPARE(deliveredTo(h, "10.0.0.11"), QList<QByteArray>());
        QCOMPARE(deliveredTo(h, "10.0.0.12"), QList<QByteArray>({"wine"}));
        QCOMPARE(h.server.queue.find(held)->state, Job::State::queued);
        QCOMPARE(h.server.queue.find(other)->state, Job::State::printed);
        const auto ack = std::find_if(h.server.acks.cbegin(), h.server.acks.cend(),
                                      [held](const auto &a) { return a.id == held; });
        QVERIFY(ack->unreachable && !ack->success);
        QCOMPARE(ack->error, "Printer 1 is out of paper.");
        QVERIFY(h.logged("Printer 1 is out of paper. Its tickets wait until it is ready."));
        QCOMPARE(rowOf(h, 1)->condition, PrinterCondition::paperOut);
        QCOMPARE(h.runtime->statusLine(), "1 ticket waiting for Printer 1 since 09:00");
        QCOMPARE(h.runtime->health().first().level, HealthLevel::warning);
        QVERIFY(h.runtime->health().first().detail.contains("Printer 1 is out of paper."));

        // Held: pulls leave it out, and a push does not bring its job back.
        h.push();
        h.settle();
        QVERIFY(!h.server.pulls.last().contains(1));
        QCOMPARE(h.server.queue.find(held)->handedOut, 1);

        // Asked again every second on a connection of its own; still out.
        const int queries = h.printers.state->statusQueries;
        h.clock.advance(BridgeRuntime::recheckEvery);
        QCOMPARE(h.printers.state->statusQueries, queries + 1);
        QCOMPARE(h.server.queue.find(held)->state, Job::State::queued);

        // Paper in: at the next ask it drains, with no click.
        h.printers.state->status.remove("10.0.0.11");
        h.clock.advance(BridgeRuntime::recheckEvery);
        QCOMPARE(deliveredTo(h, "10.0.0.11"), QList<QByteArray>({"soup"}));
        QCOMPARE(h.server.queue.find(held)->state, Job::State::printed);
        QVERIFY(h.logged("Printer 1 is ready again — printing what waited for it."));
        QCOMPARE(rowOf(h, 1)->condition, PrinterCondition::ready);
        QCOMPARE(h.runtime->statusLine(), "Idle");
        // No more re-checks once nothing is held: only the idle check's, every
        // 30 s for each of the three printers.
        const int after = h.printers.state->statusQueries;
        h.clock.advance(60s);
        QCOMPARE(h.printers.state->statusQueries, after + 2 * 3);
    }

    // A printer in trouble whose every check takes longer than the re-check
    // period: it is never asked twice at once, what waited prints soon after
    // it is mended, and then its checks stop.
    void aSlowPrinterInTroubleIsAskedOneQuestionAtATime_data()
    {
        QTest::addColumn<bool>("dark"); // else out of paper
        QTest::newRow("dark, each probe two waves of time-outs") << true;
        QTest::newRow("out of paper, each question 2.5 s") << false;
    }

    void aSlowPrinterInTroubleIsAskedOneQuestionAtATime()
    {
        QFETCH(bool, dark);
        test::RuntimeHarness h;
        h.server.poll = QJsonObject{{"interval_seconds", 600}, {"interval_seconds_no_push", 600}};
        // Addresses off the printers' network: a second wave after the default route.
        h.printers.state->localAddresses = {"192.168.1.20", "172.16.0.5"};
        h.startConnected();
        const std::chrono::milliseconds slow = dark ? 2 * BridgeRuntime::probeTimeout : 2500ms;
        QVERIFY(slow > BridgeRuntime::recheckEvery);
        if (dark) {
            h.printers.state->refusing = {"10.0.0.12"};
            h.printers.state->answering.remove("10.0.0.12");
        } else {
            h.printers.state->status["10.0.0.12"] = paperOut();
            h.printers.state->queryTime = slow;
        }
        const qint64 id = h.queueJob(2, "late");
        h.push();
        h.clock.advance(slow); // its hand-back, and what learnt its trouble
        QCOMPARE(h.server.queue.find(id)->state, Job::State::queued);
        const auto checks = [&] {
            return dark ? int(h.printers.state->probeTimeouts.size())
                        : h.printers.state->statusQueries;
        };

        const int before = checks();
        h.printers.state->mostAtOnce = 0;
        h.clock.advance(20s);
        QVERIFY(checks() > before);
        // A probe's second wave dials from both addresses at once; no more.
        QCOMPARE(h.printers.state->mostAtOnce, dark ? 2 : 1);
        QCOMPARE(h.server.queue.find(id)->state, Job::State::queued);

        if (dark) {
            h.printers.state->refusing.clear();
            h.printers.state->answering.insert("10.0.0.12");
        } else {
            h.printers.state->status.remove("10.0.0.12");
            h.printers.state->queryTime = 0ms;
        }
        // The check under way ends, the next begins within the period.
        h.clock.advance(slow + BridgeRuntime::recheckEvery);
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
        QCOMPARE(deliveredTo(h, "10.0.0.12"), QList<QByteArray>({"late"}));

        // Nothing in trouble: no probe, and only the idle check's questions,
        // every 30 s for each of the three printers.
        const qsizetype probes = h.printers.state->probeTimeouts.size();
        const int questions = h.printers.state->statusQueries;
        h.clock.advance(60s);
        QCOMPARE(h.printers.state->probeTimeouts.size(), probes);
        QCOMPARE(h.printers.state->statusQueries, questions + 2 * 3);
    }

    // Some printers take one connection at a time: a test ticket pressed
    // while the printer is being asked its state waits for the answer.
    void aTestTicketWaitsForTheQuestionUnderWay()
    {
        test::RuntimeHarness h;
        h.server.poll = QJsonObject{{"interval_seconds", 600}, {"interval_seconds_no_push", 600}};
        h.startConnected();
        h.printers.state->status["10.0.0.12"] = paperOut();
        h.printers.state->queryTime = 600ms;
        test::await(h.runtime->printTest(2)); // learns its trouble: asked every period now
        h.printers.state->mostAtOnce = 0;
        const int before = h.printers.state->statusQueries;
        for (int i = 0; i < 6; ++i) {
            h.clock.advance(BridgeRuntime::recheckEvery + 100ms); // a question is under way
            test::Pending<BridgeRuntime::TestOutcome> testing(h.runtime->printTest(2));
            h.clock.advance(700ms);
            QVERIFY(!testing.get().printed);
        }
        QVERIFY(h.printers.state->statusQueries > before);
        QCOMPARE(h.printers.state->mostAtOnce, 1);
    }

    // The first ticket was pulled and handed back; the next two stay on the
    // server, since pulls leave the held printer out: all three wait for it.
    void threeTicketsForAPrinterOutOfPaperWaitSinceTheFirst()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->status["10.0.0.11"] = paperOut();
        const QDateTime first = h.clock.now();
        QList<qint64> ids{h.queueJob(1, "one")};
        h.push();
        QCOMPARE(h.server.queue.find(ids[0])->state, Job::State::queued);
        h.clock.advance(2min);
        for (const QByteArray bytes : {"two", "three"}) {
            ids.append(h.queueJob(1, bytes));
            h.push();
        }
        QVERIFY(!h.server.pulls.last().contains(1));
        QCOMPARE(rowOf(h, 1)->waitingTickets, 3);
        QCOMPARE(rowOf(h, 1)->waitingSince, first);
        QCOMPARE(rowOf(h, 2)->waitingTickets, 0);
        QCOMPARE(h.runtime->statusLine(), "3 tickets waiting for Printer 1 since 09:00");
        QCOMPARE(h.runtime->waitingOnServer().tickets, 0); // they are the printer's

        h.printers.state->status.remove("10.0.0.11"); // paper in
        h.clock.advance(15s);
        QCOMPARE(deliveredTo(h, "10.0.0.11"), QList<QByteArray>({"one", "two", "three"}));
        QVERIFY(h.logged("Printer 1 is ready again — printing what waited for it."));
        QCOMPARE(rowOf(h, 1)->waitingTickets, 0);
        QCOMPARE(rowOf(h, 1)->waitingSince, std::nullopt);
        QCOMPARE(h.runtime->statusLine(), "Idle");
    }

    void aPrinterReadyAgainWithNothingWaitingSaysNoMore()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->status["10.0.0.11"] = paperOut();
        h.clock.advance(BridgeRuntime::idleCheckEvery); // found between tickets
        QVERIFY(h.logged("Printer 1 is out of paper. Its tickets wait until it is ready."));
        h.printers.state->status.remove("10.0.0.11");
        h.clock.advance(BridgeRuntime::recheckEvery);
        QCOMPARE(h.messages().last(), "Printer 1 is ready again.");
    }

    void checkAgainAsksAHeldPrinterAtOnce()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->status["10.0.0.11"] = paperOut();
        const qint64 id = h.queueJob(1, "soup");
        test::await(h.runtime->drainQueue());
        QCOMPARE(h.server.queue.find(id)->state, Job::State::queued);

        h.printers.state->status.remove("10.0.0.11");
        // The clock is not moved by this test, so when checkAgain() has finished, both the new
        // status query and the print of the waiting ticket were part of it.
        test::await(h.runtime->checkAgain()); // no 15 s wait
        QCOMPARE(deliveredTo(h, "10.0.0.11"), QList<QByteArray>({"soup"}));
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
    }

    void whatAPrinterSaysDecidesWhetherItPrints_data()
    {
        QTest::addColumn<PrinterStatus>("status");
        QTest::addColumn<bool>("prints");
        QTest::addColumn<PrinterCondition>("condition");
        QTest::addColumn<QString>("said");
        // Low paper is the one report here that warns without blocking. Cover and error carry the
        // offline flag as well, and the table expects their own condition, not offline.
        PrinterStatus low;
        low.paperLow = true;
        PrinterStatus cover;
        cover.coverOpen = true;
        cover.offline = true;
        PrinterStatus offline;
        offline.offline = true;
        PrinterStatus error;
        error.error = true;
        error.offline = true;
        QTest::newRow("ready") << PrinterStatus{} << true << PrinterCondition::ready << QString();
        QTest::newRow("paper low: prints, and warns")
            << low << true << PrinterCondition::paperLow << "Printer 1 is running low on paper.";
        QTest::newRow("paper out")
            << paperOut() << false << PrinterCondition::paperOut << "Printer 1 is out of paper.";
        QTest::newRow("cover open")
            << cover << false << PrinterCondition::coverOpen << "Printer 1 has its cover open.";
        QTest::newRow("offline") << offline << false << PrinterCondition::offline
                                 << "Printer 1 is offline.";
        QTest::newRow("error") << error << false << PrinterCondition::error
                               << "Printer 1 reports an error.";
    }

    void whatAPrinterSaysDecidesWhetherItPrints()
    {
        QFETCH(PrinterStatus, status);
        QFETCH(bool, prints);
        QFETCH(PrinterCondition, condition);
        QFETCH(QString, said);
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->status["10.0.0.11"] = status;
        const qint64 id = h.queueJob(1, "soup");
        test::await(h.runtime->drainQueue());
        QCOMPARE(deliveredTo(h, "10.0.0.11").size(), prints ? 1 : 0);
        QCOMPARE(h.server.queue.find(id)->state, prints ? Job::State::printed : Job::State::queued);
        QCOMPARE(rowOf(h, 1)->condition, condition);
        // The printer did answer the status query, so it is not marked as lacking a paper sensor,
        // whatever the answer said.
        QCOMPARE(rowOf(h, 1)->noPaperSensor, false);
        // A printer that only warns is named in one message. A held one is named in two: the
        // notice that its tickets wait, and the line saying that this job goes back to the queue.
        // The ready row has no text and is skipped, as an empty filter would match every message.
        if (!said.isEmpty())
            QVERIFY2(h.messages().filter(said).size() == (prints ? 1 : 2),
                     qPrintable(h.messages().join('\n')));
        // attention() has a value exactly when needsAttention() says so for the condition, which
        // ties the two together for every row of the table.
        QCOMPARE(h.runtime->attention().has_value(), needsAttention(condition));
    }

    void aPrinterWithoutStatusPrintsAsBeforeWithNoAddedWait()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->silent = {"10.0.0.11"};
        // Asked on its first tickets: each waits for an answer, and prints.
        for (const QByteArray job : {"one", "one again", "one more"}) {
            QVERIFY(!rowOf(h, 1)->noPaperSensor);
            h.queueJob(1, job);
            test::Pending<void> first(h.runtime->drainQueue());
            h.clock.advance(LanPrinterService::statusDeadline - 1ms);
            QVERIFY(!deliveredTo(h, "10.0.0.11").contains(job));
            h.clock.advance(1ms);
            first.get();
            QVERIFY(deliveredTo(h, "10.0.0.11").contains(job));
        }
        QVERIFY(rowOf(h, 1)->noPaperSensor);
        QCOMPARE(rowOf(h, 1)->condition, PrinterCondition::ready);

        // Not asked again: the next job goes out at once.
        h.queueJob(1, "two");
        h.queueJob(1, "three");
        test::Pending<void> next(h.runtime->drainQueue());
        h.settle();
        QVERIFY(next.done());
        QCOMPARE(deliveredTo(h, "10.0.0.11"),
                 QList<QByteArray>({"one", "one again", "one more", "two", "three"}));
        QCOMPARE(h.printers.state->askedStatus.count("10.0.0.11"), 3);

        // Asked again now and then, so one that starts answering is heard.
        h.printers.state->silent.clear();
        h.clock.advance(PrinterAnswers::askStatuslessAgain + BridgeRuntime::idleCheckEvery);
        QVERIFY(!rowOf(h, 1)->noPaperSensor);
        h.printers.state->status["10.0.0.11"] = paperOut();
        h.queueJob(1, "four");
        test::await(h.runtime->drainQueue());
        QVERIFY(!deliveredTo(h, "10.0.0.11").contains("four"));
        QCOMPARE(rowOf(h, 1)->condition, PrinterCondition::paperOut);
    }

    // Each printer has its own lane. Printer 1 needs 30 s per ticket, so a1 ends at 30 s, a2 at 60
    // s and a3 at 90 s, while tickets for printers 2 and 3 go out without any clock time passing.
    void aStalledPrinterDelaysOnlyItsOwnTickets()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->sendTimeFor["10.0.0.11"] = 30s; // its buffer is full
        const qint64 stalled = h.queueJob(1, "a1");
        h.queueJob(1, "a2");
        h.queueJob(2, "b1");
        h.queueJob(3, "c1");
        test::Pending<void> drain(h.runtime->drainQueue());
        h.settle();
        // The same pull: the others print at once.
        QCOMPARE(deliveredTo(h, "10.0.0.12"), QList<QByteArray>({"b1"}));
        QCOMPARE(deliveredTo(h, "10.0.0.13"), QList<QByteArray>({"c1"}));
        // The overall status is printing as long as one lane works, even though the rows of the
        // free printers already say ready.
        QCOMPARE(h.runtime->status(), BridgeStatus::printing);
        QCOMPARE(rowOf(h, 1)->condition, PrinterCondition::printing);
        QCOMPARE(rowOf(h, 2)->condition, PrinterCondition::ready);

        // A later pull, pushed while it still stalls: it names only the free
        // printers, and their tickets print at once.
        h.clock.advance(5s);
        const qint64 later = h.queueJob(2, "b2");
        const qint64 waits = h.queueJob(1, "a3");
        h.push();
        h.settle();
        QCOMPARE(h.server.pulls.last(), QList<qint64>({2, 3}));
        QCOMPARE(deliveredTo(h, "10.0.0.12"), QList<QByteArray>({"b1", "b2"}));
        QCOMPARE(h.server.queue.find(later)->state, Job::State::printed);
        QCOMPARE(h.server.queue.find(waits)->state, Job::State::queued); // still on the server
        // A ticket stays claimed while its bytes are still going out; it counts as printed only
        // after the send has ended.
        QCOMPARE(h.server.queue.find(stalled)->state, Job::State::claimed);

        // The stalled printer's lane ends at 60 s; it is asked for its later
        // job then, which takes its 30 s too.
        h.clock.advance(55s);
        // 5 s and 55 s make the 60 s at which a2 is done. Only now is a3 claimed, so until then it
        // had stayed on the server and not in a local queue behind the stall.
        QCOMPARE(h.server.queue.find(waits)->state, Job::State::claimed);
        // The first drain also covers work pulled after it began: it stays open until a3 is
        // through at 90 s.
        QVERIFY(!drain.done());
        h.clock.advance(30s);
        drain.get();
        QCOMPARE(deliveredTo(h, "10.0.0.11"), QList<QByteArray>({"a1", "a2", "a3"}));
        // The six are a1, a2, a3, b1, b2 and c1, so no ticket was lost or left claimed.
        QCOMPARE(h.server.queue.count(Job::State::printed), 6);
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
    }

    // A pass that found no printer free (one stalls, the others are held)
    // sent no pull; a printer ready again after it still prints at once,
    // not when the stalled one's lane ends.
    void aPrinterReadyAgainWhileAnotherStallsPrintsAtOnce()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->status["10.0.0.12"] = paperOut();
        h.printers.state->status["10.0.0.13"] = paperOut();
        // A test ticket also reads the printer's status, so this puts printers 2 and 3 on hold
        // without any job in the queue.
        test::await(h.runtime->printTest(2));
        test::await(h.runtime->printTest(3));
        h.printers.state->sendTimeFor["10.0.0.11"] = 120s;
        h.queueJob(1, "a1");
        test::Pending<void> drain(h.runtime->drainQueue());
        h.settle();
        const qsizetype pulls = h.server.pulls.size();
        h.push(); // a pass with every printer busy or held
        // With printer 1 busy and the others held there is no printer to name, so the pass sends
        // no pull at all.
        QCOMPARE(h.server.pulls.size(), pulls);

        const qint64 waiting = h.queueJob(2, "b1");
        h.printers.state->status.remove("10.0.0.12");
        // The lane of printer 1 is busy until 120 s, so a ticket delivered at 15 s shows that the
        // re-check started a pull of its own.
        h.clock.advance(15s); // its re-check finds it ready
        QCOMPARE(deliveredTo(h, "10.0.0.12"), QList<QByteArray>({"b1"}));
        QCOMPARE(h.server.queue.find(waiting)->state, Job::State::printed);
        QVERIFY(!drain.done());
        // 15 s and 120 s pass the 120 s that the stalled send takes, so the drain can end.
        h.clock.advance(120s);
        drain.get();
    }

    // The refusal of a pull stops the lanes too, and is said once.
    void aRefusedPullWhileALanePrintsIsSaidOnce()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->sendTimeFor["10.0.0.11"] = 10s;
        h.queueJob(1, "a1");
        // Claimed in the same pull as a1 but waiting behind it in the lane, so it shows whether
        // the lane goes on after the refusal.
        const qint64 notBegun = h.queueJob(1, "a2");
        test::Pending<void> drain(h.runtime->drainQueue());
        h.settle();
        h.server.tokens.clear();
        h.queueJob(2, "b1");
        h.push(); // its pull is refused while printer 1 prints
        // a1 ends at 10 s and a2 would have ended at 20 s, so 30 s is long enough to show that a2
        // was never begun.
        h.clock.advance(30s);
        drain.get();
        QCOMPARE(h.messages().count("This device is no longer authorised. Pair it again from the "
                                    "web app."),
                 1);
        QCOMPARE(deliveredTo(h, "10.0.0.11"), QList<QByteArray>({"a1"}));
        // The job stays claimed: with its token gone, the bridge did not get a hand-back accepted
        // by the server.
        QCOMPARE(h.server.queue.find(notBegun)->state, Job::State::claimed);
    }

    // A refusal stops the engine with a printer still held; started again,
    // it is asked again and prints what waited for it.
    void aPrinterHeldWhenTheServerRefusedIsAskedAgainAfterAStart()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->status["10.0.0.11"] = paperOut();
        const qint64 id = h.queueJob(1, "soup");
        test::await(h.runtime->drainQueue());
        QCOMPARE(h.server.queue.find(id)->state, Job::State::queued);

        h.server.tokens.clear();
        h.push();
        QVERIFY(h.runtime->isRefused());
        // The token has to be valid again before checkAgain(), which on a refused runtime starts
        // the engine anew.
        h.server.tokens.insert(QString::fromLatin1(test::RuntimeHarness::token));
        test::Pending<void> starting(h.runtime->checkAgain());
        // Runs at most 100 steps of 100 ms, 10 s of fake time, and leaves early if the start is
        // done. The bound keeps a start that waits for the push confirmation from looping forever;
        // confirmPush() follows for that case.
        for (int i = 0; i < 100 && !starting.done(); ++i)
            h.clock.advance(100ms);
        h.confirmPush();
        starting.get();
        QVERIFY(h.runtime->isRunning());

        h.printers.state->status.remove("10.0.0.11");
        // 30 s leaves room for two 15 s re-checks, so the test does not depend on where in its
        // interval the timer stands after the restart.
        h.clock.advance(30s);
        QCOMPARE(deliveredTo(h, "10.0.0.11"), QList<QByteArray>({"soup"}));
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
    }

    void theConsoleHearsWhenAPrinterIsDoneWhileAnotherPrints()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->sendTimeFor["10.0.0.11"] = 1s;
        h.printers.state->sendTimeFor["10.0.0.12"] = 30s;
        h.queueJob(1, "a1");
        h.queueJob(2, "b1");
        test::Pending<void> drain(h.runtime->drainQueue());
        h.settle();
        std::optional<PrinterRow> seen;
        // The listener stores the row as it stands at the moment of the notification, and later
        // ones overwrite it. The runtime must therefore update the condition and the print time
        // before it notifies, or a stale row would be seen here.
        h.runtime->addListener([&] { seen = rowOf(h, 1); });
        h.clock.advance(1s);
        QVERIFY(seen.has_value());
        QCOMPARE(seen->condition, PrinterCondition::ready);
        QVERIFY(seen->lastPrintedAt.has_value());
        // Printer 2 is still sending, so the notification came from the end of one lane and not
        // from the end of the whole drain.
        QCOMPARE(rowOf(h, 2)->condition, PrinterCondition::printing);
        h.clock.advance(30s);
        drain.get();
    }

    void eachPrinterKeepsItsOrderWhilePrintersPrintTogether()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->sendTime = 1s;
        // The letter picks the printer: 'a' - 'a' + 1 is 1, and "c1" goes to printer 3. The jobs
        // are interleaved on purpose, so that order per printer differs from order in the queue.
        for (const QByteArray job : {"a1", "b1", "a2", "c1", "b2"})
            h.queueJob(job[0] - 'a' + 1, job);
        test::Pending<void> drain(h.runtime->drainQueue());
        h.clock.advance(1s);
        // One second in, every printer has its first ticket: they print together.
        QCOMPARE(h.printers.state->delivered.size(), 3);
        // After 2 s all five tickets are out, a2 and b2 having followed in the second round; one
        // after another they would have taken 5 s.
        h.clock.advance(1s);
        drain.get();
        QCOMPARE(deliveredTo(h, "10.0.0.11"), QList<QByteArray>({"a1", "a2"}));
        QCOMPARE(deliveredTo(h, "10.0.0.12"), QList<QByteArray>({"b1", "b2"}));
        QCOMPARE(deliveredTo(h, "10.0.0.13"), QList<QByteArray>({"c1"}));
    }

    void runningOutOfPaperDuringATicketHoldsTheNextOnes()
    {
        test::RuntimeHarness h;
        h.startConnected();
        // It takes the first ticket into its buffer, and says so after it.
        h.printers.state->statusAfterNext["10.0.0.11"] = paperOut();
        const qint64 first = h.queueJob(1, "first");
        const qint64 second = h.queueJob(1, "second");
        test::await(h.runtime->drainQueue());
        QCOMPARE(deliveredTo(h, "10.0.0.11"), QList<QByteArray>({"first"}));
        QCOMPARE(h.printers.state->sends, 1); // the held printer is not dialled again
        // It did not come out whole: not printed, and the shop is told.
        QCOMPARE(h.server.queue.find(first)->state, Job::State::failed);
        QCOMPARE(h.runtime->unprintedTickets().size(), 1);
        QCOMPARE(h.runtime->unprintedTickets().first().text(),
                 QStringLiteral("Ticket %1 did not print on Printer 1: print it again from the "
                                "web app")
                     .arg(first));
        QCOMPARE(h.server.queue.find(second)->state, Job::State::queued);
        QVERIFY(h.logged("Printer 1 is out of paper. Its tickets wait until it is ready."));
        QVERIFY(h.logged(QStringLiteral("Job %1 not printed: Printer 1 is out of paper. It goes "
                                        "back to the queue.")
                             .arg(second)));
        QCOMPARE(h.runtime->statusLine(), "1 ticket waiting for Printer 1 since 09:00");
        h.runtime->dismissUnprinted(first);
        QVERIFY(h.runtime->unprintedTickets().isEmpty());
    }

    void paperRunningOutOnTheLastTicketHoldsThePrinterAtOnce()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->statusAfterNext["10.0.0.11"] = paperOut();
        h.queueJob(1, "last");
        test::await(h.runtime->drainQueue());
        QCOMPARE(rowOf(h, 1)->condition, PrinterCondition::paperOut);
        QCOMPARE(h.runtime->statusLine(), "Printer 1 — out of paper");
    }

    // A printer that gave its state once is expected to give it every time:
    // silence or garbage leaves its state unknown, and no ticket goes to it.
    void aPrinterThatStopsAnsweringItsStateIsHeldNotTakenForOneWithoutSensor_data()
    {
        QTest::addColumn<bool>("garbled");
        QTest::addColumn<bool>("firstFailed");
        QTest::newRow("silent") << false << false;
        QTest::newRow("answering garbage") << true << false;
        QTest::newRow("silent after a ticket that failed once its state was in") << false << true;
    }

    void aPrinterThatStopsAnsweringItsStateIsHeldNotTakenForOneWithoutSensor()
    {
        QFETCH(bool, garbled);
        QFETCH(bool, firstFailed);
        test::RuntimeHarness h;
        h.startConnected();
        if (firstFailed)
            h.printers.state->failing = {"10.0.0.11"};
        h.queueJob(1, "answered");
        test::await(h.runtime->drainQueue());
        h.printers.state->failing.clear();
        (garbled ? h.printers.state->garbled : h.printers.state->silent) = {"10.0.0.11"};
        const qint64 held = h.queueJob(1, "unknown");
        test::Pending<void> drain(h.runtime->drainQueue());
        constexpr std::chrono::milliseconds deadline = LanPrinterService::statusDeadline;
        h.clock.advance(deadline);
        drain.get();
        QCOMPARE(deliveredTo(h, "10.0.0.11"),
                 firstFailed ? QList<QByteArray>() : QList<QByteArray>({"answered"}));
        QCOMPARE(h.server.queue.find(held)->state, Job::State::queued);
        QCOMPARE(rowOf(h, 1)->condition, PrinterCondition::unknownState);
        QVERIFY(!rowOf(h, 1)->noPaperSensor);
        QCOMPARE(h.runtime->statusLine(), "1 ticket waiting for Printer 1 since 09:00");

        // It answers again, out of paper: held on, and the card says so.
        h.printers.state->garbled.clear();
        h.printers.state->silent.clear();
        h.printers.state->status["10.0.0.11"] = paperOut();
        h.clock.advance(BridgeRuntime::recheckEvery);
        QCOMPARE(rowOf(h, 1)->condition, PrinterCondition::paperOut);
        QCOMPARE(h.server.queue.find(held)->state, Job::State::queued);
        // Paper in: what waited prints within seconds.
        h.printers.state->status.remove("10.0.0.11");
        h.clock.advance(BridgeRuntime::recheckEvery);
        QCOMPARE(h.server.queue.find(held)->state, Job::State::printed);
    }

    void aConfirmingPrinterPrintsOnlyWhatItConfirms()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->confirming = {"10.0.0.11"};
        // The idle check learns it confirms, before any ticket.
        h.clock.advance(BridgeRuntime::idleCheckEvery);
        QVERIFY(rowOf(h, 1)->confirmsPrinting);
        QVERIFY(!rowOf(h, 2)->confirmsPrinting);
        const qint64 confirmed = h.queueJob(1, "confirmed");
        test::await(h.runtime->drainQueue());
        QCOMPARE(h.server.queue.find(confirmed)->state, Job::State::printed);

        h.printers.state->confirming.clear();
        const qint64 lost = h.queueJob(1, "never confirmed");
        test::await(h.runtime->drainQueue());
        QCOMPARE(h.server.queue.find(lost)->state, Job::State::failed);
        QCOMPARE(h.runtime->unprintedTickets().size(), 1);
        QCOMPARE(h.runtime->unprintedTickets().first().jobId, lost);
        // The title says so until someone has seen to it.
        QCOMPARE(h.runtime->statusLine(),
                 QStringLiteral("Ticket %1 did not print on Printer 1").arg(lost));
        h.runtime->dismissUnprinted(lost);
        QCOMPARE(h.runtime->statusLine(), "Idle");
    }

    void theIdleCheckFindsPaperOutBetweenTickets()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.queueJob(1, "before");
        test::await(h.runtime->drainQueue());
        h.printers.state->status["10.0.0.11"] = paperOut();
        h.clock.advance(BridgeRuntime::idleCheckEvery);
        QCOMPARE(rowOf(h, 1)->condition, PrinterCondition::paperOut);
        QVERIFY(h.logged("Printer 1 is out of paper. Its tickets wait until it is ready."));
        // One gone dark between tickets shows too.
        h.printers.state->refusing = {"10.0.0.12"};
        h.clock.advance(BridgeRuntime::idleCheckEvery);
        QCOMPARE(rowOf(h, 2)->condition, PrinterCondition::notAnswering);
    }

    // A printer may serve one connection at a time: no job dials it while an
    // idle check asks it, and what waited goes out once it has answered.
    void noTicketDialsAPrinterWhileItIsAsked()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->queryTime = 1s;
        h.clock.advance(BridgeRuntime::idleCheckEvery); // asking printer 1 now
        const qint64 id = h.queueJob(1, "while asked");
        h.push();
        h.settle();
        QVERIFY(!h.server.pulls.last().contains(1));
        QCOMPARE(h.server.queue.find(id)->state, Job::State::queued);
        h.clock.advance(1s);
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
    }

    // A server elsewhere cannot point the bridge at this computer, or at an
    // address no printer has: such a printer is never dialled, and says why.
    void anAddressNoPrinterHasIsNeverDialled()
    {
        test::RuntimeHarness h;
        QJsonArray printers = h.server.printers;
        QJsonObject second = printers[1].toObject();
        second.insert("ip", "127.0.0.1");
        printers[1] = second;
        h.server.printers = printers;
        h.printers.state->answering.insert("127.0.0.1"); // something of this computer's listens
        h.startConnected();
        QCOMPARE(rowOf(h, 2)->condition, PrinterCondition::notAPrinterAddress);
        QVERIFY(!h.runtime->reachablePrinterIds().contains(2));
        QVERIFY(!h.printers.state->probed.contains("127.0.0.1"));
        // A job naming such an address fails without a dial, and says so.
        const qint64 id = h.server.queue.add(1, "169.254.169.254", "ticket");
        const int sends = h.printers.state->sends;
        test::await(h.runtime->drainQueue());
        QCOMPARE(h.printers.state->sends, sends);
        QCOMPARE(h.server.queue.find(id)->state, Job::State::failed);
        QCOMPARE(h.server.queue.find(id)->error,
                 "Printer 1's address (169.254.169.254) is not a printer address.");
        test::await(h.runtime->printTest(2));
        QVERIFY(h.logged("Test ticket not printed: Printer 2's address (127.0.0.1) is not a "
                         "printer address."));
        QCOMPARE(h.printers.state->sends, sends);
    }

    // A stop waits for the lanes under way, but only for stopWait. A short ticket finishes within
    // it, while a lane still busy after it gives back the tickets it had not started.
    void aStopSettlesEveryLane()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->sendTimeFor["10.0.0.11"] = 20s;
        h.printers.state->sendTimeFor["10.0.0.12"] = 1s;
        const qint64 stuck = h.queueJob(1, "a1");
        const qint64 notBegun = h.queueJob(1, "a2");
        const qint64 quick = h.queueJob(2, "b1");
        h.push();
        h.settle();
        test::Pending<void> stopping(h.runtime->stop());
        h.clock.advance(1s);
        QCOMPARE(h.server.queue.find(quick)->state, Job::State::printed);
        // The stop's wait runs out while the stalled ticket is still going:
        // what that lane had not begun goes back at once.
        h.clock.advance(BridgeRuntime::stopWait);
        QCOMPARE(h.server.queue.find(notBegun)->state, Job::State::queued);
        h.clock.advance(20s);
        stopping.get();
        // The test leaves open whether a1 still reaches the printer. It must not be reported as
        // failed, though, since its sending had begun, and a2 must not follow it.
        QVERIFY(deliveredTo(h, "10.0.0.11").size() <= 1);
        QVERIFY(!deliveredTo(h, "10.0.0.11").contains("a2"));
        QVERIFY(h.server.queue.find(stuck)->state != Job::State::failed);
        QCOMPARE(h.runtime->status(), BridgeStatus::stopped);
    }

    void aTestTicketGoesStraightToThePrinter()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const qsizetype requests = h.server.requests.size();
        test::await(h.runtime->printTest(2));
        const QList<QByteArray> sent = deliveredTo(h, "10.0.0.12");
        QCOMPARE(sent.size(), 1);
        QVERIFY(sent.first().contains("Printer 2"));
        QVERIFY(sent.first().contains("10.0.0.12"));
        QVERIFY(sent.first().endsWith(QByteArray("\x1d\x56\x42\x00", 4))); // cut
        QCOMPARE(h.server.requests.size(), requests); // the server knows nothing of it
        QVERIFY(h.logged("Test ticket printed on Printer 2."));
        QVERIFY(rowOf(h, 2)->lastPrintedAt.has_value());

        h.printers.state->status["10.0.0.13"] = paperOut();
        test::await(h.runtime->printTest(3));
        QVERIFY(deliveredTo(h, "10.0.0.13").isEmpty());
        QVERIFY(h.logged("Test ticket not printed: Printer 3 is out of paper."));
        QCOMPARE(rowOf(h, 3)->condition, PrinterCondition::paperOut);

        h.printers.state->refusing = {"10.0.0.11"};
        test::await(h.runtime->printTest(1));
        QVERIFY(h.logged("Test ticket not printed: Printer 1 did not answer at 10.0.0.11."));
        QCOMPARE(rowOf(h, 1)->condition, PrinterCondition::notAnswering); // at once
    }
};

QTEST_GUILESS_MAIN(TestBridgeRuntimePrinters)
#include "tst_bridge_runtime_printers.moc"
