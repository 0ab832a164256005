#include "pending.h"
#include "runtime_harness.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using Reply = test::FakeBridgeServer::Reply;
using Job = test::JobQueue;

namespace {

// The first `count` acknowledgements are answered with `status`.
std::function<std::optional<Reply>(const test::FakeBridgeServer::Request &)> failAcks(int status,
                                                                                      int count = 1)
{
    auto left = std::make_shared<int>(count);
    return [status, left](const auto &request) -> std::optional<Reply> {
        if (!request.path().endsWith("/ack") || *left == 0)
            return std::nullopt;
        --*left;
        return Reply::json(status, R"({"message":"busy"})");
    };
}

// The tokens the acknowledgements of job `id` went out with, in order.
QStringList ackTokens(const test::FakeBridgeServer &server, qint64 id)
{
    QStringList tokens;
    const QByteArray path = QByteArray("/api/bridge/print/jobs/") + QByteArray::number(id) + "/ack";
    for (const auto &request : server.requests) {
        if (request.path() == path)
            tokens << QString::fromUtf8(request.header("X-Bridge-Token"));
    }
    return tokens;
}

// Runs until the watchdog's rebuild waits 2 s for the old push socket to close.
void startARebuildThatWaitsOnPush(test::RuntimeHarness &h)
{
    h.startConnected();
    h.sockets.last()->closeClock = &h.clock;
    h.sockets.last()->closeDelay = 2s;
    h.server.intercept = test::FakeBridgeServer::unreachable;
    h.clock.advance(6min); // nothing succeeded: the watchdog rebuilds
    QVERIFY(h.logged("Nothing has succeeded for 6m — rebuilding the connection."));
}

} // namespace

