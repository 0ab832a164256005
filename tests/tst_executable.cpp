/*
 * Launches the built bridge program as child processes and checks it from outside: exit codes,
 * merged output, files left on disk, and what the in-process backend and printers recorded. Each
 * test gets its own temporary directory, which environmentIn turns into the program's home, so
 * runs share settings only where a test passes the same directory on. The usual path is to store a
 * pairing, start the program, wait for a sign that it is ready, cause one event, wait for its
 * effect and then stop it. The backend and the printers live in the test's own thread, so waiting
 * must keep the event loop turning; that is why spinUntil is used where the bridge needs answers.
 * Output is read with peek, which leaves it in the buffer for later checks.
 */
#include "fake_printer.h"
#include "loopback_backend.h"
#include "pending.h"
#include "engine/job_journal.h"
#include "platform/systemd_user_unit.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace bridge;
using namespace std::chrono_literals;

// The real program, started with a stored pairing against the server's side
// on loopback and a printer on its raw port, judged by what crosses the wire.
class TestExecutable : public QObject
{
    Q_OBJECT

    // The program's home in `config`: its own settings, single-instance
    // channel and desktop entries.
    static QProcessEnvironment environmentIn(const QTemporaryDir &config)
    {
        // The system environment is the base, so PATH and library paths stay usable; the inserts
        // below replace only what would lead the program to the real user's files or screen.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", config.path());
        // The configuration home is the directory itself, not a subdirectory: settings are
        // therefore found at Quorvelin/Bridge/ directly under it, while data and state go one
        // level down.
        env.insert("XDG_CONFIG_HOME", config.path());
        env.insert("XDG_DATA_HOME", config.filePath("data"));
        env.insert("XDG_STATE_HOME", config.filePath("state"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }

private Q_SLOTS:
    // Follows one job from push to acknowledgement, then a second launch, then SIGTERM, all
    // against the same running bridge. The order matters: the log checks at the end expect both
    // the job and the link to have passed through.
    void printsAPushedJobAndEndsCleanlyOnSigterm()
    {
        const QString token = QStringLiteral("tok-exe-51c0");
        test::LoopbackBackend backend(token);
        test::FakePrinter printer(QHostAddress(QStringLiteral("127.0.0.41")), 9100);
        // The listed printer has the address the fake one listens on; the job below names the same
        // id and address, so all three must be changed together.
        backend.bridge.printers = {test::FakeBridgeServer::printer(4, "127.0.0.41")};

        QTemporaryDir config;
        QVERIFY(backend.writePairing(config.path(), token));

        QProcess bridge;
        const QProcessEnvironment env = environmentIn(config);
        bridge.setProcessEnvironment(env);
        bridge.setProcessChannelMode(QProcess::MergedChannels);
        bridge.start(QStringLiteral(BRIDGE_EXECUTABLE), {});
        QVERIFY(bridge.waitForStarted(10000));
        // Peeking up to 1 << 20 bytes (1 MiB) consumes nothing, so each call sees the output from
        // its beginning and a line found once can be found again.
        const auto output = [&] { return QString::fromUtf8(bridge.peek(1 << 20)); };

        // The job is announced only after the subscription has arrived; an announcement made
        // earlier would have no subscriber to reach.
        test::spinUntil([&] { return !backend.push.subscribed().isEmpty(); }, 30s);
        QCOMPARE(backend.push.subscribed(), QStringList({"private-orders.5"}));
        // The length is given because the ticket ends in a zero byte: counted as a C string it
        // would stop at 27 bytes and lose the last one of the 28.
        const QByteArray ticket("\x1b@Order 17\n1x Flat white\n\x1dV\x00", 28);
        const qint64 id = backend.queueAndAnnounce(4, "127.0.0.41", ticket);
        test::spinUntil([&] { return !backend.bridge.acks.isEmpty(); }, 30s);
        // The acknowledgement must carry the id that the queue gave out, which ties the report to
        // this job and not merely to some success.
        QCOMPARE(backend.bridge.acks.first().id, id);
        QVERIFY(backend.bridge.acks.first().success);
        QList<QByteArray> jobs = printer.jobs();
        jobs.removeAll(QByteArray()); // the probe's connections
        // Comparing the whole list checks three things at once: the ticket came, it came once, and
        // its bytes were unchanged.
        QCOMPARE(jobs, QList<QByteArray>({ticket}));

        // A second launch with a pairing link hands it over and exits.
        QProcess second;
        // The same environment gives the second launch the same home, which is what lets it find
        // the first one instead of becoming a bridge of its own.
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(BRIDGE_EXECUTABLE), {"quorvelin://pair?code=ab12cd"});
        test::spinUntil([&] { return second.state() == QProcess::NotRunning; }, 30s);
        QCOMPARE(second.exitCode(), 0);
        // The second process ending does not prove delivery, so the first one's output is checked
        // for the link's arrival.
        test::spinUntil([&] { return output().contains("[bridge] pairing link received"); }, 30s);
        QVERIFY(QFile::exists(config.filePath("data/applications/quorvelin-bridge.desktop")));

        bridge.terminate(); // SIGTERM
        test::spinUntil([&] { return bridge.state() == QProcess::NotRunning; }, 30s);
        // exitStatus comes first because exitCode means something only after a normal exit; a
        // process that died of the signal itself would be reported as CrashExit.
        QVERIFY2(bridge.exitStatus() == QProcess::NormalExit, qPrintable(output()));
        QCOMPARE(bridge.exitCode(), 0);
        // This empties the buffer that output() peeks into, so checks from here on use the saved
        // text.
        const QString printed = QString::fromUtf8(bridge.readAll());
        QVERIFY2(printed.contains(QStringLiteral("[bridge] Printed job %1").arg(id)),
                 qPrintable(printed));
        QVERIFY(!printed.contains(token));
        // Matching ignores case so that a code written in capitals would be caught as well.
        QVERIFY(!printed.contains("ab12cd", Qt::CaseInsensitive)); // codes are never logged

        // The same lines, with their times, in the log file; no secret either.
        QFile log(config.filePath("state/quorvelin-bridge/bridge.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString kept = QString::fromUtf8(log.readAll());
        // The leading space requires something before the tag, here the time, and the trailing "
        // on" closes the number: job 1 is not mistaken for job 12.
        QVERIFY2(kept.contains(QStringLiteral(" [bridge] Printed job %1 on").arg(id)),
                 qPrintable(kept));
        QVERIFY(kept.contains(" [bridge] pairing link received"));
        QVERIFY(!kept.contains(token));
        QVERIFY(!kept.contains("ab12cd", Qt::CaseInsensitive));
    }

    // Kitchen says who it is, then the router hands it another address: its
    // ticket prints at the new one, reported printed, and the log says where
    // it answers now.
    void aPrinterThatMovedIsFollowedAndItsTicketPrintsThere()
    {
        const QString token = QStringLiteral("tok-exe-m0v3");
        test::LoopbackBackend backend(token);
        PrinterIdentity kitchenIs;
        kitchenIs.modelId = 0x20;
        kitchenIs.maker = QStringLiteral("Orvane");
        kitchenIs.model = QStringLiteral("RP-80");
        kitchenIs.serial = QStringLiteral("K-10442");
        // Held by pointer so that the printer can be taken off its address in the middle of the
        // test, while the bridge keeps running.
        auto kitchen =
            std::make_unique<test::FakePrinter>(QHostAddress(QStringLiteral("127.0.0.75")), 9100);
        kitchen->setIdentity(kitchenIs);
        // Only the name is added to the standard entry; the checks below look for "Kitchen" in the
        // messages, where the wait for the identity still looks for "printer 4".
        QJsonObject listed = test::FakeBridgeServer::printer(4, "127.0.0.75");
        listed["name"] = "Kitchen";
        backend.bridge.printers = {listed};

        QTemporaryDir config;
        QVERIFY(backend.writePairing(config.path(), token));
        QProcess bridge;
        bridge.setProcessEnvironment(environmentIn(config));
        bridge.setProcessChannelMode(QProcess::MergedChannels);
        bridge.start(QStringLiteral(BRIDGE_EXECUTABLE), {});
        QVERIFY(bridge.waitForStarted(10000));
        // A failed QVERIFY or QCOMPARE returns from the function at once. Being declared after the
        // process, this guard runs before the process object is destroyed, so the bridge gets a
        // SIGTERM and up to 30 seconds to end first.
        auto stop = qScopeGuard([&] {
            bridge.terminate();
            bridge.waitForFinished(30000);
        });
        const auto output = [&] { return QString::fromUtf8(bridge.peek(1 << 20)); };
        test::spinUntil([&] { return !backend.push.subscribed().isEmpty(); }, 30s);
        // Asked at the first idle question, half a minute in.
        test::spinUntil(
            [&] { return output().contains("[bridge] printer 4 at 127.0.0.75 says who it is"); },
            60s);

        // The old address must fall silent before the job is queued, and only after the bridge has
        // learnt the identity: that identity is what links the printer at .76 to the one it knew
        // at .75.
        kitchen.reset();
        test::FakePrinter moved(QHostAddress(QStringLiteral("127.0.0.76")), 9100);
        moved.setIdentity(kitchenIs);
        const QByteArray ticket("\x1b@Table 9\n1x Risotto\n\x1dV\x00", 24);
        // The job still names the old address, as the server knows no other; printing at .76 can
        // thus come only from the bridge finding the printer again.
        const qint64 id = backend.queueAndAnnounce(4, "127.0.0.75", ticket);
        // Counts successful acknowledgements of this job afresh on each call, so the same lambda
        // serves to wait for the first and to notice a second.
        const auto printedAcks = [&] {
            return std::count_if(backend.bridge.acks.cbegin(), backend.bridge.acks.cend(),
                                 [id](const auto &ack) { return ack.id == id && ack.success; });
        };
        test::spinUntil([&] { return printedAcks() == 1; }, 60s);
        QList<QByteArray> jobs = moved.jobs();
        jobs.removeAll(QByteArray()); // the probes' and questions' connections
        QCOMPARE(jobs, QList<QByteArray>({ticket}));
        QVERIFY2(output().contains("[bridge] Kitchen answers at 127.0.0.76 now; its address in "
                                   "the web app is 127.0.0.75: update it there."),
                 qPrintable(output()));
        QVERIFY(output().contains(QStringLiteral("[bridge] Printed job %1 on Kitchen").arg(id)));
        // qWait runs the event loop for 1.5 seconds, so a late duplicate acknowledgement would be
        // received and counted before the next check.
        QTest::qWait(1500); // a re-check later, nothing prints twice
        QCOMPARE(printedAcks(), 1);
        // From here the test stops the bridge itself in order to check the exit code, so the guard
        // must not do it again.
        stop.dismiss();
        bridge.terminate();
        test::spinUntil([&] { return bridge.state() == QProcess::NotRunning; }, 30s);
        QCOMPARE(bridge.exitCode(), 0);
    }

    // Killed in the middle of a backlog and started again: every job ends
    // reported, none prints twice, none is reported printed that did not
    // reach the printer whole.
    void aBridgeKilledMidBacklogSettlesEveryJobOnItsNextStart()
    {
        const QString token = QStringLiteral("tok-exe-k1ll");
        test::LoopbackBackend backend(token);
        test::FakePrinter printer(QHostAddress(QStringLiteral("127.0.0.43")), 9100);
        printer.setStalled(true); // the first ticket stays in the middle of its sending
        backend.bridge.printers = {test::FakeBridgeServer::printer(4, "127.0.0.43")};
        QList<qint64> ids;
        QByteArray big(4 * 1024 * 1024, 'x'); // more than the socket buffers hold
        // The jobs are put in the queue before any bridge runs, and without an announcement: the
        // program has to collect them as a backlog. The big one goes first, so it is the one
        // caught half sent.
        ids << backend.bridge.queue.add(4, "127.0.0.43", big);
        // The loop starts at 1 so that index and text agree: ids[0] is the big ticket, ids[3]
        // belongs to "ticket 3", and the eight jobs end with "ticket 7".
        for (int i = 1; i < 8; ++i)
            ids << backend.bridge.queue.add(4, "127.0.0.43", "ticket " + QByteArray::number(i));

        QTemporaryDir config;
        QVERIFY(backend.writePairing(config.path(), token));
        const QString journal = config.filePath("Quorvelin/Bridge/journal.log");
        // Opens the file anew on each call because another process writes it; a journal that does
        // not exist yet counts as not holding the text.
        const auto journalHolds = [&journal](const QByteArray &what) {
            QFile file(journal);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains(what);
        };
        const auto launch = [&](QProcess &bridge) {
            bridge.setProcessEnvironment(environmentIn(config));
            bridge.setProcessChannelMode(QProcess::MergedChannels);
            bridge.start(QStringLiteral(BRIDGE_EXECUTABLE), {});
            QVERIFY(bridge.waitForStarted(10000));
        };
        QProcess first;
        launch(first);
        // The kill must fall after the job is noted as begun and before it is done. The journal
        // gives the first condition, the stalled printer the second.
        test::spinUntil([&] { return journalHolds("\"sending\""); }, 30s);
        first.kill(); // SIGKILL: nothing of it runs after this
        // The first process must be gone before the second starts, or the second launch would meet
        // a running bridge and not take over the backlog.
        QVERIFY(first.waitForFinished(10000));

        printer.setStalled(false);
        QProcess second;
        launch(second);
        // A job is settled when printed or failed; any other state keeps the wait going. Which of
        // the two is right for which job is checked afterwards.
        const auto settled = [&] {
            return std::all_of(ids.cbegin(), ids.cend(), [&](qint64 id) {
                const auto state = backend.bridge.queue.find(id)->state;
                return state == test::JobQueue::State::printed ||
                       state == test::JobQueue::State::failed;
            });
        };
        test::spinUntil(settled, 60s);
        const auto *cut = backend.bridge.queue.find(ids.first());
        QCOMPARE(cut->state, test::JobQueue::State::failed); // begun: reported, never sent again
        QVERIFY(cut->error.contains("may have printed in part"));
        QList<QByteArray> delivered = printer.jobs();
        delivered.removeAll(QByteArray());
        // Index 0 is left out, being the job that was cut. The others had not been begun, so they
        // must all be printed, each exactly once; count compares whole entries, not parts of them.
        for (qsizetype i = 1; i < ids.size(); ++i) {
            QCOMPARE(backend.bridge.queue.find(ids[i])->state, test::JobQueue::State::printed);
            QCOMPARE(delivered.count("ticket " + QByteArray::number(i)), 1);
        }
        // Only the complete 4 MiB ticket is ruled out: the printer may well have received a piece
        // of it before the kill.
        QVERIFY(!delivered.contains(big));
        for (const qint64 id : ids) {
            int printedAcks = 0;
            for (const auto &ack : backend.bridge.acks)
                printedAcks += ack.id == id && ack.success ? 1 : 0;
            // At most one, not exactly one: the cut job ends with none, since it was reported as
            // failed.
            QVERIFY(printedAcks <= 1);
        }
        // All heard: nothing left pending in the journal.
        const QString pairing = JobJournal::pairingOf(backend.serverUrl(), token);
        // A new JobJournal on each round reads what the running bridge has written by then. The
        // wait is needed because the server can have the last report a moment before the journal
        // records that.
        test::spinUntil([&] { return JobJournal(journal).takeFor(pairing).isEmpty(); }, 10s);
        const QString said = QString::fromUtf8(second.peek(1 << 20));
        QVERIFY2(said.contains("The last run left"), qPrintable(said));
        second.terminate();
        QVERIFY(second.waitForFinished(30000));
    }

    // Runs --quit twice in one home, first with no bridge there and then with one, to tell the two
    // outcomes apart by their messages, as both exit with 0.
    void aQuitLaunchEndsTheRunningBridge()
    {
        QTemporaryDir config;
        const QProcessEnvironment env = environmentIn(config);
        // Runs one --quit launch to its end and returns exit code and merged output together; the
        // process object is local, so both must be taken out before it goes.
        const auto quitLaunch = [&] {
            QProcess quit;
            quit.setProcessEnvironment(env);
            quit.setProcessChannelMode(QProcess::MergedChannels);
            quit.start(QStringLiteral(BRIDGE_EXECUTABLE), {"--quit"});
            test::spinUntil([&] { return quit.state() == QProcess::NotRunning; }, 40s);
            return std::pair(quit.exitCode(), QString::fromUtf8(quit.readAll()));
        };
        // Nothing running: it says so and starts nothing.
        const auto [idleCode, idleSaid] = quitLaunch();
        QCOMPARE(idleCode, 0);
        QVERIFY2(idleSaid.contains("no bridge of this user is running"), qPrintable(idleSaid));

        QProcess bridge;
        bridge.setProcessEnvironment(env);
        bridge.setProcessChannelMode(QProcess::MergedChannels);
        bridge.start(QStringLiteral(BRIDGE_EXECUTABLE), {});
        const auto output = [&] { return QString::fromUtf8(bridge.peek(1 << 20)); };
        // An empty home has no pairing, so this message shows that the bridge is up and has read
        // its settings; quitting sooner could find nothing running.
        test::spinUntil([&] { return output().contains("Not paired"); }, 30s);

        // It returns once the running bridge has ended, cleanly: not only
        // its channel, the process too (gone, or a zombie not yet reaped).
        const qint64 pid = bridge.processId();
        const auto [code, said] = quitLaunch();
        QCOMPARE(code, 0);
        QVERIFY2(said.contains("the running bridge quit"), qPrintable(said));
        // If the file cannot be opened the process is already reaped, which is as good as a zombie
        // here, so that case has no check.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray line = stat.readAll();
            // The state letter stands two places after the closing bracket of the process name.
            // The last bracket is sought because a name may contain brackets: in "4711 (bridge) Z
            // 1" it is at index 12 and the Z at 14.
            QCOMPARE(line.mid(line.lastIndexOf(')') + 2, 1), QByteArray("Z"));
        }
        test::spinUntil([&] { return bridge.state() == QProcess::NotRunning; }, 10s);
        QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
        QCOMPARE(bridge.exitCode(), 0);
        QVERIFY(output().contains("[bridge] stopping"));
        // Not a stop that happened: someone asked for it.
        QVERIFY(output().contains("[bridge] Quit at the request of another launch (--quit)."));
    }

    // A link is all a launch holds: what follows it (where a quote in the
    // link ended its argument) reaches neither Qt nor the bridge, and the
    // code does not stay in the process list.
    void aLaunchWithALinkTakesNothingElseAndKeepsNoCodeInItsCommandLine()
    {
        QTemporaryDir config;
        const QProcessEnvironment env = environmentIn(config);
        QProcess bridge;
        bridge.setProcessEnvironment(env);
        bridge.setProcessChannelMode(QProcess::MergedChannels);
        // The extra arguments are chosen to do harm if they got through: Qt would read -platform,
        // find no plugin called "nonexistent" and abort.
        bridge.start(QStringLiteral(BRIDGE_EXECUTABLE),
                     {"quorvelin://pair?code=ab12cd", "-platform", "nonexistent"});
        QVERIFY(bridge.waitForStarted(10000));
        const auto output = [&] { return QString::fromUtf8(bridge.peek(1 << 20)); };
        test::spinUntil(
            [&] {
                // An early end also stops the wait, so an aborted launch fails at the check below
                // with its output instead of using up the full time.
                return output().contains("[bridge] pairing link received") ||
                       bridge.state() == QProcess::NotRunning;
            },
            30s);
        QVERIFY2(bridge.state() == QProcess::Running, qPrintable(output()));
        // Linux shows a process's current argument memory in this file, with a zero byte after
        // each argument, so it tells whether the code is still visible to ps.
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(bridge.processId()));
        QVERIFY(commandLine.open(QIODevice::ReadOnly));
        const QByteArray shown = commandLine.readAll();
        QVERIFY2(shown.startsWith(BRIDGE_EXECUTABLE), shown.constData());
        // The zero bytes become spaces in the failure message only; otherwise the text would end
        // after the program's path.
        QVERIFY2(!shown.contains("ab12cd") && !shown.contains("nonexistent"),
                 QByteArray(shown).replace('\0', ' ').constData());

        // --quit after a link hands the link over and quits nothing.
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(BRIDGE_EXECUTABLE), {"quorvelin://pair?code=ef34gh", "--quit"});
        test::spinUntil([&] { return second.state() == QProcess::NotRunning; }, 40s);
        QCOMPARE(second.exitCode(), 0);
        // The output holds every line since the start, so the count goes from 1, the bridge's own
        // link, to 2 with this one. Only then does it mean anything that no stop was logged.
        test::spinUntil([&] { return output().count("[bridge] pairing link received") == 2; }, 30s);
        QCOMPARE(bridge.state(), QProcess::Running);
        QVERIFY(!output().contains("[bridge] stopping"));

        bridge.terminate();
        test::spinUntil([&] { return bridge.state() == QProcess::NotRunning; }, 30s);
        QCOMPARE(bridge.exitCode(), 0);
    }

