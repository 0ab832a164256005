/*
 * Runs NetworkMonitor against a scripted platform and a clock that moves only when a test advances
 * it, and checks the snapshots it holds, the ones it emits and the lines it logs. init() builds a
 * fresh script and monitor for each test; a test then alters the script, triggers a reading
 * through start(), refresh() or script->signal(), and advances the clock past whatever delay is
 * involved. The script is shared with the platform inside the monitor, so a change made after
 * construction shows up in the next reading. The last test uses the real platform instead.
 */
#include "fake_clock.h"
#include "fake_network_platform.h"
#include "pending.h"
#include "platform/debug_log.h"
#include "printing/network_monitor.h"

#include <QSignalSpy>
#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using Script = test::FakeNetworkPlatform::Script;

namespace {
NetworkInterfaceInfo iface(QStringList addresses, bool loopback = false)
{
    return NetworkInterfaceInfo{loopback, std::move(addresses)};
}
} // namespace

class TestNetworkMonitor : public QObject
{
    Q_OBJECT

    test::FakeClock clock;
    std::shared_ptr<Script> script;
    std::unique_ptr<NetworkMonitor> monitor;
    QStringList log;

    // Unpacks the first argument of every recorded emission from its QVariant, oldest first.
    QList<NetworkSnapshot> emitted(QSignalSpy &spy)
    {
        QList<NetworkSnapshot> out;
        for (const auto &args : spy)
            out << args.at(0).value<NetworkSnapshot>();
        return out;
    }

private Q_SLOTS:
    void init()
    {
        script = std::make_shared<Script>();
        script->clock = &clock;
        script->kinds = {"wifi", "none", "ethernet"};
        script->interfaces = {iface({"127.0.0.1"}, true), iface({"192.168.1.20", "169.254.9.9"}),
                              iface({"10.0.0.7"})};
        monitor = std::make_unique<NetworkMonitor>(
            clock, std::make_unique<test::FakeNetworkPlatform>(script));
        log.clear();
        setDebugLogSink([this](const QString &line) { log << line; });
    }

    void cleanup()
    {
        // The monitor goes before the sink is cleared, so a line logged while it is destroyed
        // still has somewhere to go. Clearing the sink then drops the lambda that points at this
        // object.
        monitor.reset();
        setDebugLogSink({});
    }

    void snapshotFingerprints_data()
    {
        QTest::addColumn<QStringList>("transports");
        QTest::addColumn<QStringList>("addresses");
        // The form is transports, a bar, then addresses, with commas inside each half. The bar
        // stays when one half is empty; "offline" appears when both are.
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("local");
        QTest::newRow("nothing is offline")
            << QStringList{} << QStringList{} << "offline" << false << false;
        QTest::newRow("both sorted")
            << QStringList{"wifi", "ethernet"} << QStringList{"192.168.1.20", "10.0.0.7"}
            << "ethernet,wifi|10.0.0.7,192.168.1.20" << true << true;
        QTest::newRow("wifi without an address yet is not online")
            << QStringList{"wifi"} << QStringList{} << "wifi|" << false << false;
        QTest::newRow("an address without a transport is online")
            << QStringList{} << QStringList{"81.2.69.160"} << "|81.2.69.160" << true << false;
    }

    void snapshotFingerprints()
    {
        QFETCH(QStringList, transports);
        QFETCH(QStringList, addresses);
        QFETCH(QString, fingerprint);
        QFETCH(bool, online);
        QFETCH(bool, local);
        const NetworkSnapshot s(transports, addresses);
        QCOMPARE(s.fingerprint(), fingerprint);
        QCOMPARE(s.isOnline(), online);
        QCOMPARE(s.hasLocalNetwork(), local);
        QCOMPARE(s.toString(), "NetworkSnapshot(" + fingerprint + ")");
        QVERIFY(s == NetworkSnapshot(transports, addresses));
    }

    void startReadsSilentlyAndOnlyOnce()
    {
        QSignalSpy spy(monitor.get(), &NetworkMonitor::changes);
        test::await(monitor->start());
        QCOMPARE(monitor->current().fingerprint(), "ethernet,wifi|10.0.0.7,192.168.1.20");
        // A second start() must not read again, so the count stays at one.
        test::await(monitor->start());
        QCOMPARE(script->reads, 1);
        clock.advance(1s);
        QCOMPARE(spy.size(), 0);
    }

    void aBurstOfSignalsLeadsToOneReading()
    {
        QSignalSpy spy(monitor.get(), &NetworkMonitor::changes);
        test::await(monitor->start());
        script->interfaces = {iface({"192.168.1.21"})};
        script->signal();
        clock.advance(100ms);
        script->signal();
        clock.advance(200ms);
        script->signal(); // at 300 ms
        // Each signal restarts a 400 ms wait. The last one came at 300 ms, so the reading is due
        // at 700 ms; this step stops at 699 ms, where a wait counted from the first signal would
        // long have run out.
        clock.advance(399ms);
        QCOMPARE(script->reads, 1);
        clock.advance(1ms); // 700 ms
        QCOMPARE(script->reads, 2);
        test::spinUntil([&] { return spy.size() == 1; });
        QCOMPARE(emitted(spy).first().fingerprint(), "ethernet,wifi|192.168.1.21");
        QCOMPARE(monitor->current().fingerprint(), "ethernet,wifi|192.168.1.21");
    }

