#include "pending.h"
#include "platform/debug_log.h"
#include "runtime_harness.h"
#include "engine/job_journal.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

using namespace bridge;
using namespace std::chrono_literals;
using Stage = JobRecord::Stage;
using Job = test::JobQueue;

// The job journal: what a run that died leaves, and how the next start
// settles it with the server before its first pull.
class TestJobJournal : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path() const { return m_dir.filePath("Bridge/journal.json"); }
    static QString pairing()
    {
        return JobJournal::pairingOf("https://shop.test", test::RuntimeHarness::token);
    }

    // An engine on the harness's fakes that keeps its journal at path().
    void withJournal(test::RuntimeHarness &h) const
    {
        BridgeRuntime::Facilities facilities = h.facilities();
        facilities.journalPath = path();
        h.runtime = std::make_unique<BridgeRuntime>(std::move(facilities));
    }

    // The server cannot take acknowledgements for now.
    static void refuseReports(test::RuntimeHarness &h)
    {
        h.server.intercept =
            [](const auto &request) -> std::optional<test::FakeBridgeServer::Reply> {
            if (request.path().endsWith("/ack"))
                return test::FakeBridgeServer::Reply::json(503, "{}");
            return std::nullopt;
        };
    }

private Q_SLOTS:
    void cleanup()
    {
        QFile::remove(path());
        QDir().rmdir(path() + ".new");
    }

    void theFileHoldsTheRecordsAndNeverTheToken()
    {
        JobJournal journal(path());
        const QList<JobRecord> records{{7, 1, Stage::sent, {}},
                                       {8, std::nullopt, Stage::failed, "jam"}};
        journal.write(pairing(), records);
        {
            QFile file(path());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY(!file.readAll().contains(test::RuntimeHarness::token));
        } // closed: Windows removes no open file
#ifndef Q_OS_WIN
        struct stat info = {};
        QCOMPARE(stat(QFile::encodeName(path()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
#endif
        QCOMPARE(journal.takeFor(pairing()), records);
        journal.write(pairing(), {});
        QVERIFY(!QFile::exists(path())); // nothing left: no file
    }

    void aFailedWriteLeavesNoOlderJournal()
    {
        JobJournal journal(path());
        journal.write(pairing(), {{7, 1, Stage::sent, {}}});
        QVERIFY(QFile::exists(path()));
        QVERIFY(QDir().mkpath(path() + ".new")); // nothing can be written beside the journal
        journal.write(pairing(), {{7, 1, Stage::sent, {}}, {8, 2, Stage::pulled, {}}});
        QVERIFY(!QFile::exists(path()));
    }

    void anotherPairingsOrADamagedJournalIsNotSent()
    {
        JobJournal journal(path());
        QStringList log;
        setDebugLogSink([&](const QString &line) { log << line; });
        journal.write(JobJournal::pairingOf("https://shop.test", "another-token"),
                      {{7, 1, Stage::sent, {}}});
        QVERIFY(journal.takeFor(pairing()).isEmpty());
        QVERIFY(!QFile::exists(path()));
        QVERIFY(log.last().contains("another pairing"));

        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"pairing\": \"x\", \"jobs\": [{\"id\": \"seven\""); // cut off mid-write
        file.close();
        QVERIFY(journal.takeFor(pairing()).isEmpty());
        QVERIFY(log.last().contains("damaged"));
        QCOMPARE(QDir(m_dir.filePath("Bridge")).entryList({"journal.json.damaged-*"}).size(), 1);
        setDebugLogSink({});
    }

    void eachStageALastRunLeftIsSettledBeforeTheFirstPull()
    {
        test::RuntimeHarness h;
        // Four jobs the server handed to a run that died: one whose bytes
        // had all reached the printer, one being sent, one not begun, and
        // one whose failure the server had not heard yet.
        const qint64 sent = h.queueJob(1), sending = h.queueJob(2), pulled = h.queueJob(3),
                     failed = h.queueJob(1);
        h.server.queue.pull({1, 2, 3}, 5);
        JobJournal(path()).write(pairing(),
                                 {{sent, 1, Stage::sent, {}},
                                  {sending, 2, Stage::sending, {}},
                                  {pulled, 3, Stage::pulled, {}},
                                  {failed, 1, Stage::failed, "The printer took no data"}});
        withJournal(h);
        h.startConnected();
        h.settle();

        QCOMPARE(h.server.queue.find(sent)->state, Job::State::printed);
        QCOMPARE(h.server.queue.find(sending)->state, Job::State::failed);
        QVERIFY(h.server.queue.find(sending)->error.contains("may have printed in part"));
        QCOMPARE(h.server.queue.find(failed)->state, Job::State::failed);
        // Handed back, then printed by this run's first pull: once, here.
        QCOMPARE(h.server.queue.find(pulled)->state, Job::State::printed);
        QCOMPARE(h.printers.state->delivered.size(), 1);
        QCOMPARE(h.printers.state->delivered.first().host, "10.0.0.13");
        // Every report went out before the first pull.
        qsizetype firstPull = -1, lastReport = -1;
        for (qsizetype i = 0; i < h.server.requests.size(); ++i) {
            const QString path = h.server.requests[i].path();
            if (path.endsWith("/pull") && firstPull < 0)
                firstPull = i;
            if (path.endsWith("/ack") && firstPull < 0)
                lastReport = i;
        }
        QVERIFY(lastReport >= 0 && lastReport < firstPull);
        QVERIFY(h.logged("The last run left 4 jobs unreported: reporting 1 printed, 1 handed back, "
                         "2 failed."));
        QVERIFY(!QFile::exists(path())); // all heard: nothing kept
    }

    void startedAgainInTheSameRunWhatIsInMemoryWins()
    {
        test::RuntimeHarness h;
        withJournal(h);
        h.startConnected();
        refuseReports(h);
        const qint64 id = h.queueJob(1);
        h.push();
        h.settle(); // printed; its report is due
        // Writes that failed since the pull left an older journal behind.
        JobJournal(path()).write(pairing(), {{id, 1, Stage::pulled, {}}});
        test::Pending<void> stopping(h.runtime->stop());
        h.clock.advance(1s);
        stopping.get();
        h.server.intercept = {};
        h.startConnected();
        h.settle();
        QCOMPARE(h.server.queue.find(id)->state, Job::State::printed); // not handed back
        QCOMPARE(h.printers.state->delivered.size(), 1);
    }

    // The day a report may fail counts across restarts, but a start gives it
    // its tries before it is given up, and only a server that answers counts.
    void aReportLeftFailingForDaysGetsItsTriesBeforeItIsGivenUp()
    {
        test::RuntimeHarness h;
        JobRecord left{7, 1, Stage::sent, {}};
        left.reportFailingSince = h.clock.now().addDays(-2);
        JobJournal(path()).write(pairing(), {left});
        withJournal(h);
        h.server.intercept = test::FakeBridgeServer::unreachable;
        test::Pending<void> starting(h.runtime->start());
        h.clock.advance(1h); // the server cannot be reached at all meanwhile
        starting.get();
        QVERIFY(h.runtime->jobs().find(7));

        refuseReports(h); // it answers, and refuses: every 5 min by now
        h.clock.advance(25min);
        QVERIFY(h.runtime->jobs().find(7));
        h.clock.advance(1h);
        QVERIFY(!h.runtime->jobs().find(7));
        QVERIFY(h.logged("Gave up telling the server what became of job 7 after a day of tries."));
    }

    void theJournalFollowsEveryStepAndAnUnpairingClearsIt()
    {
        test::RuntimeHarness h;
        withJournal(h);
        h.startConnected();
        h.printers.state->sendTime = 1s;
        const qint64 id = h.queueJob(1);
        h.push();
        h.settle();
        QCOMPARE(JobJournal(path()).takeFor(pairing()),
                 QList<JobRecord>({{id, 1, Stage::sending, {}}})); // what a crash now would leave
        h.clock.advance(1s);
        h.settle();
        QVERIFY(!QFile::exists(path()));

        refuseReports(h);
        const qint64 kept = h.queueJob(2);
        h.push();
        h.clock.advance(1s);
        h.settle();
        // Its report is still due, and the day it may keep failing counts from now.
        const QList<JobRecord> left = JobJournal(path()).takeFor(pairing());
        QCOMPARE(left.size(), 1);
        QCOMPARE(left[0].id, kept);
        QCOMPARE(left[0].stage, Stage::sent);
        QCOMPARE(left[0].reportFailingSince, std::optional<QDateTime>(h.clock.now()));
        h.server.intercept = {};
        test::Pending<void> unpairing(h.runtime->unpair());
        h.clock.advance(1s);
        unpairing.get();
        QVERIFY(!QFile::exists(path()));
    }

    void anUnpairingTheServerCannotHearLeavesNoJournal()
    {
        test::RuntimeHarness h;
        withJournal(h);
        h.startConnected();
        refuseReports(h);
        h.queueJob(1);
        h.push();
        h.settle();
        QVERIFY(QFile::exists(path())); // its report is due
        h.server.intercept = test::FakeBridgeServer::unreachable;
        test::await(h.runtime->unpair());
        QVERIFY(h.logged("Could not tell the server this device was unpaired: "
                         "Could not reach the server."));
        QVERIFY(!QFile::exists(path()));
    }

    void aDrainOfAnEndedPairingWritesNoJournalAfterPairingAgain()
    {
        test::RuntimeHarness h;
        withJournal(h);
        h.startConnected();
        h.printers.state->sendTime = 30s; // a printer that holds the connection
        const qint64 old = h.queueJob(1);
        h.push();
        h.server.tokens.insert("tok-2");
        h.store->values["bridge_token"] = "tok-2";
        test::Pending<void> switching(h.runtime->switchPairing());
        h.clock.advance(12s); // the switch gives up on the drain and starts anew
        h.confirmPush();
        switching.get();
        QVERIFY(!QFile::exists(path()));

        // The new pairing's first pull answers late, so only the old drain
        // could write when it ends.
        h.server.pullDelay = 1s;
        h.clock.advance(18s);
        QCOMPARE(h.printers.state->delivered.size(), 1);
        QVERIFY(!QFile::exists(path()));
        h.clock.advance(1s);
        h.settle();
        QVERIFY(!h.runtime->jobs().find(old));
        QVERIFY(!QFile::exists(path()));
    }
};

QTEST_GUILESS_MAIN(TestJobJournal)
#include "tst_job_journal.moc"
