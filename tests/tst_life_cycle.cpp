/*
 * Drives LifeCycle through overlapping transitions and checks which bodies run and which tickets
 * stay valid. Each Step supplies a body that stores its ticket and then waits at a gate, so a test
 * can hold one transition open while it asks for another. A ticket turns false once a later
 * transition begins or the LifeCycle is destroyed, and ownerAlive tells these two apart.
 */
#include "pending.h"
#include "async/latch.h"
#include "async/life_cycle.h"

#include <QtTest>

#include <memory>

using namespace bridge;
using Entry = LifeCycle::Entry;

namespace {

// A transition body that records its ticket and runs until its gate opens.
struct Step
{
    // Gate and ticket are shared with the body, so the test can open the one and read the other
    // while the body is suspended.
    std::shared_ptr<Latch> gate = std::make_shared<Latch>();
    std::shared_ptr<std::optional<LifeCycle::Ticket>> ticket =
        std::make_shared<std::optional<LifeCycle::Ticket>>();

    std::function<QCoro::Task<>(LifeCycle::Ticket)> body() const
    {
        // The ticket is stored before the wait, so ran() is already true while the gate is shut.
        return [gate = gate, ticket = ticket](LifeCycle::Ticket given) -> QCoro::Task<> {
            *ticket = given;
            co_await gate->wait();
        };
    }
    [[nodiscard]] bool ran() const { return ticket->has_value(); }
    // ran() comes first because an empty optional must not be dereferenced.
    [[nodiscard]] bool current() const { return ran() && bool(**ticket); }
};

} // namespace

// Transitions one at a time, and work dated by the epoch it began in.
class TestLifeCycle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aQueuedTransitionWaitsForTheOneUnderWay()
    {
        LifeCycle life;
        const LifeCycle::Ticket before = life.ticket();
        Step first, second;
        test::Pending<void> a(life.run(Entry::queue, first.body()));
        test::Pending<void> b(life.run(Entry::queue, second.body()));
        QVERIFY(first.current() && !second.ran());
        QVERIFY(!before); // work of the epoch before the first is stale
        QVERIFY(life.isChanging());
        first.gate->open();
        QVERIFY(a.done());
        // The first task being done does not mean the second body has begun, so the test waits for
        // that.
        test::spinUntil([&] { return second.ran(); });
        QVERIFY(!first.current() && second.current());
        second.gate->open();
        b.get();
        QVERIFY(!life.isChanging());
    }

    void aSupersedingTransitionTakesOverAtOnceAndDropsTheQueued()
    {
        LifeCycle life;
        Step start, queued, stop;
        test::Pending<void> a(life.run(Entry::queue, start.body()));
        test::Pending<void> b(life.run(Entry::queue, queued.body()));
        // The queued step's gate stays shut throughout, so b can finish only if its body is
        // skipped.
        test::Pending<void> c(life.run(Entry::supersede, stop.body()));
        QVERIFY(stop.current());   // no wait for the start
        QVERIFY(!start.current()); // the start's work is stale from now on
        start.gate->open();
        stop.gate->open();
        a.get();
        b.get();
        c.get();
        QVERIFY(!queued.ran()); // asked for before the stop: dropped
    }

    void aTransitionWithNothingToDoKeepsTheEpoch()
    {
        LifeCycle life;
        Step running;
        test::Pending<void> a(life.run(Entry::queue, running.body()));
        running.gate->open();
        a.get();
        const LifeCycle::Ticket work = life.ticket();
        Step again;
        test::await(life.run(Entry::queue, again.body(), [] { return false; }));
        QVERIFY(!again.ran());
        // The epoch a transition opens outlasts its body: the ticket given to running and the one
        // taken after it both still hold.
        QVERIFY(work && running.current());
    }

    void endingMakesEveryTicketStaleButTellsTheOwnerIsGone()
    {
        // Held by pointer so the test can destroy it while tickets and a suspended body remain.
        auto life = std::make_unique<LifeCycle>();
        const LifeCycle::Ticket work = life->ticket();
        QVERIFY(work && work.ownerAlive());
        Step superseded;
        test::Pending<void> a(life->run(Entry::queue, superseded.body()));
        Step stop;
        stop.gate->open();
        test::await(life->run(Entry::supersede, stop.body()));
        QVERIFY(!**superseded.ticket && (*superseded.ticket)->ownerAlive()); // stale, owner here
        life.reset();
        QVERIFY(!work && !work.ownerAlive());
        // This body is still waiting although its LifeCycle is gone, and its task must finish all
        // the same.
        superseded.gate->open();
        a.get();
    }
};

QTEST_GUILESS_MAIN(TestLifeCycle)
#include "tst_life_cycle.moc"
