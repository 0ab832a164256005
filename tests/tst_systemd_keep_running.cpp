#include "fake_desktop.h"
#include "fake_process_runner.h"
#include "memory_store.h"
#include "pending.h"
#include "platform/debug_log.h"
#include "platform/single_instance.h"
#include "pairing/settings_store.h"
#include "desktop/systemd_user_daemon.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace bridge;

namespace {

const QString exe = QStringLiteral("/opt/quorvelin bridge/bin/quorvelin_bridge");

// systemctl as a fake: whether the user instance answers, whether it takes
// the unit, and what starting the service does.
struct Systemctl
{
    Systemctl()
    {
        runner.answer = [this](const QString &program, const QStringList &arguments) -> int {
            if (program != systemctl || arguments.value(0) != "--user")
                return 99;
            const QString verb = arguments.value(1);
            if (missing)
                throw ProcessError("systemctl is missing");
            if (verb == "show-environment")
                return managerRuns ? 0 : 1;
            if (verb == "daemon-reload")
                return reloads ? 0 : 1;
            if (verb == "cat")
                return sees ? 0 : 1;
            if (verb == "start")
                return onStart ? onStart() : 0;
            return 0;
        };
    }

    [[nodiscard]] QStringList verbs() const
    {
        QStringList verbs;
        for (const auto &run : runner.runs)
            verbs << run.arguments.mid(1).join(' ');
        return verbs;
    }

    test::FakeProcessRunner runner;
    QTemporaryDir temp;
    const QString systemctl = QStringLiteral("/usr/bin/systemctl");
    SystemdUserUnit unit{runner, temp.filePath("config/systemd/user"), temp.filePath("run"),
                         systemctl};
    bool missing = false;
    bool managerRuns = true;
    bool reloads = true;
    bool sees = true;
    std::function<int()> onStart;
};

// Keep-running on Linux on the desktop's fakes and a fake systemctl.
struct Linux : Systemctl
{
    explicit Linux(bool runsUnderUnit = false)
        : daemon(*desktop.integration, unit, exe, runsUnderUnit)
    {
    }

    void init()
    {
        test::await(daemon.init([] {}, [] {}, [] {}));
        // Keep Running is offered once the device is paired.
        test::await(desktop.integration->setRunning(false, std::nullopt, true));
    }

    void switchKeepRunning()
    {
        const bool was = desktop.item("launch_at_startup").checked;
        Q_EMIT desktop.tray->menuItemClicked(desktop.item("launch_at_startup").id);
        test::spinUntil([&] { return desktop.item("launch_at_startup").checked != was; });
    }

    [[nodiscard]] QByteArray unitFile() const
    {
        QFile file(unit.unitPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    test::FakeDesktop desktop{exe};
    SystemdUserDaemon daemon;
};

// What befalls the files in a folder, in order: "attrib" for a change of
// mode, "modify" for a write.
class FolderEvents
{
public:
    explicit FolderEvents(const QString &folder) : m_fd(::inotify_init1(IN_NONBLOCK))
    {
        ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_ATTRIB | IN_MODIFY);
    }
    ~FolderEvents() { ::close(m_fd); }
    FolderEvents(const FolderEvents &) = delete;
    FolderEvents &operator=(const FolderEvents &) = delete;

    QStringList take()
    {
        QStringList seen;
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                seen << ((event->mask & IN_ATTRIB) ? "attrib" : "modify");
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

private:
    int m_fd;
};

QString randomChannel()
{
    return QStringLiteral("tst-systemd-%1").arg(QRandomGenerator::global()->generate(), 0, 16);
}

} // namespace

// Keep Running on Linux: the login entry, and the systemd user service that
// brings a crashed bridge back.
class TestSystemdKeepRunning : public QObject
{
    Q_OBJECT

    std::shared_ptr<test::MemoryStore> store;
    QStringList log;

private Q_SLOTS:
    void init()
    {
        store = std::make_shared<test::MemoryStore>();
        SettingsStore::setBackend(store);
        log.clear();
        setDebugLogSink([this](const QString &line) { log << line; });
    }

    void cleanup()
    {
        SettingsStore::setBackend({});
        setDebugLogSink({});
    }

    void theUnitRunsTheProgramAsItIsNamed_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("execStart");
        QTest::newRow("plain") << "/usr/bin/quorvelin_bridge"
                               << "ExecStart=\"/usr/bin/quorvelin_bridge\"";
        // % is a specifier to systemd; a program's $ is taken as it is.
        QTest::newRow("spaces, specifiers, variables")
            << "/home/zoë/my apps/100%u/$HOME;#x/bridge"
            << "ExecStart=\"/home/zoë/my apps/100%%u/$HOME;#x/bridge\"";
    }

