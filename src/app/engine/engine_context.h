#pragma once

#include "async/life_cycle.h"
#include "async/shared_operation.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace bridge {

class Clock;

// What the engine lends each of its parts: the clock, the tickets of its one
// life cycle, and where a part's news goes. A part's work holds the ticket of
// the epoch it began in and touches nothing of its part once that is stale;
// the parts live exactly as long as the engine, whose end makes every ticket
// stale for good, so `ownerAlive()` also says the part is still there.
struct EngineContext
{
    Clock *clock = nullptr;
    const LifeCycle *lifeCycle = nullptr;
    // Running paired: neither stopped nor refused.
    std::function<bool()> running;
    // A line for the activity log; `detail` goes to the debug log only.
    std::function<void(const QString &message, const QString &detail)> log;
    // Something the screens show changed.
    std::function<void()> changed;

    [[nodiscard]] LifeCycle::Ticket ticket() const { return lifeCycle->ticket(); }
    void say(const QString &message) const { log(message, {}); }
};

// Joins the operation in `slot` when it belongs to `ticket`'s epoch; one of
// an earlier epoch is waited out first, and then a new one starts. The slot
// must live as long as `ticket`'s owner.
inline QCoro::Task<> joinOrStartIn(std::shared_ptr<SharedOperation> &slot, qint64 &slotEpoch,
                                   LifeCycle::Ticket ticket, std::function<QCoro::Task<>()> make)
{
    if (!ticket)
        co_return;
    while (slot && slotEpoch != ticket.epoch()) {
        std::shared_ptr<SharedOperation> earlier = slot;
        try {
            co_await earlier->wait();
        } catch (...) {
            // its own callers hear of it
        }
        if (!ticket)
            co_return;
    }
    if (!slot)
        slotEpoch = ticket.epoch();
    std::shared_ptr<SharedOperation> operation = SharedOperation::joinOrStart(
        slot, [ticket] { return ticket.ownerAlive(); }, make);
    co_await operation->wait();
}

} // namespace bridge
