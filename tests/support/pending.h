#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace bridge::test {

// Runs the real event loop until `done` holds; throws when the hard limit
// passes, so a hung coroutine fails its test instead of hanging the run.
// It sleeps between events: processEvents with a time limit would spin,
// taking a core from the servers and printers the test talks to.
inline void spinUntil(const std::function<bool()> &done,
                      std::chrono::milliseconds hardLimit = std::chrono::seconds(20))
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick; // what another thread changes is looked at again this often
    while (!done()) {
        if (timer.elapsed() > hardLimit.count())
            throw std::runtime_error("timed out waiting on the event loop");
        // What is already pending comes first; the timer only for a real wait.
        const bool waits = tick.isActive();
        QCoreApplication::processEvents(
            waits ? QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents : QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!waits)
            tick.start(20);
    }
}

// A started task whose outcome a test can look at while it is still running.
template <typename T> class Pending
{
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct State
    {
        bool done = false;
        std::optional<Value> value;
        std::exception_ptr error;
    };

public:
    explicit Pending(QCoro::Task<T> task) : m_state(std::make_shared<State>())
    {
        track(std::move(task), m_state);
    }

    [[nodiscard]] bool done() const { return m_state->done; }
    [[nodiscard]] bool failed() const { return m_state->done && m_state->error; }
    [[nodiscard]] std::exception_ptr error() const { return m_state->error; }

    // Waits for the end (real time, bounded) and gives the result or rethrows.
    Value get(std::chrono::milliseconds hardLimit = std::chrono::seconds(20))
    {
        auto state = m_state;
        spinUntil([state] { return state->done; }, hardLimit);
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        return *m_state->value;
    }

    // The failure the task ended with, as E; throws when it ended otherwise.
    template <typename E> E failure(std::chrono::milliseconds hardLimit = std::chrono::seconds(20))
    {
        try {
            get(hardLimit);
        } catch (const E &e) {
            return e;
        }
        throw std::runtime_error("the task did not fail with the expected error");
    }

private:
    static QCoro::Task<> track(QCoro::Task<T> task, std::shared_ptr<State> state)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                state->value = true;
            } else {
                state->value.emplace(co_await std::move(task));
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
    }

    std::shared_ptr<State> m_state;
};

// Runs a task to its end and gives its result.
template <typename T> auto await(QCoro::Task<T> task)
{
    return Pending<T>(std::move(task)).get();
}

} // namespace bridge::test
