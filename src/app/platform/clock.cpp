/*
 * Implements the clock on Qt timers, and the two coroutine helpers that work on top of any Clock.
 * A timer handle owns one running QTimer, and dropping the handle cancels it. sleep() suspends its
 * coroutine until a single-shot timer resumes it. Qt timers fire from the event loop of the thread
 * that made them, so that thread must run one.
 */
#include "platform/clock.h"

#include <QTimer>

namespace bridge {

namespace {

class QtClockTimer final : public ClockTimer
{
public:
    QtClockTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback)
        : m_timer(new QTimer)
    {
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setSingleShot(!periodic);
        m_timer->setInterval(interval);
        // The timer is also the context object, so the callback runs in the timer's own thread.
        QObject::connect(m_timer, &QTimer::timeout, m_timer, std::move(callback));
        m_timer->start();
    }

    ~QtClockTimer() override
    {
        // The handle is often dropped from inside its own callback, so the
        // QTimer goes later, never mid-emission.
        m_timer->stop();
        QObject::disconnect(m_timer, nullptr, nullptr, nullptr);
        m_timer->deleteLater();
    }

private:
    QTimer *m_timer;
};

class SystemClock final : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }

    std::unique_ptr<ClockTimer> singleShot(std::chrono::milliseconds delay,
                                           std::function<void()> callback) override
    {
        return std::make_unique<QtClockTimer>(delay, false, std::move(callback));
    }

    std::unique_ptr<ClockTimer> periodic(std::chrono::milliseconds period,
                                         std::function<void()> callback) override
    {
        return std::make_unique<QtClockTimer>(period, true, std::move(callback));
    }
};

// Suspends a coroutine until `clock` has counted off `delay`. The timer handle is kept in the
// sleeping coroutine's frame through `timer`, so destroying that frame early cancels the wake-up.
struct SleepAwaiter
{
    Clock *clock;
    std::chrono::milliseconds delay;
    std::unique_ptr<ClockTimer> *timer;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        *timer = clock->singleShot(delay, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};

QCoro::Task<detail::Unit> asUnit(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return detail::Unit{};
}

} // namespace

QCoro::Task<> Clock::sleep(std::chrono::milliseconds delay)
{
    // A named awaiter: GCC 12 mishandles non-trivial temporaries in co_await.
    std::unique_ptr<ClockTimer> timer;
    SleepAwaiter awaiter{this, delay, &timer};
    co_await awaiter;
}

// Gives the task an empty result so that the template can race it: an optional with a Unit means
// finished, an empty one means the limit passed. An error thrown within the limit reaches the
// caller as an exception, not as false.
QCoro::Task<bool> Clock::withTimeout(QCoro::Task<> task, std::chrono::milliseconds limit)
{
    const auto result = co_await withTimeout(asUnit(std::move(task)), limit);
    co_return result.has_value();
}

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}

} // namespace bridge