    void theUnitRunsTheProgramAsItIsNamed()
    {
        QFETCH(QString, path);
        QFETCH(QString, execStart);
        const QString text = systemdUnitText(path);
        QCOMPARE(text, QStringLiteral("[Unit]\n"
                                      "Description=Quorvelin Bridge\n"
                                      "PartOf=graphical-session.target\n"
                                      "After=graphical-session.target\n"
                                      "StartLimitIntervalSec=60\n"
                                      "StartLimitBurst=5\n"
                                      "\n"
                                      "[Service]\n"
                                      "Type=exec\n"
                                      "EnvironmentFile=-%t/quorvelin-bridge.env\n") +
                           execStart +
                           QStringLiteral("\n"
                                          "Restart=on-failure\n"
                                          "RestartSec=2\n"
                                          "# Status 1 is the display gone at logout, not a crash.\n"
                                          "RestartPreventExitStatus=1\n"
                                          "# What the bridge opens (a file manager) outlives it.\n"
                                          "KillMode=process\n"));
    }

    void aPathNoUnitCanCarryIsRefused()
    {
        // systemd itself refuses quotes, backslashes and control characters there.
        for (const QString &path :
             {QStringLiteral("bin/bridge"), QStringLiteral("/a\nExecStartPre=/x"),
              QStringLiteral("/a\tb"), QStringLiteral("/my \"apps\"/bridge"),
              QStringLiteral("/Zoë's/bridge"), QStringLiteral("/a\\b/bridge"), QString()})
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, systemdUnitText(path));
    }

