#pragma once

#include "async/shared_operation.h"

#include <QtGlobal>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace bridge {

// The one owner of an object's life cycle. Transitions (start, stop,
// rebuild, …) run one at a time, and each opens a new epoch: work dated by an
// earlier epoch sees its ticket go stale and touches nothing of the object
// after its next wait. A queued transition waits for the one under way; a
// superseding one (a stop, an unpairing) makes everything under way stale at
// once, drops the queued ones, and runs without waiting, since nothing stale
// may act any more.
//
// Tickets hold shared state, so they may be checked after the object is gone:
// `end()` (from its destructor) makes every ticket stale for good.
class LifeCycle
{
    struct State
    {
        qint64 epoch = 0;
        qint64 supersedes = 0; // how many superseding transitions were asked for
        bool ended = false;
        std::shared_ptr<SharedOperation> current;
    };

public:
    enum class Entry { queue, supersede };

    // What one piece of work holds: true while its epoch is the current one.
    class Ticket
    {
    public:
        Ticket() = default;
        explicit operator bool() const
        {
            return m_state && !m_state->ended && m_state->epoch == m_epoch;
        }
        [[nodiscard]] qint64 epoch() const { return m_epoch; }
        // The owner still exists, though this ticket's epoch may have ended.
        [[nodiscard]] bool ownerAlive() const { return m_state && !m_state->ended; }

    private:
        friend class LifeCycle;
        Ticket(std::shared_ptr<const State> state, qint64 epoch)
            : m_state(std::move(state)), m_epoch(epoch)
        {
        }
        std::shared_ptr<const State> m_state;
        qint64 m_epoch = 0;
    };

    LifeCycle() = default;
    ~LifeCycle() { end(); }
    LifeCycle(const LifeCycle &) = delete;
    LifeCycle &operator=(const LifeCycle &) = delete;

    // A ticket for work that starts now, in the current epoch.
    [[nodiscard]] Ticket ticket() const { return {m_state, m_state->epoch}; }

    // Runs `body` as a transition with the ticket of its own new epoch.
    // Completes when the body does, or at once when a superseding transition
    // was asked for while this one waited for its turn, or when `needed`
    // says on its turn that there is nothing to do (the epoch then goes on).
    QCoro::Task<> run(Entry entry, std::function<QCoro::Task<>(Ticket)> body,
                      std::function<bool()> needed = {})
    {
        std::shared_ptr<State> state = m_state;
        const qint64 supersedes = state->supersedes;
        if (entry == Entry::supersede) {
            ++state->supersedes;
        } else {
            while (state->current && !state->current->isDone()) {
                std::shared_ptr<SharedOperation> before = state->current;
                try {
                    co_await before->wait();
                } catch (...) {
                    // its caller hears of it
                }
            }
            if (state->ended || state->supersedes != supersedes)
                co_return; // a stop or an unpairing came after this was asked for
        }
        if (needed && !needed())
            co_return;
        const Ticket ticket(state, ++state->epoch);
        std::shared_ptr<SharedOperation> operation = SharedOperation::start(body(ticket));
        if (ticket) // a superseding transition may have come in the body's first steps
            state->current = operation;
        co_await operation->wait();
    }

    // A transition is under way.
    [[nodiscard]] bool isChanging() const
    {
        return m_state->current && !m_state->current->isDone();
    }

    void end() { m_state->ended = true; }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace bridge
