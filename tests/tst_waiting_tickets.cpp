#include "engine/waiting_tickets.h"

#include <QtTest>

using namespace bridge;
using Count = WaitingTickets::Count;

// What the bridge knows to wait, driven alone: on the server until a pull
// takes it, and for a printer that takes nothing now.
class TestWaitingTickets : public QObject
{
    Q_OBJECT

    const QDateTime t0 = QDateTime(QDate(2026, 1, 5), QTime(19, 34));
    QDateTime at(int minutes) const { return t0.addSecs(minutes * 60); }

private Q_SLOTS:
    void aTicketHandedBackTwiceWaitsOnceSinceTheFirstTime()
    {
        WaitingTickets waiting;
        waiting.handedBack(1, 18, at(0));
        waiting.handedBack(1, 18, at(2));
        waiting.handedBack(1, 19, at(1));
        QCOMPARE(waiting.forPrinter(1), (Count{2, at(0)}));
        QCOMPARE(waiting.forPrinter(2), Count{});
        QCOMPARE(waiting.onServer(), Count{});
        waiting.printed(1);
        QCOMPARE(waiting.forPrinter(1), Count{});
    }

    // Announced tickets a pull did not take: whose they are depends on the
    // printers it left out.
    void whatAPullDidNotTake_data()
    {
        QTest::addColumn<int>("taken");
        QTest::addColumn<QList<qint64>>("leftOut");
        QTest::addColumn<int>("forPrinter1");
        QTest::addColumn<int>("onServer");
        QTest::newRow("one printer left out: all three are its") << 0 << QList<qint64>{1} << 3 << 0;
        QTest::newRow("what the pull took is not counted") << 2 << QList<qint64>{1} << 1 << 0;
        QTest::newRow("several left out: they wait on the server, no one's")
            << 0 << QList<qint64>{1, 2} << 0 << 3;
        QTest::newRow("none left out: nothing is known to wait") << 0 << QList<qint64>{} << 0 << 0;
    }

    void whatAPullDidNotTake()
    {
        QFETCH(int, taken);
        QFETCH(QList<qint64>, leftOut);
        QFETCH(int, forPrinter1);
        QFETCH(int, onServer);
        WaitingTickets waiting;
        for (int i = 0; i < 3; ++i)
            waiting.announced(at(i));
        QCOMPARE(waiting.onServer(), (Count{3, at(0)}));
        waiting.pulled(3, taken, {3}, QSet<qint64>(leftOut.cbegin(), leftOut.cend()), at(9));
        QCOMPARE(waiting.forPrinter(1).tickets, forPrinter1);
        QCOMPARE(waiting.forPrinter(1).since,
                 forPrinter1 > 0 ? std::optional(at(0)) : std::nullopt);
        QCOMPARE(waiting.onServer().tickets, onServer);
        QCOMPARE(waiting.onServer().since, onServer > 0 ? std::optional(at(0)) : std::nullopt);
    }

    void aTicketAnnouncedAfterThePullWentOutStaysOnTheServer()
    {
        WaitingTickets waiting;
        waiting.announced(at(0));
        const int answered = waiting.announcedCount();
        waiting.announced(at(1)); // while the pull is on its way
        waiting.pulled(answered, 1, {1, 2}, {}, at(9));
        QCOMPARE(waiting.onServer(), (Count{1, at(1)}));
    }

    // A poll, or a drain for another reason, took the ticket just before
    // its announcement came: the announcement is not a ticket more.
    void anAnnouncementOfATicketAlreadyPulledIsNotCounted()
    {
        WaitingTickets waiting;
        waiting.pulled(0, 1, {1}, {2}, t0);
        waiting.announced(t0.addSecs(2));
        QCOMPARE(waiting.onServer(), Count{});
        waiting.pulled(0, 1, {1}, {2}, t0);
        waiting.announced(t0.addSecs(11)); // too late to be that one
        QCOMPARE(waiting.onServer(), (Count{1, t0.addSecs(11)}));
    }

    void aPullNamingAPrinterAgainTakesWhatWaitedForIt()
    {
        WaitingTickets waiting;
        waiting.handedBack(1, 18, at(0));
        waiting.announced(at(1));
        waiting.pulled(1, 0, {2}, {1}, at(9));
        QCOMPARE(waiting.forPrinter(1), (Count{2, at(0)}));
        waiting.pulled(0, 0, {1, 2}, {}, at(9));
        QCOMPARE(waiting.forPrinter(1), Count{});
    }

    // A pull that passed a printer still printing its last ticket cannot
    // tell whose the announcement was: the pull once its lane ends does.
    void aPullPastABusyPrinterLeavesItsAnnouncementForTheNext()
    {
        WaitingTickets waiting;
        waiting.announced(at(0));
        waiting.pulled(1, 0, {}, {}, at(1), true); // Kitchen busy
        QCOMPARE(waiting.onServer().tickets, 1);
        waiting.pulled(1, 0, {}, {1}, at(2)); // its lane ended and it is held
        QCOMPARE(waiting.forPrinter(1), (WaitingTickets::Count{1, at(0)}));
        QCOMPARE(waiting.onServer().tickets, 0);
    }

    void ticketsOfSeveralHeldPrintersWaitUntilAPullNamesThemAll()
    {
        WaitingTickets waiting;
        waiting.announced(at(0));
        waiting.pulled(1, 0, {3}, {1, 2}, at(9));
        waiting.pulled(0, 0, {1, 3}, {2}, at(9)); // Bar is still left out
        QCOMPARE(waiting.onServer(), (Count{1, at(0)}));
        waiting.pulled(0, 0, {1, 2, 3}, {}, at(9));
        QCOMPARE(waiting.onServer(), Count{});
    }
};

QTEST_GUILESS_MAIN(TestWaitingTickets)
#include "tst_waiting_tickets.moc"
