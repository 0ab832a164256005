#include "platform/systemd_user_unit.h"

#include "platform/debug_log.h"
#include "platform/desktop_entry.h"
#include "platform/local_channel.h"
#include "platform/process_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <stdexcept>

#include <unistd.h>

namespace bridge {

namespace {

const QString environmentFileName = QStringLiteral("quorvelin-bridge.env");

bool hasControlCharacter(const QString &text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// What the service needs of the session: its display, bus, folders,
// language, time zone, desktop and Qt settings. The rest of the launching
// environment (a developer's tokens, say) stays out of the file.
bool forTheService(const QString &key)
{
    static const QStringList names{"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                   "DBUS_SESSION_BUS_ADDRESS", "PATH", "LANG", "LANGUAGE", "TZ",
                                   // Qt picks the desktop's look and cursor by these.
                                   "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
                                   "XCURSOR_THEME", "XCURSOR_SIZE"};
    static const QStringList prefixes{"XDG_", "LC_", "QT_"};
    // Meant for the launch's own first window.
    if (key == QLatin1String("XDG_ACTIVATION_TOKEN"))
        return false;
    return names.contains(key) ||
           std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const QString &prefix) { return key.startsWith(prefix); });
}

// Owner-only before the first byte: QSaveFile makes a new file with the
// umask's mode.
void writeOwnerOnlyFile(const QString &path, const QString &contents)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw std::runtime_error(QStringLiteral("cannot make %1").arg(folder).toStdString());
    QSaveFile file(path);
    const QByteArray bytes = contents.toUtf8();
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size() || !file.flush() || !file.commit()) {
        const QString error = file.errorString();
        file.cancelWriting();
        throw std::runtime_error(error.toStdString());
    }
}

} // namespace

const QString SystemdUserUnit::name = QStringLiteral("quorvelin-bridge.service");

SystemdUserUnit::SystemdUserUnit(ProcessRunner &runner, QString unitFolder, QString runtimeFolder,
                                 QString systemctl)
    : m_runner(runner), m_unitFolder(std::move(unitFolder)),
      m_runtimeFolder(std::move(runtimeFolder)), m_systemctl(std::move(systemctl))
{
}

SystemdUserUnit SystemdUserUnit::forThisUser(ProcessRunner &runner)
{
    QString systemctl =
        ProcessRunner::findSystemProgram(QStringLiteral("systemctl"), qEnvironmentVariable("PATH"),
                                         QCoreApplication::applicationDirPath());
    if (systemctl.isEmpty())
        systemctl = QStringLiteral("/usr/bin/systemctl"); // fails to start, and says so
    // The manager's %t is the session's runtime folder; one adopted for want
    // of it is not where the unit looks.
    return SystemdUserUnit(
        runner,
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
            QStringLiteral("/systemd/user"),
        localChannel::adoptedRuntimeFolder() ? QString() : qEnvironmentVariable("XDG_RUNTIME_DIR"),
        systemctl);
}

QString SystemdUserUnit::unitPath() const
{
    return m_unitFolder + u'/' + name;
}

QString SystemdUserUnit::environmentPath() const
{
    return m_runtimeFolder.isEmpty() ? QString() : m_runtimeFolder + u'/' + environmentFileName;
}

bool SystemdUserUnit::isInstalled() const
{
    return QFile::exists(unitPath());
}