    // systemd's own parser, where it is installed, reads the unit and finds
    // the program at the path it names.
    void systemdReadsTheUnit()
    {
        const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
        if (analyze.isEmpty())
            QSKIP("systemd-analyze is not installed");
        QTemporaryDir temp;
        QVERIFY(QDir().mkpath(temp.filePath("run")));
        const auto verify = [&](const QString &program) {
            QFile unit(temp.filePath("quorvelin-bridge.service"));
            if (!unit.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return std::pair(-1, unit.errorString());
            unit.write(systemdUnitText(program).toUtf8());
            unit.close();
            QProcess analyzing;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_RUNTIME_DIR", temp.filePath("run"));
            analyzing.setProcessEnvironment(env);
            analyzing.setProcessChannelMode(QProcess::MergedChannels);
            analyzing.start(analyze, {"verify", "--user", unit.fileName()});
            analyzing.waitForFinished(30000);
            return std::pair(analyzing.exitCode(),
                             QString::fromUtf8(analyzing.readAll()).trimmed());
        };
        for (const QString &folder :
             {QStringLiteral("plain"), QStringLiteral("my apps/100%u/$HOME;#x/zoë")}) {
            const QString program = temp.filePath(folder + "/bridge");
            QVERIFY(QDir().mkpath(QFileInfo(program).path()));
            QFile exe(program);
            QVERIFY(exe.open(QIODevice::WriteOnly));
            exe.write("#!/bin/sh\n");
            exe.close();
            exe.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            const auto [code, said] = verify(program);
            QVERIFY2(code == 0 && said.isEmpty(), qPrintable(said));
        }
        // The check can fail: a program that is not there.
        QVERIFY(verify(temp.filePath("missing/bridge")).first > 0);
    }

    void theServiceGetsTheSessionsEnvironment()
    {
        QProcessEnvironment session;
        session.insert("DISPLAY", ":0");
        session.insert("WAYLAND_DISPLAY", "wayland-0");
        session.insert("XAUTHORITY", "/run/user/1000/xauth_x");
        session.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
        session.insert("XDG_CURRENT_DESKTOP", "a \"b\" $c `d` \\e 'f'");
        session.insert("LANG", "de_DE.UTF-8");
        session.insert("LC_TIME", "");
        session.insert("QT_SCALE_FACTOR", "1.5");
        session.insert("PATH", "/usr/local/bin:/usr/bin");
        // The launcher's own, what an environment file cannot say, and what
        // the service has no use for: a developer's secrets above all.
        session.insert("INVOCATION_ID", "5f1c");
        session.insert("PWD", "/home/zoë");
        session.insert("DESKTOP_STARTUP_ID", "launch-1");
        session.insert("XDG_ACTIVATION_TOKEN", "launch-1");
        session.insert("XDG_TWO_LINES", "a\nb=c");
        session.insert("BAD-NAME", "x");
        session.insert("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG");
        session.insert("GITHUB_TOKEN", "ghp_16C7e42F292c6912E7710c838347Ae178B4a");
        session.insert("SSH_AUTH_SOCK", "/run/user/1000/ssh-agent");
        QCOMPARE(systemdEnvironmentText(session),
                 QStringLiteral("DBUS_SESSION_BUS_ADDRESS=\"unix:path=/run/user/1000/bus\"\n"
                                "DISPLAY=\":0\"\n"
                                "LANG=\"de_DE.UTF-8\"\n"
                                "LC_TIME=\"\"\n"
                                "PATH=\"/usr/local/bin:/usr/bin\"\n"
                                "QT_SCALE_FACTOR=\"1.5\"\n"
                                "WAYLAND_DISPLAY=\"wayland-0\"\n"
                                "XAUTHORITY=\"/run/user/1000/xauth_x\"\n"
                                "XDG_CURRENT_DESKTOP=\"a \\\"b\\\" \\$c \\`d\\` \\\\e 'f'\"\n"));
    }

    // Owner-only before the first byte, whatever the umask.
    void theEnvironmentFileIsNeverReadableByOthers()
    {
        Systemctl s;
        QVERIFY(QDir().mkpath(s.temp.filePath("run")));
        const mode_t umaskWas = ::umask(0);
        const auto restore = qScopeGuard([&] { ::umask(umaskWas); });
        FolderEvents events(s.temp.filePath("run"));
        QProcessEnvironment session;
        session.insert("DISPLAY", ":7");
        QVERIFY(test::await(s.unit.start(session)));
        const QStringList seen = events.take();
        QVERIFY2(seen.value(0) == "attrib" && seen.contains("modify"), qPrintable(seen.join(' ')));
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(s.unit.environmentPath()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
    }

    void systemctlIsRunByItsFullPath_data()
    {
        QTest::addColumn<QString>("searchPath"); // ~ for the test's folder
        QTest::addColumn<QString>("ownFolder");
        QTest::addColumn<QString>("found"); // none: not in the test's folder
        QTest::newRow("PATH's first") << "~/first:~/second"
                                      << "~/own"
                                      << "~/first/systemctl";
        QTest::newRow("relative folders passed over") << "first:./first::~/second"
                                                      << "~/own"
                                                      << "~/second/systemctl";
        QTest::newRow("the program's own folder passed over") << "~/own:~/second"
                                                              << "~/own/"
                                                              << "~/second/systemctl";
        QTest::newRow("none in PATH") << "first:~/own"
                                      << "~/own" << QString();
    }

    void systemctlIsRunByItsFullPath()
    {
        QFETCH(QString, searchPath);
        QFETCH(QString, ownFolder);
        QFETCH(QString, found);
        QTemporaryDir temp;
        for (const QString &folder : QStringList{"first", "second", "own"}) {
            QVERIFY(QDir().mkpath(temp.filePath(folder)));
            QFile program(temp.filePath(folder + "/systemctl"));
            QVERIFY(program.open(QIODevice::WriteOnly));
            program.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        // A relative folder is wherever the bridge was started from.
        const QString was = QDir::currentPath();
        QVERIFY(QDir::setCurrent(temp.path()));
        const auto back = qScopeGuard([&] { QDir::setCurrent(was); });
        const QString path = ProcessRunner::findSystemProgram(
            "systemctl", searchPath.replace('~', temp.path()), ownFolder.replace('~', temp.path()));
        if (found.isEmpty())
            QVERIFY2(!path.startsWith(temp.path()), qPrintable(path));
        else
            QCOMPARE(path, found.replace('~', temp.path()));
    }

    void keepRunningAddsTheServiceWhereSystemdRuns_data()
    {
        QTest::addColumn<bool>("runsUnderUnit");
        QTest::addColumn<bool>("restarts");
        QTest::addColumn<QString>("note");
        QTest::newRow("run by the service")
            << true << true
            << "The bridge runs as a systemd user service, which brings it back within seconds "
               "after a crash.";
        QTest::newRow("opened by hand")
            << false << false
            << "This run began outside the systemd user service; from its next start the "
               "service brings the bridge back within seconds after a crash.";
    }

    void keepRunningAddsTheServiceWhereSystemdRuns()
    {
        QFETCH(bool, runsUnderUnit);
        QFETCH(bool, restarts);
        QFETCH(QString, note);
        Linux d(runsUnderUnit);
        // What the console would show each time it is told to look again.
        QList<DaemonGuarantees> shown;
        d.daemon.setOnGuaranteesChanged([&] { shown << d.daemon.guarantees(); });
        d.init();
        QCOMPARE(d.desktop.item("launch_at_startup").label,
                 "Keep Running (start at login, restart on crash)");
        QVERIFY(!d.daemon.guarantees().startsAtLogin);
        QVERIFY(!d.unit.isInstalled());

        d.runner.runs.clear();
        d.switchKeepRunning();
        QVERIFY(*d.desktop.loginEnabled); // the login entry still starts it
        QCOMPARE(d.verbs(), QStringList({"daemon-reload", "cat quorvelin-bridge.service"}));
        QCOMPARE(d.unitFile(), systemdUnitText(exe).toUtf8());
        QVERIFY(!shown.isEmpty());
        DaemonGuarantees g = shown.last();
        QVERIFY(g.startsAtLogin);
        QCOMPARE(g.restartsAfterCrash, restarts);
        QCOMPARE(g.note, note);

        QVERIFY(QDir().mkpath(d.temp.filePath("run")));
        QFile environment(d.unit.environmentPath());
        QVERIFY(environment.open(QIODevice::WriteOnly));
        environment.close();
        d.runner.runs.clear();
        d.switchKeepRunning();
        QVERIFY(!*d.desktop.loginEnabled);
        QVERIFY(!QFile::exists(d.unit.unitPath()));
        QVERIFY(!environment.exists()); // the session's variables go too
        QCOMPARE(d.verbs(), QStringList({"daemon-reload"}));
        g = shown.last();
        QVERIFY(!g.startsAtLogin && !g.restartsAfterCrash);
        QCOMPARE(g.note, "Keep Running is off: the bridge starts only when you open it.");
    }

    void withoutSystemdTheLoginEntryIsAll_data()
    {
        QTest::addColumn<bool>("missing");
        QTest::newRow("no user instance") << false;
        QTest::newRow("no systemctl") << true;
    }

    void withoutSystemdTheLoginEntryIsAll()
    {
        QFETCH(bool, missing);
        Linux d;
        d.missing = missing;
        d.managerRuns = false;
        d.init();
        QCOMPARE(d.desktop.item("launch_at_startup").label, "Keep Running (start at login)");
        d.switchKeepRunning();
        QVERIFY(*d.desktop.loginEnabled);
        QVERIFY(!QFile::exists(d.unit.unitPath()));
        QVERIFY(!d.verbs().contains("daemon-reload"));
        const DaemonGuarantees g = d.daemon.guarantees();
        QVERIFY(g.startsAtLogin && !g.restartsAfterCrash);
        QCOMPARE(g.note, "The login entry starts the bridge when you log in; nothing restarts it "
                         "after a crash on this system.");
        QCOMPARE(log.filter("systemd: /usr/bin/systemctl failed: systemctl is missing").isEmpty(),
                 !missing);
    }

    void aUnitSystemdDoesNotTakeIsNotLeftBehind_data()
    {
        QTest::addColumn<bool>("reloads");
        QTest::addColumn<bool>("sees");
        QTest::newRow("the reload fails") << false << true;
        // The user instance reads another configuration folder.
        QTest::newRow("the unit is not seen") << true << false;
    }

    void aUnitSystemdDoesNotTakeIsNotLeftBehind()
    {
        QFETCH(bool, reloads);
        QFETCH(bool, sees);
        Linux d(true);
        d.reloads = reloads;
        d.sees = sees;
        d.init();
        d.switchKeepRunning();
        QVERIFY(*d.desktop.loginEnabled);
        QVERIFY(!QFile::exists(d.unit.unitPath()));
        QVERIFY(!d.daemon.guarantees().restartsAfterCrash);
    }

    void keptFromBeforeTheServiceGainsIt_data()
    {
        QTest::addColumn<QString>("unitFor"); // none: no unit yet
        QTest::newRow("no unit") << QString();
        QTest::newRow("an older unit") << "/opt/old place/quorvelin_bridge";
    }

    void keptFromBeforeTheServiceGainsIt()
    {
        QFETCH(QString, unitFor);
        Linux d;
        *d.desktop.loginEnabled = true; // kept with the login entry alone
        if (!unitFor.isEmpty())
            QVERIFY(test::await(d.unit.install(unitFor)));
        QList<DaemonGuarantees> shown;
        d.daemon.setOnGuaranteesChanged([&] { shown << d.daemon.guarantees(); });
        d.init();
        QCOMPARE(d.unitFile(), systemdUnitText(exe).toUtf8());
        QVERIFY(log.contains("daemon: Keep Running now also restarts the bridge after a crash, "
                             "as a systemd user service"));
        QVERIFY(!shown.isEmpty());
        QVERIFY(shown.last().note.startsWith("This run began outside"));
    }

    // The login entry removed by hand (in the desktop's start-up settings):
    // Keep Running is off, and its service goes too.
    void aServiceWithoutItsLoginEntryIsRemoved()
    {
        Linux d;
        QVERIFY(test::await(d.unit.install(exe)));
        d.init();
        QVERIFY(!QFile::exists(d.unit.unitPath()));
        const DaemonGuarantees g = d.daemon.guarantees();
        QVERIFY(!g.startsAtLogin && !g.restartsAfterCrash);
    }

    // A launch outside the service hands over to a bridge that runs, or to
    // the one the service starts; otherwise it runs the bridge itself.
    void aLaunchGoesThroughTheService_data()
    {
        QTest::addColumn<QString>("unitFor"); // none when not installed
        QTest::addColumn<bool>("runsUnderUnit");
        QTest::addColumn<bool>("alreadyRunning");
        QTest::addColumn<int>("startCode");
        QTest::addColumn<bool>("serviceAnswers");
        QTest::addColumn<bool>("handedOver");
        QTest::addColumn<QStringList>("verbs");
        const QStringList none;
        const QStringList started{"reset-failed quorvelin-bridge.service",
                                  "start quorvelin-bridge.service"};
        const QString elsewhere = "/opt/elsewhere/quorvelin_bridge";
        QTest::newRow("no service") << QString() << false << false << 0 << true << false << none;
        QTest::newRow("a service for another copy")
            << elsewhere << false << false << 0 << true << false << none;
        QTest::newRow("the service's own run")
            << exe << true << false << 0 << true << false << none;
        QTest::newRow("a bridge runs") << exe << false << true << 0 << true << true << none;
        QTest::newRow("the service starts it")
            << exe << false << false << 0 << true << true << started;
        QTest::newRow("the service fails")
            << exe << false << false << 1 << false << false << started;
        QTest::newRow("the service never answers")
            << exe << false << false << 0 << false << false
            << started + QStringList({"stop quorvelin-bridge.service"});
    }

    void aLaunchGoesThroughTheService()
    {
        QFETCH(QString, unitFor);
        QFETCH(bool, runsUnderUnit);
        QFETCH(bool, alreadyRunning);
        QFETCH(int, startCode);
        QFETCH(bool, serviceAnswers);
        QFETCH(bool, handedOver);
        QFETCH(QStringList, verbs);
        Systemctl s;
        if (!unitFor.isEmpty())
            QVERIFY(test::await(s.unit.install(unitFor)));
        s.runner.runs.clear();
        const QString channel = randomChannel();
        QStringList received;
        std::unique_ptr<SingleInstance> running;
        const auto startBridge = [&] {
            running = std::make_unique<SingleInstance>(channel);
            QVERIFY(running->claim(std::nullopt));
            connect(running.get(), &SingleInstance::linkReceived, this,
                    [&](const QString &link) { received << link; });
        };
        if (alreadyRunning)
            startBridge();
        s.onStart = [&] {
            if (serviceAnswers)
                startBridge();
            return startCode;
        };
        QProcessEnvironment session;
        session.insert("DISPLAY", ":7");
        const QString link = "quorvelin://pair?code=AB12CD";
        QCOMPARE(
            test::await(launchThroughUnit(s.unit, {exe, runsUnderUnit, link, channel, session, 0})),
            handedOver);
        QCOMPARE(s.verbs(), verbs);
        if (handedOver) {
            test::spinUntil([&] { return !received.isEmpty(); });
            QCOMPARE(received, QStringList({link}));
        }
        if (verbs.isEmpty())
            return;
        QFile environment(s.unit.environmentPath());
        QVERIFY(environment.open(QIODevice::ReadOnly));
        QCOMPARE(environment.readAll(), QByteArray("DISPLAY=\":7\"\n"));
        QCOMPARE(environment.permissions() & 0x0077, QFileDevice::Permissions());
    }
};

QTEST_MAIN(TestSystemdKeepRunning)
#include "tst_systemd_keep_running.moc"
