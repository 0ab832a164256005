#pragma once

#include "app_export.h"
#include "async/race_p.h"

#include <QDateTime>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace bridge {

// A pending timer of a Clock; destroying the handle cancels the timer.
class APP_EXPORT ClockTimer
{
public:
    virtual ~ClockTimer() = default;
};

// Every timer, delay, time-out and "now" of the bridge goes through a Clock so
// that tests can run long waits in virtual time.
class APP_EXPORT Clock
{
public:
    virtual ~Clock() = default;

    [[nodiscard]] virtual QDateTime now() const = 0;
    [[nodiscard]] virtual std::unique_ptr<ClockTimer>
    singleShot(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
    [[nodiscard]] virtual std::unique_ptr<ClockTimer> periodic(std::chrono::milliseconds period,
                                                               std::function<void()> callback) = 0;

    QCoro::Task<> sleep(std::chrono::milliseconds delay);

    // Waits for `task` at most `limit`; none when the limit passed first. The
    // task itself is left to finish on its own, its result ignored.
    template <typename T>
    QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit);
    // For a task without a result: true when it finished within the limit.
    QCoro::Task<bool> withTimeout(QCoro::Task<> task, std::chrono::milliseconds limit);

    // The wall clock and Qt timers.
    static Clock &system();
};

template <typename T>
QCoro::Task<std::optional<T>> Clock::withTimeout(QCoro::Task<T> task,
                                                 std::chrono::milliseconds limit)
{
    auto race = std::make_shared<detail::Race<T>>();
    detail::runRacer(std::move(task), race);
    if (!race->settled.isOpen()) {
        auto timer = singleShot(limit, [race] { race->settled.open(); });
        co_await race->settled.wait();
    }
    if (race->error)
        std::rethrow_exception(race->error);
    co_return std::move(race->value);
}

} // namespace bridge
