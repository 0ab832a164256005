/*
 * Tests the start-up order, the tray and console controls and the ways to quit, with fakes for the
 * desktop, the printers and the server. A test builds a Bridge, adjusts its fake store or its
 * askToQuit, and only then calls startUp(), which passes the runtime, the daemon and a set of
 * callbacks to bridge::startUp. The callbacks record what they were given in the Bridge, the
 * desktop fakes write to a shared journal, and the tests compare these records. Tests that start
 * the engine call confirmPush() on the harness before they check that it is running.
 */
#include "fake_desktop.h"
#include "fake_process_runner.h"
#include "pending.h"
#include "runtime_harness.h"
#include "screens/console_screen.h"
#include "desktop/bridge_shutdown.h"
#include "desktop/daemon.h"
#include "desktop/desktop_integration.h"
#include "desktop/start_up.h"
#include "desktop/update_service.h"
#include "printing/printer_status.h"
#include "platform/event_loop.h"

#include <QAbstractEventDispatcher>
#include <QScopeGuard>
#include <QThread>

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

// Start-up on the engine's fakes and the desktop's fakes, with the Windows
// keep-alive layer and a fake schtasks.
struct Bridge
{
    Bridge()
    {
        auto tray = std::make_unique<test::FakeTray>(journal);
        // The plain pointer is taken before ownership moves into DesktopIntegration; afterwards
        // the local unique_ptr is empty.
        this->tray = tray.get();
        desktop = std::make_unique<DesktopIntegration>(
            std::move(tray), std::make_unique<test::FakeWindow>(journal),
            std::make_unique<test::FakeLaunchAtLogin>(journal),
            DesktopIntegration::PackageInfo{"Quorvelin Bridge", "quorvelin-bridge", "/b"},
            [](int) {});
        // Each command gets the answer 1, whatever its program and arguments, so no test can rely
        // on a scheduled task being there.
        runner.answer = [](const QString &, const QStringList &) { return 1; };
        // Built after the desktop, which is dereferenced here.
        daemon = std::make_unique<WindowsDaemon>(*desktop, runner, QDir::tempPath(), "/b",
                                                 QStringLiteral("C:\\Windows\\System32"));
    }

    QCoro::Task<> startUp()
    {
        // The callbacks hold this, so the Bridge must outlive the task; tests declare it before
        // the Pending that holds the task. An askToQuit left unset is an empty function, and Quit
        // then goes ahead without a question.
        return bridge::startUp(
            StartUpParts{*h.runtime, *daemon, updates,
                         [this]() -> QCoro::Task<> {
                             order << "url scheme";
                             co_return;
                         },
                         [this](std::function<void()> resumed) { onResumed = std::move(resumed); },
                         [this](bool paired) {
                             order << "root";
                             shownPaired = paired;
                         },
                         askToQuit});
    }

    // Chooses the tray menu's item `key`, as a click does.
    void click(const QString &key)
    {
        // The menu item is looked up at the moment of the click, and settle() then lets the work
        // it started run on before the test checks anything.
        Q_EMIT tray->menuItemClicked(item(key).id);
        h.settle();
    }

    // Reads the menu afresh on each call, because which items are enabled or checked changes with
    // the engine. An unknown key gives a default item and not an error.
    [[nodiscard]] TrayMenuItem item(const QString &key) const
    {
        for (const TrayMenuItem &item : desktop->menu()) {
            if (item.key == key)
                return item;
        }
        return {};
    }

    test::RuntimeHarness h;
    std::shared_ptr<test::DesktopJournal> journal = std::make_shared<test::DesktopJournal>();
    // Owned by desktop, and valid only as long as that lives.
    test::FakeTray *tray = nullptr;
    std::unique_ptr<DesktopIntegration> desktop;
    test::FakeProcessRunner runner;
    // Declared after desktop and runner, which it is built on, so it is destroyed before them.
    std::unique_ptr<WindowsDaemon> daemon;
    UpdateService updates;
    QStringList order;
    std::function<void()> onResumed;
    // Empty until start-up has chosen the first screen; tests spin on it to learn that this point
    // is reached.
    std::optional<bool> shownPaired;
    std::function<bool(std::function<void()>)> askToQuit;
};

} // namespace

