#include "pending.h"
#include "runtime_harness.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using Reply = test::FakeBridgeServer::Reply;
using Job = test::JobQueue;

// Read into a constant of the test's own: MinGW takes the class's constant
// from the library, which holds none where it only reads the value.
constexpr std::chrono::milliseconds connectTimeout = LanPrinterService::connectTimeout;

// Draining the queue and printing, and keeping the printers' reachability
// current as the network changes.
class TestBridgeRuntimeDrain : public QObject
{
    Q_OBJECT

    static QList<qint64> ackedIds(const test::FakeBridgeServer &server)
    {
        QList<qint64> ids;
        for (const auto &ack : server.acks)
            ids << ack.id;
        return ids;
    }

private Q_SLOTS:
    void triggersDuringADrainJoinItAndGetOneMorePass()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const qsizetype pullsBefore = h.server.pulls.size();
        h.server.pullDelay = 2s;
        const qint64 first = h.queueJob(1);
        h.push();                            // pull sent; its answer takes 2 s
        const qint64 second = h.queueJob(2); // reaches the server after that pull
        h.push();
        test::Pending<void> joined(h.runtime->drainQueue());
        QCOMPARE(h.server.pulls.size(), pullsBefore + 1);
        QCOMPARE(h.messages().filter("New ticket on the server — fetching it.").size(), 2);

