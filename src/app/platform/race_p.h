/*
 * Lets a coroutine wait for the first of several competing outcomes. runRacer awaits a task and
 * stores its value or exception in the shared Race, and settle then resumes whoever waits through
 * RaceAwaiter. Outcomes that arrive later are dropped.
 */
#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace bridge::detail {

// Shared outcome of a task racing a deadline: whichever settles first wins.
template<typename T>
struct Race
{
    std::optional<T> value;
    std::exception_ptr error;
    bool settled = false;
    std::coroutine_handle<> waiter;

    void settle()
    {
        if (settled)
            return;
        // Set before resuming, because the waiter runs inside resume() and may look at the race at
        // once.
        settled = true;
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

struct Unit
{};

template<typename T>
struct RaceAwaiter
{
    // Not owning: the awaiting code must keep the race alive while suspended.
    Race<T> *race;
    bool await_ready() const noexcept { return race->settled; }
    void await_suspend(std::coroutine_handle<> h) noexcept { race->waiter = h; }
    void await_resume() const noexcept {}
};

// The shared_ptr is held by value in the coroutine frame, so a task that loses can still check the
// race when it ends.
template<typename T>
QCoro::Task<> runRacer(QCoro::Task<T> task, std::shared_ptr<Race<T>> race)
{
    try {
        auto value = co_await std::move(task);
        if (!race->settled) {
            race->value = std::move(value);
            race->settle();
        }
    } catch (...) {
        if (!race->settled) {
            race->error = std::current_exception();
            race->settle();
        }
    }
}

} // namespace bridge::detail