// The start-up order and the shutdown paths.
class TestStartUp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Threads that start after the choice, Qt's HTTP thread among them, run
    // Qt's own event loop and not GLib's.
    void threadsRunQtsOwnEventLoop()
    {
#if !defined(Q_OS_UNIX) || defined(Q_OS_DARWIN)
        QSKIP("the system has one event loop");
#else
        // A null result means the variable was not set, which differs from set but empty;
        // restoring has to keep the two apart.
        const QByteArray before = qgetenv("QT_NO_GLIB");
        // A guard, because a failing QVERIFY returns early and the variable would otherwise leak
        // into the tests that follow.
        const auto restore = qScopeGuard([&before] {
            if (before.isNull())
                qunsetenv("QT_NO_GLIB");
            else
                qputenv("QT_NO_GLIB", before);
        });
        chooseEventLoop();
        QString loop;
        // Qt picks a thread's event dispatcher when the thread starts, so only a thread started
        // after the choice can show it. The main thread already has its own.
        std::unique_ptr<QThread> thread(QThread::create([&loop] {
            loop = QString::fromLatin1(
                QAbstractEventDispatcher::instance()->metaObject()->className());
        }));
        thread->start();
        // Waiting for the thread to end also makes it sound to read loop here, which the thread
        // wrote.
        QVERIFY(thread->wait(5000));
        QVERIFY2(!loop.isEmpty() && !loop.contains(QLatin1String("Glib")), qPrintable(loop));
#endif
    }

    void pairedWithAutoStartStartsTheEngine()
    {
        Bridge b;
        test::Pending<void> starting(b.startUp());
        test::spinUntil([&] { return b.shownPaired.has_value(); });
        QCOMPARE(*b.shownPaired, true);
        b.h.settle();
        b.h.confirmPush();
        QVERIFY(b.h.runtime->isRunning());
        // The whole history is compared and not just the last text, so a skipped, repeated or
        // extra step fails.
        QCOMPARE(b.tray->toolTips,
                 QStringList({"Quorvelin Bridge", "Quorvelin Bridge — Not paired",
                              "Quorvelin Bridge — Connecting…", "Quorvelin Bridge — Idle"}));
        QCOMPARE(b.order, QStringList({"url scheme", "root"}));
        QVERIFY(b.onResumed);
        // Start-up handed this function over for the system to call on a resume; here the test
        // calls it in the system's place.
        b.onResumed(); // a resume drains like a wake
        b.h.settle();
    }

    // A printer out of paper reaches someone with the window closed: one
    // notification when it stops printing, however often the engine
    // changes meanwhile, and one when it prints again.
    void aPrinterInTroubleIsToldOnceAndSoIsItsReturn()
    {
        Bridge b;
        test::Pending<void> starting(b.startUp());
        test::spinUntil([&] { return b.shownPaired.has_value(); });
        b.h.settle();
        b.h.confirmPush();
        QVERIFY(b.h.runtime->isRunning());
        PrinterStatus out;
        out.paperOut = true;
        b.h.printers.state->status["10.0.0.11"] = out;
        // Two tickets wait, yet one notification is expected: it is told for the printer and not
        // for each job.
        b.h.queueJob(1, "soup");
        b.h.queueJob(2, "wine");
        test::await(b.h.runtime->drainQueue());
        b.h.clock.advance(45s); // asked again three times: still out
        QCOMPARE(b.tray->messages, QStringList({"Printer 1 — out of paper | Load a new roll. Its "
                                                "tickets wait and print once it is ready."}));

        b.h.printers.state->status.remove("10.0.0.11");
        b.h.clock.advance(15s);
        b.h.clock.advance(15s);
        // One message for the trouble and one for the return: the second round of asking must not
        // announce the return again.
        QCOMPARE(b.tray->messages.size(), 2);
        QCOMPARE(b.tray->messages.last(),
                 "Printer 1 is ready again | Tickets that waited for it print now.");
    }

    void pairedWithoutAutoStartWaits()
    {
        Bridge b;
        // The harness is paired from the outset, so this takes away just the automatic start.
        b.h.store->values["auto_start"] = false;
        test::await(b.startUp());
        b.h.settle();
        QCOMPARE(*b.shownPaired, true);
        QVERIFY(!b.h.runtime->isRunning());
        // The tray follows the engine and not the stored token: until the engine first starts it
        // reads as not paired, even though the pairing is there.
        QCOMPARE(b.tray->toolTips.last(), "Quorvelin Bridge — Not paired");
        QVERIFY(!b.desktop->isRunning());
    }

    void notPairedShowsPairing()
    {
        Bridge b;
        b.h.store->values.remove("bridge_token");
        test::await(b.startUp());
        b.h.settle();
        QCOMPARE(*b.shownPaired, false);
        QVERIFY(!b.h.runtime->isRunning());
        // Without a token, start-up must not contact the server at all.
        QVERIFY(b.h.server.requests.isEmpty());
        QCOMPARE(b.tray->toolTips.last(), "Quorvelin Bridge — Not paired");
    }

    void legacyKeysGoFirstAndAreReportedOnce_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::newRow("legacy keys present") << true;
        QTest::newRow("none") << false;
    }

    void legacyKeysGoFirstAndAreReportedOnce()
    {
        QFETCH(bool, legacy);
        Bridge b;
        if (legacy)
            b.h.store->values["device_token"] = "old";
        test::await(b.startUp());
        QVERIFY(!b.h.store->values.contains("device_token"));
        // Reported only when something was removed: one line with device_token planted, none
        // without it.
        QCOMPARE(b.h.debug.filter("[bridge] purged legacy printer-token settings").size(),
                 legacy ? 1 : 0);
    }

    void theTrayDrivesTheEngine()
    {
        Bridge b;
        // With the automatic start off, only the click below can have started the engine.
        b.h.store->values["auto_start"] = false;
        test::await(b.startUp());
        b.click("start");
        b.h.confirmPush();
        QVERIFY(b.h.runtime->isRunning());
        QCOMPARE(b.tray->toolTips.last(), "Quorvelin Bridge — Idle");
        // The filter matches part of a name, so it keeps the plain and the warning icon calls
        // alike; the last of them is how the tray looks now.
        QCOMPARE(b.journal->calls.filter("tray.icon").last(), "tray.icon");

        // Every printer dark: the tray says why nothing prints, and looks it.
        b.h.printers.state->answering.clear();
        // Drops what is remembered from earlier probes; otherwise the drain could go by answers
        // given while the printers were still reachable.
        b.h.runtime->invalidateReachability();
        // Started without waiting for it: no printer answers, so the probes run until the clock is
        // moved past their timeout in the next step.
        test::Pending<void> draining(b.h.runtime->drainQueue());
        b.h.clock.advance(BridgeRuntime::probeTimeout);
        draining.get();
        // The engine itself still counts as idle; the tray's warning comes from the printers'
        // reachability and not from the engine's status.
        QCOMPARE(b.h.runtime->status(), BridgeStatus::idle);
        QCOMPARE(b.tray->toolTips.last(), "Quorvelin Bridge — No printer reachable");
        QCOMPARE(b.journal->calls.filter("tray.icon").last(), "tray.icon.warning");

        b.click("stop");
        test::spinUntil([&] {
            return !b.h.runtime->isRunning() &&
                   b.tray->toolTips.last() == "Quorvelin Bridge — Stopped";
        });
        // Nothing prints: it looks it.
        QCOMPARE(b.journal->calls.filter("tray.icon").last(), "tray.icon.warning");
        QVERIFY(b.item("start").enabled); // still paired: it can start again
        QVERIFY(!b.item("stop").enabled);
        b.click("quit");
        test::spinUntil([&] { return b.journal->calls.contains("window.destroy"); });
        // The tray goes first and the window after it, so the wait above for the window covers
        // both.
        QVERIFY(b.journal->calls.indexOf("tray.destroy") <
                b.journal->calls.indexOf("window.destroy"));
    }

    // The tray's Quit asks first, as the window's does: no keeps the bridge
    // printing, yes quits; with nothing to ask through, it quits.
    void theTraysQuitAsksFirst()
    {
        Bridge b;
        std::function<void()> asked;
        // Returning true says that the question is being asked, and the function is kept for the
        // answer. Returning false says that there is no one to ask, and the quit goes ahead.
        b.askToQuit = [&asked](std::function<void()> quit) {
            asked = std::move(quit);
            return true;
        };
        test::await(b.startUp());
        b.h.confirmPush();
        QVERIFY(b.h.runtime->isRunning());
        b.click("quit");
        QVERIFY(asked);
        QVERIFY(!b.journal->calls.contains("tray.destroy"));
        // A no has no call of its own: dropping the function is the whole answer.
        asked = {}; // answered no: it is never called
        b.h.settle();
        QVERIFY(b.h.runtime->isRunning());
        // The log line belongs to the quit and not to the click, so a question answered no leaves
        // none.
        QVERIFY(!b.h.logged("Quit from the tray."));

        b.click("quit");
        QVERIFY(asked);
        // Empties asked before the function runs, so it can be called only once.
        std::exchange(asked, {})(); // yes
        test::spinUntil([&] { return b.journal->calls.contains("window.destroy"); });
        QVERIFY(!b.h.runtime->isRunning());
        QVERIFY(b.h.logged("Quit from the tray."));

        Bridge unasked;
        unasked.askToQuit = [](std::function<void()>) { return false; };
        test::await(unasked.startUp());
        unasked.click("quit");
        test::spinUntil([&] { return unasked.journal->calls.contains("window.destroy"); });
    }

    // Support must tell a stop someone chose from one that happened: each
    // choice in the tray and the console is a line of the activity log and
    // of the debug log.
    void whatSomeoneChoseIsLogged()
    {
        Bridge b;
        b.h.store->values["auto_start"] = false;
        test::await(b.startUp());
        b.click("start");
        b.h.confirmPush();
        QVERIFY(b.h.runtime->isRunning());
        b.click("launch_at_startup");
        // Each switch is waited for before the next click, so the two log lines come in a known
        // order.
        test::spinUntil([&] { return b.item("launch_at_startup").checked; });
        b.click("launch_at_startup");
        test::spinUntil([&] { return !b.item("launch_at_startup").checked; });

        QStringList did;
        // These callbacks only note the choice in did. The console's stop therefore leaves the
        // engine running, and the tray's stop further down still has something to stop.
        ConsoleScreen console(*b.h.runtime, b.updates, *b.daemon,
                              {nullptr, [&] { did << "start"; }, [&] { did << "stop"; },
                               [&] { did << "quit"; }, nullptr, nullptr});
        console.chooseMenu("stop");
        console.start();
        console.requestQuit();
        console.answerQuit(false); // changed their mind: nothing to log
        console.answerQuit(true);
        // Asking to quit and answering no leave no entry; only the yes reaches the callback.
        QCOMPARE(did, QStringList({"stop", "start", "quit"}));

        b.click("stop");
        test::spinUntil([&] { return !b.h.runtime->isRunning(); });
        b.click("quit");
        test::spinUntil([&] { return b.journal->calls.contains("window.destroy"); });

        const QStringList chosen{"Started from the tray.",
                                 "Keep Running turned on from the tray.",
                                 "Keep Running turned off from the tray.",
                                 "Stopped from the console.",
                                 "Started from the console.",
                                 "Quit from the console.",
                                 "Stopped from the tray.",
                                 "Quit from the tray."};
        QStringList logged;
        for (const QString &line : b.h.runtime->log()) {
            // A log line has two spaces between its stamp and its message; this keeps all that
            // follows the first such gap.
            const QString message = line.section("  ", 1);
            if (chosen.contains(message))
                logged.prepend(message); // the newest comes first
        }
        QCOMPARE(logged, chosen);
        QStringList debugged;
        for (const QString &line : b.h.debug) {
            // "[bridge] " is nine characters long, so mid(9) is the message alone. Debug lines are
            // in the order they were written and need no turning round.
            if (line.startsWith("[bridge] ") && chosen.contains(line.mid(9)))
                debugged << line.mid(9);
        }
        QCOMPARE(debugged, chosen);
    }

    void aDeviceTheServerRefusesIsMarkedInTheTray()
    {
        Bridge b;
        test::Pending<void> starting(b.startUp());
        b.h.settle();
        b.h.confirmPush();
        starting.get();
        QCOMPARE(b.tray->toolTips.last(), "Quorvelin Bridge — Idle");
        QCOMPARE(b.journal->calls.filter("tray.icon").last(), "tray.icon");

        // With no tokens left, the fake server refuses this device, and the refresh below is what
        // brings the refusal to the engine.
        b.h.server.tokens.clear();
        test::await(b.h.runtime->refresh());
        b.h.settle();
        QVERIFY(b.h.runtime->isRefused());
        QCOMPARE(b.tray->toolTips.last(), "Quorvelin Bridge — No longer authorised");
        QCOMPARE(b.journal->calls.filter("tray.icon").last(), "tray.icon.warning");
    }

    void unpairingTurnsKeepRunningOff()
    {
        Bridge b;
        b.h.startConnected();
        // Forgets the commands run so far, so the last one checked below can only come from the
        // unpairing.
        b.runner.runs.clear();
        test::await(unpairBridge(*b.h.runtime, *b.daemon));
        QCOMPARE(b.h.store->values.value("bridge_token").toString(), QString());
        QCOMPARE(b.h.runtime->status(), BridgeStatus::notPaired);
        QVERIFY(b.journal->calls.contains("login.disable"));
        // The task is asked to go even though it never existed; that failure is ignored.
        QCOMPARE(b.runner.runs.last().arguments,
                 QStringList({"/Delete", "/TN", "QuorvelinBridgeKeepAlive", "/F"}));
    }

    void updatesNeverAskWhetherTheEngineIsIdle()
    {
        UpdateService updates;
        bool asked = false;
        test::await(updates.checkForUpdates());
        // The function would answer that the engine is idle, leaving the way free to install, and
        // notes that it was asked; the test expects it not to be called even so.
        test::await(updates.installWhenIdle([&] { return asked = true; }));
        QVERIFY(!asked);
        // Neither the check nor the request to install moves the state on from unknown.
        QVERIFY(updates.state() == UpdateState::unknown);
        QCOMPARE(toString(UpdateState::readyToInstall), "UpdateState.readyToInstall");
    }
};

// Unlike the guiless variant, this makes a GUI application when Qt's GUI module is linked in, so a
// platform plugin must be able to load where the test runs.
QTEST_MAIN(TestStartUp)
#include "tst_start_up.moc"