// Start, stop, rebuild, unpairing and pairing again as one life cycle: a
// transition never leaves work of an earlier one acting on the engine.
class TestBridgeRuntimeLifeCycle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startAfterAStopThatWaitsForTheDrainRunsOnceTheStopIsDone()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->sendTime = 3s;
        h.queueJob(1);
        h.push();
        test::Pending<void> stopping(h.runtime->stop());
        test::Pending<void> starting(h.runtime->start());
        h.clock.advance(3s); // the job prints, the stop ends, the start begins
        stopping.get();
        h.confirmPush();
        starting.get();
        QVERIFY(h.runtime->isRunning());
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        QCOMPARE(h.clientsMade, 2);

        // Jobs print at once again, by push and by polling.
        h.printers.state->sendTime = 0s;
        h.queueJob(2);
        h.push();
        QCOMPARE(h.printers.state->delivered.size(), 2);
        h.sockets.last()->end(); // push drops: polling every 20 s takes over
        h.settle();
        h.queueJob(3);
        h.clock.advance(20s);
        QCOMPARE(h.printers.state->delivered.size(), 3);
    }

    void aPushAfterAStopThatGaveUpOnTheDrainPullsOnceThatDrainEnds()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->sendTime = 30s; // a printer that holds the connection
        h.queueJob(1);
        h.push();
        test::Pending<void> stopping(h.runtime->stop());
        h.clock.advance(12s);
        stopping.get();
        QVERIFY(h.logged("Gave up waiting for the print queue: the print queue did not finish "
                         "within 12 seconds"));
        test::Pending<void> starting(h.runtime->start());
        h.settle();
        h.confirmPush();
        starting.get();
        QVERIFY(h.runtime->isPushConnected());

        h.printers.state->sendTime = 0s;
        const qsizetype pulls = h.server.pulls.size();
        const qint64 id = h.queueJob(2);
        h.push();
        h.clock.advance(17999ms);
        QCOMPARE(h.server.pulls.size(), pulls); // one drain at a time, the old one first
        // The old drain ends 18 s after the start; the next poll is 2 minutes away.
        h.clock.advance(1ms);
        h.settle();
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
        QCOMPARE(h.printers.state->delivered.size(), 2);
    }

    void aStopDuringTheFirstRefreshEndsStopped()
    {
        test::RuntimeHarness h;
        h.server.intercept = [&h](const auto &request) -> std::optional<Reply> {
            if (!request.path().endsWith("/session"))
                return std::nullopt;
            Reply reply = Reply::json(200, QJsonDocument(h.server.session).toJson());
            reply.delay = 5s;
            return reply;
        };
        test::Pending<void> starting(h.runtime->start());
        h.settle();
        test::Pending<void> stopping(h.runtime->stop());
        h.clock.advance(5s);
        starting.get();
        stopping.get();
        QVERIFY(!h.runtime->isRunning());
        QCOMPARE(h.runtime->status(), BridgeStatus::stopped);
        QCOMPARE(h.statuses.last(), BridgeStatus::stopped);
        QVERIFY(h.sockets.urls.isEmpty());
        const qsizetype requests = h.server.requests.size();
        h.clock.advance(20min); // no watchdog, retry or poll
        QCOMPARE(h.server.requests.size(), requests);
    }

    void aStopDuringTheWatchdogsRebuildEndsIt()
    {
        test::RuntimeHarness h;
        startARebuildThatWaitsOnPush(h);
        test::Pending<void> stopping(h.runtime->stop());
        h.server.intercept = {};
        h.clock.advance(2s);
        stopping.get();
        QCOMPARE(h.clientsMade, 1);
        QCOMPARE(h.sockets.urls.size(), 1);
        QVERIFY(!h.runtime->isRunning());
        QCOMPARE(h.runtime->status(), BridgeStatus::stopped);
        const qsizetype requests = h.server.requests.size();
        h.queueJob(1);
        h.clock.advance(20min);
        QCOMPARE(h.server.requests.size(), requests);
        QVERIFY(h.printers.state->delivered.isEmpty());
    }

    // "Jobs already claimed finish first": a stop lets the pull under way
    // print, and hands back only what is left when its 12 s run out.
    void aStopFinishesThePullUnderWay()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const qsizetype pullsBefore = h.server.pulls.size();
        h.printers.state->sendTime = 1s;
        QList<qint64> ids;
        for (int i = 0; i < 12; ++i)
            ids << h.queueJob(1);
        h.push();
        h.clock.advance(1500ms); // the second job is on its way to the printer
        // The full pull was followed by one for the printers that had no job.
        QCOMPARE(h.server.pulls.size(), pullsBefore + 2);
        QCOMPARE(h.server.pulls.last(), QList<qint64>({2, 3}));
        test::Pending<void> stopping(h.runtime->stop());
        h.clock.advance(3500ms);
        stopping.get();

        QCOMPARE(h.server.pulls.size(), pullsBefore + 2); // no pass after the stop began
        QCOMPARE(h.printers.state->delivered.size(), 5);
        for (int i = 0; i < 12; ++i) {
            QCOMPARE(h.server.queue.find(ids[i])->state,
                     i < 5 ? Job::State::printed : Job::State::queued);
            QCOMPARE(h.server.queue.find(ids[i])->handedOut, i < 5 ? 1 : 0);
        }
        QVERIFY(h.logged("Finishing the print queue before stopping…"));
        QVERIFY(!h.statuses.contains(BridgeStatus::offline));
        QCOMPARE(h.runtime->status(), BridgeStatus::stopped);
        QVERIFY(h.runtime->jobs().records().isEmpty());
    }

    void aStopHandsBackWhatIsLeftWhenItsWaitRunsOut()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->sendTime = 5s;
        QList<qint64> ids;
        for (int i = 0; i < 5; ++i)
            ids << h.queueJob(1);
        h.push();
        h.clock.advance(1500ms);
        test::Pending<void> stopping(h.runtime->stop());
        h.clock.advance(12s); // two printed, the third on its way
        stopping.get();
        QVERIFY(h.logged("Gave up waiting for the print queue: the print queue did not finish "
                         "within 12 seconds"));
        // The two never begun are back in the queue before the stop ends,
        // free for another bridge tonight.
        QCOMPARE(h.server.queue.find(ids[1])->state, Job::State::printed);
        for (const int i : {3, 4}) {
            QCOMPARE(h.server.queue.find(ids[i])->state, Job::State::queued);
            QCOMPARE(h.server.acks.last().error,
                     "Not printed: the bridge stopped before printing it.");
        }
        h.clock.advance(2s); // the third reaches the printer; nothing more is begun
        QCOMPARE(h.printers.state->delivered.size(), 3);
        const QList<JobRecord> &left = h.runtime->jobs().records();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left[0].id, ids[2]);
        QCOMPARE(left[0].stage, JobRecord::Stage::sent); // the closed client could not tell

        // The next start tells the server, and the two handed back print then.
        h.printers.state->sendTime = 0s;
        h.startConnected();
        h.settle();
        for (const qint64 id : std::as_const(ids))
            QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
        QCOMPARE(h.printers.state->delivered.size(), 5); // none twice
    }

    void keptHandBacksGoOutEvenWhenNoPrinterAnswers()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->refusing = {"10.0.0.11"};
        h.printers.state->answering.remove("10.0.0.11");
        const qint64 id = h.queueJob(1);
        h.server.intercept = failAcks(503);
        test::await(h.runtime->drainQueue());
        // The pull went through and its acknowledgement did not.
        QCOMPARE(h.runtime->status(), BridgeStatus::serverTrouble);
        QCOMPARE(h.server.queue.find(id)->state, Job::State::claimed);

        h.printers.state->answering.clear(); // every printer goes dark
        h.clock.advance(13s);
        test::Pending<void> draining(h.runtime->drainQueue());
        h.clock.advance(1s); // the probe finds nobody
        draining.get();
        QCOMPARE(h.server.queue.find(id)->state, Job::State::queued); // free for another bridge
        QCOMPARE(h.server.acks.last().error, "Printer unreachable from this device.");
        QVERIFY(h.runtime->jobs().records().isEmpty());
    }

    void pairingAgainWhileRunningSwitchesToTheNewPairing()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.server.tokens.insert("tok-2");
        h.store->values["bridge_token"] = "tok-2";
        test::Pending<void> switching(h.runtime->switchPairing());
        h.settle();
        QCOMPARE(h.sockets.journals.front()->last(), "close");
        h.confirmPush();
        switching.get();
        QCOMPARE(h.clientsMade, 2);
        QVERIFY(h.runtime->isRunning() && h.runtime->isPushConnected());
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        QCOMPARE(h.sockets.urls.size(), 2);
        QVERIFY(h.logged("Paired with Main Street Café.")); // the business, not the host

        const qint64 id = h.queueJob(3);
        h.push();
        QCOMPARE(ackTokens(h.server, id), QStringList({"tok-2"}));
    }

    void aFailedFailureAcknowledgementIsKeptUnlessRefusedForGood_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("kept");
        QTest::newRow("a server error is kept") << 503 << true;
        QTest::newRow("too many requests is kept") << 429 << true;
        QTest::newRow("a request time-out is kept") << 408 << true;
        QTest::newRow("an unknown job is dropped") << 422 << false;
    }

    void aFailedFailureAcknowledgementIsKeptUnlessRefusedForGood()
    {
        QFETCH(int, status);
        QFETCH(bool, kept);
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->failing = {"10.0.0.11"};
        const qint64 id = h.queueJob(1);
        h.server.intercept = failAcks(status);
        test::await(h.runtime->drainQueue());
        QCOMPARE(h.runtime->jobs().find(id).has_value(), kept);
        h.clock.advance(5s); // its next try
        QCOMPARE(ackTokens(h.server, id).size(), kept ? 2 : 1);
        QCOMPARE(h.server.queue.find(id)->state, kept ? Job::State::failed : Job::State::claimed);
        QVERIFY(h.runtime->jobs().records().isEmpty());
    }

    void nothingOfAnEndedPairingGoesOutUnderTheNewToken_data()
    {
        QTest::addColumn<bool>("refused"); // else unpaired
        QTest::newRow("after a refusal") << true;
        QTest::newRow("after unpairing") << false;
    }

    void nothingOfAnEndedPairingGoesOutUnderTheNewToken()
    {
        QFETCH(bool, refused);
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->failing = {"10.0.0.11"};
        const qint64 id = h.queueJob(1);
        h.server.intercept = failAcks(503);
        test::await(h.runtime->drainQueue());
        QVERIFY(h.runtime->jobs().find(id)); // kept for the next drain
        if (refused) {
            h.server.tokens.clear();
            test::await(h.runtime->refresh());
            QCOMPARE(h.runtime->status(), BridgeStatus::notPaired);
        } else {
            test::await(h.runtime->unpair());
        }

        h.server.tokens.insert("tok-2");
        h.store->values["bridge_token"] = "tok-2";
        test::Pending<void> switching(h.runtime->switchPairing());
        h.settle();
        h.confirmPush();
        switching.get();
        test::await(h.runtime->drainQueue());
        QVERIFY(!ackTokens(h.server, id).contains("tok-2"));
        // Unpairing told the old server first what it kept; a refusal could not.
        QCOMPARE(h.server.queue.find(id)->state,
                 refused ? Job::State::claimed : Job::State::failed);
    }

    void anUnreadableAnswerIsAFailureThatIsRetried()
    {
        test::RuntimeHarness h;
        h.server.intercept = [](const auto &request) -> std::optional<Reply> {
            if (request.path().endsWith("/session"))
                return Reply::json(200, R"({"realtime":"not an object"})");
            return std::nullopt;
        };
        test::await(h.runtime->start());
        QVERIFY(h.runtime->isRunning());
        QCOMPARE(h.runtime->status(), BridgeStatus::offline);
        QCOMPARE(h.runtime->lastError(), "The server's answer could not be read.");
        QVERIFY(h.logged("Retrying in 5s."));
        h.server.intercept = {};
        h.clock.advance(5s);
        h.confirmPush();
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        QVERIFY(h.runtime->isPushConnected());
    }

    void workDuringARebuildLeavesTheOldConnectionAlone()
    {
        test::RuntimeHarness h;
        startARebuildThatWaitsOnPush(h);
        h.server.intercept = {};
        const qint64 id = h.queueJob(1);
        test::await(h.runtime->drainQueue()); // nothing to pull through while rebuilding
        QCOMPARE(h.server.queue.find(id)->state, Job::State::queued);
        h.clock.advance(2s);
        h.confirmPush();
        QCOMPARE(h.clientsMade, 2);
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        test::await(h.runtime->drainQueue());
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
        QCOMPARE(h.printers.state->delivered.size(), 1);
    }

    void onlyTheCurrentNetworkIsSettled()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->answering.clear();
        h.setNetwork({"wifi"}, {"10.1.0.7"});
        h.network->signal();
        h.clock.advance(400ms);
        // Four attempts, after 0, 1.2, 4 and 10 s: the first network's last
        // is under way when the next one comes.
        const std::chrono::milliseconds attempt = BridgeRuntime::settleProbeTimeout;
        const std::chrono::milliseconds settling = 15200ms + 4 * attempt;
        h.clock.advance(settling - attempt / 2);
        h.setNetwork({"ethernet"}, {"10.2.0.7"});
        h.network->signal();
        // The next one's first attempt joins that one, and ends with it.
        h.clock.advance(settling - 2 * attempt);
        QVERIFY(!h.logged("No printer answered on this network."));
        h.clock.advance(3 * attempt);
        QCOMPARE(h.messages().filter("No printer answered on this network.").size(), 1);
        QCOMPARE(h.messages().last(), "No printer answered on this network.");
    }
};

QTEST_GUILESS_MAIN(TestBridgeRuntimeLifeCycle)
#include "tst_bridge_runtime_life_cycle.moc"
