/*
 * Drives the desktop side of the bridge on fakes: tray, window, launch at login, the scheduled
 * task, and the notices about printers and tickets. A test acts through the daemon or emits a tray
 * or window signal, then reads the outcome from the journal of calls, the recorded program runs,
 * the tray's messages or the debug log. The settings store and the log sink are shared by the
 * whole process, so they are set before a test and taken away after it. Tests about time advance a
 * fake clock by hand; the one for the system process runner starts real programs.
 */
#include "fake_desktop.h"
#include "fake_process_runner.h"
#include "memory_store.h"
#include "pending.h"
#include "platform/debug_log.h"
#include "platform/win32/task_xml.h"
#include "desktop/daemon.h"
#include "desktop/desktop_integration.h"
#include "desktop/device_manufacturer.h"
#include "desktop/printer_alerts.h"
#include "desktop/shown_status.h"
#include "fake_clock.h"
#include "platform/tray_message_queue.h"
#include "pairing/settings_store.h"

#ifdef Q_OS_WIN
#include "platform/win32/resume_filter.h"

#include <windows.h>
#endif

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QSettings>
#include <QtTest>

// Lets BridgeStatus travel in a QVariant, which the test data columns and QFETCH rely on. The
// macro has to stand outside any namespace, hence the full name of the type.
Q_DECLARE_METATYPE(bridge::BridgeStatus)

using namespace bridge;
using Type = TrayMenuItem::Type;

namespace {

// The desktop integration and the Windows keep-alive layer on fakes.
struct Desktop : test::FakeDesktop
{
    // Plays the scheduler as a small state machine: taskExists is the one fact it keeps, and 0 or
    // 1 is the exit code for success or failure. The answer holds `this`, so a Desktop has to stay
    // at the address where it was built. It reads arguments.first(), so a run without arguments
    // has no place here.
    Desktop()
    {
        // The body runs after the members declared below have their values, so the program path
        // and the system folder are already filled in when the daemon gets them.
        daemon = std::make_unique<WindowsDaemon>(*integration, runner, temp.path(), exe, system32);
        runner.answer = [this](const QString &, const QStringList &arguments) {
            if (arguments.first() == "/Create") {
                // Index 4 is the path in "/Create /TN name /XML path /F". The file has to be read
                // during the run, because the daemon removes it afterwards and a test could no
                // longer look at it.
                QFile file(arguments.at(4));
                if (file.open(QIODevice::ReadOnly))
                    taskFile = file.readAll();
                // A refused creation also clears the flag, so a task made by an earlier /Create
                // counts as gone after a later one fails.
                taskExists = createSucceeds;
                return createSucceeds ? 0 : 1;
            }
            if (arguments.first() == "/Delete") {
                // Reads and clears the flag in one step: the first /Delete of an existing task
                // gives 0, and a second one straight after gives 1, as there is nothing left to
                // remove.
                const bool existed = std::exchange(taskExists, false);
                return existed ? 0 : 1;
            }
            // Anything that is neither /Create nor /Delete ends here and changes nothing.
            return taskExists ? 0 : 1; // /Query
        };
    }

    // The callbacks go in as quit, start, stop and do no more than write their word into actions.
    // Tests that look at one daemon call in isolation leave init() out, since start-up itself asks
    // schtasks about the task and that run would be counted too.
    void init()
    {
        test::await(daemon->init([this] { actions << "quit"; }, [this] { actions << "start"; },
                                 [this] { actions << "stop"; }));
    }

    // Shortens the recorded runs for comparison: D:\Win\System32\schtasks.exe with /Query as its
    // first argument becomes "schtasks.exe /Query". A program run from another folder keeps its
    // path and so fails the comparison.
    [[nodiscard]] QStringList schtasks() const
    {
        QStringList runs;
        // By its full path: a bare name is looked for in the bridge's own folder first.
        for (const auto &run : runner.runs)
            runs << QString(run.program).replace(system32 + '\\', "") + ' ' + run.arguments.first();
        return runs;
    }

    test::FakeProcessRunner runner;
    // Holds the task definition while it is handed over; the folder goes away with the Desktop.
    QTemporaryDir temp;
    // Chosen to be awkward: the ampersand and angle brackets must be escaped in XML, the space
    // must survive, and the ë shows whether the file's encoding is right.
    QString exe = QStringLiteral("C:\\Users\\Zoë & Co\\<bridge>.exe");
    // Deliberately not the usual C:\Windows\System32, so a daemon that ignored the folder it was
    // given would show up in the recorded runs.
    QString system32 = QStringLiteral("D:\\Win\\System32");
    // Declared after the runner and the folder it works with, so it is destroyed before them.
    std::unique_ptr<WindowsDaemon> daemon;
    QStringList actions;
    // The definition's raw bytes as they were at the last /Create that could open its file, byte
    // order mark included; empty until then.
    QByteArray taskFile;
    bool taskExists = false;
    // Set to false before the call under test to play a scheduler that refuses to make the task.
    bool createSucceeds = true;
};

} // namespace

// The tray, the window, launch at login and the keep-alive layer.
class TestDesktop : public QObject
{
    Q_OBJECT

    std::shared_ptr<test::MemoryStore> store;
    // Filled by the sink that init() sets. It starts empty for each data row as well, so checks on
    // the number of lines count just the current row.
    QStringList log;

private Q_SLOTS:
#ifdef Q_OS_WIN
    // Only the system's word that the machine woke calls the resume handling.
    void theResumeFilterHearsTheMachineWake()
    {
        int resumed = 0;
        ResumeFilter filter([&resumed] { ++resumed; });
        // Hands the filter a message as Qt would, with the unused MSG fields zeroed, and returns
        // the filter's verdict.
        const auto feed = [&filter](const QByteArray &type, UINT message, WPARAM wParam) {
            MSG msg{};
            msg.message = message;
            msg.wParam = wParam;
            return filter.nativeEventFilter(type, &msg, nullptr);
        };
        // Returning false lets Qt go on with the message: the filter listens and does not swallow
        // it.
        QVERIFY(!feed("windows_generic_MSG", WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC));
        QCOMPARE(resumed, 1);
        // Four near misses, each wrong in one respect: two other power events, the right parameter
        // under another message, and the right message under another event type. Windows can send
        // PBT_APMRESUMESUSPEND after PBT_APMRESUMEAUTOMATIC for the same wake, so counting both
        // would handle one wake twice.
        feed("windows_generic_MSG", WM_POWERBROADCAST, PBT_APMSUSPEND);
        feed("windows_generic_MSG", WM_POWERBROADCAST, PBT_APMRESUMESUSPEND);
        feed("windows_generic_MSG", WM_TIMER, PBT_APMRESUMEAUTOMATIC);
        feed("windows_dispatcher_MSG", WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC);
        QCOMPARE(resumed, 1);
    }
#endif

    // Qt Test calls this before each test function and before each data row, so settings stored by
    // one row do not reach the next. It has to come before a Desktop is set up, because start-up
    // reads settings and writes to the log.
    void init()
    {
        store = std::make_shared<test::MemoryStore>();
        SettingsStore::setBackend(store);
        log.clear();
        setDebugLogSink([this](const QString &line) { log << line; });
    }

