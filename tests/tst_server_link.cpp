/*
 * Tests the server link for how long it waits after each failure and for when it reports sleep or
 * asks for a rebuilt connection. Each test builds a fresh Link, whose in-memory server gives the
 * replies and whose hooks count what the server link asks of its owner. The test then makes
 * refreshes fail or succeed and moves a simulated clock, so minutes of waiting take no real time.
 * Results are read from the counters, the status and the lines collected in part.said.
 */
#include "fake_bridge_server.h"
#include "part_context.h"
#include "pending.h"
#include "engine/server_link.h"
#include "engine/waiting_tickets.h"
#include "server/bridge_api_client.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using Reply = test::FakeBridgeServer::Reply;

namespace {

// Turns refresh, which yields a value, into the plain Task<> that the retry hook returns. The
// ticket is taken by value so it lives in the coroutine frame, while the link is only referenced
// and must outlive the task.
QCoro::Task<> refreshing(ServerLink &link, LifeCycle::Ticket ticket)
{
    co_await link.refresh(ticket);
}

// The server link on its own: a server in memory, and hooks that count.
struct Link
{
    explicit Link(Jitter jitter = Jitter::fixed(0))
    {
        server.printers = {test::FakeBridgeServer::printer(1, "10.0.0.11")};
        server.session = test::FakeBridgeServer::sessionWith("shop.test", 443, {}, "b", false);
        // The hooks are matched by position, so a new one must go in the same place here as in
        // ServerLink::Hooks. They capture this, which is why Link can't be copied. The retry hook
        // dereferences link, so it may run only once the assignment below is done.
        ServerLink::Hooks hooks{[](QList<BridgePrinter>) { return test::doneAtOnce(); },
                                [this] { ++refreshed; },
                                [this] {
                                    ++retries;
                                    return refreshing(*link, part.ticket());
                                },
                                [this] {
                                    ++drains;
                                    return test::doneAtOnce();
                                },
                                [this] {
                                    ++wakes;
                                    return test::doneAtOnce();
                                },
                                [this] {
                                    ++rebuilds;
                                    return test::doneAtOnce();
                                },
                                [](bool) {},
                                [this] { ++refusals; },
                                [] { return true; },
                                [] { return true; },
                                [this] { return status; },
                                [this](BridgeStatus next) { status = next; }};
        link = std::make_unique<ServerLink>(
            part.context(), std::move(hooks), waiting,
            [this](const QString &url, const QString &token) {
                return std::make_unique<BridgeApiClient>(url, token, server.client(part.clock));
            },
            std::move(jitter));
        // The token has to be the one the fake server was built with, and the host is the one in
        // its session.
        link->replaceClient("https://shop.test", "tok-1");
    }
    // Ends the life cycle while all members still exist. After that link goes first, being
    // declared last, so the part, server and counters its hooks reach outlive it.
    ~Link() { part.lifeCycle.end(); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Stays in force for each later request until intercept is replaced or cleared.
    void failEverything()
    {
        server.intercept = [](const auto &) {
            return std::optional(Reply::json(500, "{\"message\":\"boom\"}"));
        };
    }
    bool refresh() { return test::await(link->refresh(part.ticket())); }
    [[nodiscard]] QStringList retryLines() const { return part.said.filter("Retrying in"); }

    test::PartContext part;
    test::FakeBridgeServer server{"tok-1"};
    WaitingTickets waiting;
    BridgeStatus status = BridgeStatus::starting;
    int refreshed = 0, retries = 0, drains = 0, wakes = 0, rebuilds = 0, refusals = 0;
    std::unique_ptr<ServerLink> link;
};

} // namespace

// The retry ladder and the watchdog, driven without the rest of the engine.
class TestServerLink : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Bridges that lost the server together retry spread over a tenth of
    // each step; a ticket known to wait keeps each step at 30 s at most.
    void eachRetryWaitsItsStepAndARandomPart_data()
    {
        QTest::addColumn<double>("share");
        QTest::addColumn<bool>("ticketWaits");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("no random part keeps the ladder as it was")
            << 0.0 << false << QStringList{"5s", "15s", "30s", "60s", "120s", "300s", "300s"};
        // The lines fit step × (1 + 0.1 × share), rounded to the nearest second: 15 s becomes
        // 16.4985 and shows as 16s, 30 s becomes 32.997 and shows as 33s.
        QTest::newRow("the largest random part stays under a tenth")
            << 0.999 << false << QStringList{"5s", "16s", "33s", "66s", "132s", "330s", "330s"};
        QTest::newRow("a ticket waiting on the server")
            << 0.0 << true << QStringList{"5s", "15s", "30s", "30s", "30s", "30s", "30s"};
    }

    void eachRetryWaitsItsStepAndARandomPart()
    {
        QFETCH(double, share);
        QFETCH(bool, ticketWaits);
        QFETCH(QStringList, lines);
        Link l(Jitter::fixed(share));
        if (ticketWaits)
            l.waiting.announced(l.part.clock.now());
        l.failEverything();
        // The clock stands still here, so no armed step fires and each pass is one failure
        // climbing one step. A true from refresh doesn't mean success, as the server answers 500
        // throughout.
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY(l.refresh());
        QStringList expected;
        for (const QString &line : lines)
            expected << "Retrying in " + line + ".";
        QCOMPARE(l.retryLines(), expected);
        QCOMPARE(l.status, BridgeStatus::serverTrouble);
        QCOMPARE(*l.link->lastError(), "The server had a problem.");
        QCOMPARE(l.refreshed, 0);
    }

