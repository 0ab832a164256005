#pragma once

#include "fake_clock.h"
#include "async/life_cycle.h"
#include "engine/engine_context.h"

#include <QStringList>

#include <QCoro/QCoroTask>

namespace bridge::test {

// What the engine lends a part, for a part driven on its own: a fake clock,
// a life cycle, and what the part says and tells, recorded. The owner of the
// part ends the life cycle before the part goes, as the engine does.
struct PartContext
{
    FakeClock clock;
    LifeCycle lifeCycle;
    bool running = true;
    QStringList said;
    int changes = 0;

    EngineContext context()
    {
        return EngineContext{&clock, &lifeCycle, [this] { return running; },
                             [this](const QString &message, const QString &) { said << message; },
                             [this] { ++changes; }};
    }
    [[nodiscard]] LifeCycle::Ticket ticket() const { return lifeCycle.ticket(); }
};

// A hook's work that is done at once.
inline QCoro::Task<> doneAtOnce()
{
    co_return;
}

} // namespace bridge::test