    // Runs after a failed check too. The sink captures this object and the manufacturer is a
    // process-wide value, so leaving either in place would carry one test's state into the next.
    void cleanup()
    {
        SettingsStore::setBackend({});
        setDebugLogSink({});
        DeviceManufacturer::setManufacturer({});
    }

    void startUpShowsTheMenuAndNotPaired()
    {
        Desktop d;
        d.init();
        // Compares the first four calls alone, which pins their order: the login entry is set up
        // first, then the window is made, awaited, and told to hold back its closing.
        QCOMPARE(d.journal->calls.mid(0, 4),
                 QStringList({"login.setup:Quorvelin Bridge|C:\\Apps\\bridge.exe|quorvelin-bridge",
                              "window.init", "window.ready", "window.preventClose:1"}));
        QVERIFY(
            d.journal->calls.contains("window.skipTaskbar:0")); // shown in the taskbar by default
        // Two tool tips are set during start-up: the bare name first, then the name with the
        // status.
        QCOMPARE(d.tray->toolTips,
                 QStringList({"Quorvelin Bridge", "Quorvelin Bridge — Not paired"}));
        const QList<std::tuple<QString, Type, QString, bool>> expected{
            {"show", Type::normal, "Show Quorvelin Bridge", true},
            {"", Type::separator, "", false},
            {"start", Type::normal, "Start", false}, // nothing to start before pairing
            {"stop", Type::normal, "Stop", false},
            {"", Type::separator, "", false},
            // nothing to keep running before pairing either
            {"launch_at_startup", Type::checkbox, "Keep Running (start at login, restart on crash)",
             false},
            {"", Type::separator, "", false},
            {"quit", Type::normal, "Quit", true}};
        // A failed QCOMPARE leaves the test function, so the loop below cannot index past the end
        // of a shorter menu.
        QCOMPARE(d.menu().size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const auto &[key, type, label, enabled] = expected[i];
            QCOMPARE(d.menu()[i].key, key);
            QVERIFY(d.menu()[i].type == type);
            QCOMPARE(d.menu()[i].label, label);
            QCOMPARE(d.menu()[i].enabled, enabled);
        }
        QVERIFY(!d.item("launch_at_startup").checked);
        // A paired bridge starting next must not flash the warning badge.
        QVERIFY(!d.journal->calls.contains("tray.icon.warning"));
        QCOMPARE(d.schtasks(),
                 QStringList({"schtasks.exe /Query"})); // no login entry: asks for the task
    }

    void publishingMirrorsTheStatus()
    {
        Desktop d;
        d.init();
        // Counting the menus handed to the tray shows when it is rebuilt. In the steps counted
        // here that happens once, when the running flag turns on with printing; going on to
        // offline changes the tool tip and the icon but leaves the count at menus + 1.
        const qsizetype menus = d.tray->menus.size();
        test::await(d.daemon->publish(BridgeStatus::notPaired)); // same running flag
        QCOMPARE(d.tray->menus.size(), menus);
        test::await(d.daemon->publish(BridgeStatus::printing));
        QCOMPARE(d.tray->toolTips.last(), "Quorvelin Bridge — Printing");
        QCOMPARE(d.tray->menus.size(), menus + 1);
        QVERIFY(!d.item("start").enabled && d.item("stop").enabled);
        // The filter matches by substring, so it keeps both "tray.icon" and "tray.icon.warning";
        // the last entry therefore tells which of the two icons shows now.
        QCOMPARE(d.journal->calls.filter("tray.icon").last(), "tray.icon");
        test::await(d.daemon->publish(BridgeStatus::offline));
        QCOMPARE(d.tray->toolTips.last(), "Quorvelin Bridge — Offline");
        QCOMPARE(d.tray->menus.size(), menus + 1);
        QCOMPARE(d.journal->calls.filter("tray.icon").last(), "tray.icon.warning");
        // An attention text takes the place of the status in the tool tip and brings the warning
        // icon, even though the status itself is idle. Publishing idle without one below clears
        // both.
        test::await(d.daemon->publish(BridgeStatus::idle, QStringLiteral("No printer reachable")));
        QCOMPARE(d.tray->toolTips.last(), "Quorvelin Bridge — No printer reachable");
        QCOMPARE(d.journal->calls.filter("tray.icon").last(), "tray.icon.warning");
        test::await(d.daemon->publish(BridgeStatus::idle));
        QCOMPARE(d.journal->calls.filter("tray.icon").last(), "tray.icon");

        // Stopped but paired: it says so, and Start is offered again.
        test::await(d.daemon->publish(BridgeStatus::stopped));
        QCOMPARE(d.tray->toolTips.last(), "Quorvelin Bridge — Stopped");
        QVERIFY(d.item("start").enabled && !d.item("stop").enabled);
        // Engaging changes the running flag only; the status says the rest.
        test::await(d.daemon->engage());
        QCOMPARE(d.tray->toolTips.last(), "Quorvelin Bridge — Stopped");
        QVERIFY(!d.item("start").enabled && d.item("stop").enabled);
        test::await(d.daemon->publish(BridgeStatus::notPaired));
        // Start depends on being paired as well as on not running: it was offered for stopped, and
        // is not for notPaired.
        QVERIFY(!d.item("start").enabled);
    }

    void theIconIsMarkedWheneverNothingPrints_data()
    {
        QTest::addColumn<BridgeStatus>("status");
        QTest::addColumn<QString>("attention");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<bool>("warning");
        QTest::newRow("printing") << BridgeStatus::printing << QString() << "Printing" << false;
        QTest::newRow("idle") << BridgeStatus::idle << QString() << "Idle" << false;
        QTest::newRow("starting") << BridgeStatus::starting << QString() << "Connecting…" << false;
        QTest::newRow("offline") << BridgeStatus::offline << QString() << "Offline" << true;
        QTest::newRow("server trouble")
            << BridgeStatus::serverTrouble << QString() << "Server trouble" << true;
        // The same status as the "idle" row with the opposite result, so the icon cannot be chosen
        // from the status alone.
        QTest::newRow("no printer answers") << BridgeStatus::idle << "No printer reachable"
                                            << "No printer reachable" << true;
        QTest::newRow("stopped") << BridgeStatus::stopped << QString() << "Stopped" << true;
        QTest::newRow("never paired")
            << BridgeStatus::notPaired << QString() << "Not paired" << true;
        QTest::newRow("refused by the server")
            << BridgeStatus::notPaired << "The server no longer accepts this device"
            << "The server no longer accepts this device" << true;
    }

