#include "fake_clock.h"
#include "fake_network_platform.h"
#include "fake_printer.h"
#include "loopback_backend.h"
#include "memory_store.h"
#include "pending.h"
#include "engine/bridge_runtime.h"
#include "pairing/settings_store.h"
#include "printing/printer_service.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using namespace bridge;
using namespace std::chrono_literals;

// A printer in trouble is mended, and what waited for it is on paper within
// 3 s, with no click. The engine with the real API client, push client,
// probe and printer transport against loopback servers; virtual time, moved
// on in small steps while the real sockets talk.
class TestBridgeMended : public QObject
{
    Q_OBJECT

public:
    enum class Fault { switchedOff, unplugged, paperOut, coverOpen, networkLost };
    Q_ENUM(Fault)

private:
    static constexpr std::chrono::milliseconds onPaperWithin{3000};

    // How much virtual time passed until `done`, letting loopback I/O run
    // before each step; none once `limit` has passed.
    static std::optional<std::chrono::milliseconds> timeUntil(test::FakeClock &clock,
                                                              const std::function<bool()> &done,
                                                              std::chrono::milliseconds limit,
                                                              std::chrono::milliseconds step = 10ms)
    {
        for (std::chrono::milliseconds spent{0}; spent <= limit; spent += step) {
            QElapsedTimer real;
            real.start();
            while (real.elapsed() < 5) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                if (done())
                    return spent;
            }
            clock.advance(step);
        }
        return std::nullopt;
    }

    static QList<QByteArray> printed(const test::FakePrinter *printer)
    {
        QList<QByteArray> jobs = printer ? printer->jobs() : QList<QByteArray>();
        jobs.removeAll(QByteArray()); // the probe's empty connections
        return jobs;
    }