    // The uninstaller's way to end a pairing: the server revokes the token
    // where it answers, and the token is forgotten either way. It needs no
    // display.
    void anUnpairLaunchRevokesAndForgetsThePairing_data()
    {
        // Qt Test calls this function before the test of the same name and runs that test once per
        // row, with QFETCH reading the column.
        QTest::addColumn<bool>("serverAnswers");
        QTest::newRow("the server answers and revokes the token") << true;
        QTest::newRow("the server is down and the token is forgotten all the same") << false;
    }

    void anUnpairLaunchRevokesAndForgetsThePairing()
    {
        QFETCH(bool, serverAnswers);
        const QString token = QStringLiteral("tok-exe-unp4");
        test::LoopbackBackend backend(token);
        QTemporaryDir config;
        QVERIFY(backend.writePairing(config.path(), token));
        const QString path = config.filePath("Quorvelin/Bridge/settings.json");
        if (!serverAnswers) {
            // Listening on port 0 lets the system choose a free port; closing it again leaves an
            // address that refuses connections at once, so the launch need not wait for a timeout.
            QTcpServer gone; // a loopback port where nothing listens any more
            QVERIFY(gone.listen(QHostAddress(QHostAddress::LocalHost)));
            const QString url = QStringLiteral("http://127.0.0.1:%1").arg(gone.serverPort());
            gone.close();
            // The stored pairing is replaced by one with the same token and the dead address. The
            // file object ends with this block, which flushes and closes it before the program
            // reads it.
            QFile settings(path);
            QVERIFY(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
            settings.write(
                QJsonDocument(QJsonObject{{"server_url", url}, {"bridge_token", token}}).toJson());
        }

        QProcessEnvironment env = environmentIn(config);
        // The offscreen platform set by environmentIn goes too, so a launch that tried to open a
        // graphical application would have neither a display nor a substitute for one.
        for (const char *display : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QLatin1String(display));
        QProcess unpair;
        unpair.setProcessEnvironment(env);
        unpair.setProcessChannelMode(QProcess::MergedChannels);
        unpair.start(QStringLiteral(BRIDGE_EXECUTABLE), {"--unpair"});
        test::spinUntil([&] { return unpair.state() == QProcess::NotRunning; }, 40s);
        const QString said = QString::fromUtf8(unpair.readAll());
        QVERIFY2(unpair.exitStatus() == QProcess::NormalExit && unpair.exitCode() == 0,
                 qPrintable(said));
        // The backend is alive in both rows; in the second it must count 0 because the settings
        // point elsewhere.
        QCOMPARE(backend.bridge.revokes, serverAnswers ? 1 : 0);
        QVERIFY2(said.contains(serverAnswers
                                   ? "the server revoked this device's pairing"
                                   : "could not tell the server this device was unpaired"),
                 qPrintable(said));
        QVERIFY(!said.contains(token));
        QFile settings(path);
        QVERIFY(settings.open(QIODevice::ReadOnly));
        const QByteArray stored = settings.readAll();
        QVERIFY2(!stored.contains(token.toUtf8()), stored.constData());
        // Unpairing leaves valid JSON with the server's address in it: the token goes, the file is
        // neither deleted nor emptied.
        QVERIFY(QJsonDocument::fromJson(stored).object().value("server_url").isString());
    }

    // With Keep Running's service installed, a launch by hand has systemd
    // run the bridge and hands it its link. systemctl here is a script that
    // starts the program as the service would, with its own configuration
    // so that the service's run does not see the unit and go round again.
    void aLaunchWithTheServiceInstalledGoesThroughIt()
    {
        QTemporaryDir config;
        QProcessEnvironment env = environmentIn(config);
        QVERIFY(QDir().mkpath(config.filePath("run")));
        // A runtime directory is to be accessible to its owner alone, and Qt checks this before it
        // uses one; the mode mkpath leaves depends on the umask.
        QFile::setPermissions(config.filePath("run"), QFileDevice::ReadOwner |
                                                          QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner);
        env.insert("XDG_RUNTIME_DIR", config.filePath("run"));
        QVERIFY(QDir().mkpath(config.filePath("systemd/user")));
        QFile unit(config.filePath("systemd/user/quorvelin-bridge.service"));
        QVERIFY(unit.open(QIODevice::WriteOnly));
        // The unit's text comes from the program's own generator, so the launch finds what an
        // installation would have written for this executable.
        unit.write(systemdUnitText(QStringLiteral(BRIDGE_EXECUTABLE)).toUtf8());
        unit.close();
        QVERIFY(QDir().mkpath(config.filePath("bin")));
        QFile systemctl(config.filePath("bin/systemctl"));
        QVERIFY(systemctl.open(QIODevice::WriteOnly));
        // For "--user start quorvelin-bridge.service" the second argument is "start" and a bridge
        // is run in the background; "--user reset-failed ..." is only logged. The bridge's output
        // goes to a file so that it does not mix with what the launch says, and $! saves its pid.
        systemctl.write(
            "#!/bin/sh\n"
            "echo \"$*\" >> \"$HOME/systemctl.log\"\n"
            "if [ \"$2\" = start ]; then\n"
            "  XDG_CONFIG_HOME=\"$HOME/service\" \"$BRIDGE\" >\"$HOME/service.out\" 2>&1 &\n"
            "  echo $! >\"$HOME/service.pid\"\n"
            "fi\n");
        // Closing comes before the launch because Linux refuses to execute a file that is still
        // open for writing.
        systemctl.close();
        systemctl.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // Placed in front of PATH, the script is found before the system's systemctl, while sh and
        // the rest stay reachable.
        env.insert("PATH", config.filePath("bin") + ':' + env.value("PATH"));
        env.insert("BRIDGE", QStringLiteral(BRIDGE_EXECUTABLE));

        // The service's run is not this test's child: a failure ends it by its pid.
        bool serviceEnded = false;
        // The pid is used only while the service's run has not been seen to end: afterwards the
        // number could belong to another process.
        const auto endService = qScopeGuard([&] {
            QFile pid(config.filePath("service.pid"));
            if (!serviceEnded && pid.open(QIODevice::ReadOnly))
                ::kill(pid.readAll().trimmed().toInt(), SIGKILL);
        });
        QProcess launch;
        launch.setProcessEnvironment(env);
        launch.setProcessChannelMode(QProcess::MergedChannels);
        launch.start(QStringLiteral(BRIDGE_EXECUTABLE), {"quorvelin://pair?code=AB12CD"});
        test::spinUntil([&] { return launch.state() == QProcess::NotRunning; }, 40s);
        const QString launchSaid = QString::fromUtf8(launch.readAll());
        QCOMPARE(launch.exitCode(), 0);
        QVERIFY2(launchSaid.contains("[bridge] started as a systemd user service"),
                 qPrintable(launchSaid));
        // The newline matters: "[bridge] started" alone is also the beginning of the service
        // message just required. With it, the check says that this launch did not become a bridge
        // itself.
        QVERIFY2(!launchSaid.contains("[bridge] started\n"), qPrintable(launchSaid));

        QFile log(config.filePath("systemctl.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // Clearing a failed state has to precede the start, since systemd can refuse to start a
        // unit that failed too often. Only the beginning of the log is compared, so further calls
        // may follow.
        QVERIFY(log.readAll().startsWith("--user reset-failed quorvelin-bridge.service\n"
                                         "--user start quorvelin-bridge.service\n"));
        QFile environment(config.filePath("run/quorvelin-bridge.env"));
        QVERIFY(environment.open(QIODevice::ReadOnly));
        // The service does not inherit the launch's environment, so the display settings travel in
        // this file; the newlines on both sides ensure that a whole line is matched.
        QVERIFY(environment.readAll().contains("\nQT_QPA_PLATFORM=\"offscreen\"\n"));
        // In Qt's flags 0x0070 are the group's bits and 0x0007 those of others, in hexadecimal,
        // not octal. None may be set, so the file is closed to everyone but its owner.
        QCOMPARE(environment.permissions() & 0x0077, QFileDevice::Permissions());

        // The service's run took the link, and ends on --quit.
        const auto serviceSaid = [&] {
            QFile out(config.filePath("service.out"));
            return out.open(QIODevice::ReadOnly) ? QString::fromUtf8(out.readAll()) : QString();
        };
        test::spinUntil([&] { return serviceSaid().contains("[bridge] pairing link received"); },
                        30s);
        QProcess quit;
        // With the service's configuration home the quit launch finds no unit either, and so deals
        // with the running bridge directly instead of going through systemctl.
        env.insert("XDG_CONFIG_HOME", config.filePath("service"));
        quit.setProcessEnvironment(env);
        quit.start(QStringLiteral(BRIDGE_EXECUTABLE), {"--quit"});
        test::spinUntil([&] { return quit.state() == QProcess::NotRunning; }, 40s);
        QCOMPARE(quit.exitCode(), 0);
        serviceEnded = true;
        QVERIFY2(serviceSaid().contains("[bridge] stopping"), qPrintable(serviceSaid()));
    }

    // Cuts a valid settings file short and checks that its remains are kept under another name
    // while the bridge runs on without a pairing.
    void aDamagedSettingsFileIsSetAsideAndTheBridgeStartsUnpaired()
    {
        test::LoopbackBackend backend(QStringLiteral("tok-exe-d4m6"));
        QTemporaryDir config;
        QVERIFY(backend.writePairing(config.path(), QStringLiteral("tok-exe-d4m6")));
        const QString path = config.filePath("Quorvelin/Bridge/settings.json");
        QFile file(path);
        // ReadWrite, unlike WriteOnly, does not empty the file on opening, so its first 20 bytes
        // can be read and then kept by resize. They are a JSON object without its end, and the
        // copy serves for the comparison below.
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QByteArray truncated = file.readAll().left(20);
        QVERIFY(file.resize(20));
        file.close();

        QProcess bridge;
        bridge.setProcessEnvironment(environmentIn(config));
        bridge.setProcessChannelMode(QProcess::MergedChannels);
        bridge.start(QStringLiteral(BRIDGE_EXECUTABLE), {});
        const auto output = [&] { return QString::fromUtf8(bridge.peek(1 << 20)); };
        test::spinUntil([&] { return output().contains("the settings file was damaged"); }, 30s);
        test::spinUntil([&] { return output().contains("Not paired"); }, 30s);

        // The name is matched by pattern because the part after "damaged-" is not fixed; exactly
        // one match also rules out setting the file aside twice.
        const QStringList aside = QDir(config.filePath("Quorvelin/Bridge"))
                                      .entryList({"settings.json.damaged-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QFile kept(config.filePath("Quorvelin/Bridge/" + aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), truncated);
        QVERIFY(bridge.state() == QProcess::Running);
        QVERIFY(backend.bridge.requests.isEmpty()); // not paired: nothing asked of the server

        bridge.terminate();
        test::spinUntil([&] { return bridge.state() == QProcess::NotRunning; }, 30s);
        QCOMPARE(bridge.exitCode(), 0);
    }
};

// Builds a main with QCoreApplication, so the tests themselves need no display. The .moc include
// after it is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestExecutable)
#include "tst_executable.moc"