    // Goes through the opposite icon first because a start-up that is not paired shows no warning.
    // The "never paired" row thus runs from idle to notPaired, and the warning it finds last was
    // set by that second step.
    void theIconIsMarkedWheneverNothingPrints()
    {
        QFETCH(BridgeStatus, status);
        QFETCH(QString, attention);
        QFETCH(QString, toolTip);
        QFETCH(bool, warning);
        Desktop d;
        d.init();
        // From the other form, so that the change is seen.
        test::await(d.daemon->publish(warning ? BridgeStatus::idle : BridgeStatus::stopped));
        // An empty attention cell stands for having none, and is passed as nullopt rather than as
        // an empty text.
        test::await(d.daemon->publish(status, attention.isEmpty() ? std::nullopt
                                                                  : std::optional(attention)));
        QCOMPARE(d.tray->toolTips.last(), "Quorvelin Bridge — " + toolTip);
        QCOMPARE(d.journal->calls.filter("tray.icon").last(),
                 warning ? "tray.icon.warning" : "tray.icon");
    }

    void menuItemsRunTheirActions()
    {
        Desktop d;
        d.init();
        // "nothing" is a key no menu item has: it must be ignored, which is why three actions come
        // out of four clicks.
        for (const QString key : {"start", "stop", "quit", "nothing"}) {
            TrayMenuItem item;
            item.key = key;
            d.integration->onTrayMenuItemClick(item);
        }
        QCOMPARE(d.actions, QStringList({"start", "stop", "quit"}));
        // Unlike the loop above, this goes the way a real click does: the tray reports the item's
        // id, and the integration has to find the item by it.
        Q_EMIT d.tray->menuItemClicked(d.item("show").id);
        QCOMPARE(d.journal->calls.mid(d.journal->calls.size() - 2),
                 QStringList({"window.show", "window.focus"}));
        Q_EMIT d.tray->rightMouseDown();
        QCOMPARE(d.journal->calls.last(), "tray.popup");
    }

    void theKeepRunningSwitch()
    {
        Desktop d;
        d.init();
        test::await(d.daemon->publish(BridgeStatus::idle));
        // Drops the /Query that start-up made, so the comparison below sees what the click caused
        // and nothing else.
        d.runner.runs.clear();
        Q_EMIT d.tray->menuItemClicked(d.item("launch_at_startup").id); // unchecked: asks for true
        // A signal returns nothing to await, so the test runs the event loop until the menu shows
        // the result of the work the click began.
        test::spinUntil([&] { return d.item("launch_at_startup").checked; });
        QVERIFY(*d.loginEnabled);
        QCOMPARE(d.schtasks(), QStringList({"schtasks.exe /Create"}));

        d.runner.runs.clear();
        Q_EMIT d.tray->menuItemClicked(d.item("launch_at_startup").id); // checked: asks for false
        test::spinUntil([&] { return !d.item("launch_at_startup").checked; });
        QVERIFY(!*d.loginEnabled);
        // The menu item is unchecked only when both mechanisms are gone. The first /Query still
        // finds the task, the /Delete removes it, and the second /Query finds nothing, which is
        // what ends the wait above.
        QVERIFY(!d.taskExists);
        // Turning the login entry off refreshes the menu once more before the task goes.
        QCOMPARE(d.schtasks(), QStringList({"schtasks.exe /Query", "schtasks.exe /Delete",
                                            "schtasks.exe /Query"}));
    }

    void keepRunningChosenInTheTrayIsLogged_data()
    {
        QTest::addColumn<bool>("works");
        QTest::addColumn<QString>("line");
        QTest::newRow("turned on") << true << "[bridge] Keep Running turned on from the tray.";
        QTest::newRow("neither the login entry nor the task can be made")
            << false << "[bridge] Keep Running could not be turned on from the tray.";
    }

    void keepRunningChosenInTheTrayIsLogged()
    {
        QFETCH(bool, works);
        QFETCH(QString, line);
        Desktop d;
        d.init();
        test::await(d.daemon->publish(BridgeStatus::idle));
        // Both mechanisms have to fail here, as either one working counts as success.
        if (!works) {
            d.journal->failing = {"login.enable"};
            d.createSucceeds = false;
        }
        Q_EMIT d.tray->menuItemClicked(d.item("launch_at_startup").id);
        test::spinUntil([&] { return log.filter("Keep Running").size() == 1; });
        QCOMPARE(log.filter("Keep Running"), QStringList({line}));
        if (!works)
            return;
        // The log line and the menu's refresh are separate steps. A click asks for the opposite of
        // what the item shows, so the second click has to wait for the tick or it would ask to
        // turn on again.
        test::spinUntil([&] { return d.item("launch_at_startup").checked; });
        Q_EMIT d.tray->menuItemClicked(d.item("launch_at_startup").id);
        test::spinUntil([&] { return log.filter("Keep Running").size() == 2; });
        QCOMPARE(log.filter("Keep Running").last(),
                 "[bridge] Keep Running turned off from the tray.");
    }

    // Before pairing there is nothing to keep running; an entry left on can
    // still be turned off.
    void keepRunningCannotBeTurnedOnUnpaired()
    {
        Desktop d;
        d.init();
        QVERIFY(!d.item("launch_at_startup").enabled);
        // Emitting the signal gets past the disabled item, which a real menu would not allow, and
        // so checks that the click handler refuses by itself. The event loop then gets a turn, so
        // that work wrongly begun would show in the checks that follow.
        Q_EMIT d.tray->menuItemClicked(d.item("launch_at_startup").id);
        QCoreApplication::processEvents();
        QVERIFY(!*d.loginEnabled);
        QVERIFY(!d.journal->calls.contains("login.enable"));

        test::await(d.daemon->publish(BridgeStatus::idle));
        QVERIFY(d.item("launch_at_startup").enabled);
        // Turned on while paired and then refused by the server: the item keeps its tick and stays
        // enabled, as the entry must remain possible to remove. Once it is off, the item is
        // disabled like before pairing.
        test::await(d.daemon->enablePersistence());
        test::await(d.daemon->publish(BridgeStatus::notPaired, QStringLiteral("Refused")));
        QVERIFY(d.item("launch_at_startup").checked && d.item("launch_at_startup").enabled);
        Q_EMIT d.tray->menuItemClicked(d.item("launch_at_startup").id);
        test::spinUntil([&] { return !d.item("launch_at_startup").checked; });
        QVERIFY(!*d.loginEnabled);
        QVERIFY(!d.item("launch_at_startup").enabled);
    }

    void closingHidesAndTheTrayIconShows()
    {
        Desktop d;
        d.init();
        Q_EMIT d.window->closeRequested();
        QCOMPARE(d.journal->calls.last(), "window.hide");
        Q_EMIT d.tray->mouseDown();
        QCoreApplication::processEvents();
        QCOMPARE(d.journal->calls.mid(d.journal->calls.size() - 2),
                 QStringList({"window.show", "window.focus"}));
    }

    void withoutATrayClosingMinimises()
    {
        Desktop d;
        // Set before init(), so that start-up already meets a desktop without a tray. A hidden
        // window would then have no icon to bring it back, so closing minimises it to where the
        // user can still reach it.
        d.tray->available = false;
        d.init();
        Q_EMIT d.window->closeRequested();
        QCOMPARE(d.journal->calls.last(), "window.minimize");
        QCOMPARE(log.filter("has no system tray").size(), 1);
    }

