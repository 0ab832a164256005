/*
 * Checks the search for printers on the local network and the decisions taken on what it finds.
 * The address tests cover the list a search walks through; the PrinterSearch tests run that list
 * over loopback printers or over SilentNetwork, whose attempts fail on the fake clock, while
 * Watched records the signals. The last tables check movedPrinterAddress and matchFound, which tie
 * the printers found to the ones a business has. The search works through the event loop, so a
 * test waits with spinUntil for attempts to begin before it advances the clock.
 */
#include "fake_clock.h"
#include "fake_printer.h"
#include "pending.h"
#include "printing/printer_search.h"
#include "printing/printer_whereabouts.h"
#include "printing/search_range.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using namespace bridge;
using namespace std::chrono_literals;

// Both enums are used as column types in the tables below and have to be declared at global scope.
Q_DECLARE_METATYPE(bridge::MovedPrinter::Reason)
Q_DECLARE_METATYPE(bridge::FoundMatch::Kind)

namespace {

// Loopback plays this computer's network in these tests only.
bool loopbackToo(quint32 address)
{
    return (address >> 24) == 127 || isPrivateRange(address);
}

LocalSubnet subnet(const char *address, int prefix)
{
    return {QHostAddress(QString::fromLatin1(address)), prefix};
}

const QList<LocalSubnet> loopbackNet{subnet("127.0.0.1", 24)};
constexpr std::chrono::milliseconds probeTimeout{900};
// A copy: binding the library's own to a reference would need it exported.
constexpr int defaultBound = PrinterSearch::defaultMaxConnections;

// A null serial leaves the field unset, which is how the tables get a printer known by its model
// alone.
PrinterIdentity identity(const char *serial, const char *model = "TR-80")
{
    PrinterIdentity id;
    id.modelId = 0x20;
    id.maker = QStringLiteral("MAKER");
    id.model = QString::fromLatin1(model);
    if (serial)
        id.serial = QString::fromLatin1(serial);
    return id;
}

FoundPrinter at(const char *address, std::optional<PrinterIdentity> id)
{
    return {QString::fromLatin1(address), std::move(id)};
}

// Attempts that connect nowhere: each fails at its time-out on the clock,
// and the most under way at once is kept.
struct SilentNetwork
{
    // A reference, so the clock has to be declared before the network that sleeps on it.
    Clock &clock;
    int open = 0;
    int peak = 0;
    int calls = 0;

    PrinterSearch::Connector connector()
    {
        // The attempts write to this object when they end, so it has to outlive them, including
        // those still asleep after a cancel.
        return [this](QString, quint16, std::optional<QString>,
                      std::chrono::milliseconds timeout) -> QCoro::Task<bool> {
            ++calls;
            // Counted before the first suspension, so attempts that wait together are all in open
            // at once and peak is their largest number.
            peak = std::max(peak, ++open);
            co_await clock.sleep(timeout);
            --open;
            co_return false;
        };
    }
};

// Keeps what a search signals, in order. Connecting before start() matters, since signals sent
// earlier are not recorded.
struct Watched
{
    QList<FoundPrinter> found;
    // A list and not a flag, so that a second end, or an end of the wrong kind, shows up in a
    // comparison.
    QList<PrinterSearch::End> ends;
    // Starts at -1 to tell "no progress heard yet" from a report of 0.
    int lastDone = -1;
    int lastTotal = -1;

    void watch(PrinterSearch &search)
    {
        QObject::connect(&search, &PrinterSearch::printerFound, &search,
                         [this](const FoundPrinter &printer) { found.append(printer); });
        QObject::connect(&search, &PrinterSearch::finished, &search,
                         [this](PrinterSearch::End end) { ends.append(end); });
        QObject::connect(&search, &PrinterSearch::progressed, &search, [this](int done, int total) {
            lastDone = done;
            lastTotal = total;
        });
    }
};

} // namespace

