#include "pending.h"
#include "platform/debug_log.h"
#include "runtime_harness.h"
#include "engine/job_journal.h"
#include "printing/printer_service.h"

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

namespace {
// A printer that says when a job's bytes may begin to go out.
class Watched : public PrinterTransport
{
public:
    Watched(std::unique_ptr<PrinterTransport> inner, std::function<void()> onSend)
        : m_inner(std::move(inner)), m_onSend(std::move(onSend))
    {
    }
    QCoro::Task<PrintOutcome> send(QByteArray bytes, SendPlan plan,
                                   Clearance clearance) const override
    {
        return m_inner->send(std::move(bytes), std::move(plan),
                             [clearance, onSend = m_onSend] { return cleared(clearance, onSend); });
    }
    QCoro::Task<StatusAnswer> queryStatus() const override { return m_inner->queryStatus(); }

private:
    static QCoro::Task<> cleared(Clearance clearance, std::function<void()> onSend)
    {
        auto clearing = clearance();
        co_await std::move(clearing);
        onSend();
    }

    std::unique_ptr<PrinterTransport> m_inner;
    std::function<void()> m_onSend;
};
} // namespace

// The job journal: what a run that died leaves, and how the next start
// settles it with the server before its first pull.
class TestJobJournal : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path() const { return m_dir.filePath("Bridge/journal.log"); }
    // Where the version that rewrote one JSON file on every change kept it.
    QString olderPath() const { return m_dir.filePath("Bridge/journal.json"); }
    QList<JobRecord> journalled() const { return JobJournal(path()).takeFor(pairing()); }
    void writeFile(const QString &where, const QByteArray &bytes) const
    {
        QDir().mkpath(m_dir.filePath("Bridge"));
        QFile file(where);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    QByteArray readFile() const
    {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The file's lines, without the zeros written ahead of them.
    QByteArray readLines() const
    {
        const QByteArray file = readFile();
        const qsizetype zeros = file.indexOf('\0');
        return zeros < 0 ? file : file.first(zeros);
    }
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
        QFile::remove(olderPath());
        QDir().rmdir(path() + ".new");
        QDir folder(m_dir.filePath("Bridge"));
        for (const QString &aside : folder.entryList({"*.damaged-*"}))
            folder.remove(aside);
    }

    void theFileHoldsTheRecordsAndNeverTheToken()
    {
        JobJournal journal(path());
        const QList<JobRecord> records{{7, 1, Stage::sent, {}},
                                       {8, std::nullopt, Stage::failed, "jam"}};
        journal.replace(pairing(), records);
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
        journal.replace(pairing(), {});
        QVERIFY(!QFile::exists(path())); // nothing left: no file
    }

    // A job given to a print queue is asked about there after a crash: the
    // queue and its job id outlive the run, whole or line by line.
    void aQueuedJobKeepsItsQueueAndItsJobThere()
    {
        JobJournal journal(path());
        JobRecord queued{7, 1, Stage::sending, {}};
        queued.queue = QStringLiteral("Till \"USB\" ü");
        queued.queueJobId = 412;
        journal.replace(pairing(), {queued, {8, 2, Stage::pulled, {}}});
        JobRecord second{8, 2, Stage::sending, {}};
        second.queue = QStringLiteral("Bar");
        second.queueJobId = 9;
        journal.record(pairing(), {second}, {});
        QCOMPARE(journal.takeFor(pairing()), (QList<JobRecord>{queued, second}));
    }

    void aFailedWriteLeavesNoOlderJournal()
    {
        JobJournal journal(path());
        journal.replace(pairing(), {{7, 1, Stage::sent, {}}});
        QVERIFY(QFile::exists(path()));
        QVERIFY(QDir().mkpath(path() + ".new")); // nothing can be written beside the journal
        journal.replace(pairing(), {{7, 1, Stage::sent, {}}, {8, 2, Stage::pulled, {}}});
        QVERIFY(!QFile::exists(path()));
    }

    void anotherPairingsOrADamagedJournalIsNotSent_data()
    {
        QTest::addColumn<bool>("older");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("setAside");

        QTemporaryDir scratch;
        JobJournal another(scratch.filePath("journal.log"));
        another.replace(JobJournal::pairingOf("https://shop.test", "another-token"),
                        {{7, 1, Stage::sent, {}}});
        QFile file(another.path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QTest::newRow("a journal of another pairing")
            << false << file.readAll() << "another pairing" << QString();
        QTest::newRow("a journal whose head is damaged")
            << false << QByteArray("0badc0de {\"journal\":1}\nand more\n") << "damaged"
            << "journal.log.damaged-*";
        const QByteArray olderOfAnother =
            "{\"pairing\":\"" +
            JobJournal::pairingOf("https://shop.test", "another-token").toUtf8() +
            "\",\"jobs\":[{\"id\":7,\"stage\":\"sent\"}]}";
        QTest::newRow("an older version's journal of another pairing")
            << true << olderOfAnother << "another pairing" << QString();
        QTest::newRow("an older version's journal cut off mid-write")
            << true << QByteArray("{\"pairing\": \"x\", \"jobs\": [{\"id\": \"seven\"") << "damaged"
            << "journal.json.damaged-*";
    }

    void anotherPairingsOrADamagedJournalIsNotSent()
    {
        QFETCH(bool, older);
        QFETCH(QByteArray, content);
        QFETCH(QString, said);
        QFETCH(QString, setAside);
        writeFile(older ? olderPath() : path(), content);
        QStringList log;
        setDebugLogSink([&](const QString &line) { log << line; });
        QVERIFY(JobJournal(path()).takeFor(pairing()).isEmpty());
        setDebugLogSink({});
        QVERIFY(!QFile::exists(older ? olderPath() : path()));
        QVERIFY(!log.isEmpty() && log.last().contains(said));
        if (!setAside.isEmpty())
            QCOMPARE(QDir(m_dir.filePath("Bridge")).entryList({setAside}).size(), 1);
    }

    // The file cut at every byte of its last line, as a crash or a power cut
    // may leave it, reads as the journal before that line, and whole as the
    // journal after it.
    void aTornLastLineReadsAsTheJournalBeforeIt_data()
    {
        QTest::addColumn<QList<JobRecord>>("before");
        QTest::addColumn<QList<JobRecord>>("touched");
        QTest::addColumn<QList<qint64>>("dropped");
        QTest::addColumn<QList<JobRecord>>("after");

        const QList<JobRecord> before{{7, 1, Stage::sent, {}}, {8, 2, Stage::pulled, {}}};
        QTest::newRow("a job begins sending")
            << before << QList<JobRecord>{{8, 2, Stage::sending, {}}} << QList<qint64>{}
            << QList<JobRecord>{{7, 1, Stage::sent, {}}, {8, 2, Stage::sending, {}}};
        QTest::newRow("jobs are pulled")
            << before << QList<JobRecord>{{9, 3, Stage::pulled, {}}, {10, 1, Stage::pulled, {}}}
            << QList<qint64>{}
            << QList<JobRecord>{{7, 1, Stage::sent, {}},
                                {8, 2, Stage::pulled, {}},
                                {9, 3, Stage::pulled, {}},
                                {10, 1, Stage::pulled, {}}};
        QTest::newRow("a job is acknowledged") << before << QList<JobRecord>{} << QList<qint64>{7}
                                               << QList<JobRecord>{{8, 2, Stage::pulled, {}}};
        const QString error = "Paper out\nin \"tray 2\" \u00e9";
        QTest::newRow("a job fails with a message of two lines")
            << before << QList<JobRecord>{{8, 2, Stage::failed, error}} << QList<qint64>{}
            << QList<JobRecord>{{7, 1, Stage::sent, {}}, {8, 2, Stage::failed, error}};
    }

    void aTornLastLineReadsAsTheJournalBeforeIt()
    {
        QFETCH(QList<JobRecord>, before);
        QFETCH(QList<JobRecord>, touched);
        QFETCH(QList<qint64>, dropped);
        QFETCH(QList<JobRecord>, after);
        QByteArray then, now;
        qsizetype length = 0;
        {
            JobJournal journal(path());
            journal.replace(pairing(), before);
            then = readLines();
            journal.record(pairing(), touched, dropped);
            now = readLines();
            length = readFile().size();
        }
        QVERIFY(now.size() > then.size() && now.startsWith(then)); // appended
        QVERIFY(length > now.size());                              // into zeros written ahead
        setDebugLogSink([](const QString &) {});
        for (qsizetype cut = then.size(); cut <= now.size(); ++cut) {
            // The file cut there, or the line written that far into the zeros.
            writeFile(path(), now.first(cut));
            QCOMPARE(journalled(), cut == now.size() ? after : before);
            writeFile(path(), now.first(cut) + QByteArray(length - cut, '\0'));
            QCOMPARE(journalled(), cut == now.size() ? after : before);
        }
        setDebugLogSink({});
    }

    // Whatever follows the last whole line, even a whole line of the file
    // before it was written anew, is not read.
    void whatFollowsTheLastLineIsNotRead_data()
    {
        QTest::addColumn<QByteArray>("garbage");
        QTest::newRow("random bytes") << QByteArray("\x00\xff\x13garbage\n\n\x7f", 14);
        QTest::newRow("an empty line") << QByteArray("\n");
        QTest::newRow("a line whose checksum does not hold")
            << QByteArray("00000000 {\"id\":10,\"stage\":\"sent\"}\n");
        QTest::newRow("a line of the file before it was written anew") << QByteArray();
    }

    void whatFollowsTheLastLineIsNotRead()
    {
        QFETCH(QByteArray, garbage);
        QByteArray stale;
        {
            JobJournal journal(path());
            journal.replace(pairing(), {{7, 1, Stage::sent, {}}});
            const qsizetype end = readLines().size();
            journal.record(pairing(), {{9, 3, Stage::pulled, {}}}, {});
            stale = readLines().sliced(end);
            journal.record(pairing(), {}, {7, 9});
            journal.replace(pairing(), {{10, 1, Stage::pulled, {}}});
        }
        writeFile(path(), readLines() + (garbage.isEmpty() ? stale : garbage));
        setDebugLogSink([](const QString &) {});
        QCOMPARE(journalled(), QList<JobRecord>({{10, 1, Stage::pulled, {}}}));
        setDebugLogSink({});
    }

    // Lines are only appended, also once no job is pending: a power cut that
    // keeps some pages of a write and not others cannot then put an older
    // state in place of a synced line. The zeros written ahead of the lines
    // are the file's clean end, read with nothing said.
    void linesAreOnlyAppendedAndEndQuietlyAtTheZeros()
    {
        QByteArray before;
        {
            JobJournal journal(path());
            journal.replace(pairing(), {{7, 1, Stage::sent, {}}});
            journal.record(pairing(), {{8, 2, Stage::sending, {}}}, {});
            before = readLines();
            journal.record(pairing(), {}, {7, 8}); // nothing pending
            journal.record(pairing(), {{9, 3, Stage::pulled, {}}}, {});
        }
        QVERIFY(readLines().startsWith(before));
        QStringList said;
        setDebugLogSink([&said](const QString &line) { said << line; });
        QCOMPARE(journalled(), QList<JobRecord>({{9, 3, Stage::pulled, {}}}));
        setDebugLogSink({});
        QCOMPARE(said, QStringList());
    }

    // Appending forever does not grow the file forever, nor lose a job.
    void aLongJournalIsWrittenAnewWithItsLiveJobs()
    {
        JobJournal journal(path());
        journal.replace(pairing(), {{1, 1, Stage::sent, {}}});
        for (qint64 id = 2; id < 3000; ++id) {
            journal.record(pairing(), {{id, 2, Stage::pulled, {}}}, {});
            journal.record(pairing(), {{id, 2, Stage::sent, {}}}, {});
            if (id > 2)
                journal.record(pairing(), {}, {id - 1});
        }
        QVERIFY(QFileInfo(path()).size() < 90 * 1024);
        QCOMPARE(journalled(),
                 QList<JobRecord>({{1, 1, Stage::sent, {}}, {2999, 2, Stage::sent, {}}}));
    }

    void eachStageALastRunLeftIsSettledBeforeTheFirstPull_data()
    {
        QTest::addColumn<bool>("older");
        QTest::newRow("left in this version's journal") << false;
        // A shop that upgrades with jobs pending loses none of them.
        QTest::newRow("left in an older version's whole-file journal") << true;
    }

    void eachStageALastRunLeftIsSettledBeforeTheFirstPull()
    {
        QFETCH(bool, older);
        test::RuntimeHarness h;
        // Four jobs the server handed to a run that died: one whose bytes
        // had all reached the printer, one being sent, one not begun, and
        // one whose failure the server had not heard yet.
        const qint64 sent = h.queueJob(1), sending = h.queueJob(2), pulled = h.queueJob(3),
                     failed = h.queueJob(1);
        h.server.queue.pull({1, 2, 3}, 5);
        if (older) {
            writeFile(olderPath(),
                      QStringLiteral(R"({"pairing":"%1","jobs":[{"id":%2,"printer_id":1,)"
                                     R"("stage":"sent"},{"id":%3,"printer_id":2,"stage":)"
                                     R"("sending"},{"id":%4,"printer_id":3,"stage":"pulled"},)"
                                     R"({"id":%5,"printer_id":1,"stage":"failed","error":)"
                                     R"("The printer took no data"}]})")
                          .arg(pairing())
                          .arg(sent)
                          .arg(sending)
                          .arg(pulled)
                          .arg(failed)
                          .toUtf8());
        } else {
            JobJournal(path()).replace(pairing(),
                                       {{sent, 1, Stage::sent, {}},
                                        {sending, 2, Stage::sending, {}},
                                        {pulled, 3, Stage::pulled, {}},
                                        {failed, 1, Stage::failed, "The printer took no data"}});
        }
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
        QVERIFY(journalled().isEmpty()); // all heard: nothing kept
        QVERIFY(!QFile::exists(olderPath()));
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
        JobJournal(path()).replace(pairing(), {{id, 1, Stage::pulled, {}}});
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
        JobJournal(path()).replace(pairing(), {left});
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
        QCOMPARE(journalled(),
                 QList<JobRecord>({{id, 1, Stage::sending, {}}})); // what a crash leaves
        h.clock.advance(1s);
        h.settle();
        QVERIFY(journalled().isEmpty());

        refuseReports(h);
        const qint64 kept = h.queueJob(2);
        h.push();
        h.clock.advance(1s);
        h.settle();
        // Its report is still due, and the day it may keep failing counts from now.
        const QList<JobRecord> left = journalled();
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

    // Jobs that go to several printers at once share one sync, and none of
    // their bytes goes out before it.
    void jobsSentAtOnceShareOneSyncThatComesBeforeTheirBytes()
    {
        test::RuntimeHarness h;
        struct Seen
        {
            QString host;
            int syncs = 0;
            QList<JobRecord> onDisk;
        };
        QList<Seen> seen;
        int syncsBefore = 0;
        BridgeRuntime::Facilities facilities = h.facilities();
        facilities.journalPath = path();
        facilities.printerFactory =
            [&, inner = h.printers.factory()](const QString &host,
                                              const std::optional<QHostAddress> &source) {
                return std::make_unique<Watched>(inner(host, source), [&, host] {
                    seen.append({host, JobJournal::syncsSoFar() - syncsBefore, journalled()});
                });
            };
        h.runtime = std::make_unique<BridgeRuntime>(std::move(facilities));
        h.startConnected();
        h.settle();
        h.printers.state->sendTime = 1s;
        const QList<qint64> ids{h.queueJob(1), h.queueJob(2), h.queueJob(3)};
        syncsBefore = JobJournal::syncsSoFar();
        h.push();
        h.settle();
        QCOMPARE(seen.size(), 3);
        for (const Seen &send : std::as_const(seen)) {
            QCOMPARE(send.syncs, 1);
            QCOMPARE(send.onDisk, QList<JobRecord>({{ids[0], 1, Stage::sending, {}},
                                                    {ids[1], 2, Stage::sending, {}},
                                                    {ids[2], 3, Stage::sending, {}}}));
        }
        h.clock.advance(1s);
        h.settle();
        QCOMPARE(h.printers.state->delivered.size(), 3);
        QCOMPARE(JobJournal::syncsSoFar() - syncsBefore, 1); // the other steps are not synced
        QVERIFY(journalled().isEmpty());
    }

    // A wait covers the lines before it: lines appended after it, such as
    // another job's later steps, cost it no sync of its own.
    void aWaitIsKeptByASyncThatCameAfterIt()
    {
        auto journal = std::make_shared<JobJournal>(path());
        journal->replace(pairing(), {{7, 1, Stage::pulled, {}}, {8, 2, Stage::pulled, {}}});
        journal->record(pairing(), {{7, 1, Stage::sending, {}}}, {});
        const JobLedger::Wait first = JobJournal::durability(journal);
        journal->record(pairing(), {{8, 2, Stage::sending, {}}}, {});
        const JobLedger::Wait second = JobJournal::durability(journal);
        const int before = JobJournal::syncsSoFar();
        test::await(first());
        QCOMPARE(JobJournal::syncsSoFar() - before, 1);
        journal->record(pairing(), {{7, 1, Stage::sent, {}}}, {});
        test::await(second());
        QCOMPARE(JobJournal::syncsSoFar() - before, 1);
        test::await(JobJournal::durability(journal)());
        QCOMPARE(JobJournal::syncsSoFar() - before, 2);
        QCOMPARE(journalled(),
                 QList<JobRecord>({{7, 1, Stage::sent, {}}, {8, 2, Stage::sending, {}}}));
    }

    // A wait for a line that a failed write took with its file is kept only
    // by a sync of the file written whole after it, which holds it again.
    void aWaitForALineAFailedWriteLostSyncsTheNextFile()
    {
        auto journal = std::make_shared<JobJournal>(path());
        journal->replace(pairing(), {{7, 1, Stage::pulled, {}}});
        journal->record(pairing(), {{7, 1, Stage::sending, {}}}, {});
        const JobLedger::Wait sending = JobJournal::durability(journal);
        // Another job's step, long enough to have the file written anew, and
        // nothing can be written beside it.
        QVERIFY(QDir().mkpath(path() + ".new"));
        setDebugLogSink([](const QString &) {});
        journal->record(pairing(), {{8, 2, Stage::failed, QString(70 * 1024, 'x')}}, {});
        setDebugLogSink({});
        QVERIFY(!QFile::exists(path()));
        QVERIFY(QDir().rmdir(path() + ".new"));
        journal->record(pairing(), {{9, 3, Stage::pulled, {}}}, {});
        QVERIFY(readFile().contains("\"stage\":\"sending\""));
        const int before = JobJournal::syncsSoFar();
        test::await(sending());
        QCOMPARE(JobJournal::syncsSoFar() - before, 1);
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

    // The drain of a pairing that has ended still changes its own ledger as
    // it finishes; none of that goes into the next pairing's journal.
    void anEndedPairingsChangesStayOutOfTheNextJournal_data()
    {
        QTest::addColumn<bool>("cleared"); // else the next pairing wrote its journal anew
        QTest::newRow("the next pairing wrote its journal anew") << false;
        QTest::newRow("the next pairing's first change started the cleared journal") << true;
    }

    void anEndedPairingsChangesStayOutOfTheNextJournal()
    {
        QFETCH(bool, cleared);
        const QString ended = JobJournal::pairingOf("https://shop.test", "ended-token");
        const QList<JobRecord> next{{9, 3, Stage::pulled, {}}};
        {
            JobJournal journal(path());
            journal.replace(ended, {{7, 1, Stage::sending, {}}, {8, 2, Stage::pulled, {}}});
            if (cleared) {
                journal.clear();
                journal.record(pairing(), next, {});
            } else {
                journal.replace(pairing(), next);
            }
            journal.record(ended, {{7, 1, Stage::sent, {}}, {10, 1, Stage::pulled, {}}}, {8});
            journal.record(ended, {}, {9}); // even an id the next pairing holds
        }
        QCOMPARE(journalled(), next);
    }
};

QTEST_GUILESS_MAIN(TestJobJournal)
#include "tst_job_journal.moc"