    void quitRemovesTheIconBeforeTheWindow()
    {
        Desktop d;
        d.init();
        test::await(d.daemon->quitApplication());
        // The order matters: start-up told the window to hold back its closing, so that is lifted
        // before the window is destroyed. No forced exit is recorded when the window goes as it
        // should.
        QCOMPARE(d.journal->calls.mid(d.journal->calls.size() - 3),
                 QStringList({"tray.destroy", "window.preventClose:0", "window.destroy"}));
        QVERIFY(d.exits.isEmpty());
    }

    void aWindowThatCannotBeDestroyedStillEndsTheProcess()
    {
        Desktop d;
        d.init();
        // Both ends of quitting fail here. The tray's failure must not stop the window from being
        // tried, and the window's failure leaves ending the process with exit code 0 as the last
        // resort.
        d.journal->failing = {"window.destroy", "tray.destroy"};
        test::await(d.daemon->quitApplication());
        QVERIFY(log.contains("DesktopIntegration tray destroy failed: tray.destroy broke"));
        QVERIFY(log.contains("DesktopIntegration quit failed: window.destroy broke"));
        QCOMPARE(d.exits, QList<int>({0}));
    }

    void failedSetUpStepsAreLoggedAndTheRestGoesOn()
    {
        Desktop d;
        // One failure in each part of start-up. The tool tip checked last is set after the icon
        // step, so reaching it shows that a failure is logged and passed over.
        d.journal->failing = {"login.setup", "window.init", "tray.icon", "window.skipTaskbar"};
        d.init();
        QVERIFY(
            log.contains("DesktopIntegration launch-at-startup setup failed: login.setup broke"));
        QVERIFY(log.contains("DesktopIntegration window setup failed: window.init broke"));
        QVERIFY(log.contains("DesktopIntegration tray setup failed: tray.icon broke"));
        QVERIFY(log.contains("DesktopIntegration setSkipTaskbar failed: window.skipTaskbar broke"));
        QCOMPARE(d.tray->toolTips.last(), "Quorvelin Bridge — Not paired");
    }

    void persistenceIsEitherMechanism_data()
    {
        QTest::addColumn<bool>("login");
        QTest::addColumn<bool>("task");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QStringList>("runs");
        QTest::newRow("the login entry, no schtasks needed")
            << true << false << true << QStringList();
        QTest::newRow("only the task")
            << false << true << true << QStringList({"schtasks.exe /Query"});
        QTest::newRow("neither") << false << false << false << QStringList({"schtasks.exe /Query"});
    }

    // init() is left out on purpose, so the recorded runs come from the one question asked. With
    // the login entry on, the answer is known without starting a program; otherwise the task
    // decides.
    void persistenceIsEitherMechanism()
    {
        QFETCH(bool, login);
        QFETCH(bool, task);
        QFETCH(bool, enabled);
        QFETCH(QStringList, runs);
        Desktop d;
        *d.loginEnabled = login;
        d.taskExists = task;
        QCOMPARE(test::await(d.daemon->isPersistenceEnabled()), enabled);
        QCOMPARE(d.schtasks(), runs);
    }

    void enablingSucceedsWithEitherMechanism_data()
    {
        QTest::addColumn<bool>("loginWorks");
        QTest::addColumn<bool>("taskWorks");
        QTest::newRow("both") << true << true;
        QTest::newRow("the login entry only") << true << false;
        QTest::newRow("the task only") << false << true;
        QTest::newRow("neither") << false << false;
    }

    // Success means that at least one mechanism took hold. The task is tried even when the login
    // entry works, because the restart after a crash comes from the task and not from the login
    // entry.
    void enablingSucceedsWithEitherMechanism()
    {
        QFETCH(bool, loginWorks);
        QFETCH(bool, taskWorks);
        Desktop d;
        if (!loginWorks)
            d.journal->failing = {"login.enable"};
        d.createSucceeds = taskWorks;
        QCOMPARE(test::await(d.daemon->enablePersistence()), loginWorks || taskWorks);
        QCOMPARE(d.schtasks(), QStringList({"schtasks.exe /Create"})); // tried either way
    }

    void theTaskFileIsExactAndAlwaysRemoved_data()
    {
        QTest::addColumn<bool>("created");
        QTest::newRow("created") << true;
        QTest::newRow("refused") << false;
    }

    void theTaskFileIsExactAndAlwaysRemoved()
    {
        QFETCH(bool, created);
        Desktop d;
        d.createSucceeds = created;
        QCOMPARE(test::await(d.daemon->installScheduledTask()), created);
        // Folder and name are joined with a backslash on every platform, so the expected path does
        // the same. Outside Windows the backslash is an ordinary character in a file name.
        const QString path = d.temp.path() + "\\quorvelin_bridge_task.xml";
        QCOMPARE(d.runner.runs.first().arguments,
                 QStringList({"/Create", "/TN", "QuorvelinBridgeKeepAlive", "/XML", path, "/F"}));
        QVERIFY(!QFile::exists(path));

        const QByteArray bytes = d.taskFile;
        QVERIFY(bytes.startsWith("\xFF\xFE<\0?\0x\0m\0l\0"));
        // Skips the two bytes of the byte order mark and reads the rest as 16-bit units, hence the
        // division by 2. The cast takes the units in the machine's own byte order, so this needs a
        // little-endian one.
        const std::u16string text(reinterpret_cast<const char16_t *>(bytes.constData() + 2),
                                  size_t(bytes.size() - 2) / 2);
        const QString xml = QString::fromStdU16String(text);
        QVERIFY(xml.endsWith("</Task>\n"));
        QVERIFY(!xml.contains('\r'));
        // Together with the check for carriage returns this pins the layout: a line added to the
        // definition or taken from it has to change this number as well.
        QCOMPARE(xml.count('\n'), 28);
        // The ampersand and both angle brackets of the program path arrive as entities, while the
        // ë stays a plain character.
        QVERIFY(xml.contains("    <Exec><Command>C:\\Users\\Zoë &amp; Co\\&lt;bridge&gt;.exe"
                             "</Command></Exec>\n"));
        // The length 6 is given because the bytes contain zeros, at which a plain literal would
        // end. U+00EB in little-endian order is EB 00, between the units for "o" and the space.
        QVERIFY(bytes.contains(QByteArray("o\0\xEB\0 \0", 6))); // ë as one little-endian unit
        // Ties the file to the functions that build it: nothing is added, lost or converted
        // between making the bytes and writing them.
        QCOMPARE(bytes,
                 QByteArray::fromStdString(win32::utf16le(win32::taskXml(d.exe.toStdU16String()))));
        QVERIFY(xml.contains("  <Triggers>\n    <LogonTrigger><Enabled>true</Enabled>"
                             "</LogonTrigger>\n  </Triggers>\n"));
        // PT1M is a duration of one minute in ISO 8601 form, so the restarts are a minute apart
        // and at most 999 in number.
        QVERIFY(xml.contains("      <Interval>PT1M</Interval>\n      <Count>999</Count>\n"));
    }

