/*
 * Drives a BridgeRuntime through the fake server, sockets, printers, store and network of a
 * test::RuntimeHarness, on a clock the test moves itself, so waits of many minutes take no real
 * time. A test typically connects the engine, changes what a fake answers, moves the clock or
 * calls the engine, then reads the outcome from log lines, status, health and recorded requests.
 * Calls that finish unaided go through test::await; those that need a push confirmation or more
 * clock time are held in a test::Pending while the test supplies it. Replacing the harness's
 * runtime has to come before startConnected().
 */
#include "pending.h"
#include "runtime_harness.h"
#include "engine/activity_log.h"
#include "pairing/settings_store.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using Reply = test::FakeBridgeServer::Reply;
using Job = test::JobQueue;

// The engine's life cycle: start, refresh, retries, watchdog, rebuild, stop, unpair.
class TestBridgeRuntime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void statusLabels()
    {
        // These are the words a user sees, so a reworded label has to be changed here too.
        const QList<std::pair<BridgeStatus, QString>> expected{
            {BridgeStatus::notPaired, "Not paired"},
            {BridgeStatus::starting, "Connecting…"},
            {BridgeStatus::idle, "Idle"},
            {BridgeStatus::printing, "Printing"},
            {BridgeStatus::offline, "Offline"},
            {BridgeStatus::serverTrouble, "Server trouble"}};
        for (const auto &[status, label] : expected)
            QCOMPARE(statusLabel(status), label);
        // The name is the enumerator's own spelling, apart from the label: serverTrouble here,
        // "Server trouble" above.
        QCOMPARE(statusName(BridgeStatus::notPaired), "notPaired");
        QCOMPARE(statusName(BridgeStatus::serverTrouble), "serverTrouble");
    }

    // Lines are kept newest first, and the oldest falls off at the cap.
    void theActivityLogKeepsTheNewest200Lines()
    {
        ActivityLog log;
        // Single-digit hour, minute and second show the zero padding: 7:4:9 is written 07:04:09.
        const QDateTime at(QDate(2026, 1, 5), QTime(7, 4, 9));
        for (int i = 1; i <= 201; ++i)
            log.add(QStringLiteral("line %1").arg(i), at);
        QCOMPARE(log.lines().size(), 200);
        QCOMPARE(log.lines().first(), "07:04:09  line 201");
        QCOMPARE(log.lines().last(), "07:04:09  line 2");
    }

    void anUnpairedDeviceSaysSoEachTime()
    {
        // The token has to go before start() is called, since start() is what looks for it.
        test::RuntimeHarness h;
        h.store->values.remove("bridge_token");
        test::await(h.runtime->start());
        test::await(h.runtime->start());
        // The whole log is compared: the second start repeats the line, and neither start adds
        // another. No client is made without a token.
        QCOMPARE(h.messages(), QStringList(2, "This device is not paired yet."));
        QCOMPARE(h.runtime->status(), BridgeStatus::notPaired);
        QCOMPARE(h.runtime->lastError(), "This device is not paired yet.");
        QVERIFY(!h.runtime->isRunning());
        QCOMPARE(h.clientsMade, 0);
    }

    void startConnectsAndPrintsWhatIsPushed()
    {
        test::RuntimeHarness h;
        h.startConnected();
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        // The full list of status changes, so a passing offline or a repeated idle during the
        // start would fail here.
        QCOMPARE(h.statuses, QList<BridgeStatus>({BridgeStatus::starting, BridgeStatus::idle}));
        QVERIFY(h.runtime->isRunning());
        QVERIFY(h.runtime->isPushConnected());
        QCOMPARE(h.runtime->reachablePrinterIds(), QList<qint64>({1, 2, 3}));
        QVERIFY(!h.runtime->lastError());

        test::await(h.runtime->start()); // running: nothing happens
        // Still the one client from the first start: a second start() on a running engine must not
        // build a second connection beside it.
        QCOMPARE(h.clientsMade, 1);

        const qint64 id = h.queueJob(2, "hello");
        h.push();
        // By the time push() returns, the ticket has been pulled, sent to the printer and
        // acknowledged, so nothing needs to be waited for. Printer 2 is the one at 10.0.0.12.
        QCOMPARE(h.printers.state->delivered.size(), 1);
        QCOMPARE(h.printers.state->delivered.first().host, "10.0.0.12");
        QCOMPARE(h.printers.state->delivered.first().bytes, QByteArray("hello"));
        // One successful ack for this very job: without it the server could not tell a printed
        // ticket from one still to print.
        QCOMPARE(h.server.acks.size(), 1);
        QVERIFY(h.server.acks.first().success && h.server.acks.first().id == id);
        QVERIFY(h.logged("New ticket on the server — fetching it."));
        QCOMPARE(h.messages().last(),
                 QStringLiteral("Printed job %1 on Printer 2 (5 bytes)").arg(id));
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
    }

    // Bridges that lost the server together retry spread over a tenth of each step.
    void eachRetryWaitsItsStepAndARandomPart_data()
    {
        QTest::addColumn<double>("share");
        QTest::addColumn<QStringList>("lines");
        // With a share of 0 the steps are the bare ladder, and a failure past the sixth step stays
        // at 300 s.
        QTest::newRow("no random part keeps the ladder as it was")
            << 0.0 << QStringList{"5s", "15s", "30s", "60s", "120s", "300s", "300s"};
        // The extra is the share times a tenth of the step, and the line shows the sum to the
        // nearest second: 5 + 0.4995 reads 5s, 15 + 1.4985 reads 16s, 30 + 2.997 reads 33s and 300
        // + 29.97 reads 330s.
        QTest::newRow("the largest random part stays under a tenth")
            << 0.999 << QStringList{"5s", "16s", "33s", "66s", "132s", "330s", "330s"};
    }

    void eachRetryWaitsItsStepAndARandomPart()
    {
        QFETCH(double, share);
        QFETCH(QStringList, lines);
        test::RuntimeHarness h;
        // The jitter is handed over when the runtime is constructed, so the harness's runtime is
        // replaced by one with a fixed share before anything starts.
        BridgeRuntime::Facilities facilities = h.facilities();
        facilities.jitter = Jitter::fixed(share);
        h.runtime = std::make_unique<BridgeRuntime>(std::move(facilities));
        h.startConnected();
        // An intercept that returns a reply answers in the server's place, so from here on each
        // request fails with a 500. Set after the start, which needs real answers.
        h.server.intercept = [](const auto &) {
            return std::optional(Reply::json(500, "{\"message\":\"boom\"}"));
        };
        // refresh() is called directly and the clock stands still, so each failure climbs one step
        // without its wait being sat through.
        for (int i = 0; i < lines.size(); ++i)
            test::await(h.runtime->refresh());
        QStringList expected;
        for (const QString &line : lines)
            expected << "Retrying in " + line + ".";
        // Comparing the filtered list as a whole also catches a retry announced twice or not at
        // all.
        QCOMPARE(h.messages().filter("Retrying in"), expected);
    }

    void theRetryLadder()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.server.intercept = [](const auto &) {
            return std::optional(Reply::json(500, "{\"message\":\"boom\"}"));
        };
        // Six failures reach the 300 s step; the seventh shows that the ladder stays there.
        for (int i = 0; i < 7; ++i)
            test::await(h.runtime->refresh());
        QCOMPARE(h.messages().filter("Retrying in"),
                 QStringList({"Retrying in 5s.", "Retrying in 15s.", "Retrying in 30s.",
                              "Retrying in 60s.", "Retrying in 120s.", "Retrying in 300s.",
                              "Retrying in 300s."}));
        // Once per failure, with what the server said for support.
        QCOMPARE(h.debug.filter("The server had a problem.").size(), 7);
        // The status code and the server's own message go to the debug output, while the health
        // row below gives the shop plain words.
        QVERIFY(h.debug.contains("[bridge] The server had a problem. (server error 500: boom)"));
        QCOMPARE(h.runtime->status(), BridgeStatus::serverTrouble); // push is still connected
        QCOMPARE(h.runtime->health().last(),
                 (ServiceHealth{"Server", HealthLevel::down,
                                "The server had a problem. The bridge retries by itself; tickets "
                                "wait on the server."}));

        // The armed retry succeeds; the next failure starts the ladder again.
        h.server.intercept = {};
        // Exactly the last announced step, so the retry that is already armed fires without
        // another refresh() from the test.
        h.clock.advance(300s);
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        QVERIFY(!h.runtime->lastError());
        QCOMPARE(h.runtime->health().size(), 3);
        // A different failure, 503 with an empty object, still starts at 5 s: the success in
        // between is what reset the ladder.
        h.server.intercept = [](const auto &) { return std::optional(Reply::json(503, "{}")); };
        test::await(h.runtime->refresh());
        QCOMPARE(h.messages().last(), "Retrying in 5s.");
    }

    // A ticket announced while the server fails is asked for at least every
    // 30 s and a tenth, however deep the ladder is, also when the ladder was
    // deep before it came; so it prints within that of the server mending.
    void aWaitingTicketIsPulledWithin30sOfTheServerAnswering_data()
    {
        QTest::addColumn<int>("failuresBefore"); // with nothing waiting
        QTest::addColumn<int>("failuresAfter");  // with the ticket waiting
        // The push itself meets the failing server and arms a retry, so there is a step to read
        // even with no failures before it.
        QTest::newRow("the first step") << 0 << 1;
        QTest::newRow("three steps deep") << 0 << 3;
        // Unbounded, seven more failures would take the wait through 60 s and 120 s up to 300 s.
        QTest::newRow("past the 60 s and 300 s steps") << 0 << 7;
        // Six failures leave a 300 s retry armed (5, 15, 30, 60, 120, 300), so the announcement
        // has to shorten a wait that is already running.
        QTest::newRow("announced when the ladder was at 300 s") << 6 << 0;
        QTest::newRow("announced at 300 s, two steps more") << 6 << 2;
    }

    void aWaitingTicketIsPulledWithin30sOfTheServerAnswering()
    {
        QFETCH(int, failuresBefore);
        QFETCH(int, failuresAfter);
        test::RuntimeHarness h;
        BridgeRuntime::Facilities facilities = h.facilities();
        facilities.jitter = Jitter::fixed(0.999); // the longest random part
        h.runtime = std::make_unique<BridgeRuntime>(std::move(facilities));
        h.startConnected();
        h.server.intercept = [](const auto &) {
            return std::optional(Reply::json(500, "{\"message\":\"boom\"}"));
        };
        for (int i = 0; i < failuresBefore; ++i)
            test::await(h.runtime->refresh());
        const qint64 id = h.queueJob(2);
        // The pull this sets off fails, so the ticket stays on the server and counts as waiting.
        // That waiting count is the condition under which the retry steps are held down.
        h.push();
        QCOMPARE(h.runtime->waitingOnServer().tickets, 1);
        // Reads the newest announced step back out of the log. "Retrying in " is 12 characters and
        // "s." two more, so for "Retrying in 33s." (16 characters) mid(12, 2) gives 33. A change
        // to the wording of that line breaks this arithmetic.
        const auto lastStep = [&h] {
            const QString line = h.messages().filter("Retrying in").last();
            return std::chrono::seconds(line.mid(12, line.size() - 14).toInt());
        };
        for (int i = 0; i < failuresAfter; ++i) {
            // 33 s is the 30 s limit plus the largest random tenth: 30 + 2.997, shown as 33.
            QVERIFY(lastStep() <= 33s);
            h.clock.advance(lastStep());
        }
        // Checks the step armed by the last failure, and is the one bound check for the row with
        // no failures after the announcement, where the loop does not run.
        QVERIFY(lastStep() <= 33s);
        QCOMPARE(h.server.queue.find(id)->state, Job::State::queued);

        h.server.intercept = {};
        // No step may be longer than this, so whichever retry is armed comes due within it and
        // brings the ticket in without a new push.
        h.clock.advance(33s);
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
        QCOMPARE(h.runtime->waitingOnServer().tickets, 0);
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
    }

    void pushComesUpWithTheFirstRefreshThatSucceeds()
    {
        // The machine logs in before the server can be reached.
        test::RuntimeHarness h;
        // Set before start(), so the very first request fails.
        h.server.intercept = test::FakeBridgeServer::unreachable;
        // start() finishes without push rather than waiting for it; otherwise this await would not
        // return.
        test::await(h.runtime->start());
        QVERIFY(h.logged("Push unavailable — falling back to polling."));
        QCOMPARE(h.runtime->status(), BridgeStatus::offline);
        // No socket was even tried: push is opened after a refresh has succeeded.
        QVERIFY(h.sockets.urls.isEmpty());

        h.server.intercept = {};
        h.clock.advance(5s); // the retry
        QCOMPARE(h.sockets.urls.size(), 1);
        h.confirmPush();
        QVERIFY(h.runtime->isPushConnected());
        // Counted after push is confirmed, so what the retry pulled is left out. With push
        // connected the poll comes every 120 s: none at 119 s, one at 120 s.
        const int pulls = int(h.server.pulls.size());
        h.clock.advance(119s);
        QCOMPARE(h.server.pulls.size(), pulls); // polling at the live cadence
        h.clock.advance(1s);
        QCOMPARE(h.server.pulls.size(), pulls + 1);
    }

    void aRefusalDuringStartStopsTheEngine()
    {
        test::RuntimeHarness h;
        h.server.intercept = [](const auto &request) -> std::optional<Reply> {
            // Refuses the session request alone; nullopt lets other requests through to the fake
            // server's normal handling.
            if (request.path().endsWith("/session"))
                return Reply::json(403, "{\"message\":\"This bridge was revoked.\"}");
            return std::nullopt;
        };
        test::await(h.runtime->start());
        QVERIFY(!h.runtime->isRunning());
        QCOMPARE(h.runtime->status(), BridgeStatus::notPaired);
        // The engine's own wording, not the server's "This bridge was revoked."
        QCOMPARE(h.runtime->lastError(),
                 "This device is no longer authorised. Pair it again from the web app.");
        QVERIFY(!h.messages().filter("Retrying").size());
        const qsizetype requests = h.server.requests.size();
        // Longer than the poll interval, the longest retry step and the watchdog's six minutes, so
        // a timer left armed would show up as a request.
        h.clock.advance(20min); // no retry, no watchdog, no polling
        QCOMPARE(h.server.requests.size(), requests);
        QCOMPARE(h.clientsMade, 1);
    }

    void pairingAgainAfterARefusalReplacesThePushClient()
    {
        test::RuntimeHarness h;
        h.startConnected();
        // With no tokens left the server refuses the one this engine holds, and the next refresh
        // finds out.
        h.server.tokens.clear();
        test::await(h.runtime->refresh());
        QCOMPARE(h.runtime->status(), BridgeStatus::notPaired);
        QVERIFY(!h.runtime->isPushConnected());
        QCOMPARE(h.sockets.journals.front()->last(), "close");

        h.server.tokens.insert("tok-2");
        // The new token goes into the store, where start() picks it up; the engine is not handed
        // it directly.
        h.store->values["bridge_token"] = "tok-2";
        // Held as pending because this start waits for push, which is confirmed further down.
        test::Pending<void> starting(h.runtime->start());
        h.settle();
        QCOMPARE(h.sockets.urls.size(), 2);
        // The first socket's journal still ends in "close": the second start opened a socket of
        // its own and left the old one alone.
        QCOMPARE(h.sockets.journals.front()->last(), "close");
        h.confirmPush();
        starting.get();
        QVERIFY(h.runtime->isPushConnected());
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
    }

    // A refusal that passes (a server restarting) must not let pushes pull
    // and print on an engine with no poll, watchdog or retry.
    void aRefusedEnginePullsAndPrintsNothingUntilStartedAgain()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.server.tokens.clear();
        test::await(h.runtime->refresh());
        QCOMPARE(h.runtime->status(), BridgeStatus::notPaired);
        QCOMPARE(h.sockets.journals.front()->last(), "close");
        // It says so everywhere, not "2 of 2 printers reachable".
        QVERIFY(h.runtime->isRefused());
        QCOMPARE(h.runtime->statusLine(), "No longer authorised");
        QCOMPARE(h.runtime->health(),
                 QList<ServiceHealth>({{"Pairing", HealthLevel::down,
                                        "This device is no longer authorised. Pair it again from "
                                        "the web app."}}));
        // Check again while the server still refuses: refused, not idle.
        test::await(h.runtime->checkAgain());
        QVERIFY(h.runtime->isRefused() && !h.runtime->isRunning());
        QCOMPARE(h.runtime->status(), BridgeStatus::notPaired);

        // The server would accept the engine again from here, so the silence checked below is the
        // engine's own doing and not a refusal.
        h.server.tokens.insert(QString::fromLatin1(test::RuntimeHarness::token));
        const qint64 id = h.queueJob(1);
        // Counts taken before the direct drain and the ten minutes; equal counts afterwards mean
        // no request and no printer probe from either.
        const qsizetype requests = h.server.requests.size();
        const qsizetype probes = h.printers.state->probeTimeouts.size();
        test::await(h.runtime->drainQueue());
        h.clock.advance(10min);
        QCOMPARE(h.server.requests.size(), requests);
        QCOMPARE(h.printers.state->probeTimeouts.size(), probes);
        QVERIFY(h.printers.state->delivered.isEmpty());
        QCOMPARE(h.runtime->status(), BridgeStatus::notPaired);

        // The refusal has passed: Check again starts it for real, poll and push included.
        test::Pending<void> starting(h.runtime->checkAgain());
        // Lets the start get as far as opening its socket, so that confirmPush() has one to
        // confirm.
        h.settle();
        h.confirmPush();
        starting.get();
        QVERIFY(!h.runtime->isRefused() && h.runtime->isRunning());
        QCOMPARE(h.runtime->statusLine(), "Idle");
        h.push();
        // The ticket queued during the refusal was waiting on the server all along and prints now
        // that the engine runs.
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
    }

    void sleepIsNoticedAfterMoreThan120Seconds_data()
    {
        QTest::addColumn<int>("gapSeconds");
        QTest::addColumn<bool>("asleep");
        QTest::newRow("121 s between ticks is sleep") << 121 << true;
        QTest::newRow("exactly 120 s is not") << 120 << false;
    }

    void sleepIsNoticedAfterMoreThan120Seconds()
    {
        QFETCH(int, gapSeconds);
        QFETCH(bool, asleep);
        test::RuntimeHarness h;
        h.startConnected();
        const int reads = h.network->reads;
        // The jump stands for the sleep, and the 60 s after it bring on the next tick, which sees
        // the sum: 61 + 60 = 121 s counts as sleep, 60 + 60 = 120 s does not.
        h.clock.jumpWallClock(std::chrono::seconds(gapSeconds) - 60s);
        h.clock.advance(60s);
        QCOMPARE(h.logged("This device was asleep — re-checking the network and printers."),
                 asleep);
        QCOMPARE(h.network->reads > reads, asleep); // onWake re-read the network
    }

    void aLongRunOfFailuresRebuildsAtSixMinutes_data()
    {
        QTest::addColumn<int>("lastSuccessSeconds"); // after the watchdog was armed
        QTest::addColumn<bool>("rebuildAt360");
        // The watchdog ticks once a minute and compares the time since the last success with 360
        // s. A success at 0 s is 360 s old at the sixth tick; one at 1 s is 359 s old and has to
        // wait for the seventh.
        QTest::newRow("6 min without success rebuilds") << 0 << true;
        QTest::newRow("5 min 59 s does not") << 1 << false;
    }

    void aLongRunOfFailuresRebuildsAtSixMinutes()
    {
        QFETCH(int, lastSuccessSeconds);
        QFETCH(bool, rebuildAt360);
        test::RuntimeHarness h;
        h.startConnected();
        h.clock.advance(std::chrono::seconds(lastSuccessSeconds));
        test::await(h.runtime->drainQueue()); // an empty pull: a success
        h.server.intercept = test::FakeBridgeServer::unreachable;
        // Together with the advance above this always lands on 360 s after the start, the sixth
        // tick, wherever the last success fell.
        h.clock.advance(360s - std::chrono::seconds(lastSuccessSeconds));
        const QString line = "Nothing has succeeded for 6m — rebuilding the connection.";
        QCOMPARE(h.logged(line), rebuildAt360);
        // A rebuild makes a second client, so the count tells a real rebuild from a mere log line.
        QCOMPARE(h.clientsMade, rebuildAt360 ? 2 : 1);
        if (rebuildAt360) {
            QVERIFY(!h.runtime->isPushConnected());
            QCOMPARE(h.sockets.journals.front()->last(), "close"); // the old push went
        } else {
            // At the next tick the last success is 419 s old. The line still says 6m, since the
            // minutes are rounded down.
            h.clock.advance(60s);
            QVERIFY(h.logged(line));
        }
    }

    // With no success to count from, the watchdog does not wait six minutes: it acts at its first
    // tick and again at each one after, three times in 180 s.
    void anEngineThatNeverSucceededRebuildsEveryMinute()
    {
        test::RuntimeHarness h;
        h.server.intercept = test::FakeBridgeServer::unreachable;
        test::await(h.runtime->start());
        h.clock.advance(180s);
        QCOMPARE(
            h.messages().filter("Nothing has succeeded for 6m — rebuilding the connection.").size(),
            3);
    }

    void aRebuildWithoutAStoredTokenStops()
    {
        test::RuntimeHarness h;
        h.startConnected();
        // Set before the clock jumps, so the re-check on waking fails and cannot count as a fresh
        // success.
        h.server.intercept = test::FakeBridgeServer::unreachable;
        // The running engine does not notice this at once; the rebuild does, when it goes back to
        // the store for the token.
        h.store->values.remove("bridge_token");
        // 7 min asleep and the 60 s to the next tick make the 8m in the log line.
        h.clock.jumpWallClock(7min); // slept; nothing succeeds on waking
        h.clock.advance(60s);
        QVERIFY(h.logged("This device was asleep — re-checking the network and printers."));
        QVERIFY(h.logged("Nothing has succeeded for 8m — rebuilding the connection."));
        QVERIFY(!h.runtime->isRunning());
        QCOMPARE(h.runtime->status(), BridgeStatus::notPaired);
        // The engine stopped before making a second client.
        QCOMPARE(h.clientsMade, 1);
    }

    void stopGivesUpOnAStuckDrainAfter12Seconds()
    {
        test::RuntimeHarness h;
        h.startConnected();
        // Far beyond the 12 s that stop() allows, so the drain cannot end by itself during the
        // test.
        h.printers.state->sendTime = 10min; // a printer that holds the connection
        h.queueJob(1);
        h.push();
        QCOMPARE(h.runtime->status(), BridgeStatus::printing);
        test::Pending<void> stopping(h.runtime->stop());
        QCOMPARE(h.messages().last(), "Finishing the print queue before stopping…");
        // 11.9 s is just short of the limit and stop() is still waiting; the next 100 ms reach 12
        // s and it gives up.
        h.clock.advance(11900ms);
        QVERIFY(!stopping.done());
        h.clock.advance(100ms);
        stopping.get();
        QVERIFY(h.logged(
            "Gave up waiting for the print queue: the print queue did not finish within 12 "
            "seconds"));
        QCOMPARE(h.runtime->status(), BridgeStatus::stopped);
        QVERIFY(!h.runtime->isRunning());
        QVERIFY(!h.runtime->isPushConnected());
    }

    // Each stop has its own 12 s. The first, called at 0 s, gives up at 12 s, but a later stop is
    // pending by then, so it returns without setting the status. The second, called at 5 s, gives
    // up at 17 s and sets it to stopped.
    void onlyTheLatestOfOverlappingStopsFinishes()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->sendTime = 10min;
        h.queueJob(1);
        h.push();
        test::Pending<void> first(h.runtime->stop());
        h.clock.advance(5s);
        test::Pending<void> second(h.runtime->stop());
        h.clock.advance(7s); // the first gives up and finishes
        first.get();
        QCOMPARE(h.runtime->status(), BridgeStatus::printing);
        h.clock.advance(5s);
        second.get();
        QCOMPARE(h.runtime->status(), BridgeStatus::stopped);
    }

    void stopWithoutADrainIsImmediate()
    {
        test::RuntimeHarness h;
        h.startConnected();
        // Nothing is printing, so stop() finishes without the clock being moved and without the
        // waiting line.
        test::await(h.runtime->stop());
        QVERIFY(!h.logged("Finishing the print queue before stopping…"));
        QCOMPARE(h.runtime->status(), BridgeStatus::stopped);
        QCOMPARE(h.sockets.journals.front()->last(), "close");
        const qsizetype requests = h.server.requests.size();
        h.clock.advance(30min);
        QCOMPARE(h.server.requests.size(), requests); // nothing polls after a stop
        QVERIFY(h.runtime->session());                // kept for the console
    }

    void unpairWhileTheServerIsUnreachable()
    {
        test::RuntimeHarness h;
        h.startConnected();
        // Cut off after connecting, so the engine is paired and running when it is told to unpair.
        h.server.intercept = test::FakeBridgeServer::unreachable;
        test::await(h.runtime->unpair());
        // toString() is empty for a removed key as well as for an emptied one, so either way of
        // forgetting the token passes.
        QCOMPARE(h.store->values.value("bridge_token").toString(), QString());
        // The failure to tell the server is logged but does not hold up the local unpairing:
        // printers, reachable ids and health are reset all the same.
        QVERIFY(h.logged("Could not tell the server this device was unpaired: "
                         "Could not reach the server."));
        QCOMPARE(h.runtime->status(), BridgeStatus::notPaired);
        QVERIFY(h.runtime->printers().isEmpty());
        QVERIFY(h.runtime->reachablePrinterIds().isEmpty());
        QCOMPARE(h.runtime->health(),
                 QList<ServiceHealth>({{"Pairing", HealthLevel::down,
                                        "Not paired. Connect this device from the web app."}}));
    }

    void unpairTellsTheServer_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("a device the server takes") << false;
        QTest::newRow("a device the server refused: its refusal is not said twice") << true;
    }

    void unpairTellsTheServer()
    {
        QFETCH(bool, refused);
        test::RuntimeHarness h;
        h.startConnected();
        if (refused) {
            // Makes the engine a refused one before it unpairs; the refresh is what lets it learn
            // of the refusal.
            h.server.tokens.clear();
            test::await(h.runtime->refresh());
        }
        // Marks where the log stands, so the lines from the start and the refusal are left out of
        // the comparison below.
        const QStringList before = h.messages();
        test::await(h.runtime->unpair());
        // Asked all the same: a refusal may have come from something in between.
        const auto revokeRequests =
            std::count_if(h.server.requests.cbegin(), h.server.requests.cend(),
                          [](const auto &request) { return request.path().endsWith("/revoke"); });
        QCOMPARE(revokeRequests, 1);
        // The request is sent in both rows, but the server counts a revoke only for a token it
        // accepts.
        QCOMPARE(h.server.revokes, refused ? 0 : 1);
        // One line in both rows: a revoke that is refused is not logged as a failure, unlike one
        // that cannot reach the server.
        QCOMPARE(h.messages().mid(before.size()),
                 QStringList({"Unpaired: this device no longer prints for this account."}));
        // Unpairing clears the refused state, so the device reads as not paired rather than as no
        // longer authorised.
        QVERIFY(!h.runtime->isRefused());
    }

    void disposeEndsListenersAndTheNetworkWatch()
    {
        test::RuntimeHarness h;
        h.startConnected();
        QVERIFY(h.network->onChange);
        h.runtime->dispose();
        // Taken after dispose(), so notifications sent while disposing do not count, but a later
        // one from a timer would.
        const int notifications = h.notifications;
        h.clock.advance(1s);
        QVERIFY(!h.runtime->isRunning());
        QCOMPARE(h.notifications, notifications);
        // The callback has to be taken off the network watch, or a network change would still call
        // into a disposed engine.
        QVERIFY(!h.network->onChange);
    }

    void wakingAStoppedEngineDoesNothing()
    {
        test::RuntimeHarness h;
        // The harness's engine was never started, so waking must neither read the network nor
        // contact the server.
        test::await(h.runtime->onWake());
        QCOMPARE(h.network->reads, 0);
        QVERIFY(h.server.requests.isEmpty());
    }
};

// Runs the tests under a QCoreApplication, without a GUI. The moc include has to follow because
// the Q_OBJECT class is declared in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestBridgeRuntime)
#include "tst_bridge_runtime.moc"