    void theSameNetworkIsEmittedOnce()
    {
        QSignalSpy spy(monitor.get(), &NetworkMonitor::changes);
        test::await(monitor->start());
        // Nothing changed since start(), so this reading emits nothing. The next one loses
        // ethernet and emits; the third equals the second and is silent again, which leaves one
        // emission.
        test::await(monitor->refresh());
        script->kinds = {"wifi"};
        test::Pending<NetworkSnapshot> reading(monitor->refresh());
        QVERIFY(reading.done());
        QCOMPARE(spy.size(), 0); // delivered on a later turn, not inside refresh
        const NetworkSnapshot changed = reading.get();
        test::await(monitor->refresh());
        QCoreApplication::processEvents();
        QCOMPARE(emitted(spy).size(), 1);
        QCOMPARE(emitted(spy).first().fingerprint(), changed.fingerprint());
        QCOMPARE(changed.fingerprint(), "wifi|10.0.0.7,192.168.1.20");
    }

    void platformFailuresAreAbsorbed()
    {
        script->kindsFail = true;
        script->interfacesFail = true;
        script->subscribeFails = true;
        // start() must finish normally although three calls fail. The log then holds two lines for
        // the three failures, the interface one first.
        test::await(monitor->start());
        QCOMPARE(monitor->current().fingerprint(), "offline");
        QCOMPARE(log, QStringList({"[network] could not list interfaces: no interface list",
                                   "[network] connectivity unavailable: no connectivity backend"}));
        script->kindsFail = false;
        script->interfacesFail = false;
        // The failures leave nothing behind: the next reading asks the platform again and gets the
        // full answer.
        QCOMPARE(test::await(monitor->refresh()).fingerprint(),
                 "ethernet,wifi|10.0.0.7,192.168.1.20");
    }

    void aConnectivityStreamErrorIsLoggedAndListeningGoesOn()
    {
        test::await(monitor->start());
        script->onError("the backend went away");
        QCOMPARE(log, QStringList({"[network] connectivity stream: the backend went away"}));
        script->interfaces = {iface({"10.0.0.8"})};
        script->signal();
        // The subscription outlived the error, so the signal still starts the usual 400 ms wait.
        clock.advance(400ms);
        QCOMPARE(monitor->current().fingerprint(), "ethernet,wifi|10.0.0.8");
    }

    void aSlowInterfaceListingGivesNoAddressesAfterThreeSeconds()
    {
        // The listing would answer at 10 s, but the reading gives up on it at 3 s, keeps the
        // transports it already has and finishes with an empty address half.
        script->interfacesDelay = 10s;
        test::Pending<NetworkSnapshot> pending(monitor->refresh());
        clock.advance(2999ms);
        QVERIFY(!pending.done());
        clock.advance(1ms);
        QCOMPARE(pending.get().fingerprint(), "ethernet,wifi|");
        QCOMPARE(log, QStringList({"[network] could not list interfaces: timed out"}));
        clock.advance(10s); // the late answer is dropped
    }

    void linkLocalAndLoopbackAreNoAddress()
    {
        script->kinds = {};
        script->interfaces = {iface({"169.254.1.1"}), iface({"127.0.0.1"}, true),
                              iface({"127.0.0.2"})};
        test::await(monitor->start());
        QCOMPARE(monitor->current().fingerprint(), "offline");
        QCOMPARE(
            test::await(NetworkMonitor::localIPv4Addresses(clock, nullptr)).contains("127.0.0.1"),
            false);
    }

    void disposeStopsSignalsAndEmission()
    {
        QSignalSpy spy(monitor.get(), &NetworkMonitor::changes);
        test::await(monitor->start());
        script->signal();
        test::await(monitor->dispose());
        clock.advance(1s);
        QCOMPARE(script->reads, 1); // the armed debounce was cancelled
        QVERIFY(!script->onChange);
        // refresh() still reads and answers after dispose(). The snapshot now differs from the
        // earlier one, yet nothing may be emitted.
        script->interfaces = {};
        QCOMPARE(test::await(monitor->refresh()).fingerprint(), "ethernet,wifi|");
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 0);
    }

    void disposeDuringTheFirstReadingLeavesItUnsubscribed()
    {
        script->interfacesDelay = 2s;
        test::Pending<void> starting(monitor->start());
        test::await(monitor->dispose());
        // The first reading ends here, after dispose(). start() still completes, but must not
        // subscribe, or the platform would keep a callback into a disposed monitor.
        clock.advance(2s);
        QVERIFY(starting.get());
        QVERIFY(!script->onChange);
        clock.advance(10s); // no interface check runs either
        QCOMPARE(script->reads, 1);
    }

    void theMachinesOwnPlatformAnswers()
    {
        // What this machine reports is unknown, so the checks cover just the filtering rules. With
        // no network the loop has nothing to check and the test still passes.
        NetworkMonitor real(clock);
        test::await(real.start());
        const NetworkSnapshot s = real.current();
        for (const QString &a : s.addresses())
            QVERIFY(!a.startsWith("127.") && !a.startsWith("169.254."));
        QVERIFY(!s.transports().contains("none"));
        test::await(real.dispose());
    }
};

// Gives a QCoreApplication, and so the event loop that queued emissions need, without requiring a
// display.
QTEST_GUILESS_MAIN(TestNetworkMonitor)
#include "tst_network_monitor.moc"
