#pragma once

#include "platform/process_runner.h"

#include <QList>

#include <functional>

namespace bridge::test {

// Records every run; `answer` decides each exit code (0 unless set) and may
// throw ProcessError as a program that cannot start.
class FakeProcessRunner final : public ProcessRunner
{
public:
    struct Run
    {
        QString program;
        QStringList arguments;
    };

    QCoro::Task<int> run(QString program, QStringList arguments) override
    {
        runs.append({program, arguments});
        const int code = answer ? answer(program, arguments) : 0;
        co_return code;
    }

    QList<Run> runs;
    std::function<int(const QString &, const QStringList &)> answer;
};

} // namespace bridge::test
