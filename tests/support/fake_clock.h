#pragma once

#include "platform/clock.h"

#include <map>
#include <memory>

namespace bridge::test {

// A Clock whose time moves only when the test advances it. advance() fires
// the due timers in time order (ties in the order they were set) and runs the
// event loop after each, so coroutines resumed by a timer get to run.
class FakeClock final : public Clock
{
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 1, 5), QTime(9, 0)));
    ~FakeClock() override;

    QDateTime now() const override;
    std::unique_ptr<ClockTimer> singleShot(std::chrono::milliseconds delay,
                                           std::function<void()> callback) override;
    std::unique_ptr<ClockTimer> periodic(std::chrono::milliseconds period,
                                         std::function<void()> callback) override;

    void advance(std::chrono::milliseconds by);
    // Moves the wall clock without firing timers, as a machine waking from sleep sees it.
    void jumpWallClock(std::chrono::milliseconds by);
    [[nodiscard]] int pendingTimers() const;

    struct Timers;

private:
    std::unique_ptr<ClockTimer> add(std::chrono::milliseconds delay,
                                    std::chrono::milliseconds period,
                                    std::function<void()> callback);

    QDateTime m_start;
    std::shared_ptr<Timers> m_timers;
};

} // namespace bridge::test