    void anUnwritableTaskFileRunsNoSchtasks()
    {
        Desktop d;
        // Replaces the daemon with one whose work folder does not exist. Writing the definition
        // fails, and schtasks must then not be started, as it would have no file to read.
        d.daemon = std::make_unique<WindowsDaemon>(
            *d.integration, d.runner, d.temp.filePath("missing/folder"), d.exe, d.system32);
        QVERIFY(!test::await(d.daemon->installScheduledTask()));
        QVERIFY(d.runner.runs.isEmpty());
        QCOMPARE(log.filter("WindowsDaemon: could not write the task definition: ").size(), 1);
    }

    void schtasksThatCannotStartIsFalse()
    {
        Desktop d;
        // The return type is spelled out because a body that only throws would be deduced as void,
        // which does not fit an answer that gives an exit code.
        d.runner.answer = [](const QString &, const QStringList &) -> int {
            throw ProcessError("schtasks is missing");
        };
        // A program that cannot start counts as "not there" rather than as an error for the
        // caller; the reason goes to the log with the program's full path.
        QVERIFY(!test::await(d.daemon->isPersistenceEnabled()));
        QCOMPARE(log, QStringList(
                          {"daemon: D:\\Win\\System32\\schtasks.exe failed: schtasks is missing"}));
        test::await(d.daemon->disablePersistence()); // completes all the same
    }

    void windowsProgramsAreRunFromTheSystemFolder_data()
    {
        QTest::addColumn<QString>("systemRoot");
        QTest::addColumn<QString>("windir");
        QTest::addColumn<QString>("folder");
        QTest::newRow("SystemRoot") << "D:\\WINNT"
                                    << "E:\\Other"
                                    << "D:\\WINNT\\System32";
        QTest::newRow("with a trailing separator")
            << "D:\\WINNT\\" << QString() << "D:\\WINNT\\System32";
        QTest::newRow("windir without SystemRoot") << QString() << "E:\\Win"
                                                   << "E:\\Win\\System32";
        QTest::newRow("neither") << QString() << QString() << "C:\\Windows\\System32";
    }

    void windowsProgramsAreRunFromTheSystemFolder()
    {
        QFETCH(QString, systemRoot);
        QFETCH(QString, windir);
        QFETCH(QString, folder);
        QProcessEnvironment environment;
        // Empty cells are left out instead of being inserted, so these rows test variables that
        // are absent. Using an environment built here keeps the result independent of the machine
        // the test runs on.
        if (!systemRoot.isEmpty())
            environment.insert("SystemRoot", systemRoot);
        if (!windir.isEmpty())
            environment.insert("windir", windir);
        QCOMPARE(ProcessRunner::windowsSystemFolder(environment), folder);
    }

    void theTaskbarSwitchIsStored()
    {
        Desktop d;
        // The switch is about showing while the window call is about skipping, so false is stored
        // and 1 goes to the window.
        test::await(d.daemon->setDockIconVisible(false));
        QCOMPARE(store->values.value("show_in_dock"), false);
        QCOMPARE(d.journal->calls.last(), "window.skipTaskbar:1");
    }

    void theSystemProcessRunner()
    {
        ProcessRunner &runner = ProcessRunner::system();
#ifdef Q_OS_WIN
        // The exit code comes back as the result: 3 is an ordinary answer and not an error, unlike
        // a program that cannot be started, which is checked at the end.
        QCOMPARE(test::await(runner.run("cmd", {"/c", "exit", "0"})), 0);
        QCOMPARE(test::await(runner.run("cmd", {"/c", "exit", "3"})), 3);
        // Each argument reaches the program whole, as the link scheme's
        // command does: spaces, quotes and %1 as they are.
        const QString key = QStringLiteral(R"(HKCU\Software\QuorvelinBridgeTest)");
        // One argument with quotes, spaces and a percent sign. If quoting went wrong on the way,
        // it would be split or altered, and the value read back from the registry would differ.
        const QString command = QStringLiteral(R"("C:\dir with space\bridge.exe" "%1")");
        QCOMPARE(test::await(runner.run(
                     "reg", {"add", key, "/v", "command", "/t", "REG_SZ", "/d", command, "/f"})),
                 0);
        QCOMPARE(QSettings(QStringLiteral(R"(HKEY_CURRENT_USER\Software\QuorvelinBridgeTest)"),
                           QSettings::NativeFormat)
                     .value("command")
                     .toString(),
                 command);
        test::await(runner.run("reg", {"delete", key, "/f"}));
#else
        QCOMPARE(test::await(runner.run("true", {})), 0);
        QCOMPARE(test::await(runner.run("false", {})), 1);
        // Arguments go to the program as they are, with no shell in between.
        QCOMPARE(test::await(runner.run("test", {"a b;$HOME", "=", "a b;$HOME"})), 0);
#endif
        // A program that does not exist gives no exit code at all: the call fails with a
        // ProcessError, whose message must not be empty.
        const auto e =
            test::Pending<int>(runner.run("/nonexistent/schtasks", {})).failure<ProcessError>();
        QVERIFY(!QString::fromUtf8(e.what()).isEmpty());
    }

    void guaranteesFollowKeepRunningAndTheBatteryWarning()
    {
        Desktop d;
        int changes = 0;
        // Set before init() so that changes during start-up would count too. The total is 1 after
        // turning Keep Running on and 2 after turning it off, so start-up and publishing idle
        // announce nothing.
        d.daemon->setOnGuaranteesChanged([&] { ++changes; });
        d.init(); // neither the login entry nor the task is there
        test::await(d.daemon->publish(BridgeStatus::idle));
        DaemonGuarantees g = d.daemon->guarantees();
        QVERIFY(g.startsWithApp && g.survivesWindowClose);
        QVERIFY(!g.startsAtLogin && !g.restartsAfterCrash);
        QCOMPARE(g.note, "Keep Running is off: the bridge starts only when you open it.");

        Q_EMIT d.tray->menuItemClicked(d.item("launch_at_startup").id);
        test::spinUntil([&] { return d.item("launch_at_startup").checked; });
        g = d.daemon->guarantees();
        QVERIFY(g.startsAtLogin && g.restartsAfterCrash);
        QVERIFY(g.note.startsWith("Restart-after-crash uses a Scheduled Task"));
        QCOMPARE(changes, 1);

        Q_EMIT d.tray->menuItemClicked(d.item("launch_at_startup").id);
        test::spinUntil([&] { return !d.item("launch_at_startup").checked; });
        QVERIFY(!d.daemon->guarantees().startsAtLogin);
        QCOMPARE(changes, 2);

        QVERIFY(!batteryWarningFor());
        // The surrounding spaces and the extra word show that the name need not match exactly to
        // be recognised.
        DeviceManufacturer::setManufacturer("  Xiaomi Corp ");
        QVERIFY(batteryWarningFor()->startsWith("Your phone brand stops background apps"));
        DeviceManufacturer::setManufacturer("Lenovo");
        QVERIFY(!batteryWarningFor());
    }