        h.clock.advance(2s); // the first pull's job prints; the follow-up pass pulls
        QVERIFY(!joined.done());
        QCOMPARE(h.server.pulls.size(), pullsBefore + 2);
        h.clock.advance(2s);
        joined.get();
        QCOMPARE(ackedIds(h.server), QList<qint64>({first, second}));
        QCOMPARE(h.server.pulls.size(), pullsBefore + 2); // exactly one follow-up
        QVERIFY(!h.runtime->isDraining());
    }

    void anAcknowledgementOnItsWayIsNotSentTwice()
    {
        // Printer 1's ticket is acknowledged slowly while printer 2 still
        // prints; a pass that starts meanwhile must not send it again.
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->sendTimeFor["10.0.0.12"] = 10s;
        const qint64 quick = h.queueJob(1);
        h.queueJob(2);
        const QByteArray ackOfQuick = "print/jobs/" + QByteArray::number(quick) + "/ack";
        int acksOfQuick = 0;
        h.server.intercept =
            [&](const test::FakeBridgeServer::Request &request) -> std::optional<Reply> {
            if (!request.path().endsWith(ackOfQuick))
                return std::nullopt;
            ++acksOfQuick;
            Reply reply = Reply::json(200, "{}");
            reply.delay = 5s;
            return reply;
        };
        h.push();
        h.settle();
        h.clock.advance(1s);
        h.queueJob(3);
        h.push(); // another pass, with the first acknowledgement still on its way
        h.clock.advance(20s);
        QCOMPARE(acksOfQuick, 1);
        QCOMPARE(h.server.queue.count(Job::State::printed), 2);
    }

    void fullPullsKeepComingUntilOneIsShort()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const qsizetype pullsBefore = h.server.pulls.size();
        for (int i = 0; i < 12; ++i)
            h.queueJob(1 + i % 3, QByteArray::number(i));
        test::await(h.runtime->drainQueue());
        QCOMPARE(h.server.pulls.size(), pullsBefore + 3); // 5, 5, 2
        QCOMPARE(h.server.queue.count(Job::State::printed), 12);
        QCOMPARE(h.printers.state->delivered.size(), 12); // each exactly once
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
    }

    void anUnreachableMiddlePrinterIsHandedBack()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->refusing = {"10.0.0.12"};
        h.printers.state->answering.remove("10.0.0.12"); // switched off
        const qint64 a = h.queueJob(1), b = h.queueJob(2), c = h.queueJob(3);
        test::await(h.runtime->drainQueue());

        QCOMPARE(ackedIds(h.server), QList<qint64>({a, b, c}));
        QVERIFY(h.server.acks[0].success && h.server.acks[2].success);
        const auto &handedBack = h.server.acks[1];
        QVERIFY(!handedBack.success && handedBack.unreachable);
        QCOMPARE(handedBack.error, "Printer unreachable from this device.");
        QCOMPARE(h.server.queue.find(b)->state, Job::State::queued);
        QVERIFY(
            h.logged(QStringLiteral(
                         "Job %1 not printed: Printer 2 did not answer. It goes back to the queue.")
                         .arg(b)));
        QCOMPARE(h.runtime->reachablePrinterIds(), QList<qint64>({1, 3}));
        QVERIFY(!h.runtime->printers()[1].reachable);
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
    }

    void aJobThatWaitedForItsPrinterPrintsSoonAfterItAnswersAgain()
    {
        test::RuntimeHarness h;
        // Push is live and the server's poll is far off: only the re-check helps.
        h.server.poll = QJsonObject{{"interval_seconds", 600}, {"interval_seconds_no_push", 600}};
        h.startConnected();
        h.printers.state->refusing = {"10.0.0.12"};
        h.printers.state->answering.remove("10.0.0.12"); // switched off
        const qint64 job = h.queueJob(2);
        h.push();
        h.settle();
        QCOMPARE(h.server.queue.find(job)->state, Job::State::queued); // handed back
        const auto probes = [&] { return h.printers.state->probeTimeouts.size(); };

        // While it is dark it is asked again every second; the server is not.
        const qsizetype probesWhileDark = probes();
        const qsizetype pulls = h.server.pulls.size();
        h.clock.advance(BridgeRuntime::recheckEvery);
        QVERIFY(probes() > probesWhileDark);
        QCOMPARE(h.server.pulls.size(), pulls);

        h.printers.state->refusing.clear();
        h.printers.state->answering.insert("10.0.0.12"); // switched back on
        h.clock.advance(BridgeRuntime::recheckEvery - 1ms);
        QCOMPARE(h.server.queue.find(job)->state, Job::State::queued);
        h.clock.advance(1ms);
        h.settle();
        QCOMPARE(h.server.queue.find(job)->state, Job::State::printed);
        QVERIFY(h.logged("Printer 2 answers again — printing what waited for it."));
        QCOMPARE(h.runtime->reachablePrinterIds().size(), 3);

        // Every printer answers: the re-checks stop.
        const qsizetype probesAllBack = probes();
        h.clock.advance(60s);
        QCOMPARE(probes(), probesAllBack);
    }

    void printersThatAnswerAgainTogetherAreNamedTogether()
    {
        test::RuntimeHarness h;
        h.printers.state->answering = {"10.0.0.11"};
        h.startConnected();
        // Said once, when found dark.
        QCOMPARE(h.messages().filter("does not answer"),
                 QStringList({"Printer 2 does not answer. Its tickets wait until it answers.",
                              "Printer 3 does not answer. Its tickets wait until it answers."}));
        h.printers.state->answering = {"10.0.0.11", "10.0.0.12", "10.0.0.13"};
        h.clock.advance(15s); // the re-check
        // Nothing was known to wait for them.
        QVERIFY(h.logged("Printer 2, Printer 3 answer again."));
    }

    void checkAgainPrintsWhatWaitedForAPrinterThatIsBack()
    {
        test::RuntimeHarness h;
        h.server.poll = QJsonObject{{"interval_seconds", 600}, {"interval_seconds_no_push", 600}};
        h.startConnected();
        h.printers.state->refusing = {"10.0.0.11"};
        h.printers.state->answering.remove("10.0.0.11");
        const qint64 job = h.queueJob(1);
        h.push();
        h.clock.advance(1s); // the hand-back and the re-probe after it
        QCOMPARE(h.server.queue.find(job)->state, Job::State::queued);

        h.printers.state->refusing.clear();
        h.printers.state->answering.insert("10.0.0.11");
        test::Pending<void> checking(h.runtime->checkAgain());
        h.clock.advance(connectTimeout); // the probe, at most
        checking.get();
        QCOMPARE(h.server.queue.find(job)->state, Job::State::printed);

        // With nothing dark and nothing queued, it is a refresh and one pull.
        const qsizetype pulls = h.server.pulls.size();
        test::Pending<void> again(h.runtime->checkAgain());
        h.clock.advance(connectTimeout);
        again.get();
        QCOMPARE(h.server.pulls.size(), pulls + 1);
    }

    void eachJobIsAcknowledgedWithItsOutcome_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("ackError"); // empty: acknowledged as printed
        QTest::addColumn<QString>("line");     // %1 is the job id
        QTest::addColumn<int>("delivered");
        QTest::newRow("printed") << "plain"
                                 << ""
                                 << "Printed job %1 on Printer 3 (6 bytes)" << 1;
        QTest::newRow("a larger ticket") << "large"
                                         << ""
                                         << "Printed job %1 on Printer 3 (2.1 KB)" << 1;
        QTest::newRow("no bytes is still a job") << "empty"
                                                 << ""
                                                 << "Printed job %1 on Printer 3 (0 bytes)" << 1;
        QTest::newRow("no printer address") << "no address"
                                            << "No reachable address for this printer."
                                            << "Job %1 has no printer address" << 0;
        QTest::newRow("the printer stops taking data")
            << "stall"
            << "The printer took no data for 30 seconds; it may have printed in part."
            << "Job %1 failed: The printer took no data for 30 seconds" << 0;
        QTest::newRow("bytes that are not Base64")
            << "bad base64"
            << "the job's escpos text is not valid Base64"
            << "Job %1 failed: the job's escpos text is not valid Base64" << 0;
    }

    void eachJobIsAcknowledgedWithItsOutcome()
    {
        QFETCH(QString, kind);
        QFETCH(QString, ackError);
        QFETCH(QString, line);
        QFETCH(int, delivered);
        test::RuntimeHarness h;
        h.startConnected();
        const qint64 id = kind == "no address"
                              ? h.server.queue.add(1, "  ", "x")
                              : h.queueJob(3, kind == "empty"   ? QByteArray()
                                              : kind == "large" ? QByteArray(2150, 'x')
                                                                : QByteArray("ticket"));
        if (kind == "stall")
            h.printers.state->failing = {"10.0.0.13"};
        if (kind == "bad base64")
            h.server.editJob = [](QJsonObject &job) { job["escpos"] = "@@@"; };
        test::await(h.runtime->drainQueue());
        const auto &ack = h.server.acks.last();
        QCOMPARE(ack.id, id);
        QCOMPARE(ack.success, ackError.isEmpty());
        QCOMPARE(ack.error.value_or(QString()), ackError);
        QVERIFY(!ack.unreachable);
        QCOMPARE(h.messages().last(), line.arg(id));
        QCOMPARE(h.printers.state->delivered.size(), delivered);
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        if (kind == "empty")
            QCOMPARE(h.printers.state->delivered.first().bytes, QByteArray());
    }

    void aPrintedJobIsNeverReportedAsFailed()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const qint64 printed = h.queueJob(1), next = h.queueJob(2);
        auto refused = std::make_shared<bool>(false); // the first acknowledgement only
        h.server.intercept = [refused](const auto &request) -> std::optional<Reply> {
            if (!request.path().endsWith("/ack") || std::exchange(*refused, true))
                return std::nullopt;
            return Reply::json(500, "{\"message\":\"boom\"}");
        };
        test::await(h.runtime->drainQueue());
        // The rest of the pull printed; the server answers, so nothing is offline.
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        QCOMPARE(h.runtime->jobs().find(printed)->stage, JobRecord::Stage::sent);
        QCOMPARE(h.server.queue.find(next)->state, Job::State::printed);
        QVERIFY(h.logged(QStringLiteral("Job %1: the server did not take its report — sending it "
                                        "again later.")
                             .arg(printed)));

        h.clock.advance(5s); // its next try
        QCOMPARE(h.server.queue.find(printed)->state, Job::State::printed);
        for (const auto &ack : h.server.acks) {
            if (ack.id == printed)
                QVERIFY(ack.success);
        }
        QCOMPARE(h.printers.state->delivered.size(), 2); // each printed once
        QVERIFY(h.messages().filter("failed").isEmpty());
        QVERIFY(h.runtime->jobs().records().isEmpty());
        QVERIFY(!h.statuses.contains(BridgeStatus::offline));
    }

    // One job's acknowledgement answered 500 for good used to stop every
    // pull. Now it is tried again on a growing interval beside normal work,
    // and given up after a day.
    void anAcknowledgementTheServerNeverTakesHoldsUpNothing()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const QDateTime t0 = h.clock.now();
        const qint64 stuck = h.queueJob(1);
        const QByteArray stuckPath = "/api/bridge/print/jobs/" + QByteArray::number(stuck) + "/ack";
        QList<qint64> tries; // seconds after t0
        h.server.intercept = [&](const auto &request) -> std::optional<Reply> {
            if (request.path() != stuckPath)
                return std::nullopt;
            tries << t0.secsTo(h.clock.now());
            return Reply::json(500, "{}");
        };
        h.push();

        // Ten tickets over ten minutes, for a printer that answers.
        QList<qint64> later;
        for (int i = 0; i < 10; ++i) {
            h.clock.advance(60s);
            later << h.queueJob(2);
            h.push();
        }
        for (const qint64 id : std::as_const(later))
            QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
        QVERIFY(!h.statuses.contains(BridgeStatus::offline));
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        QCOMPARE(tries, QList<qint64>({0, 5, 20, 50, 110, 230, 530}));
        QCOMPARE(h.runtime->jobs().records().size(), 1);

        // Every five minutes from then on, until a day has passed.
        h.clock.advance(24h - 600s - 1s);
        QCOMPARE(tries.last() % 300, 530 % 300);
        QVERIFY(!h.messages().filter("Gave up").size());
        h.clock.advance(300s);
        QVERIFY(h.logged(
            QStringLiteral("Gave up telling the server what became of job %1 after a day of tries.")
                .arg(stuck)));
        QVERIFY(h.runtime->jobs().records().isEmpty());
        const qsizetype triesWhenGivenUp = tries.size();
        h.clock.advance(1h);
        QCOMPARE(tries.size(), triesWhenGivenUp);
        QVERIFY(!h.statuses.contains(BridgeStatus::offline));
    }

    // The server hands out again a job whose "printed" it has not heard yet
    // (a lease ran out): it is reported, never printed twice.
    void aJobHandedOutAgainBeforeItsReportIsNotPrintedTwice()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const qint64 id = h.queueJob(1);
        auto again = std::make_shared<std::optional<QJsonObject>>();
        h.server.editJob = [again](QJsonObject &job) { *again = job; };
        h.server.intercept = [again](const auto &request) -> std::optional<Reply> {
            if (request.path().endsWith("/ack"))
                return Reply::json(502, "{}");
            if (request.path().endsWith("/pull") && again->has_value())
                return Reply::json(
                    200, QJsonDocument(QJsonObject{{"jobs", QJsonArray{**again}}}).toJson());
            return std::nullopt;
        };
        h.push();
        QCOMPARE(h.printers.state->delivered.size(), 1);
        h.push(); // the same job again
        h.push();
        QCOMPARE(h.printers.state->delivered.size(), 1);
        QCOMPARE(h.runtime->jobs().find(id)->stage, JobRecord::Stage::sent);

        h.server.intercept = {};
        h.clock.advance(1min); // its next try
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
        QVERIFY(h.server.acks.last().success);
        QCOMPARE(h.printers.state->delivered.size(), 1);
    }

    // A job's "printed" is still on its way when something else would
    // report it: the server hands the job out again (its lease ran out as the
    // answer travelled), now for another of this bridge's printers; or a stop
    // gives up waiting for the drain and sends what is settled. It is neither
    // printed nor acknowledged a second time.
    void aReportOnItsWayIsNotSentAgain_data()
    {
        QTest::addColumn<bool>("stopping"); // else the job is handed out again
        QTest::newRow("the server hands the job out again") << false;
        QTest::newRow("a stop gives up waiting for the drain") << true;
    }

    void aReportOnItsWayIsNotSentAgain()
    {
        QFETCH(bool, stopping);
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->sendTimeFor["10.0.0.11"] = 5s;
        const qint64 id = h.queueJob(1);
        const QByteArray ackPath = "/api/bridge/print/jobs/" + QByteArray::number(id) + "/ack";
        auto wire = std::make_shared<std::optional<QJsonObject>>();
        h.server.editJob = [wire](QJsonObject &job) { *wire = job; };
        auto handOutAgain = std::make_shared<bool>(false);
        auto acks = std::make_shared<int>(0);
        h.server.intercept = [wire, handOutAgain, acks,
                              ackPath](const auto &request) -> std::optional<Reply> {
            if (request.path() == ackPath) {
                ++*acks;
                Reply reply = Reply::json(200, "{}");
                reply.delay = 10s;
                return reply;
            }
            if (request.path().endsWith("/pull") && std::exchange(*handOutAgain, false)) {
                QJsonObject again = **wire;
                again["printer"] = QJsonObject{{"id", 2}, {"ip", "10.0.0.12"}};
                return Reply::json(
                    200, QJsonDocument(QJsonObject{{"jobs", QJsonArray{again}}}).toJson());
            }
            return std::nullopt;
        };
        h.push();
        // The stop's wait for the drain outlasts the printing, not the acknowledgement.
        std::optional<test::Pending<void>> stop;
        if (stopping)
            stop.emplace(h.runtime->stop());
        h.clock.advance(5s);
        QCOMPARE(h.printers.state->delivered.size(), 1);
        QCOMPARE(*acks, 1);
        if (stopping) {
            h.clock.advance(7s); // the stop gives up waiting for the drain
        } else {
            *handOutAgain = true;
            h.push();
            QVERIFY(!*handOutAgain);
        }
        QCOMPARE(*acks, 1);
        QVERIFY(h.runtime->jobs().find(id)); // its acknowledgement is still on its way

        h.clock.advance(30s);
        if (stop) {
            stop->get();
            QCOMPARE(h.messages().filter("Gave up waiting for the print queue").size(), 1);
        }
        QCOMPARE(*acks, 1);
        QCOMPARE(h.printers.state->delivered.size(), 1);
        QVERIFY(h.runtime->jobs().records().isEmpty());
    }

    // A job handed back whose acknowledgement the server did not take is
    // still claimed by this bridge; handed out again once its printer
    // answers, it is printed, not handed back a second time.
    void aHandedBackJobTheServerHandsOutAgainPrints()
    {
        test::RuntimeHarness h;
        h.server.poll = QJsonObject{{"interval_seconds", 600}, {"interval_seconds_no_push", 600}};
        h.startConnected();
        h.printers.state->refusing = {"10.0.0.12"};
        h.printers.state->answering.remove("10.0.0.12"); // switched off
        const qint64 id = h.queueJob(2);
        const QByteArray ackPath = "/api/bridge/print/jobs/" + QByteArray::number(id) + "/ack";
        auto wire = std::make_shared<std::optional<QJsonObject>>();
        h.server.editJob = [wire](QJsonObject &job) { *wire = job; };
        auto handOutAgain = std::make_shared<bool>(false);
        auto taking = std::make_shared<bool>(false);
        h.server.intercept = [wire, handOutAgain, taking,
                              ackPath](const auto &request) -> std::optional<Reply> {
            if (request.path().endsWith("/pull") && std::exchange(*handOutAgain, false)) {
                *taking = true;
                return Reply::json(
                    200, QJsonDocument(QJsonObject{{"jobs", QJsonArray{**wire}}}).toJson());
            }
            if (request.path() == ackPath && !*taking)
                return Reply::json(503, "{}");
            return std::nullopt;
        };
        h.push();
        h.settle();
        QCOMPARE(h.runtime->jobs().find(id)->stage, JobRecord::Stage::handedBack);
        QCOMPARE(h.server.queue.find(id)->state, Job::State::claimed);

        h.printers.state->refusing.clear();
        h.printers.state->answering.insert("10.0.0.12"); // switched back on
        h.clock.advance(15s);                            // the re-check
        QVERIFY(h.runtime->reachablePrinterIds().contains(2));
        QCOMPARE(h.runtime->jobs().find(id)->stage, JobRecord::Stage::handedBack);
        *handOutAgain = true;
        h.push();
        QVERIFY(!*handOutAgain);
        QCOMPARE(h.printers.state->delivered.size(), 1);
        QCOMPARE(ackedIds(h.server), QList<qint64>({id}));
        QVERIFY(h.server.acks.last().success);
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
        QVERIFY(h.runtime->jobs().records().isEmpty());
    }

    void failedAcknowledgementsAreSentAgainAndStaleOnesDropped()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->failing = {"10.0.0.11"};
        const qint64 a = h.queueJob(1), b = h.queueJob(2);
        int acks = 0;
        h.server.intercept = [&acks](const auto &request) -> std::optional<Reply> {
            if (request.path().endsWith("/ack") && acks++ == 0)
                return Reply::json(503, "{}");
            return std::nullopt;
        };
        test::await(h.runtime->drainQueue());
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        QCOMPARE(h.server.queue.find(a)->state, Job::State::claimed);
        QCOMPARE(h.server.queue.find(b)->state, Job::State::printed);

        // A drain before its turn leaves it alone; its turn sends it.
        test::await(h.runtime->drainQueue());
        QCOMPARE(ackedIds(h.server), QList<qint64>({b}));
        h.clock.advance(5s);
        QCOMPARE(ackedIds(h.server), QList<qint64>({b, a}));
        QVERIFY(!h.server.acks[1].success && !h.server.acks[1].unreachable);
        QCOMPARE(h.server.queue.find(a)->state, Job::State::failed);
        QVERIFY(h.runtime->jobs().records().isEmpty());

        // One the server no longer expects is dropped, not sent for ever.
        const qint64 d = h.queueJob(1);
        acks = 0;
        test::await(h.runtime->drainQueue()); // its failure acknowledgement fails
        h.server.intercept = [](const auto &request) -> std::optional<Reply> {
            if (request.path().endsWith("/ack"))
                return Reply::json(422, R"({"message":"Unknown job."})");
            return std::nullopt;
        };
        h.clock.advance(5s);
        QVERIFY(h.runtime->jobs().records().isEmpty());
        h.server.intercept = {};
        h.clock.advance(10min);
        QCOMPARE(h.server.queue.find(d)->state, Job::State::claimed); // the server's to settle
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
    }

    void aServerThatStopsAnsweringMidDrainStillPrintsWhatItHanded()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const qint64 a = h.queueJob(1), b = h.queueJob(2);
        auto silent = std::make_shared<bool>(true);
        h.server.intercept = [silent](const auto &request) -> std::optional<Reply> {
            if (*silent && request.path().endsWith("/ack"))
                return test::FakeBridgeServer::unreachable(request);
            return std::nullopt;
        };
        h.push();
        // Both printed; the server heard of neither yet.
        QCOMPARE(h.printers.state->delivered.size(), 2);
        QCOMPARE(h.runtime->jobs().records().size(), 2);
        *silent = false;
        h.clock.advance(5s);
        QCOMPARE(h.server.queue.find(a)->state, Job::State::printed);
        QCOMPARE(h.server.queue.find(b)->state, Job::State::printed);
        QCOMPARE(h.printers.state->delivered.size(), 2);
        QVERIFY(h.runtime->jobs().records().isEmpty());
    }

    // A job whose connection fails while a probe of its printer's listed
    // address answers at once: the printer stays out of the pulls until its
    // re-check, so the job is not handed out again and again.
    void aHandedBackJobIsNotPulledAgainUntilTheReCheck_data()
    {
        QTest::addColumn<bool>("oldAddress"); // else the printer takes a bare connect only
        QTest::newRow("the job names an old address") << true;
        QTest::newRow("the printer takes a connect but not the job") << false;
    }

    void aHandedBackJobIsNotPulledAgainUntilTheReCheck()
    {
        QFETCH(bool, oldAddress);
        test::RuntimeHarness h;
        h.server.poll = QJsonObject{{"interval_seconds", 600}, {"interval_seconds_no_push", 600}};
        h.startConnected();
        qint64 id = 0;
        if (oldAddress) {
            id = h.server.queue.add(2, "10.0.0.99", "ticket"); // where printer 2 used to be
            h.printers.state->refusing = {"10.0.0.99"};
        } else {
            id = h.queueJob(2);
            h.printers.state->refusing = {"10.0.0.12"}; // the probe still connects
        }
        for (int i = 0; i < 30; ++i) { // a push every 100 ms for 3 s
            h.push();
            h.clock.advance(100ms);
        }
        QCOMPARE(h.server.queue.find(id)->handedOut, 1);
        QCOMPARE(h.messages().filter("did not answer").size(), 1);
        QVERIFY(h.messages().filter("answers again").isEmpty());
        QVERIFY(!h.runtime->reachablePrinterIds().contains(2));

        // The re-check finds its listed address answering: one more try.
        h.clock.advance(12s);
        QCOMPARE(h.server.queue.find(id)->handedOut, 2);
        QVERIFY(h.logged("Printer 2 answers again — printing what waited for it."));
        h.clock.advance(14s);
        QCOMPARE(h.server.queue.find(id)->handedOut, 2);
        h.clock.advance(1s);
        QCOMPARE(h.server.queue.find(id)->handedOut, 3);

        // Once it takes the job, it prints.
        h.printers.state->refusing.clear();
        h.clock.advance(15s);
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
        QVERIFY(h.runtime->reachablePrinterIds().contains(2));
    }

    // Push is live and the next poll is two minutes off: a pull the server
    // failed is asked again on the retry ladder, so the ticket prints seconds
    // after the server is mended, and its error goes with the first success.
    void aFailedPullIsRetriedOnTheLadder_data()
    {
        QTest::addColumn<bool>("hanging"); // else it answers 500
        QTest::addColumn<int>("failedAfterSeconds");
        QTest::newRow("the server answers 500") << false << 0;
        QTest::newRow("the server does not answer") << true << 12;
    }

    void aFailedPullIsRetriedOnTheLadder()
    {
        QFETCH(bool, hanging);
        QFETCH(int, failedAfterSeconds);
        test::RuntimeHarness h;
        h.startConnected();
        const qint64 id = h.queueJob(1);
        h.server.intercept = [hanging](const auto &request) -> std::optional<Reply> {
            if (!request.path().endsWith("/pull"))
                return std::nullopt;
            Reply reply = Reply::json(500, "{}");
            reply.neverAnswer = hanging;
            return reply;
        };
        h.push();
        h.clock.advance(std::chrono::seconds(failedAfterSeconds));
        QCOMPARE(h.runtime->status(), BridgeStatus::serverTrouble);
        QCOMPARE(h.runtime->health().last().title, "Server");
        QCOMPARE(h.messages().last(), "Retrying in 5s.");

        // Still failing: the next step of the ladder.
        h.clock.advance(5s + std::chrono::seconds(failedAfterSeconds));
        QCOMPARE(h.messages().last(), "Retrying in 15s.");
        QCOMPARE(h.server.queue.find(id)->state, Job::State::queued);

        h.server.intercept = {};
        h.clock.advance(15s);
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed);
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        QVERIFY(!h.runtime->lastError());
        QCOMPARE(h.runtime->health().size(), 3);

        // A later failure starts the ladder from its first step again.
        h.server.intercept = [](const auto &request) -> std::optional<Reply> {
            if (request.path().endsWith("/pull"))
                return Reply::json(503, "{}");
            return std::nullopt;
        };
        h.push();
        QCOMPARE(h.messages().last(), "Retrying in 5s.");
    }

    // The Server row goes with any exchange that succeeds, not only with a
    // refresh or a click on Check again.
    void aSuccessfulPullClearsTheServersError()
    {
        test::RuntimeHarness h;
        h.startConnected();
        auto failing = std::make_shared<bool>(true);
        h.server.intercept = [failing](const auto &request) -> std::optional<Reply> {
            if (*failing && request.path().endsWith("/pull"))
                return Reply::json(500, "{}");
            return std::nullopt;
        };
        h.push();
        QVERIFY(h.runtime->lastError());
        *failing = false;
        const int notifications = h.notifications;
        h.push();
        QVERIFY(!h.runtime->lastError());
        QCOMPARE(h.runtime->health().size(), 3);
        QVERIFY(h.notifications > notifications);
    }

    void jobsGoOutThroughTheProbedLocalAddress()
    {
        test::RuntimeHarness h;
        h.printers.state->localAddresses = {"10.0.0.5", "192.168.1.20"};
        h.startConnected();
        QCOMPARE(h.runtime->printers()[0].sourceAddress, QHostAddress("10.0.0.5"));
        h.queueJob(1);
        h.server.queue.add(1, "10.0.0.11", "x");
        // The second job names a printer this bridge does not know: no binding.
        h.server.editJob = [](QJsonObject &job) {
            if (job["id"].toInteger() == 2)
                job["printer"] = QJsonObject{{"id", 99}, {"ip", "10.0.0.11"}};
        };
        test::await(h.runtime->drainQueue());
        QCOMPARE(h.printers.state->delivered.size(), 2);
        QCOMPARE(h.printers.state->delivered[0].source, QHostAddress("10.0.0.5"));
        QCOMPARE(h.printers.state->delivered[1].source, std::nullopt);
    }

    void withNoReachablePrinterTheServerIsNotAsked()
    {
        test::RuntimeHarness h;
        h.printers.state->answering.clear();
        h.startConnected();
        const qsizetype pulls = h.server.pulls.size();
        const BridgeStatus status = h.runtime->status();
        test::await(h.runtime->drainQueue());
        QCOMPARE(h.server.pulls.size(), pulls);
        QCOMPARE(pulls, 0);
        QCOMPARE(h.runtime->status(), status);
    }

    void aProbeStaysFreshFor12SecondsOnTheSameNetwork()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const auto probes = [&] { return h.printers.state->probeTimeouts.size(); };
        const qsizetype afterStart = probes();
        QCOMPARE(afterStart, 3); // one attempt per printer
        h.clock.advance(11999ms);
        test::await(h.runtime->drainQueue());
        QCOMPARE(probes(), afterStart);
        h.clock.advance(1ms); // exactly 12 s is stale
        test::await(h.runtime->drainQueue());
        QCOMPARE(probes(), afterStart + 3);

        h.runtime->invalidateReachability();
        test::await(h.runtime->drainQueue());
        QCOMPARE(probes(), afterStart + 6);
    }

    void anEmptyPrinterListIsFetchedBeforeProbing()
    {
        test::RuntimeHarness h;
        h.server.printers = {};
        h.startConnected();
        QVERIFY(h.runtime->reachablePrinterIds().isEmpty());
        QVERIFY(h.printers.state->probeTimeouts.isEmpty());
        const auto printerFetches = [&] {
            int n = 0;
            for (const auto &request : h.server.requests)
                n += request.path().endsWith("/printers") ? 1 : 0;
            return n;
        };
        const int fetches = printerFetches();
        h.server.printers = {test::FakeBridgeServer::printer(1, "10.0.0.11")};
        test::await(h.runtime->drainQueue());
        QCOMPARE(printerFetches(), fetches + 1);
        QCOMPARE(h.runtime->reachablePrinterIds(), QList<qint64>({1}));
    }

    void aNewNetworkIsSettledUntilAPrinterAnswers()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const qsizetype before = h.printers.state->probeTimeouts.size();
        h.printers.state->answering.clear(); // not up yet on the new network
        h.queueJob(1);
        h.setNetwork({"wifi"}, {"10.1.0.7"});
        h.network->signal();
        h.clock.advance(400ms); // the monitor's debounce
        QCOMPARE(h.messages().last(), "Network changed (wifi) — re-checking printers.");
        // A drain meanwhile joins the settle's probe instead of starting one.
        test::Pending<void> draining(h.runtime->drainQueue());
        QCOMPARE(h.printers.state->probeTimeouts.size(), before + 3);

        h.clock.advance(BridgeRuntime::settleProbeTimeout); // the first attempt finds nothing
        h.printers.state->answering = {"10.0.0.11"};
        // Between the settle's attempts the dark printers' re-check goes on:
        // a second later it finds the printer and drains.
        h.clock.advance(BridgeRuntime::recheckEvery);
        draining.get();
        QCOMPARE(h.printers.state->delivered.size(), 1);
        const qsizetype attempts = h.printers.state->probeTimeouts.size();
        QCOMPARE(attempts, before + 6);
        for (qsizetype i = before; i < attempts; ++i)
            QCOMPARE(h.printers.state->probeTimeouts[i], i < before + 3
                                                             ? BridgeRuntime::settleProbeTimeout
                                                             : BridgeRuntime::probeTimeout);
        h.clock.advance(30s);
        QVERIFY(!h.logged("No printer answered on this network."));
    }

    void aNetworkWhereNoPrinterAnswers()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.printers.state->answering.clear();
        h.setNetwork({"ethernet", "wifi"}, {"10.1.0.7", "10.2.0.7"});
        h.network->signal();
        h.clock.advance(400ms);
        QVERIFY(h.logged("Network changed (ethernet, wifi) — re-checking printers."));
        // Four attempts, after 0, 1.2, 4 and 10 s, each 1.5 s long.
        h.clock.advance(15200ms + 4 * BridgeRuntime::settleProbeTimeout - 1ms);
        QVERIFY(!h.logged("No printer answered on this network."));
        h.clock.advance(1ms);
        QCOMPARE(h.messages().last(), "No printer answered on this network.");
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
    }

    void losingTheNetworkMarksEveryPrinterUnreachable()
    {
        test::RuntimeHarness h;
        h.startConnected();
        const qsizetype probes = h.printers.state->probeTimeouts.size();
        h.setNetwork({}, {});
        h.network->signal();
        h.clock.advance(400ms);
        QCOMPARE(h.messages().last(), "Network lost — no printer can be reached.");
        QCOMPARE(h.runtime->status(), BridgeStatus::offline);
        QVERIFY(h.runtime->reachablePrinterIds().isEmpty());
        for (const BridgePrinter &printer : h.runtime->printers())
            QVERIFY(!printer.reachable && !printer.sourceAddress);
        h.clock.advance(30s);
        QCOMPARE(h.printers.state->probeTimeouts.size(), probes); // no settle
    }

    void aStoppedEngineIgnoresNetworkChanges()
    {
        test::RuntimeHarness h;
        h.startConnected();
        test::await(h.runtime->stop());
        const QStringList before = h.messages();
        h.setNetwork({"ethernet"}, {"10.3.0.1"});
        h.network->signal();
        h.clock.advance(30s);
        QCOMPARE(h.messages(), before);
    }
};

QTEST_GUILESS_MAIN(TestBridgeRuntimeDrain)
#include "tst_bridge_runtime_drain.moc"
