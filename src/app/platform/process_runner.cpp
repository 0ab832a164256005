/*
 * Runs a program through QProcess in a coroutine and turns its end into an exit code or a
 * ProcessError. run() waits on one latch that a finish, a failed start or the time limit opens,
 * and flags tell afterwards which it was. succeeds() wraps run() and reduces any exception to
 * false and a debug line. The look-up functions build full paths without starting anything.
 */
#include "platform/process_runner.h"

#include "platform/clock.h"
#include "platform/debug_log.h"
#include "async/latch.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace bridge {

namespace {

class QtProcessRunner final : public ProcessRunner
{
public:
    QCoro::Task<int> run(QString program, QStringList arguments) override
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        Latch done;
        bool failedToStart = false;
        bool timedOut = false;
        // Dropping the output as it comes keeps it from piling up in QProcess's buffer.
        QObject::connect(&process, &QProcess::readyRead, &process,
                         [&process] { process.readAll(); });
        // Resumed on a later turn: the process must not go inside its own signal.
        QObject::connect(&process, &QProcess::finished, &process,
                         [&] { done.openLater(&process); });
        QObject::connect(&process, &QProcess::errorOccurred, &process,
                         [&](QProcess::ProcessError error) {
                             // A program that never started emits no finished signal, so this must
                             // open the latch itself. A crash emits both, and is left to the
                             // finished handler.
                             if (error == QProcess::FailedToStart) {
                                 failedToStart = true;
                                 done.openLater(&process);
                             }
                         });
        process.start(program, arguments);
        auto timer = Clock::system().singleShot(runLimit, [&] {
            timedOut = true;
            done.open();
        });
        co_await done.wait();
        timer.reset();
        if (failedToStart)
            throw ProcessError(process.errorString().toStdString());
        if (timedOut) {
            // waitForFinished can emit finished itself, which would reach the latch a second time.
            // The wait lets the killed process be collected before the QProcess is destroyed.
            process.disconnect();
            process.kill();
            process.waitForFinished(1000);
            // The 30 is written out by hand, so a change to runLimit needs a change here.
            throw ProcessError("the program did not finish within 30 seconds");
        }
        if (process.exitStatus() != QProcess::NormalExit)
            throw ProcessError("the program crashed");
        const int code = process.exitCode();
        co_return code;
    }
};

} // namespace

QCoro::Task<bool> ProcessRunner::succeeds(QString who, QString program, QStringList arguments)
{
    try {
        auto running = run(program, std::move(arguments));
        const int code = co_await std::move(running);
        co_return code == 0;
    } catch (...) {
        debugLog(QStringLiteral("%1: %2 failed: %3")
                     .arg(who, program, describeError(std::current_exception())));
        co_return false;
    }
}

ProcessRunner &ProcessRunner::system()
{
    static QtProcessRunner runner;
    return runner;
}

QString ProcessRunner::windowsSystemFolder(const QProcessEnvironment &environment)
{
    QString root = environment.value(QStringLiteral("SystemRoot"));
    if (root.isEmpty())
        root = environment.value(QStringLiteral("windir"));
    if (root.isEmpty())
        root = QStringLiteral("C:\\Windows");
    // A trailing separator would be doubled below: "D:\Win\" is cut to "D:\Win" and gives
    // "D:\Win\System32".
    while (root.endsWith(u'\\') || root.endsWith(u'/'))
        root.chop(1);
    return root + QStringLiteral("\\System32");
}

QString ProcessRunner::findSystemProgram(const QString &name, const QString &searchPath,
                                         const QString &ownFolder)
{
    QStringList folders;
    // With ':' as separator, "/opt/x:bin::/usr/bin" keeps /opt/x and /usr/bin; the relative bin
    // and the empty entry are dropped. cleanPath makes "/opt/x/" equal "/opt/x", but it does not
    // resolve symlinks.
    for (const QString &folder : searchPath.split(QDir::listSeparator(), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(folder) && QDir::cleanPath(folder) != QDir::cleanPath(ownFolder))
            folders << folder;
    }
    // These also keep the list from being empty: given no folders, findExecutable would search
    // PATH itself, relative entries included.
    folders << QStringLiteral("/usr/bin") << QStringLiteral("/bin") << QStringLiteral("/usr/sbin")
            << QStringLiteral("/sbin");
    return QStandardPaths::findExecutable(name, folders);
}

} // namespace bridge
