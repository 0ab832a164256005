#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <stdexcept>

namespace bridge {

// A program could not be started, or did not end normally.
class ProcessError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Runs a program with an argument list, never through a shell, in the
// parent's environment; its output is read and dropped.
class ProcessRunner
{
public:
    static constexpr std::chrono::milliseconds runLimit{std::chrono::seconds(30)};

    virtual ~ProcessRunner() = default;
    // The exit code; ProcessError when it could not start, crashed or ran
    // past the limit.
    virtual QCoro::Task<int> run(QString program, QStringList arguments) = 0;

    // QProcess.
    static ProcessRunner &system();

    // True exactly when `program` ran and exited with 0; one that could not
    // run is the debug line "{who}: {program} failed: {why}".
    QCoro::Task<bool> succeeds(QString who, QString program, QStringList arguments);
};

} // namespace bridge