    // The notifications a printer's states give, each step being Kitchen's
    // condition beside a Bar that stays ready; `stopped` is a step with the
    // bridge stopped, `gone` one where Kitchen left the business.
    void printerAlertsTellEachChangeOnce_data()
    {
        QTest::addColumn<QList<int>>("steps");
        QTest::addColumn<QStringList>("told");
        // Steps share one list with the printer conditions, so these two markers are negative and
        // the test can tell them from a condition by step >= 0.
        const int stopped = -1, gone = -2;
        const auto c = [](PrinterCondition condition) { return int(condition); };
        using C = PrinterCondition;
        const QString paperOut = "Kitchen — out of paper | Load a new roll. Its tickets wait and "
                                 "print once it is ready.";
        const QString coverOpen = "Kitchen — cover open | Close the cover. Its tickets wait and "
                                  "print once it is ready.";
        const QString back = "Kitchen is ready again | Tickets that waited for it print now.";
        const QString paperLow = "Kitchen — paper low | Have a new roll ready. It prints on until "
                                 "the paper runs out.";
        // Paper low is no trouble, so going from it to ready brings no "ready again" message.
        QTest::newRow("a printer that never needs anyone tells only of its paper running low")
            << QList{c(C::ready), c(C::printing), c(C::paperLow), c(C::ready)}
            << QStringList{paperLow};
        // Printing does not end a paper-low episode, since the roll is still the same; in the next
        // row ready does end it, and the warning comes a second time.
        QTest::newRow("paper low is told once while it prints on")
            << QList{c(C::paperLow), c(C::printing), c(C::paperLow), c(C::printing), c(C::paperLow)}
            << QStringList{paperLow};
        QTest::newRow("paper low after a new roll is a new episode")
            << QList{c(C::paperLow), c(C::ready), c(C::paperLow)}
            << QStringList{paperLow, paperLow};
        // Five steps give three messages. Low and out are each told; the return to low is told as
        // being back, with the low paper mentioned in it; the later printing and low then add
        // nothing, as that roll has been spoken of already.
        QTest::newRow("paper low that runs out is trouble, and back low is not told twice")
            << QList{c(C::paperLow), c(C::paperOut), c(C::paperLow), c(C::printing), c(C::paperLow)}
            << QStringList{paperLow, paperOut,
                           "Kitchen is ready again | Tickets that waited for it print now. Its "
                           "paper is running low."};
        QTest::newRow("paper low is told afresh by a new run")
            << QList{c(C::paperLow), stopped, c(C::paperLow)} << QStringList{paperLow, paperLow};
        QTest::newRow("trouble is told once however often it is seen")
            << QList{c(C::ready), c(C::paperOut), c(C::paperOut), c(C::paperOut)}
            << QStringList{paperOut};
        // Going straight from one trouble to another tells the new one and says nothing about
        // being ready in between.
        QTest::newRow("a new trouble is told again")
            << QList{c(C::paperOut), c(C::coverOpen), c(C::coverOpen)}
            << QStringList{paperOut, coverOpen};
        QTest::newRow("back is told once")
            << QList{c(C::paperOut), c(C::printing), c(C::ready)} << QStringList{paperOut, back};
        QTest::newRow("back with little paper says so")
            << QList{c(C::paperOut), c(C::paperLow)}
            << QStringList{paperOut, "Kitchen is ready again | Tickets that waited for it print "
                                     "now. Its paper is running low."};
        QTest::newRow("every kind of trouble is named")
            << QList{c(C::offline), c(C::error), c(C::notAnswering)}
            << QStringList{"Kitchen — offline | Check that it is on, has paper and its cover is "
                           "closed, then press its Feed button. Its tickets wait and print once it "
                           "is ready.",
                           "Kitchen — printer error | Clear any paper stuck at the cutter, then "
                           "switch it off and on. Its tickets wait and print once it is ready.",
                           "Kitchen — not answering | Check that it is on and connected. Its "
                           "tickets wait and print once it is ready."};
        // Stopping forgets the trouble. The ready that follows is therefore no return, and the
        // paperOut in the third run is told as if new.
        QTest::newRow("nothing while stopped; a new run tells afresh")
            << QList{c(C::paperOut), stopped, c(C::ready), stopped, c(C::paperOut)}
            << QStringList{paperOut, paperOut};
        QTest::newRow("a printer that left the business is not back")
            << QList{c(C::coverOpen), gone, c(C::ready)} << QStringList{coverOpen};
    }

    // One PrinterAlerts lives through a whole row, as what it says depends on the steps before.
    // Comparing the complete list also proves that Bar, ready throughout, causes no message.
    void printerAlertsTellEachChangeOnce()
    {
        QFETCH(QList<int>, steps);
        QFETCH(QStringList, told);
        Desktop d;
        PrinterAlerts alerts(
            [&d](const QString &title, const QString &text) { d.daemon->notify(title, text); });
        for (const int step : steps) {
            QList<PrinterRow> rows{{2, "Bar", "10.0.0.12", PrinterCondition::ready, false, {}}};
            if (step >= 0)
                rows.prepend({1, "Kitchen", "10.0.0.11", PrinterCondition(step), false, {}});
            // For "gone" the bridge is still running but Kitchen is missing from the rows; for
            // "stopped" this first argument is false. The two must differ, as one ends a printer's
            // story and the other the whole run.
            alerts.update(step != -1, rows);
        }
        QCOMPARE(d.tray->messages, told);
    }

    // A printer followed to another address is told once, and again only
    // when it moves on; why one is not followed is told once too.
    void printerAlertsTellFollowingOnce()
    {
        Desktop d;
        PrinterAlerts alerts(
            [&d](const QString &title, const QString &text) { d.daemon->notify(title, text); });
        const QString moved = QStringLiteral("Kitchen answers at 192.168.1.41 now; its address "
                                             "in the web app is 192.168.1.23: update it there.");
        const QString movedOn = QStringLiteral("Kitchen answers at 192.168.1.42 now; its address "
                                               "in the web app is 192.168.1.23: update it there.");
        const QString twice = QStringLiteral("Bar is not followed: two printers on this network "
                                             "give its serial number. Correct its address in the "
                                             "web app.");
        // Builds Kitchen's row with its set address unchanged. An answersAt value means it was
        // found elsewhere; without one, a text in following is the reason for not following, as in
        // Bar's case below, and the title differs accordingly.
        const auto kitchen = [](std::optional<QString> at, QString following) {
            PrinterRow row{1, "Kitchen", "192.168.1.23", PrinterCondition::ready, false, {}};
            row.answersAt = std::move(at);
            row.following = std::move(following);
            return row;
        };
        PrinterRow bar{2, "Bar", "192.168.1.24", PrinterCondition::notAnswering, false, {}};
        // Five updates give four messages: the first address, nothing for the repeat, the second
        // address, then two at once for Bar, its condition before the reason it is not followed.
        // The last update is silent: Kitchen is back at its own address and Bar has not changed.
        alerts.update(true, {kitchen("192.168.1.41", moved)});
        alerts.update(true, {kitchen("192.168.1.41", moved)});
        alerts.update(true, {kitchen("192.168.1.42", movedOn)});
        bar.following = twice;
        alerts.update(true, {kitchen("192.168.1.42", movedOn), bar});
        alerts.update(true, {kitchen({}, {}), bar});
        QCOMPARE(d.tray->messages,
                 QStringList({"Kitchen answers at another address | " + moved,
                              "Kitchen answers at another address | " + movedOn,
                              "Bar — not answering | Check that it is on and connected. Its "
                              "tickets wait and print once it is ready.",
                              "Bar cannot be followed | " + twice}));
    }

