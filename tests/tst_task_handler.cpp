/*
 * Drives BridgeTaskHandler through starts, reloads, stops, a destroy and notification buttons, and
 * checks what it tells the window. Each test builds its own Fixture, in which the handler makes
 * its engine from the harness's facilities. The service's messageToWindow signal fills a list of
 * strings, whose content and order the tests compare. Time comes from the harness clock, so a
 * start or stop that waits ends only when the test moves the clock or confirms the push.
 */
#include "pending.h"
#include "desktop/background/background_service.h"
#include "runtime_harness.h"
#include "desktop/background/bridge_task_handler.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

// A service that runs, so its notification can be followed.
class RunningService final : public BackgroundService
{
public:
    RunningService() { m_running = true; }
    QCoro::Task<bool> updateNotification(QString title, QString body) override
    {
        // Title "Quorvelin Bridge" with body "Idle" is recorded as "Quorvelin Bridge: Idle".
        notifications << title + ": " + body;
        co_return true;
    }
    QStringList notifications;
};

QString describe(const QVariantMap &message)
{
    // A QVariantMap iterates in key order, so the text does not depend on how the sender built the
    // map: "message" comes before "type", and "type" before "value".
    QStringList parts;
    for (auto it = message.begin(); it != message.end(); ++it)
        parts << it.key() + '=' + it.value().toString();
    return parts.join(' ');
}

} // namespace

// The background run's handler and its messages to the window.
class TestTaskHandler : public QObject
{
    Q_OBJECT

    struct Fixture
    {
        Fixture()
            : handler(service, [this] { return std::make_unique<BridgeRuntime>(h.facilities()); })
        {
            QObject::connect(&service, &BackgroundService::messageToWindow,
                             [this](const QVariantMap &m) { messages << describe(m); });
        }
        // The start cannot simply be awaited, because it waits for a push handshake that the test
        // itself must confirm. It is held as pending, run up to that wait, confirmed and then
        // finished.
        void startRunning()
        {
            test::Pending<void> starting(handler.onStart({}, "developer"));
            h.settle();
            h.confirmPush();
            starting.get();
        }
        // Declared before the handler because members are built in this order and destroyed in
        // reverse: the handler is given the service, and its factory reads h.
        test::RuntimeHarness h;
        RunningService service;
        BridgeTaskHandler handler;
        QStringList messages;
    };

private Q_SLOTS:
    void anUnpairedDeviceRunsNothing()
    {
        Fixture f;
        f.h.store->values.remove("bridge_token");
        // Awaited directly, as no engine starts and so there is no handshake to confirm.
        test::await(f.handler.onStart({}, "system"));
        QCOMPARE(f.messages, QStringList({"message=Not paired — nothing to run. type=log"}));
        QCOMPARE(f.service.notifications, QStringList({"Quorvelin Bridge: Not paired"}));
        QVERIFY(!f.handler.runtime());
        QVERIFY(f.h.debug.contains("BridgeTaskHandler.onStart(starter: system)"));
    }

    void aPairedDeviceRunsItsOwnEngine()
    {
        Fixture f;
        f.startRunning();
        // The harness has a runtime of its own, so the handler's must be a different object, made
        // by the factory.
        QVERIFY(f.handler.runtime() && f.handler.runtime() != f.h.runtime.get());
        QVERIFY(f.handler.runtime()->isRunning());
        QCOMPARE(f.messages, QStringList({"type=status value=starting", "type=status value=idle",
                                          "type=running value=true",
                                          "message=Background bridge started type=log"}));
        QCOMPARE(f.service.notifications.last(), "Quorvelin Bridge: Idle");
    }

    void reloadStopsTheRunningEngineFirst()
    {
        Fixture f;
        f.startRunning();
        f.messages.clear();
        f.handler.onReceiveData(QVariantMap{{"cmd", "reload"}});
        f.h.settle();
        f.h.confirmPush();
        test::spinUntil([&] { return f.messages.size() >= 5; });
        // Only the first three messages belong to the stop; those after them come from the new
        // start.
        QCOMPARE(f.messages.mid(0, 3),
                 QStringList({"type=status value=stopped", "type=running value=false",
                              "message=Background bridge stopped type=log"}));
        QVERIFY(f.messages.contains("message=Background bridge started type=log"));
    }

    void aStopDuringTheStartEndsItStopped()
    {
        Fixture f;
        test::Pending<void> starting(f.handler.onStart({}, "developer"));
        f.h.settle(); // the engine waits for its push handshake
        QVERIFY(!starting.done());
        f.handler.onReceiveData(QVariantMap{{"cmd", "stop"}});
        // The push is never confirmed here. The start ends after the clock has moved on, and must
        // then report a stop.
        f.h.clock.advance(20s);
        starting.get();
        QVERIFY(!f.handler.runtime());
        QCOMPARE(f.messages.last(), "message=Background bridge stopped type=log");
        QVERIFY(!f.messages.contains("message=Background bridge started type=log"));
    }

    // Reload, stop and destroy all arrive while one job still has 5 s to print. The destroy stays
    // pending until the clock has moved those 5 s, and the job is still delivered once.
    void everyStopWaitsForTheEngineThatIsStopping()
    {
        Fixture f;
        f.startRunning();
        f.h.printers.state->sendTime = 5s; // the stop waits for this job
        f.h.queueJob(1);
        f.messages.clear();
        f.h.push(); // the job goes to the printer
        f.handler.onReceiveData(QVariantMap{{"cmd", "reload"}});
        f.handler.onReceiveData(QVariantMap{{"cmd", "stop"}});
        test::Pending<void> destroying(f.handler.onDestroy({}));
        f.h.settle();
        QVERIFY(!destroying.done());
        f.h.clock.advance(5s);
        destroying.get();
        QCOMPARE(f.h.printers.state->delivered.size(), 1);
        // Three requests share one stop, so it is reported once, and the later stop overrides the
        // restart that the reload asked for.
        QCOMPARE(f.messages.filter("Background bridge stopped").size(), 1);
        QVERIFY(!f.messages.contains("message=Background bridge started type=log"));
        QVERIFY(!f.handler.runtime());
    }

    void commandsThatAreNotOursAreIgnored()
    {
        Fixture f;
        f.handler.onReceiveData(QVariantMap{{"cmd", "stop"}}); // stopped already: nothing
        f.handler.onReceiveData(QVariantMap{{"cmd", 7}});
        f.handler.onReceiveData(QVariantMap{{"cmd", "dance"}});
        // A bare string is not a command, even when it spells one: the word must stand under "cmd"
        // in a map.
        f.handler.onReceiveData(QVariant("reload"));
        f.handler.onReceiveData(QVariantMap{});
        f.h.settle();
        QVERIFY(f.messages.isEmpty());
        QVERIFY(!f.handler.runtime());
    }

    void theStopButtonStopsAndEndsTheService()
    {
        Fixture f;
        f.startRunning();
        f.messages.clear();
        // Had this unknown button done anything, its messages would show up in the exact list
        // below.
        f.handler.onNotificationButtonPressed("other");
        f.handler.onNotificationButtonPressed("stop_bridge");
        test::spinUntil([&] { return !f.service.isRunning(); });
        QCOMPARE(f.messages,
                 QStringList({"type=status value=stopped", "type=running value=false",
                              "message=Background bridge stopped type=log", "type=stopped"}));
        QVERIFY(!f.handler.runtime());
    }
};

// The .moc include that follows is needed because a class with Q_OBJECT is defined in a source
// file.
QTEST_GUILESS_MAIN(TestTaskHandler)
#include "tst_task_handler.moc"