private Q_SLOTS:
    void whatWaitedPrintsWithinSecondsOfTheMend_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("switched off, then on again") << Fault::switchedOff;
        QTest::newRow("unplugged from the network, then plugged in") << Fault::unplugged;
        QTest::newRow("out of paper, then paper changed") << Fault::paperOut;
        QTest::newRow("cover open, then closed") << Fault::coverOpen;
        QTest::newRow("the network gone, then back") << Fault::networkLost;
    }

    void whatWaitedPrintsWithinSecondsOfTheMend()
    {
        QFETCH(Fault, fault);
        const QString token = QStringLiteral("tok-mend-5e7a");
        test::LoopbackBackend backend(token);
        // Push is live and the poll far off: only the engine's own checks help.
        backend.bridge.poll =
            QJsonObject{{"interval_seconds", 600}, {"interval_seconds_no_push", 600}};
        const QString host = QStringLiteral("127.0.0.41");
        auto kitchen = std::make_unique<test::FakePrinter>(QHostAddress(host));
        const quint16 port = kitchen->port();
        // The bar printer stays unplugged throughout: its checks, each
        // taking the full time-out, hold up nothing of the kitchen's.
        test::BlackHole bar(QStringLiteral("127.0.0.42"), port);
        backend.bridge.printers = {test::FakeBridgeServer::printer(1, host),
                                   test::FakeBridgeServer::printer(2, bar.host())};
        auto store = std::make_shared<test::MemoryStore>();
        store->values = {{"server_url", backend.serverUrl()}, {"bridge_token", token}};
        SettingsStore::setBackend(store);
        auto guard = qScopeGuard([] { SettingsStore::setBackend({}); });

        test::FakeClock clock;
        auto network = std::make_shared<test::FakeNetworkPlatform::Script>();
        network->clock = &clock;
        network->kinds = {"ethernet"};
        // Only named: with no local address listed the probe binds none.
        network->interfaces = {NetworkInterfaceInfo{false, {"192.168.1.20"}}};
        BridgeRuntime::Facilities facilities;
        facilities.clock = &clock;
        facilities.printerPort = port;
        facilities.probeLister = []() -> QCoro::Task<QStringList> { co_return QStringList(); };
        facilities.networkPlatform = std::make_unique<test::FakeNetworkPlatform>(network);
        BridgeRuntime runtime(std::move(facilities));
        // Its probe of the bar printer takes its time-out on the clock.
        test::Pending<void> starting(runtime.start());
        QVERIFY(timeUntil(
            clock, [&] { return starting.done(); }, 5s));
        starting.get();
        QVERIFY(runtime.isPushConnected());
        QVERIFY(timeUntil(
            clock, [&] { return runtime.reachablePrinterIds() == QList<qint64>{1}; }, 5s));

        std::unique_ptr<test::BlackHole> unplugged;
        PrinterStatus blocked;
        blocked.offline = true;
        switch (fault) {
        case Fault::switchedOff:
            kitchen.reset();
            break;
        case Fault::unplugged:
            kitchen.reset();
            unplugged = std::make_unique<test::BlackHole>(host, port);
            break;
        case Fault::paperOut:
            blocked.paperOut = true;
            kitchen->setStatus(blocked);
            break;
        case Fault::coverOpen:
            blocked.coverOpen = true;
            kitchen->setStatus(blocked);
            break;
        case Fault::networkLost:
            kitchen.reset();
            network->kinds = {};
            network->interfaces = {};
            network->signal();
            QVERIFY(timeUntil(
                clock, [&] { return runtime.status() == BridgeStatus::offline; }, 5s));
            break;
        }

        // A ticket while in trouble: tried and handed back, or left on the
        // server, and it waits.
        const QByteArray ticket("\x1b@Table 6\n2x Stew\n", 18);
        const qint64 id = backend.queueAndAnnounce(1, host, ticket);
        const auto waits = [&] {
            const auto job = backend.bridge.queue.find(id);
            return runtime.log().filter(QStringLiteral("New ticket on the server")).size() == 1 &&
                   !runtime.isDraining() && job->state == test::JobQueue::State::queued &&
                   (fault == Fault::networkLost || job->handedOut == 1);
        };
        QVERIFY(timeUntil(clock, waits, LanPrinterService::connectTimeout + 5s, 50ms));
        // Long enough for the bridge to take the trouble for lasting.
        QVERIFY(!timeUntil(
            clock, [&] { return printed(kitchen.get()).contains(ticket); }, 5s, 50ms));
        QCOMPARE(backend.bridge.queue.find(id)->state, test::JobQueue::State::queued);

        const qsizetype pullsBefore = backend.bridge.pulls.size();
        switch (fault) {
        case Fault::switchedOff:
        case Fault::unplugged:
            unplugged.reset();
            kitchen = std::make_unique<test::FakePrinter>(QHostAddress(host), port);
            break;
        case Fault::paperOut:
        case Fault::coverOpen:
            kitchen->setStatus(PrinterStatus{});
            break;
        case Fault::networkLost:
            kitchen = std::make_unique<test::FakePrinter>(QHostAddress(host), port);
            network->kinds = {"ethernet"};
            network->interfaces = {NetworkInterfaceInfo{false, {"192.168.1.20"}}};
            network->signal();
            break;
        }
        const std::optional<std::chrono::milliseconds> took = timeUntil(
            clock,
            [&] {
                return printed(kitchen.get()) == QList<QByteArray>{ticket} &&
                       backend.bridge.queue.find(id)->state == test::JobQueue::State::printed;
            },
            onPaperWithin);
        QVERIFY2(took, qPrintable(runtime.log().join('\n')));
        qInfo("on paper %lld ms after the mend", qint64(took->count()));
        // A drain pulled it, naming the printer.
        const QList<QList<qint64>> pulls = backend.bridge.pulls.mid(pullsBefore);
        QVERIFY(std::any_of(pulls.cbegin(), pulls.cend(),
                            [](const QList<qint64> &named) { return named.contains(1); }));

        test::Pending<void> stopping(runtime.stop());
        QVERIFY(timeUntil(
            clock, [&] { return stopping.done(); }, BridgeRuntime::stopWait));
        stopping.get();
    }
};

QTEST_GUILESS_MAIN(TestBridgeMended)
#include "tst_bridge_mended.moc"