    // The notifications of tickets that did not print, each step being
    // "watching" or "stopped" with the job IDs the engine lists then, all on Bar.
    void unprintedTicketsAreToldOnceEach_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("told");
        const auto ticket = [](int job) {
            return QStringLiteral("Ticket %1 did not print on Bar | Print it again from the web "
                                  "app.")
                .arg(job);
        };
        QTest::newRow("each is told once however often it is listed")
            << QStringList{"watching 26", "watching 26", "watching 27 26", "watching 27 26"}
            << QStringList{ticket(26), ticket(27)};
        QTest::newRow("nothing while stopped")
            << QStringList{"stopped 26", "stopped 27 26"} << QStringList();
        // What is listed while stopped is not marked as told, so it is held back rather than lost.
        QTest::newRow("the next run tells what came while stopped")
            << QStringList{"stopped 26", "watching 26"} << QStringList{ticket(26)};
        // Stopping does not clear what was told, unlike a printer's trouble, which a new run tells
        // afresh.
        QTest::newRow("a new run does not tell again what was told")
            << QStringList{"watching 26", "stopped 26", "watching 26"} << QStringList{ticket(26)};
        // A ticket is forgotten once it is missing from the list while watching, so the same job
        // ID coming back counts as a new failure.
        QTest::newRow("a dismissed ticket that fails again is told again")
            << QStringList{"watching 26", "watching", "watching 26"}
            << QStringList{ticket(26), ticket(26)};
    }

    void unprintedTicketsAreToldOnceEach()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, told);
        Desktop d;
        PrinterAlerts alerts(
            [&d](const QString &title, const QString &text) { d.daemon->notify(title, text); });
        for (const QString &step : steps) {
            // The first word says whether the bridge runs and the rest are job IDs: "watching 27
            // 26" gives true with jobs 27 and 26, and "watching" alone gives true with an empty
            // list.
            QStringList words = step.split(' ');
            const bool watching = words.takeFirst() == "watching";
            QList<BridgeRuntime::UnprintedTicket> tickets;
            for (const QString &job : words)
                tickets.append({job.toLongLong(), 2, "Bar"});
            alerts.updateUnprinted(watching, tickets);
        }
        QCOMPARE(d.tray->messages, told);
    }

    // Troubles that begin together are each told, and the tray shows them
    // one after another: one handed over while another is up would replace
    // it or be dropped.
    void troublesThatBeginTogetherAreEachShown()
    {
        test::FakeClock clock;
        QStringList shown;
        TrayMessageQueue tray(clock, [&](const QString &title, const QString &text,
                                         std::chrono::milliseconds shownFor) {
            // A failed check in here leaves just this lambda, before the message is noted, so the
            // comparisons of the shown messages fail as well.
            QCOMPARE(shownFor, TrayMessageQueue::shownFor);
            shown << title + " | " + text;
        });
        PrinterAlerts alerts(
            [&tray](const QString &title, const QString &text) { tray.post(title, text); }, clock);
        // One update brings two troubles, so two messages are posted at the same moment. Kitchen's
        // goes up at once and Bar's waits until the full showing time is over, not a millisecond
        // sooner.
        alerts.update(true, {{1, "Kitchen", "10.0.0.11", PrinterCondition::paperOut, false, {}},
                             {2, "Bar", "10.0.0.12", PrinterCondition::coverOpen, false, {}}});
        const QString kitchen = "Kitchen — out of paper | Load a new roll. Its tickets wait and "
                                "print once it is ready.";
        const QString bar = "Bar — cover open | Close the cover. Its tickets wait and print once "
                            "it is ready.";
        QCOMPARE(shown, QStringList{kitchen});
        clock.advance(TrayMessageQueue::shownFor - std::chrono::milliseconds(1));
        QCOMPARE(shown, QStringList{kitchen});
        clock.advance(std::chrono::milliseconds(1));
        QCOMPARE(shown, QStringList({kitchen, bar}));
        // Once the tray is free again, the next is shown at once.
        clock.advance(TrayMessageQueue::shownFor);
        tray.post("Ticket 26 did not print on Bar", "Print it again from the web app.");
        QCOMPARE(shown.size(), 3);
    }

    // A burst does not hold the tray for minutes: a newer message of the same
    // title takes the waiting one's place, and only the newest few wait.
    void aBurstOfMessagesStaysShort()
    {
        test::FakeClock clock;
        QStringList shown;
        TrayMessageQueue tray(clock,
                              [&](const QString &title, const QString &text,
                                  std::chrono::milliseconds) { shown << title + " | " + text; });
        tray.post("Kitchen — not answering", "first");
        tray.post("Bar — not answering", "old");
        tray.post("Bar — not answering", "new");
        // The first message is already up, so it is not among the waiting. Bar's message and the
        // first two tickets are the oldest in the queue and give way: were maxWaiting 3, tickets 1
        // to 5 would be posted and 3, 4 and 5 shown.
        for (int i = 1; i <= int(TrayMessageQueue::maxWaiting) + 2; ++i)
            tray.post(QStringLiteral("Ticket %1 did not print").arg(i), "again");
        // One step lets one waiting message through, so 20 steps empty the queue as long as
        // maxWaiting is no more than 20.
        for (int i = 0; i < 20; ++i)
            clock.advance(TrayMessageQueue::shownFor);
        QStringList expected{"Kitchen — not answering | first"};
        for (int i = 3; i <= int(TrayMessageQueue::maxWaiting) + 2; ++i)
            expected << QStringLiteral("Ticket %1 did not print | again").arg(i);
        QCOMPARE(shown, expected);
    }

    // While a printer needs someone and tickets wait for it, the shop is
    // reminded every period, in virtual time. Each step is Kitchen's
    // condition and the tickets waiting for it, "+N" lets N minutes pass,
    // "stopped" is a step with the bridge stopped.
    void remindersWhileTicketsWait_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("told");
        const QString paperOut = "Kitchen — out of paper | Load a new roll. Its tickets wait and "
                                 "print once it is ready.";
        const auto reminder = [](int tickets, const QString &since) {
            return QStringLiteral("Reminder: Kitchen — out of paper | Load a new roll. %1 waiting "
                                  "for Kitchen since %2.")
                .arg(tickets == 1 ? QStringLiteral("1 ticket")
                                  : QStringLiteral("%1 tickets").arg(tickets),
                     since);
        };
        const QString back = "Kitchen is ready again | Tickets that waited for it print now.";
        // The reminders fall at 5 and 10 minutes. The second step raises the number to 3 without
        // starting the period again, and the reminder gives the number from the latest update, not
        // the one it began with.
        QTest::newRow("every period while tickets wait, with how many")
            << QStringList{"paperOut 1", "+4", "paperOut 3", "+1", "+5"}
            << QStringList{paperOut, reminder(3, "09:00"), reminder(3, "09:00")};
        QTest::newRow("none before a full period")
            << QStringList{"paperOut 3", "+4"} << QStringList{paperOut};
        QTest::newRow("none once mended") << QStringList{"paperOut 3", "+5", "ready 0", "+20"}
                                          << QStringList{paperOut, reminder(3, "09:00"), back};
        QTest::newRow("none while nothing waits")
            << QStringList{"paperOut 0", "+20"} << QStringList{paperOut};
        // Ten minutes without tickets do not count: the wait begins at minute 10 and the reminder
        // comes at minute 15. The text still says 09:00, because the time shown is taken from the
        // printer's row, where this test puts the start of the clock.
        QTest::newRow("the period counts from when tickets began to wait")
            << QStringList{"paperOut 0", "+10", "paperOut 1", "+4", "+1"}
            << QStringList{paperOut, reminder(1, "09:00")};
        QTest::newRow("none once nothing waits any more")
            << QStringList{"paperOut 2", "+5", "paperOut 0", "+20"}
            << QStringList{paperOut, reminder(2, "09:00")};
        QTest::newRow("none while stopped")
            << QStringList{"paperOut 2", "stopped", "+20"} << QStringList{paperOut};
    }

    void remindersWhileTicketsWait()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, told);
        test::FakeClock clock;
        const QDateTime start = clock.now();
        QStringList notified;
        PrinterAlerts alerts(
            [&](const QString &title, const QString &text) { notified << title + " | " + text; },
            clock);
        for (const QString &step : steps) {
            if (step.startsWith('+')) {
                // Reminders come due while the clock advances, without another update, so they
                // land in the list between the steps.
                clock.advance(std::chrono::minutes(step.mid(1).toInt()));
                continue;
            }
            if (step == "stopped") {
                alerts.update(false, {});
                continue;
            }
            const QStringList words = step.split(' ');
            PrinterRow kitchen{
                1,
                "Kitchen",
                "10.0.0.11",
                words[0] == "ready" ? PrinterCondition::ready : PrinterCondition::paperOut,
                false,
                {}};
            kitchen.waitingTickets = words[1].toInt();
            // The time is filled in only when tickets wait, so a row without tickets carries none.
            if (kitchen.waitingTickets > 0)
                kitchen.waitingSince = start;
            alerts.update(true, {kitchen});
        }
        QCOMPARE(notified, told);
    }

    // The title and the tray say what the engine says, then a printer
    // running low on paper, then the tickets waiting for each printer.
    void theTraySaysPaperLowAndWaitingTickets_data()
    {
        QTest::addColumn<QString>("attention");
        QTest::addColumn<int>("kitchenWaits");
        QTest::addColumn<bool>("barLow");
        QTest::addColumn<QString>("shown"); // empty: nothing beside the status
        // Kitchen is out of paper in all these rows, yet nothing is shown here: its trouble
        // reaches the text through the engine's attention and is not worked out again from the
        // row.
        QTest::newRow("all well") << QString() << 0 << false << QString();
        QTest::newRow("paper low") << QString() << 0 << true << "Bar — paper low";
        QTest::newRow("one ticket waits")
            << "Kitchen — out of paper" << 1 << false
            << "Kitchen — out of paper, 1 ticket waiting for Kitchen since 08:30";
        QTest::newRow("three wait, and paper runs low elsewhere")
            << "Kitchen — out of paper" << 3 << true
            << "Kitchen — out of paper, Bar — paper low, 3 tickets waiting for Kitchen since 08:30";
        // The waiting tickets are left out when the attention already contains the same words,
        // which would otherwise appear twice.
        QTest::newRow("what the engine says already is not said twice")
            << "Kitchen — out of paper, 3 tickets waiting for Kitchen since 08:30" << 3 << false
            << "Kitchen — out of paper, 3 tickets waiting for Kitchen since 08:30";
    }

    void theTraySaysPaperLowAndWaitingTickets()
    {
        QFETCH(QString, attention);
        QFETCH(int, kitchenWaits);
        QFETCH(bool, barLow);
        QFETCH(QString, shown);
        const QDateTime now(QDate(2026, 1, 5), QTime(9, 0));
        PrinterRow kitchen{1, "Kitchen", "10.0.0.11", PrinterCondition::paperOut, false, {}};
        kitchen.waitingTickets = kitchenWaits;
        // Set even when no ticket waits, so the rows with 0 show that the number decides whether
        // the wait is mentioned, not the time.
        kitchen.waitingSince = QDateTime(QDate(2026, 1, 5), QTime(8, 30));
        const PrinterRow bar{
            2,           "Bar",
            "10.0.0.12", barLow ? PrinterCondition::paperLow : PrinterCondition::ready,
            false,       {}};
        const std::optional<QString> said = shownAttention(
            attention.isEmpty() ? std::nullopt : std::optional(attention), {kitchen, bar}, now);
        QCOMPARE(said.value_or(QString()), shown);

        // Whatever it says marks the tray's icon.
        Desktop d;
        d.init();
        // The combined text goes in as the attention of an idle bridge. Having none gives "Idle"
        // and the plain icon, so a text that was present but empty would matter here.
        test::await(d.daemon->publish(BridgeStatus::idle, said));
        QCOMPARE(d.tray->toolTips.last(),
                 "Quorvelin Bridge — " + (shown.isEmpty() ? QStringLiteral("Idle") : shown));
        QCOMPARE(d.journal->calls.filter("tray.icon").last(),
                 shown.isEmpty() ? "tray.icon" : "tray.icon.warning");
    }

    // The first close to the tray says where the bridge went, once per user.
    void theFirstCloseSaysTheBridgeGoesOn()
    {
        const QString notice = "The bridge keeps printing from the tray | Click its icon to open "
                               "this window again. Quit there stops printing.";
        {
            Desktop d;
            d.init();
            // This close says nothing and must not use up the one notice either, as the next close
            // after pairing still has to show it.
            Q_EMIT d.window->closeRequested(); // not paired yet: nothing prints
            QVERIFY(d.tray->messages.isEmpty());
            test::await(d.daemon->publish(BridgeStatus::idle));
            Q_EMIT d.window->closeRequested();
            QCOMPARE(d.tray->messages, QStringList{notice});
            // Brings the window back, so that the close after it is a second real one. It still
            // hides the window, but without the notice.
            Q_EMIT d.tray->mouseDown();
            Q_EMIT d.window->closeRequested();
            QCOMPARE(d.tray->messages, QStringList{notice});
            QCOMPARE(d.journal->calls.last(), "window.hide");
        }
        // The first Desktop is gone by the end of the block above, as after quitting, while the
        // settings store set in init() remains. A second silent close therefore means that the
        // notice was remembered in the settings and not in the object.
        Desktop later; // the next run, with the same settings
        later.init();
        test::await(later.daemon->publish(BridgeStatus::idle));
        Q_EMIT later.window->closeRequested();
        QCOMPARE(later.journal->calls.last(), "window.hide");
        QVERIFY(later.tray->messages.isEmpty());
    }
};

// The test class with its Q_OBJECT is defined in this source file, so the moc output has to be
// included after it, or the program would not link.
QTEST_MAIN(TestDesktop)
#include "tst_desktop.moc"
