/*
 * Checks the rows of the runtime's health report word for word, against a harness that fakes the
 * server, printers, push sockets, network and clock. Each case builds its own harness, brings
 * about one situation, moves the fake clock by hand and then reads the report. Rows are found by
 * position: once connected, Printing comes first, Network second and the live connection last,
 * with a Server row in last place during server trouble. A network change in mid-run takes three
 * steps in order: set it, signal it, then advance 400 ms.
 */
#include "pending.h"
#include "runtime_harness.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using Reply = test::FakeBridgeServer::Reply;

// The health report: the pairing, printing, network and live connection rows.
class TestBridgeRuntimeHealth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void withoutASessionOnlyPairingIsReported()
    {
        test::RuntimeHarness h;
        // The runtime is not started and has no network either, yet comparing the whole list
        // proves that no Network row joins the pairing one.
        h.setNetwork({}, {});
        QCOMPARE(h.runtime->health(),
                 QList<ServiceHealth>({{"Pairing", HealthLevel::down,
                                        "Not paired. Connect this device from the web app."}}));
    }

    // The setup column is a key that thePrintingRow() turns into harness changes. The level
    // travels as an int because the column type has to match the type fetched from it.
    void thePrintingRow_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("detail");
        QTest::newRow("no printers, offline: the missing printers come first")
            << "no printers offline" << int(HealthLevel::warning)
            << "No printers are set up for this business yet.";
        QTest::newRow("offline") << "offline" << int(HealthLevel::down)
                                 << "This device is offline, so no printer can be reached.";
        QTest::newRow("mobile data only")
            << "mobile" << int(HealthLevel::down)
            << "This device is on mobile data only. Join the WiFi the printer is on.";
        QTest::newRow("nothing answers")
            << "silent" << int(HealthLevel::down)
            << "No printer answered on this network. Check the printer is on and on the same "
               "network as this device.";
        // Being wired is not the same as being on mobile data: with a public address the row gives
        // the same advice as when the printers stay silent.
        QTest::newRow("wired, with no private address")
            << "wired public" << int(HealthLevel::down)
            << "No printer answered on this network. Check the printer is on and on the same "
               "network as this device.";
        // Only the second printer answers, so the detail names the first and third. An age of 45 s
        // already reads as a minute, since "just now" ends at 30 s.
        QTest::newRow("one of three, checked 45 s ago")
            << "one answers" << int(HealthLevel::warning)
            << "1 of 3 printers reachable from here. Checked a minute ago. Not answering: "
               "Printer 1, Printer 3.";
        QTest::newRow("one that answers cannot print: the count is of those that can")
            << "paper out" << int(HealthLevel::warning)
            << "2 of 3 printers can print from here. Checked just now. Printer 1 is out of "
               "paper.";
        // No probe means no time to report, so the sentence ends without a "Checked" suffix.
        QTest::newRow("printers without an address, never probed")
            << "not networked" << int(HealthLevel::good) << "2 of 2 printers reachable from here.";
    }

    void thePrintingRow()
    {
        QFETCH(QString, setup);
        QFETCH(int, level);
        QFETCH(QString, detail);
        test::RuntimeHarness h;
        if (setup == "no printers offline")
            h.server.printers = {};
        // Connecting already probes the printers, so those that must not answer are silenced
        // before startConnected(); afterwards, the first result would still count them as
        // reachable.
        if (setup == "offline" || setup == "no printers offline" || setup == "silent" ||
            setup == "mobile" || setup == "wired public")
            h.printers.state->answering.clear();
        if (setup == "mobile")
            h.setNetwork({"cellular"}, {"81.2.69.160"});
        if (setup == "wired public")
            h.setNetwork({"ethernet"}, {"81.2.69.160"});
        if (setup == "one answers")
            h.printers.state->answering = {"10.0.0.12"};
        if (setup == "not networked") {
            h.server.printers = {QJsonObject{{"id", 5}, {"name", "USB"}},
                                 QJsonObject{{"id", 6}, {"name", "Bluetooth"}}};
        }
        h.startConnected();
        // The network is lost after connecting, so the row has to change on a runtime that already
        // holds a printer list.
        if (setup == "offline" || setup == "no printers offline") {
            h.setNetwork({}, {});
            h.network->signal();
            h.clock.advance(400ms);
        }
        if (setup == "one answers")
            h.clock.jumpWallClock(45s);
        // Throws away what is known about reachability. Printers without an address must still
        // count as reachable, giving 2 of 2 and a good level.
        if (setup == "not networked")
            h.runtime->invalidateReachability();
        // The fault is set after the probe at connecting, which found all three printers
        // answering. The drain then takes a job to printer 1, and the row must afterwards count 2
        // of 3 as able to print and name the paper as the reason.
        if (setup == "paper out") {
            PrinterStatus out;
            out.paperOut = true;
            h.printers.state->status["10.0.0.11"] = out;
            h.queueJob(1);
            test::await(h.runtime->drainQueue());
        }
        const ServiceHealth row = h.runtime->health().first();
        QCOMPARE(row.title, "Printing");
        QCOMPARE(int(row.level), level);
        QCOMPARE(row.detail, detail);
        // Matches both offline setups. Whichever sentence the Printing row chose, the Network row
        // after it must be down too.
        if (setup.contains("offline"))
            QCOMPARE(h.runtime->health()[1].level, HealthLevel::down);
    }

    // Push stays connected while the server fails one exchange or another:
    // the header says so from that failure, the Server row says the shop
    // has nothing to do, and the first exchange that succeeds ends it.
    void serverTroubleFromTheFirstFailedExchange_data()
    {
        QTest::addColumn<QString>("path");    // the exchange that fails
        QTest::addColumn<bool>("hanging");    // else it answers 500
        QTest::addColumn<QString>("said");    // the row's first sentence
        QTest::addColumn<QString>("waiting"); // its last, if any
        QTest::newRow("a refresh answers 500") << "/session" << false << "The server had a problem."
                                               << "";
        QTest::newRow("a pull does not answer") << "/pull" << true << "Could not reach the server."
                                                << " 1 ticket is waiting.";
        QTest::newRow("a pull answers 500") << "/pull" << false << "The server had a problem."
                                            << " 1 ticket is waiting.";
        // Here the pull went through, so the ticket has left the server's queue and the row has no
        // waiting sentence, unlike the two pull cases.
        QTest::newRow("an acknowledgement answers 500")
            << "/ack" << false << "The server had a problem."
            << "";
    }

    void serverTroubleFromTheFirstFailedExchange()
    {
        QFETCH(QString, path);
        QFETCH(bool, hanging);
        QFETCH(QString, said);
        QFETCH(QString, waiting);
        test::RuntimeHarness h;
        h.startConnected();
        // Returning nullopt leaves a request to the fake server's usual answer, so one kind of
        // exchange fails while the rest keep working. The captures are copies because the function
        // is kept and called later.
        h.server.intercept = [path, hanging](const auto &request) -> std::optional<Reply> {
            if (!request.path().endsWith(path.toUtf8()))
                return std::nullopt;
            Reply reply = Reply::json(500, "{}");
            // When set, the 500 prepared above is not delivered, and the exchange ends by timing
            // out instead.
            reply.neverAnswer = hanging;
            return reply;
        };
        // A refresh reaches the session path directly. Pulls and acknowledgements need a queued
        // job and a push to set them off.
        if (path == "/session") {
            test::await(h.runtime->refresh());
        } else {
            h.queueJob(2);
            h.push();
            // The hanging pull counts as failed once 12 s have passed; before that there is no
            // trouble to report.
            if (hanging)
                h.clock.advance(12s);
        }
        QVERIFY(h.runtime->isPushConnected());
        QCOMPARE(h.runtime->status(), BridgeStatus::serverTrouble);
        QCOMPARE(h.runtime->statusLine(), "Server trouble");
        // Looks at the whole history of statuses, so even a brief spell of offline on the way to
        // server trouble fails the test.
        QVERIFY(!h.statuses.contains(BridgeStatus::offline));
        QCOMPARE(
            h.runtime->health().last(),
            (ServiceHealth{"Server", HealthLevel::down,
                           said + " The bridge retries by itself; tickets wait on the server." +
                               waiting}));
        // The count must agree with the sentence: 1 for the failed pulls, 0 where no ticket is
        // left waiting.
        QCOMPARE(h.runtime->waitingOnServer().tickets, waiting.isEmpty() ? 0 : 1);

        h.server.intercept = {};
        test::await(h.runtime->refresh());
        QCOMPARE(h.runtime->status(), BridgeStatus::idle);
        QCOMPARE(h.runtime->health().last().title, "Live connection"); // no Server row
    }

    // The network goes first and its change is settled before the server becomes unreachable. The
    // failed refresh is then put down to the missing network, and server trouble must not appear
    // even in passing.
    void withoutANetworkAFailureIsOfflineNotServerTrouble()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.setNetwork({}, {});
        h.network->signal();
        h.clock.advance(400ms);
        h.server.intercept = test::FakeBridgeServer::unreachable;
        test::await(h.runtime->refresh());
        QCOMPARE(h.runtime->status(), BridgeStatus::offline);
        QVERIFY(!h.statuses.contains(BridgeStatus::serverTrouble));
    }

    // Paired, with the server yet to answer: not "Not paired".
    void startingSaysConnecting()
    {
        test::RuntimeHarness h;
        h.server.intercept = [](const auto &) {
            Reply reply;
            reply.neverAnswer = true;
            return std::optional(reply);
        };
        // The screens read the report when they are told of a change: the
        // last one told while starting must not say "Not paired".
        QList<ServiceHealth> told;
        h.runtime->addListener([&] { told = h.runtime->health(); });
        // The start cannot be awaited here, as its request hangs. Holding it as pending lets the
        // test look at the state in between and collect the end after the time-out.
        test::Pending<void> starting(h.runtime->start());
        h.settle();
        QCOMPARE(h.runtime->status(), BridgeStatus::starting);
        QCOMPARE(h.runtime->statusLine(), "Connecting…");
        // What a listener read at the last notification must equal the report now, so no later
        // change went unannounced.
        QCOMPARE(told, h.runtime->health());
        QCOMPARE(h.runtime->health(),
                 QList<ServiceHealth>(
                     {{"Server", HealthLevel::warning, "Connecting to the server…"},
                      {"Network", HealthLevel::good,
                       "On wifi. Printers are re-checked automatically whenever this changes."}}));

        h.clock.advance(12s); // no answer: nothing else answers either
        starting.get();
        // Offline although wifi is up: push has not connected in this run, whereas server trouble
        // is tested with push still connected.
        QCOMPARE(h.runtime->status(), BridgeStatus::offline);
        QCOMPARE(h.runtime->health().first(),
                 (ServiceHealth{"Server", HealthLevel::down,
                                "Could not reach the server. The bridge retries by itself; "
                                "tickets wait on the server."}));
    }

    // The ages sit on either side of each change of wording. Minutes are cut off, not rounded, so
    // 119 s is still one minute, and they are not turned into hours: 7200 / 60 gives 120 minutes.
    void theCheckedSuffix_data()
    {
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("a clock set back") << -5 << " Checked just now.";
        QTest::newRow("29 s") << 29 << " Checked just now.";
        QTest::newRow("30 s") << 30 << " Checked a minute ago.";
        QTest::newRow("119 s") << 119 << " Checked a minute ago.";
        QTest::newRow("120 s") << 120 << " Checked 2 minutes ago.";
        QTest::newRow("two hours") << 7200 << " Checked 120 minutes ago.";
    }

    void theCheckedSuffix()
    {
        QFETCH(int, ageSeconds);
        QFETCH(QString, suffix);
        test::RuntimeHarness h;
        h.startConnected();
        // The wall clock jumps after the probe made while connecting, so the age equals the jump
        // exactly, -5 s giving -5000 ms. A new check in between would reset it and break the
        // comparison.
        h.clock.jumpWallClock(std::chrono::seconds(ageSeconds));
        QCOMPARE(h.runtime->reachabilityAge(), std::chrono::milliseconds(ageSeconds * 1000));
        QCOMPARE(h.runtime->health().first().detail,
                 "3 of 3 printers reachable from here." + suffix);
    }

    void theOtherRows()
    {
        test::RuntimeHarness h;
        h.setNetwork({"ethernet", "wifi"}, {"10.1.0.2", "192.168.1.20"});
        h.startConnected();
        QList<ServiceHealth> rows = h.runtime->health();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[1], (ServiceHealth{"Network", HealthLevel::good,
                                         "On ethernet, wifi. Printers are re-checked "
                                         "automatically whenever this changes."}));
        QCOMPARE(rows[2], (ServiceHealth{"Live connection", HealthLevel::good,
                                         "Connected. Print jobs arrive instantly."}));

        // Push and network are both taken away, and the report is read again because the earlier
        // list is a copy. The live connection is a warning and not down, since polling every 20 s
        // stands in for push.
        h.sockets.last()->fail();
        h.setNetwork({}, {});
        h.network->signal();
        h.clock.advance(400ms);
        rows = h.runtime->health();
        QCOMPARE(rows[1], (ServiceHealth{"Network", HealthLevel::down,
                                         "No network. The bridge will recover on its own when "
                                         "one returns."}));
        QCOMPARE(rows[2], (ServiceHealth{"Live connection", HealthLevel::warning,
                                         "Live connection is down, so print jobs may be up to "
                                         "20 seconds late."}));
    }
};

// Runs the tests on a QCoreApplication, without a GUI. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBridgeRuntimeHealth)
#include "tst_bridge_runtime_health.moc"
