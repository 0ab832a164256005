/*
 * Checks the clock abstraction: one-shot and periodic timers, sleeping coroutines, and a task
 * raced against a time limit. With the fake clock, time moves only through advance, so callbacks
 * and resumed coroutines have run by the time that call returns and can be checked at once. Small
 * coroutines supply tasks that give a value, throw or race, and Pending holds a running task so
 * that its outcome can be read later. One test sleeps on the system clock, and the last follows
 * the failure of a task that nobody awaits into the debug log.
 */
#include "fake_clock.h"
#include "pending.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "async/detached.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

namespace {
// The clock is held by reference across the suspension, so it must outlive the task. The tests
// declare it before the Pending that owns the task, and it is therefore destroyed after it.
QCoro::Task<int> valueAfter(Clock &clock, std::chrono::milliseconds delay, int value)
{
    co_await clock.sleep(delay);
    co_return value;
}

// The exception is thrown on resumption from the sleep, not at the call, so it travels inside the
// task to whoever awaits it.
QCoro::Task<int> failAfter(Clock &clock, std::chrono::milliseconds delay)
{
    co_await clock.sleep(delay);
    throw std::runtime_error("boom");
}

QCoro::Task<std::optional<int>> raced(Clock &clock, QCoro::Task<int> task,
                                      std::chrono::milliseconds limit)
{
    co_return co_await clock.withTimeout(std::move(task), limit);
}
} // namespace

class TestClock : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void timersFireInTimeOrderAndTiesInSetOrder()
    {
        test::FakeClock clock;
        QStringList fired;
        // The handles are kept because dropping one cancels its timer, as the reset below does on
        // purpose. "c" is set first but due last, so firing in set order alone would fail.
        auto c = clock.singleShot(300ms, [&] { fired << "c"; });
        auto a = clock.singleShot(100ms, [&] { fired << "a"; });
        auto b1 = clock.singleShot(200ms, [&] { fired << "b1"; });
        auto b2 = clock.singleShot(200ms, [&] { fired << "b2"; });
        auto cancelled = clock.singleShot(150ms, [&] { fired << "cancelled"; });
        cancelled.reset();
        clock.advance(250ms);
        QCOMPARE(fired, QStringList({"a", "b1", "b2"}));
        clock.advance(50ms);
        QCOMPARE(fired, QStringList({"a", "b1", "b2", "c"}));
    }

    void periodicTimerFiresEveryPeriodUntilDropped()
    {
        test::FakeClock clock;
        const QDateTime start = clock.now();
        QList<qint64> at;
        // The callback notes the virtual time it sees. One advance of 95 s must give 30000, 60000
        // and 90000, so the clock has to stand at each due time while the callback runs, not jump
        // to the end first.
        auto timer = clock.periodic(30s, [&] { at << start.msecsTo(clock.now()); });
        clock.advance(95s);
        QCOMPARE(at, QList<qint64>({30000, 60000, 90000}));
        timer.reset();
        clock.advance(60s);
        QCOMPARE(at.size(), 3);
        QCOMPARE(start.msecsTo(clock.now()), 155000);
    }

    void timerDroppedInsideItsOwnCallbackIsSafe()
    {
        test::FakeClock clock;
        int count = 0;
        std::unique_ptr<ClockTimer> timer;
        // The callback destroys the timer that is calling it. Left alone, the timer would fire
        // five times in the 5 s below.
        timer = clock.periodic(1s, [&] {
            ++count;
            timer.reset();
        });
        clock.advance(5s);
        QCOMPARE(count, 1);
    }

    void sleepResumesOnlyWhenVirtualTimeReachesIt()
    {
        test::FakeClock clock;
        test::Pending<int> pending(valueAfter(clock, 60s, 7));
        clock.advance(59999ms);
        QVERIFY(!pending.done());
        clock.advance(1ms);
        QVERIFY(pending.done());
        QCOMPARE(pending.get(), 7);
    }

    void withTimeout_data()
    {
        QTest::addColumn<int>("taskMs");
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<bool>("finishes");
        QTest::newRow("a task quicker than the limit gives its value") << 100 << 500 << true;
        QTest::newRow("a task slower than the limit gives none") << 900 << 500 << false;
        QTest::newRow("a task already done gives its value") << 0 << 500 << true;
    }

    void withTimeout()
    {
        QFETCH(int, taskMs);
        QFETCH(int, limitMs);
        QFETCH(bool, finishes);
        test::FakeClock clock;
        test::Pending<std::optional<int>> pending(
            raced(clock, valueAfter(clock, std::chrono::milliseconds(taskMs), 5),
                  std::chrono::milliseconds(limitMs)));
        // Advances to whichever comes first: 100 for 100 against 500, 500 for 900 against 500.
        // With a task time of 0 the clock does not move at all, and the result must be there all
        // the same.
        clock.advance(std::chrono::milliseconds(std::min(taskMs, limitMs)));
        QVERIFY(pending.done());
        const auto result = pending.get();
        QCOMPARE(result.has_value(), finishes);
        if (finishes)
            QCOMPARE(*result, 5);
        clock.advance(2s); // the loser finishing later changes nothing
        QCOMPARE(clock.pendingTimers(), 0);
    }

    void withTimeoutOfFinishedTasksRepeatedly()
    {
        test::FakeClock clock;
        for (int i = 0; i < 4; ++i) {
            // The value goes in as a parameter, which is copied into the coroutine's frame. A
            // capture would live in the temporary lambda, which is gone before the task is
            // awaited.
            auto ready = [](int v) -> QCoro::Task<int> { co_return v; }(i);
            const auto r = test::await(raced(clock, std::move(ready), 1s));
            QVERIFY(r.has_value());
            QCOMPARE(*r, i);
        }
    }

    void withTimeoutCarriesTheTasksError()
    {
        test::FakeClock clock;
        test::Pending<std::optional<int>> pending(raced(clock, failAfter(clock, 10ms), 1s));
        clock.advance(10ms);
        QVERIFY(pending.failed());
        QCOMPARE(QString::fromUtf8(pending.failure<std::runtime_error>().what()), "boom");
    }

    void systemClockSleepsForReal()
    {
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(test::await(valueAfter(Clock::system(), 30ms, 3)), 3);
        // 5 ms of room for a timer that fires slightly early. There is no upper bound, since a
        // busy machine may wake late.
        QVERIFY(elapsed.elapsed() >= 25);
    }

    void detachedTaskFailureIsLogged()
    {
        test::FakeClock clock;
        QStringList lines;
        setDebugLogSink([&](const QString &line) { lines << line; });
        startDetached([](Clock &c) -> QCoro::Task<> { co_await failAfter(c, 1s); }(clock),
                      QStringLiteral("[bridge] drain"));
        QVERIFY(lines.isEmpty());
        clock.advance(1s);
        // The sink refers to a local list, so it is removed before the comparison, which leaves
        // the function at once if it fails.
        setDebugLogSink({});
        QCOMPARE(lines, QStringList({"[bridge] drain failed: boom"}));
    }
};

QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
