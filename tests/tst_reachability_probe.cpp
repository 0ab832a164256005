/*
 * Exercises the choice of a local source address for reaching a printer, from the pure helpers
 * (wave building, private ranges, /24 match) up to whole probes over loopback sockets. In the race
 * and probe tests, time comes from a fake clock, so a time-out passes only when a test advances
 * it. The address lister and the connector are passed in as callables: the race scripts its
 * connector, while the loopback tests supply none and meet real sockets. Those tests start the
 * coroutine inside a Pending, move the clock, and only then read the result.
 */
#include "fake_clock.h"
#include "fake_printer.h"
#include "pending.h"
#include "models/network_snapshot.h"
#include "printing/reachability_probe.h"
#include "printing/reachability_probe_p.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using probe_detail::Candidate;

namespace {

// Turns a wave into one line of text so that a row can state both its members and their order. A
// candidate without an address prints as "default", and an empty wave gives "".
QString show(const QList<Candidate> &wave)
{
    QStringList out;
    for (const Candidate &c : wave)
        out << c.value_or(QStringLiteral("default"));
    return out.join(' ');
}

BridgePrinter printerAt(qint64 id, const QString &ip)
{
    BridgePrinter p;
    p.id = id;
    p.ip = ip;
    return p;
}

// The lister has no suspension point before its co_return, so it adds no clock time to a probe.
ReachabilityProbe::AddressLister listing(QStringList addresses)
{
    return [addresses]() -> QCoro::Task<QStringList> { co_return addresses; };
}

// Scripted attempts: each candidate answers after its delay on the fake clock.
struct ScriptedAttempt
{
    std::chrono::milliseconds after;
    bool connects;
};

} // namespace

// One clock serves all the slots and is not reset between rows, so a test must measure from its
// own start time, not from zero.
class TestReachabilityProbe : public QObject
{
    Q_OBJECT

    test::FakeClock clock;

private Q_SLOTS:
    void waves_data()
    {
        QTest::addColumn<QString>("printer");
        QTest::addColumn<QStringList>("locals");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("same /24 with the default route first, other private addresses after")
            << "192.168.1.50" << QStringList{"10.8.0.2", "192.168.1.20"} << "192.168.1.20 default"
            << "10.8.0.2";
        QTest::newRow("a public address alone tries only the default route")
            << "192.168.1.50" << QStringList{"81.2.69.160"} << "default"
            << "";
        QTest::newRow("no local addresses") << "10.0.0.9" << QStringList{} << "default"
                                            << "";
        // The /24 match counts even for a public address; being private matters only for an
        // address on another subnet.
        QTest::newRow("a public address on the printer's /24 is in the first wave")
            << "81.2.69.9" << QStringList{"81.2.69.160", "172.16.0.4"} << "81.2.69.160 default"
            << "172.16.0.4";
        QTest::newRow("order of the listing is kept")
            << "10.1.1.1" << QStringList{"10.1.1.7", "10.1.1.3", "100.64.0.1", "172.20.0.1"}
            << "10.1.1.7 10.1.1.3 default"
            << "100.64.0.1 172.20.0.1";
        // Parts are compared as text, so "01" differs from "1". The local address still gets a
        // turn in the second wave because it is private.
        QTest::newRow("a leading zero is another subnet")
            << "192.168.01.50" << QStringList{"192.168.1.20"} << "default"
            << "192.168.1.20";
    }

    void waves()
    {
        QFETCH(QString, printer);
        QFETCH(QStringList, locals);
        QFETCH(QString, first);
        QFETCH(QString, second);
        const auto waves = probe_detail::buildWaves(printer, locals);
        QCOMPARE(show(waves.first), first);
        QCOMPARE(show(waves.second), second);
    }

