#pragma once

#include "app_export.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <stdexcept>

class QProcessEnvironment;

namespace bridge {

// A program could not be started, or did not end normally.
class APP_EXPORT ProcessError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Runs a program with an argument list, never through a shell, in the
// parent's environment; its output is read and dropped.
class APP_EXPORT ProcessRunner
{
public:
    static constexpr std::chrono::milliseconds runLimit{std::chrono::seconds(30)};

    virtual ~ProcessRunner() = default;
    // The exit code; ProcessError when it could not start, crashed or ran
    // past the limit.
    virtual QCoro::Task<int> run(QString program, QStringList arguments) = 0;

    // QProcess.
    static ProcessRunner &system();

    // A program by bare name is looked for where it should not be: on
    // Windows in this program's own folder first, elsewhere in a relative
    // folder of PATH, that is wherever this program was started from. The
    // system's own programs are run by their full paths instead.

    // Windows' System32 folder: under %SystemRoot%, else %windir%, else C:\Windows.
    [[nodiscard]] static QString windowsSystemFolder(const QProcessEnvironment &environment);
    // `name` in the first of `searchPath`'s absolute folders other than
    // `ownFolder` (this program's), then in the standard system folders;
    // empty when none holds it.
    [[nodiscard]] static QString findSystemProgram(const QString &name, const QString &searchPath,
                                                   const QString &ownFolder);

    // True exactly when `program` ran and exited with 0; one that could not
    // run is the debug line "{who}: {program} failed: {why}".
    QCoro::Task<bool> succeeds(QString who, QString program, QStringList arguments);
};

} // namespace bridge