class TestPrinterSearch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void addresses_data()
    {
        QTest::addColumn<QList<LocalSubnet>>("subnets");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        // 254 hosts less this computer's own .20.
        QTest::newRow("a /24: every host but this computer")
            << QList{subnet("192.168.1.20", 24)} << 253 << "192.168.1.1"
            << "192.168.1.254";
        // Of the block's four addresses, .0 and .3 are the network and the broadcast, and .1 is
        // this computer.
        QTest::newRow("a /30: the one other host")
            << QList{subnet("10.0.0.1", 30)} << 1 << "10.0.0.2"
            << "10.0.0.2";
        // A block of two has no network or broadcast address to leave out, so .0 is this computer
        // and .1 is to be searched.
        QTest::newRow("a /31: both addresses are hosts")
            << QList{subnet("10.0.0.0", 31)} << 1 << "10.0.0.1"
            << "10.0.0.1";
        QTest::newRow("a /32 has no one else") << QList{subnet("10.0.0.5", 32)} << 0 << ""
                                               << "";
        // The window starts 512 below this computer, at 38.10, and runs 1,024 addresses to 42.9;
        // its own address is among them, which leaves 1,023.
        QTest::newRow("a /16: 1,024 centred on this computer")
            << QList{subnet("172.16.40.10", 16)} << 1023 << "172.16.38.10"
            << "172.16.42.9";
        QTest::newRow("a /16 near its start: 1,024 from its first host")
            << QList{subnet("10.1.0.9", 16)} << 1023 << "10.1.0.1"
            << "10.1.4.0";
        // The same slide at the other end: the window stops at the last host, 255.254, and begins
        // 1,023 below it, at 251.255.
        QTest::newRow("a /8 near its end: 1,024 up to its last host")
            << QList{subnet("10.255.255.250", 8)} << 1023 << "10.255.251.255"
            << "10.255.255.254";
        QTest::newRow("a public address gives nothing")
            << QList{subnet("81.2.69.160", 24)} << 0 << ""
            << "";
        QTest::newRow("carrier-grade NAT is not a shop's network")
            << QList{subnet("100.64.3.2", 24)} << 0 << ""
            << "";
        // 254 hosts less the two own addresses. Without merging, each list would leave out one own
        // address and still hold the other.
        QTest::newRow("two addresses on one subnet: each host once, both left out")
            << QList{subnet("192.168.1.20", 24), subnet("192.168.1.21", 24)} << 252 << "192.168.1.1"
            << "192.168.1.254";
        // The first block is .20 to .23 with .21 as this computer, so .22 is left; the subnets
        // keep the order in which they were given.
        QTest::newRow("two subnets one after the other")
            << QList{subnet("192.168.1.21", 30), subnet("10.0.0.1", 30)} << 2 << "192.168.1.22"
            << "10.0.0.2";
        QTest::newRow("no address at all") << QList<LocalSubnet>{} << 0 << ""
                                           << "";
    }

    void addresses()
    {
        QFETCH(QList<LocalSubnet>, subnets);
        QFETCH(int, count);
        QFETCH(QString, first);
        QFETCH(QString, last);
        const QStringList found = searchAddresses(subnets, &isPrivateRange);
        QCOMPARE(found.size(), count);
        // value(0) gives an empty string on an empty list, which is what the rows without
        // addresses expect.
        QCOMPARE(found.value(0), first);
        QCOMPARE(found.isEmpty() ? QString() : found.last(), last);
        // A set drops repeats, so equal sizes mean that no address is listed twice.
        QCOMPARE(QSet<QString>(found.cbegin(), found.cend()).size(), found.size());
        for (const LocalSubnet &own : subnets)
            QVERIFY(!found.contains(own.address.toString()));
    }

    // The same subnet with two range rules: the rule alone decides whether loopback is searched.
    void loopbackOnlyWhereAllowed()
    {
        QCOMPARE(searchAddresses(loopbackNet, &isPrivateRange).size(), 0);
        QCOMPARE(searchAddresses(loopbackNet, &loopbackToo).size(), 253);
    }

    void within_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("inside");
        QTest::newRow("on the subnet") << "192.168.1.41" << true;
        QTest::newRow("on the other subnet") << "10.4.200.1" << true;
        QTest::newRow("a subnet this computer has no address in") << "192.168.2.41" << false;
        QTest::newRow("not an address") << "kitchen.local" << false;
        // Inside the listed public /24, so it is the range rule that turns it down.
        QTest::newRow("public") << "81.2.69.9" << false;
    }

    void within()
    {
        QFETCH(QString, address);
        QFETCH(bool, inside);
        const QList<LocalSubnet> subnets{subnet("192.168.1.20", 24), subnet("10.4.0.2", 16),
                                         subnet("81.2.69.160", 24)};
        QCOMPARE(withinSubnets(address, subnets, &isPrivateRange), inside);
    }

    // Test printers on this computer's stand-in subnet, found by real TCP.
    void findsThePrintersOnTheSubnet()
    {
        test::FakePrinter first(QHostAddress(QStringLiteral("127.0.0.64")));
        // The first printer's port is reused on the three other addresses because a search dials
        // one port everywhere.
        const quint16 port = first.port();
        test::FakePrinter second(QHostAddress(QStringLiteral("127.0.0.65")), port);
        test::FakePrinter third(QHostAddress(QStringLiteral("127.0.0.66")), port);
        test::FakePrinter fourth(QHostAddress(QStringLiteral("127.0.0.67")), port);
        first.setIdentity(identity("X5K1023456"));
        fourth.setIdentity(identity("B-2"));
        PrinterIdentity idOnly;
        idOnly.modelId = 0x2c;
        second.setIdentity(idOnly); // third says nothing to GS I

        test::FakeClock clock;
        PrinterSearch search(clock, probeTimeout, port);
        search.setSubnetLister([] { return loopbackNet; });
        // Without this the loopback addresses would be filtered out and the search would have
        // nothing to dial.
        search.setRange(&loopbackToo);
        Watched watched;
        watched.watch(search);
        QElapsedTimer took;
        took.start();
        const QDateTime began = clock.now();
        search.start();
        QVERIFY(search.running());
        // The total is known as soon as start() returns, before any attempt has ended.
        QCOMPARE(search.total(), 253);
        QVERIFY(watched.found.isEmpty()); // nothing is said from inside start()
        // Virtual time moves 10 ms for every 5 ms of real time, so a loopback
        // answer has half its deadline in real time.
        while (watched.ends.isEmpty() && took.elapsed() < 20'000) {
            QTest::qWait(5);
            clock.advance(10ms);
        }
        // Measured on the fake clock, so the limit below does not depend on how fast the machine
        // is.
        const qint64 virtualMs = began.msecsTo(clock.now());
        qInfo("searched 127.0.0.0/24 in %lld ms (%lld ms real), %d connections at most at once",
              virtualMs, qint64(took.elapsed()), search.peakConnections());
        // The printer silent to GS I is waited for once; the rest answer at once.
        QVERIFY(virtualMs <= 3000);
        QCOMPARE(watched.ends, QList{PrinterSearch::End::searched});
        QCOMPARE(watched.lastDone, 253);
        QCOMPARE(watched.lastTotal, 253);
        QVERIFY(search.peakConnections() <= defaultBound);
        QVERIFY(!search.running());

        // Printers are reported in the order they answer, which can differ from run to run.
        // Comparing the addresses as text is enough, as they differ in the last digit alone.
        std::sort(
            watched.found.begin(), watched.found.end(),
            [](const FoundPrinter &a, const FoundPrinter &b) { return a.address < b.address; });
        const QList<FoundPrinter> expected{at("127.0.0.64", identity("X5K1023456")),
                                           at("127.0.0.65", idOnly), at("127.0.0.66", std::nullopt),
                                           at("127.0.0.67", identity("B-2"))};
        QCOMPARE(watched.found, expected);
        QCOMPARE(search.found().size(), 4);
        QCOMPARE(search.subnets(), loopbackNet);

        // Known by address, known by who it is at another address, or not listed.
        const QList<BusinessPrinter> business{{1, "127.0.0.64", identity("X5K1023456")},
                                              {2, "127.0.0.99", identity("B-2")}};
        QList<FoundMatch::Kind> kinds;
        for (const FoundPrinter &found : std::as_const(watched.found))
            kinds.append(matchFound(found, business).kind);
        QCOMPARE(kinds, (QList{FoundMatch::Kind::byAddress, FoundMatch::Kind::notListed,
                               FoundMatch::Kind::notListed, FoundMatch::Kind::byIdentity}));
        // The one that moved to .67 is followed there.
        const MovedPrinter moved = movedPrinterAddress(
            *business[1].identity, watched.found, {"127.0.0.64"}, search.subnets(), &loopbackToo);
        QCOMPARE(moved.address, std::optional<QString>("127.0.0.67"));
        // A connection that sent nothing to print may be kept as one empty job; a job with bytes
        // in it would mean that the search had printed something.
        for (test::FakePrinter *printer : {&first, &second, &third, &fourth})
            QVERIFY(printer->jobs().isEmpty() ||
                    printer->jobs() == QList<QByteArray>{QByteArray()});
    }

    // Of 253 addresses that never answer, at most the bound at once: four
    // rounds of the time-out with 64.
    void silentSubnetEndsWithinRounds_data()
    {
        QTest::addColumn<int>("bound");
        QTest::newRow("the default bound") << defaultBound;
        QTest::newRow("a small bound") << 10;
    }

    void silentSubnetEndsWithinRounds()
    {
        QFETCH(int, bound);
        test::FakeClock clock;
        SilentNetwork network{clock};
        PrinterSearch search(clock, probeTimeout, 9100);
        search.setSubnetLister([] { return loopbackNet; });
        search.setRange(&loopbackToo);
        search.setConnector(network.connector());
        search.setMaxConnections(bound);
        Watched watched;
        watched.watch(search);
        search.start();
        // The attempts have to be asleep before the clock moves; an advance made earlier would not
        // count towards their time-out.
        test::spinUntil([&] { return network.calls > 0; });
        // Rounded up: 253 addresses take 4 rounds at 64, the last with 61 attempts, and 26 rounds
        // at 10, the last with 3.
        const int rounds = (253 + bound - 1) / bound;
        for (int round = 1; round < rounds; ++round) {
            clock.advance(probeTimeout);
            // Waits until the round's failures are counted before the next advance, and checks
            // that no end comes while addresses are left.
            test::spinUntil([&] { return watched.lastDone >= std::min(253, round * bound); });
            QVERIFY(watched.ends.isEmpty());
        }
        clock.advance(probeTimeout);
        test::spinUntil([&] { return !watched.ends.isEmpty(); });
        QCOMPARE(watched.ends, QList{PrinterSearch::End::searched});
        // Equal to the bound and not merely within it: the search must also use all the
        // connections it is allowed.
        QCOMPARE(network.peak, bound);
        QCOMPARE(search.peakConnections(), bound);
        // One attempt for each address, with none skipped and none tried again.
        QCOMPARE(network.calls, 253);
        QVERIFY(watched.found.isEmpty());
    }

    void cancelStopsDialling()
    {
        test::FakeClock clock;
        SilentNetwork network{clock};
        PrinterSearch search(clock, probeTimeout, 9100);
        search.setSubnetLister([] { return loopbackNet; });
        search.setRange(&loopbackToo);
        search.setConnector(network.connector());
        Watched watched;
        watched.watch(search);
        search.start();
        // Lets the first batch fill up, so the cancel comes while every allowed connection is in
        // use.
        test::spinUntil([&] { return network.calls == defaultBound; });
        search.cancel();
        // The search counts as stopped at once, while the finished signal is waited for on the
        // event loop.
        QVERIFY(!search.running());
        test::spinUntil([&] { return !watched.ends.isEmpty(); });
        QCOMPARE(watched.ends, QList{PrinterSearch::End::cancelled});
        const int progressBefore = watched.lastDone;
        // Ten time-outs are more than the four rounds a full search takes, so a search still
        // dialling would show in calls.
        clock.advance(probeTimeout * 10);
        // Also keeps the local network alive until the last attempt that writes to it has ended.
        test::spinUntil([&] { return network.open == 0; });
        QCOMPARE(network.calls, defaultBound);      // no more dialled
        QCOMPARE(watched.lastDone, progressBefore); // nor any news
        QCOMPARE(watched.ends.size(), 1);
    }

    // Late answers of the first search change nothing of the second.
    void startAgainCancelsTheFirst()
    {
        test::FakeClock clock;
        SilentNetwork network{clock};
        PrinterSearch search(clock, probeTimeout, 9100);
        // A /30 leaves one host besides this computer, so each search makes exactly one attempt
        // and calls tells them apart.
        search.setSubnetLister([] { return QList{subnet("127.0.0.1", 30)}; });
        search.setRange(&loopbackToo);
        search.setConnector(network.connector());
        Watched watched;
        watched.watch(search);
        search.start();
        test::spinUntil([&] { return network.calls == 1; });
        // Started while the first attempt is still asleep, with no cancel() before it.
        search.start();
        test::spinUntil([&] { return network.calls == 2; });
        // Ends both attempts, the abandoned one and the new one, so the late answer really arrives
        // during the second search.
        clock.advance(probeTimeout);
        test::spinUntil([&] { return watched.ends.size() == 2; });
        QCOMPARE(watched.ends,
                 (QList{PrinterSearch::End::cancelled, PrinterSearch::End::searched}));
        // It would be 2 if the first search's attempt were counted in the second.
        QCOMPARE(search.done(), 1);
    }

    // A slot may delete the search that is calling it; the search must not touch itself after the
    // signal returns.
    void destroyedInItsOwnSlot()
    {
        test::FakePrinter printer(QHostAddress(QStringLiteral("127.0.0.64")));
        printer.setIdentity(identity("X5K1023456"));
        // Runs on the system clock, so no one has to advance it while the loopback printer
        // answers.
        auto search =
            std::make_unique<PrinterSearch>(Clock::system(), probeTimeout, printer.port());
        search->setSubnetLister([] { return loopbackNet; });
        search->setRange(&loopbackToo);
        bool gone = false;
        QObject::connect(search.get(), &PrinterSearch::printerFound, search.get(),
                         [&](const FoundPrinter &) {
                             search.reset();
                             gone = true;
                         });
        search->start();
        test::spinUntil([&] { return gone; });
        QTest::qWait(300); // the attempts under way run out without it
    }

    void noLocalNetwork_data()
    {
        QTest::addColumn<QList<LocalSubnet>>("subnets");
        QTest::newRow("no address") << QList<LocalSubnet>{};
        QTest::newRow("only a public address") << QList{subnet("81.2.69.160", 24)};
        // The address is private, but the subnet holds no other host, so this ends the same way as
        // having no network.
        QTest::newRow("only a /32") << QList{subnet("10.0.0.5", 32)};
    }

    void noLocalNetwork()
    {
        QFETCH(QList<LocalSubnet>, subnets);
        test::FakeClock clock;
        SilentNetwork network{clock};
        PrinterSearch search(clock, probeTimeout, 9100);
        search.setSubnetLister([subnets] { return subnets; });
        // The connector is there to count: any call would mean that something was dialled with no
        // address to search.
        search.setConnector(network.connector());
        Watched watched;
        watched.watch(search);
        search.start();
        // The end is not signalled from inside start(), so a caller can finish its own setup
        // first.
        QVERIFY(watched.ends.isEmpty());
        test::spinUntil([&] { return !watched.ends.isEmpty(); });
        QCOMPARE(watched.ends, QList{PrinterSearch::End::noLocalNetwork});
        QCOMPARE(search.total(), 0);
        QCOMPARE(network.calls, 0);
    }

    void moved_data()
    {
        using Reason = MovedPrinter::Reason;
        QTest::addColumn<PrinterIdentity>("known");
        QTest::addColumn<QList<FoundPrinter>>("answers");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<Reason>("reason");
        QTest::addColumn<QString>("address");
        const PrinterIdentity kitchen = identity("K-1");
        const FoundPrinter kitchenMoved = at("192.168.1.41", identity("K-1"));
        const FoundPrinter bar = at("192.168.1.30", identity("B-2", "TR-58"));

        // The other printer's taken address does not stand in the way, since it is not the one
        // with serial K-1.
        QTest::newRow("exactly one with its serial, at a free address, on the subnet")
            << kitchen << QList{bar, kitchenMoved} << QStringList{"192.168.1.30"} << Reason::found
            << "192.168.1.41";
        // Repeats of one address are merged; the same serial at two different addresses is another
        // case, further down.
        QTest::newRow("the same answer twice is one printer")
            << kitchen << QList{kitchenMoved, kitchenMoved} << QStringList{} << Reason::found
            << "192.168.1.41";
        // Maker and model agree here, but many printers share those, so the address is not
        // followed without a serial.
        QTest::newRow("never known by a serial: not followed")
            << identity(nullptr) << QList{at("192.168.1.41", identity(nullptr))} << QStringList{}
            << Reason::noSerial << "";
        QTest::newRow("nothing answered")
            << kitchen << QList<FoundPrinter>{} << QStringList{} << Reason::notFound << "";
        QTest::newRow("only printers without an identity")
            << kitchen << QList{at("192.168.1.41", std::nullopt)} << QStringList{}
            << Reason::notFound << "";
        // The reason tells that a like printer was seen, but no address is given for it.
        QTest::newRow("a printer of its model with another serial: never used")
            << kitchen << QList{at("192.168.1.41", identity("K-9"))} << QStringList{}
            << Reason::modelOnly << "";
        QTest::newRow("a printer of its model without a serial")
            << kitchen << QList{at("192.168.1.41", identity(nullptr))} << QStringList{}
            << Reason::modelOnly << "";
        QTest::newRow("another model with another serial")
            << kitchen << QList{bar} << QStringList{} << Reason::notFound << "";
        // Nothing tells which of the two is the right one, so neither address is given.
        QTest::newRow("two with its serial")
            << kitchen << QList{kitchenMoved, at("192.168.1.42", identity("K-1"))} << QStringList{}
            << Reason::serialTwice << "";
        QTest::newRow("at an address another printer of the business has")
            << kitchen << QList{kitchenMoved} << QStringList{"192.168.1.41"} << Reason::addressTaken
            << "";
        // Spaces around a stored address must not make it look free.
        QTest::newRow("an address taken, written another way")
            << kitchen << QList{kitchenMoved} << QStringList{" 192.168.1.41 "}
            << Reason::addressTaken << "";
        QTest::newRow("outside this computer's subnets")
            << kitchen << QList{at("192.168.7.41", identity("K-1"))} << QStringList{}
            << Reason::outsideSubnets << "";
    }

    void moved()
    {
        QFETCH(PrinterIdentity, known);
        QFETCH(QList<FoundPrinter>, answers);
        QFETCH(QStringList, taken);
        QFETCH(MovedPrinter::Reason, reason);
        QFETCH(QString, address);
        const MovedPrinter decided = movedPrinterAddress(
            known, answers, taken, {subnet("192.168.1.20", 24)}, &isPrivateRange);
        QCOMPARE(decided.reason, reason);
        // A missing address compares as an empty string, so the rows with another reason than
        // found also check that no address comes with it.
        QCOMPARE(decided.address.value_or(QString()), address);
    }

    void matched_data()
    {
        QTest::addColumn<FoundPrinter>("found");
        QTest::addColumn<FoundMatch::Kind>("kind");
        QTest::addColumn<qint64>("printerId");
        QTest::newRow("at a printer's address")
            << at("192.168.1.23", identity("K-1")) << FoundMatch::Kind::byAddress << qint64(1);
        // Neither side has an identity here, so the address has to be enough.
        QTest::newRow("at a printer's address without an identity")
            << at("192.168.1.30", std::nullopt) << FoundMatch::Kind::byAddress << qint64(2);
        // The serial outweighs the address: printer 1 is listed at .23 and recognised at .41.
        QTest::newRow("a printer's serial at another address")
            << at("192.168.1.41", identity("K-1")) << FoundMatch::Kind::byIdentity << qint64(1);
        QTest::newRow("its model alone is no match")
            << at("192.168.1.41", identity("K-9")) << FoundMatch::Kind::notListed << qint64(0);
        QTest::newRow("no identity at another address")
            << at("192.168.1.41", std::nullopt) << FoundMatch::Kind::notListed << qint64(0);
    }

    void matched()
    {
        QFETCH(FoundPrinter, found);
        QFETCH(FoundMatch::Kind, kind);
        QFETCH(qint64, printerId);
        const QList<BusinessPrinter> printers{{1, "192.168.1.23", identity("K-1")},
                                              {2, "192.168.1.30", std::nullopt}};
        const FoundMatch match = matchFound(found, printers);
        QCOMPARE(match.kind, kind);
        // 0 stands for no printer, which works because the ids in the list start at 1.
        QCOMPARE(match.printerId.value_or(0), printerId);
    }
};

QTEST_GUILESS_MAIN(TestPrinterSearch)
#include "tst_printer_search.moc"