    // The armed step refreshes; once that succeeds a drain follows. While it
    // fails, no drain.
    void theArmedRetryRefreshesThenDrains()
    {
        Link l;
        l.failEverything();
        QVERIFY(l.refresh());
        // Reaching the armed time calls the retry hook, which refreshes again. That second failure
        // arms the 15 s step.
        l.part.clock.advance(5s);
        QCOMPARE(l.retries, 1);
        QCOMPARE(l.drains, 0);
        QCOMPARE(l.retryLines().last(), "Retrying in 15s.");

        l.server.intercept = {};
        l.part.clock.advance(15s);
        QCOMPARE(l.retries, 2);
        QCOMPARE(l.drains, 1);
        QCOMPARE(l.refreshed, 1);
        QVERIFY(!l.link->lastError());
        QCOMPARE(l.status, BridgeStatus::idle);
        // The ladder goes on until a pull succeeds too.
        l.failEverything();
        // The two failures above used 5 s and 15 s, so this third one gets 30 s even though a
        // refresh succeeded in between. Only pulled() sends the ladder back to 5 s.
        QVERIFY(l.refresh());
        QCOMPARE(l.retryLines().last(), "Retrying in 30s.");
        l.link->pulled();
        QVERIFY(l.refresh());
        QCOMPARE(l.retryLines().last(), "Retrying in 5s.");
    }

    // A failed pull arms the ladder unless a step is armed already; one armed
    // further off than a waiting ticket may wait is brought nearer.
    void aFailedPullKeepsAnArmedStepUnlessTooFarForAWaitingTicket()
    {
        Link l;
        l.failEverything();
        for (int i = 0; i < 6; ++i)
            QVERIFY(l.refresh()); // the ladder is at 300 s
        const qsizetype armed = l.retryLines().size();
        // The 300 s step is still armed because the clock hasn't moved, so this failure adds no
        // line. With a ticket waiting, the same call replaces it with 30 s.
        l.link->pullFailed(BridgeApiException("boom", 500));
        QCOMPARE(l.retryLines().size(), armed);
        l.waiting.announced(l.part.clock.now());
        l.link->pullFailed(BridgeApiException("boom", 500));
        QCOMPARE(l.retryLines().size(), armed + 1);
        QCOMPARE(l.retryLines().last(), "Retrying in 30s.");
    }

    // A 401 is passed on through the refusal hook and arms no retry. The hook here only counts, so
    // the test itself has to clear running.
    void aRefusalIsTheEnginesToHandle()
    {
        Link l;
        l.server.intercept = [](const auto &) { return std::optional(Reply::json(401, "{}")); };
        l.part.running = false; // as the engine leaves it once refused
        QVERIFY(l.refresh());
        QCOMPARE(l.refusals, 1);
        QVERIFY(l.retryLines().isEmpty());
    }

    void sleepIsNoticedAfterMoreThan120Seconds_data()
    {
        QTest::addColumn<int>("gapSeconds");
        QTest::addColumn<bool>("asleep");
        QTest::newRow("121 s between ticks is sleep") << 121 << true;
        QTest::newRow("exactly 120 s is not") << 120 << false;
    }

    void sleepIsNoticedAfterMoreThan120Seconds()
    {
        QFETCH(int, gapSeconds);
        QFETCH(bool, asleep);
        Link l;
        QVERIFY(l.refresh());
        l.link->startWatchdog();
        // The jump moves the wall clock without letting timers run, as sleep does. For 121 the
        // jump is 61 s, and the 60 s advance then brings the tick with a gap of 121 s; for 120
        // it's 60 + 60, just on the limit.
        l.part.clock.jumpWallClock(std::chrono::seconds(gapSeconds) - 60s);
        l.part.clock.advance(60s);
        QCOMPARE(l.wakes, asleep ? 1 : 0);
        QCOMPARE(
            l.part.said.contains("This device was asleep — re-checking the network and printers."),
            asleep);
        QCOMPARE(l.rebuilds, 0);
    }

    void aLongRunOfFailuresRebuildsAtSixMinutes_data()
    {
        QTest::addColumn<int>("lastSuccessSeconds"); // after the watchdog was armed
        QTest::addColumn<bool>("rebuildAt360");
        QTest::newRow("6 min without success rebuilds") << 0 << true;
        QTest::newRow("5 min 59 s does not") << 1 << false;
    }

    // Both rows end 360 s after the watchdog was armed, and only the last success moves. With 0
    // that is 360 s without success and a rebuild; with 1 it's 359 s and none. Time passes by
    // advance alone, so no gap looks like sleep and wakes stays 0.
    void aLongRunOfFailuresRebuildsAtSixMinutes()
    {
        QFETCH(int, lastSuccessSeconds);
        QFETCH(bool, rebuildAt360);
        Link l;
        QVERIFY(l.refresh());
        l.link->startWatchdog();
        l.part.clock.advance(std::chrono::seconds(lastSuccessSeconds));
        QVERIFY(l.refresh());
        l.server.intercept = test::FakeBridgeServer::unreachable;
        l.part.clock.advance(360s - std::chrono::seconds(lastSuccessSeconds));
        QCOMPARE(l.rebuilds, rebuildAt360 ? 1 : 0);
        QCOMPARE(l.part.said.contains("Nothing has succeeded for 6m — rebuilding the connection."),
                 rebuildAt360);
        QCOMPARE(l.wakes, 0);
    }
};

// Runs the tests with an event loop but no GUI. The moc include below is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestServerLink)
#include "tst_server_link.moc"