bool SystemdUserUnit::runs(const QString &executablePath) const
{
    QFile file(unitPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    try {
        return file.readAll() == systemdUnitText(executablePath).toUtf8();
    } catch (const std::invalid_argument &) {
        return false;
    }
}

QCoro::Task<bool> SystemdUserUnit::systemctl(QStringList arguments)
{
    arguments.prepend(QStringLiteral("--user"));
    return m_runner.succeeds(QStringLiteral("systemd"), m_systemctl, std::move(arguments));
}

QCoro::Task<bool> SystemdUserUnit::managerRuns()
{
    return systemctl({QStringLiteral("show-environment")});
}

QCoro::Task<bool> SystemdUserUnit::install(QString executablePath)
{
    try {
        writeTextFile(unitPath(), systemdUnitText(executablePath));
    } catch (const std::exception &e) {
        debugLog(QStringLiteral("systemd: the unit cannot be written: %1")
                     .arg(QString::fromUtf8(e.what())));
        co_return false;
    }
    auto reloading = systemctl({QStringLiteral("daemon-reload")});
    if (co_await std::move(reloading)) {
        // The manager may look elsewhere than this process's configuration
        // folder: only a unit it can name counts.
        auto showing = systemctl({QStringLiteral("cat"), name});
        if (co_await std::move(showing))
            co_return true;
        debugLog(QStringLiteral("systemd: the user instance does not see %1").arg(unitPath()));
    }
    auto removing = remove();
    co_await std::move(removing);
    co_return false;
}

QCoro::Task<> SystemdUserUnit::remove()
{
    if (const QString environment = environmentPath(); !environment.isEmpty())
        QFile::remove(environment); // the session's variables, kept no longer than needed
    if (!QFile::exists(unitPath()))
        co_return;
    if (!QFile::remove(unitPath())) {
        debugLog(QStringLiteral("systemd: the unit cannot be removed: %1").arg(unitPath()));
        co_return;
    }
    auto reloading = systemctl({QStringLiteral("daemon-reload")});
    co_await std::move(reloading);
}

QCoro::Task<bool> SystemdUserUnit::start(QProcessEnvironment session)
{
    const QString path = environmentPath();
    if (path.isEmpty())
        co_return false; // no runtime folder: no user instance to ask either
    try {
        writeOwnerOnlyFile(path, systemdEnvironmentText(session));
    } catch (const std::exception &e) {
        debugLog(QStringLiteral("systemd: the session's environment cannot be written: %1")
                     .arg(QString::fromUtf8(e.what())));
        co_return false;
    }
    // A service that gave up after crashing in a row may be started again by hand.
    auto resetting = systemctl({QStringLiteral("reset-failed"), name});
    co_await std::move(resetting);
    auto starting = systemctl({QStringLiteral("start"), name});
    const bool started = co_await std::move(starting);
    co_return started;
}

QCoro::Task<> SystemdUserUnit::stop()
{
    auto stopping = systemctl({QStringLiteral("stop"), name});
    co_await std::move(stopping);
}

bool SystemdUserUnit::runsThisProcess()
{
    // The service's own process is the manager's child; what it opens (a
    // file manager, say) shares its cgroup but not its parent.
    bool isManager = false;
    const qint64 manager = qEnvironmentVariableIntValue("MANAGERPID", &isManager);
    if (!isManager || manager != qint64(::getppid()))
        return false;
    QFile cgroups(QStringLiteral("/proc/self/cgroup"));
    if (!cgroups.open(QIODevice::ReadOnly))
        return false;
    const QByteArray suffix = '/' + name.toUtf8();
    const QList<QByteArray> lines = cgroups.readAll().split('\n');
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QByteArray &line) { return line.endsWith(suffix); });
}

QString systemdUnitText(const QString &executablePath)
{
    // systemd refuses quotes and backslashes in a program's path, and takes
    // its $ literally.
    if (!executablePath.startsWith(u'/') || hasControlCharacter(executablePath) ||
        executablePath.contains(u'"') || executablePath.contains(u'\'') ||
        executablePath.contains(u'\\'))
        throw std::invalid_argument("the program's path cannot be written in a unit");
    QString quoted = executablePath;
    quoted.replace(u'%', QStringLiteral("%%")); // a specifier otherwise
    return QStringLiteral("[Unit]\n"
                          "Description=Quorvelin Bridge\n"
                          "PartOf=graphical-session.target\n"
                          "After=graphical-session.target\n"
                          "StartLimitIntervalSec=60\n"
                          "StartLimitBurst=5\n"
                          "\n"
                          "[Service]\n"
                          "Type=exec\n"
                          "EnvironmentFile=-%t/") +
           environmentFileName +
           QStringLiteral("\n"
                          "ExecStart=\"") +
           quoted +
           QStringLiteral("\"\n"
                          "Restart=on-failure\n"
                          "RestartSec=2\n"
                          "# Status 1 is the display gone at logout, not a crash.\n"
                          "RestartPreventExitStatus=1\n"
                          "# What the bridge opens (a file manager) outlives it.\n"
                          "KillMode=process\n");
}

QString systemdEnvironmentText(const QProcessEnvironment &session)
{
    static const QRegularExpression validName(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    QStringList keys = session.keys();
    keys.sort();
    QString text;
    for (const QString &key : keys) {
        const QString value = session.value(key);
        if (!validName.match(key).hasMatch() || !forTheService(key) || hasControlCharacter(value))
            continue;
        QString quoted;
        for (const QChar c : value) {
            if (c == u'\\' || c == u'"' || c == u'`' || c == u'$')
                quoted += u'\\';
            quoted += c;
        }
        text += key + QStringLiteral("=\"") + quoted + QStringLiteral("\"\n");
    }
    return text;
}

} // namespace bridge