    void isPrivateV4_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("isPrivate");
        QTest::newRow("10/8") << "10.0.0.1" << true;
        QTest::newRow("192.168/16") << "192.168.0.1" << true;
        QTest::newRow("172.15 is below the range") << "172.15.0.1" << false;
        QTest::newRow("172.16 starts it") << "172.16.0.1" << true;
        QTest::newRow("172.31 ends it") << "172.31.255.1" << true;
        QTest::newRow("172.32 is past it") << "172.32.0.1" << false;
        QTest::newRow("100.64 starts the shared range") << "100.64.0.1" << true;
        QTest::newRow("100.127 ends it") << "100.127.0.1" << true;
        QTest::newRow("100.128 is past it") << "100.128.0.1" << false;
        QTest::newRow("loopback") << "127.0.0.1" << false;
        QTest::newRow("link-local") << "169.254.3.4" << false;
        QTest::newRow("public") << "8.8.8.8" << false;
        QTest::newRow("three parts") << "10.0.1" << false;
        QTest::newRow("a word for the second part") << "10.x.0.1" << false;
        QTest::newRow("only the first two parts are read") << "10.0.x.y" << true;
    }

    void isPrivateV4()
    {
        QFETCH(QString, address);
        QFETCH(bool, isPrivate);
        QCOMPARE(NetworkSnapshot::isPrivateV4(address), isPrivate);
    }

    void sameSlash24()
    {
        QVERIFY(probe_detail::sameSlash24("10.0.0.1", "10.0.0.200"));
        QVERIFY(!probe_detail::sameSlash24("10.0.0.1", "10.0.1.1"));
        // A three-part address matches nothing, even though its three parts equal the other's
        // prefix.
        QVERIFY(!probe_detail::sameSlash24("10.0.0", "10.0.0.1"));
        QVERIFY(!probe_detail::sameSlash24("10.00.0.1", "10.0.0.1"));
    }

    void theRaceTakesTheFirstToConnect_data()
    {
        QTest::addColumn<QList<int>>(
            "delaysMs"); // per candidate: first wave's bound, default, second wave's
        QTest::addColumn<QList<bool>>("connects");
        QTest::addColumn<QString>("winner"); // "" for none
        QTest::addColumn<int>("decidedAtMs");
        // The 50 ms of the third candidate plays no part: it belongs to the second wave, which
        // does not start once the first has a winner at 100 ms.
        QTest::newRow("the default route answering first gives 0.0.0.0")
            << QList<int>{300, 100, 50} << QList<bool>{true, true, true} << "0.0.0.0" << 100;
        QTest::newRow("the bound address answering first wins")
            << QList<int>{100, 300, 50} << QList<bool>{true, true, true} << "192.168.1.20" << 100;
        QTest::newRow("a quick refusal does not decide the race")
            << QList<int>{10, 400, 50} << QList<bool>{false, true, true} << "0.0.0.0" << 400;
        // The first wave is lost only when its slower attempt fails at 900 ms. The second then
        // starts and connects 200 ms later, giving 1100.
        QTest::newRow("the second wave runs only when the first finds nothing")
            << QList<int>{100, 900, 200} << QList<bool>{false, false, true} << "10.8.0.2" << 1100;
        QTest::newRow("nothing connects")
            << QList<int>{900, 900, 900} << QList<bool>{false, false, false} << "" << 1800;
    }

    void theRaceTakesTheFirstToConnect()
    {
        QFETCH(QList<int>, delaysMs);
        QFETCH(QList<bool>, connects);
        QFETCH(QString, winner);
        QFETCH(int, decidedAtMs);
        // Positions here index delaysMs and connects. The empty entry is the default route, found
        // because value_or turns a missing address into a null QString, which equals "".
        const QStringList candidates{"192.168.1.20", "", "10.8.0.2"};
        auto attempts = std::make_shared<QStringList>();
        auto finished = std::make_shared<int>(0);
        // Delays and candidates are captured by reference, so attempts still running after the
        // race must end before this slot returns. The final two-second advance sees to that, as
        // the longest delay is 900 ms.
        ReachabilityProbe::Connector connector =
            [&, attempts, finished](QString, quint16, std::optional<QString> local,
                                    std::chrono::milliseconds) -> QCoro::Task<bool> {
            const qsizetype i = candidates.indexOf(local.value_or(QString()));
            attempts->append(candidates[i]);
            co_await clock.sleep(std::chrono::milliseconds(delaysMs[i]));
            ++*finished;
            co_return connects[i];
        };
        ReachabilityProbe probe(900ms, 9100, clock, listing({}), connector);
        const QDateTime start = clock.now();
        // The local addresses go straight to findRoute, which is why the lister above can be
        // empty.
        test::Pending<std::optional<QString>> pending(
            probe.findRoute("192.168.1.50", {"10.8.0.2", "192.168.1.20"}));
        // The cap turns a race that never settles into a failed comparison instead of a hang.
        // Steps of 10 ms let the decision time be compared exactly, since the rows use multiples
        // of ten.
        while (!pending.done() && start.msecsTo(clock.now()) < 5000)
            clock.advance(10ms);
        QCOMPARE(start.msecsTo(clock.now()), decidedAtMs);
        QCOMPARE(pending.get().value_or(QString()), winner);
        // Losers are left to finish on their own.
        clock.advance(2s);
        QCOMPARE(*finished, int(attempts->size()));
        // The second-wave address must be tried exactly when the first wave fails. The row decided
        // at 400 ms must show no attempt at it; those at 1100 and 1800 must.
        QCOMPARE(attempts->contains("10.8.0.2"), decidedAtMs > 900 || winner == "10.8.0.2");
    }

    void probeOverRealLoopbackPrinters()
    {
        test::FakePrinter answering(QHostAddress(QStringLiteral("127.0.0.10")));
        const quint16 port = answering.port();
        test::BlackHole silent(QStringLiteral("127.0.0.12"));

        // Starts out with a reachable flag and a source address from an earlier result, so the
        // checks below can show that a refused connection clears both.
        BridgePrinter stale = printerAt(2, QStringLiteral("127.0.0.11")); // nothing listens
        stale.reachable = true;
        stale.sourceAddress = QHostAddress(QStringLiteral("127.0.0.20"));
        // A blank address means there is nothing to connect to. This record must come back
        // unchanged, with reachable still true.
        BridgePrinter usb;
        usb.id = 3;
        usb.ip = QStringLiteral("  ");
        usb.reachable = true;

        // 127.0.0.20 shares the printers' /24; 10.255.255.254 is private but
        // not this machine's, so binding to it fails without sending anything.
        ReachabilityProbe probe(900ms, port, clock, listing({"10.255.255.254", "127.0.0.20"}));
        // The first address is padded with spaces, so it has to be trimmed before use. Results are
        // expected in the order of this list.
        test::Pending<QList<BridgePrinter>> pending(
            probe.probe({printerAt(1, QStringLiteral(" 127.0.0.10 ")), stale, usb,
                         printerAt(4, QStringLiteral("127.0.0.12"))}));

        // The answering and refusing printers settle on real sockets; the
        // silent one waits out both waves on the clock.
        test::spinUntil([&] { return answering.connections() == 2; });
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(); // let the client side see its connections too
        // The clock may move only after the real connections have been seen; otherwise the
        // answering printer's attempts could time out first.
        clock.advance(900ms);
        clock.advance(900ms);
        const QList<BridgePrinter> results = pending.get();

        QCOMPARE(results.size(), 4);
        QVERIFY(results[0].reachable);
        // Both first-wave attempts race over real sockets, so either may win.
        QVERIFY(results[0].sourceAddress == QHostAddress(QStringLiteral("127.0.0.20")) ||
                results[0].sourceAddress == QHostAddress(QStringLiteral("0.0.0.0")));
        QVERIFY(!results[1].reachable);
        QVERIFY(!results[1].sourceAddress);
        QVERIFY(results[2] == usb);
        QVERIFY(!results[3].reachable);
        QVERIFY(!results[3].sourceAddress);
        QCOMPARE(results[3].id, 4);
        // Both first-wave attempts reached the answering printer from their own ends.
        QVERIFY(answering.peers().contains(QHostAddress(QStringLiteral("127.0.0.20"))));
    }

    void silentPrintersAreProbedInParallel()
    {
        std::vector<std::unique_ptr<test::BlackHole>> holes;
        holes.push_back(std::make_unique<test::BlackHole>(QStringLiteral("127.0.1.1")));
        // A probe uses one port for all its printers, so the first hole picks the port and the
        // others are opened on the same number.
        const quint16 port = holes.front()->port();
        QList<BridgePrinter> printers{printerAt(1, holes.front()->host())};
        for (int i = 2; i <= 20; ++i) {
            holes.push_back(
                std::make_unique<test::BlackHole>(QStringLiteral("127.0.1.%1").arg(i), port));
            printers << printerAt(i, holes.back()->host());
        }
        // With no local addresses there is only the default route to try, hence a single wave.
        ReachabilityProbe probe(900ms, port, clock, listing({}));
        const QDateTime start = clock.now();
        test::Pending<QList<BridgePrinter>> pending(probe.probe(printers));
        // Probing one after another would take 20 × 900 = 18000 ms, well under the cap, so such a
        // change would show up as a wrong time below.
        while (!pending.done() && start.msecsTo(clock.now()) < 60000)
            clock.advance(100ms);
        // One attempt time-out for the lone wave, not one per printer.
        QCOMPARE(start.msecsTo(clock.now()), 900);
        const QList<BridgePrinter> results = pending.get();
        QCOMPARE(results.size(), 20);
        for (const BridgePrinter &p : results)
            QVERIFY(!p.reachable);
    }
};

// The sockets need an event loop, which this main supplies through QCoreApplication without a GUI.
// The .moc include must follow because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestReachabilityProbe)
#include "tst_reachability_probe.moc"
