/*
 * Keeps time as a count of milliseconds that moves only inside advance. singleShot and periodic
 * both go through add, which files an entry in a table and returns a FakeTimer holding the entry's
 * id; destroying that handle removes the entry. advance sets elapsed to each due time before it
 * runs the callback, so now() read there gives the moment the timer was due.
 */
#include "fake_clock.h"

#include <QCoreApplication>

namespace bridge::test {

using std::chrono::milliseconds;

struct FakeClock::Timers
{
    struct Entry
    {
        milliseconds due;
        milliseconds period; // zero for one-shot
        std::shared_ptr<std::function<void()>> callback;
    };
    milliseconds elapsed{0};
    milliseconds wallOffset{0};
    quint64 nextId = 0;
    std::map<quint64, Entry> entries; // id order is the order timers were set
};

namespace {
class FakeTimer final : public ClockTimer
{
public:
    FakeTimer(std::weak_ptr<FakeClock::Timers> timers, quint64 id)
        : m_timers(std::move(timers)), m_id(id)
    {
    }
    ~FakeTimer() override
    {
        // A handle may outlive the clock, in which case the lock fails. Erasing the id of a
        // one-shot that has already fired does nothing.
        if (auto timers = m_timers.lock())
            timers->entries.erase(m_id);
    }

private:
    std::weak_ptr<FakeClock::Timers> m_timers;
    quint64 m_id;
};

void runEventLoop()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // processEvents leaves deleteLater objects alone, so they are flushed separately.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
} // namespace

FakeClock::FakeClock(QDateTime start)
    : m_start(std::move(start)), m_timers(std::make_shared<Timers>())
{
}

FakeClock::~FakeClock() = default;

QDateTime FakeClock::now() const
{
    return m_start.addMSecs((m_timers->elapsed + m_timers->wallOffset).count());
}

std::unique_ptr<ClockTimer> FakeClock::singleShot(milliseconds delay,
                                                  std::function<void()> callback)
{
    return add(delay, milliseconds(0), std::move(callback));
}

std::unique_ptr<ClockTimer> FakeClock::periodic(milliseconds period, std::function<void()> callback)
{
    // At least 1 ms, because a period of zero marks a one-shot. periodic(0) followed by advance(3)
    // fires at 0, 1, 2 and 3.
    return add(period, std::max(period, milliseconds(1)), std::move(callback));
}

std::unique_ptr<ClockTimer> FakeClock::add(milliseconds delay, milliseconds period,
                                           std::function<void()> callback)
{
    const quint64 id = m_timers->nextId++;
    m_timers->entries.emplace(
        id, Timers::Entry{m_timers->elapsed + std::max(delay, milliseconds(0)), period,
                          std::make_shared<std::function<void()>>(std::move(callback))});
    return std::make_unique<FakeTimer>(m_timers, id);
}

void FakeClock::advance(milliseconds by)
{
    const milliseconds target = m_timers->elapsed + by;
    // Work already queued runs before time moves, so the timers it sets count from the old
    // elapsed.
    runEventLoop();
    for (;;) {
        auto next = m_timers->entries.end();
        // The search starts afresh after each callback, which may have added or cancelled timers.
        for (auto it = m_timers->entries.begin(); it != m_timers->entries.end(); ++it) {
            if (it->second.due <= target &&
                (next == m_timers->entries.end() || it->second.due < next->second.due))
                next = it;
        }
        if (next == m_timers->entries.end())
            break;
        m_timers->elapsed = next->second.due;
        const auto callback = next->second.callback; // the entry may go inside the call
        // Rescheduled or erased before the call, since the iterator may be invalid after it. A 40
        // ms period under advance(100) fires at 40 and 80 and is left due at 120.
        if (next->second.period.count() > 0)
            next->second.due += next->second.period;
        else
            m_timers->entries.erase(next);
        (*callback)();
        runEventLoop();
    }
    m_timers->elapsed = target;
    runEventLoop();
}

void FakeClock::jumpWallClock(milliseconds by)
{
    m_timers->wallOffset += by;
}

int FakeClock::pendingTimers() const
{
    return static_cast<int>(m_timers->entries.size());
}

} // namespace bridge::test
