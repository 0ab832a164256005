/*
 * Drives a PrinterFinder through its public calls and checks the texts and rows it gives back. The
 * Finder fixture builds a harness and hands the finder a search factory, so a search runs on the
 * fixture's subnets, connector and identity answers, with its waits measured on the harness's
 * clock. A test fills those answers before start(), lets settle() run what is ready, and moves the
 * clock itself where attempts are given a length.
 */
#include "pending.h"
#include "runtime_harness.h"
#include "pairing/known_printers.h"
#include "platform/clock.h"
#include "screens/printer_finder.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

// The model id is set whatever the arguments are, so an identity with three nullopts still says
// 0x20, which the row shows as "Model number 32".
PrinterIdentity who(std::optional<QString> maker, std::optional<QString> model,
                    std::optional<QString> serial)
{
    PrinterIdentity identity;
    identity.modelId = 0x20;
    identity.maker = std::move(maker);
    identity.model = std::move(model);
    identity.serial = std::move(serial);
    return identity;
}

} // namespace

// "Find printers on this network" on the engine's printers (1, 2, 3 at
// 10.0.0.11–13), over a search whose subnet, connections and answers are
// the test's: 10.0.0.20/24 is this computer's, nothing is dialled.
class TestPrinterFinder : public QObject
{
    Q_OBJECT

    struct Finder
    {
        // Declared before the finder because members are destroyed in reverse order: the finder is
        // built on this harness's runtime and its searches use this clock.
        test::RuntimeHarness h;
        QList<LocalSubnet> subnets{{QHostAddress(QStringLiteral("10.0.0.20")), 24}};
        // Who answers where, and how long each connection attempt takes;
        // shared with attempts that outlive a cancelled search.
        struct Network
        {
            // A key means that the address takes a connection; a nullopt under it means that the
            // printer connects but gives no identity.
            QHash<QString, std::optional<PrinterIdentity>> answering;
            std::chrono::milliseconds attempt{0};
        };
        std::shared_ptr<Network> network = std::make_shared<Network>();
        QStringList copied;
        PrinterFinder finder{*h.runtime};

        Finder()
        {
            // The lambdas look at subnets and the network when the search calls them, so a test
            // can still change either after the fixture is built.
            finder.setSearchFactory([this] {
                auto search = std::make_unique<PrinterSearch>(h.clock, 900ms, 9100);
                search->setSubnetLister([this] { return subnets; });
                search->setRange(isPrivateRange);
                search->setConnector([network = network, clock = &h.clock](
                                         QString address, quint16, std::optional<QString>,
                                         std::chrono::milliseconds) -> QCoro::Task<bool> {
                    // With the default of zero there is no wait, so settle() alone can finish a
                    // search; a longer attempt ends when the test advances the clock.
                    if (network->attempt.count() > 0)
                        co_await clock->sleep(network->attempt);
                    co_return network->answering.contains(address);
                });
                search->setIdentityAsker(
                    [network = network](QString address,
                                        quint16) -> QCoro::Task<std::optional<PrinterIdentity>> {
                        co_return network->answering.value(address);
                    });
                return search;
            });
            finder.setClipboardSink([this](const QString &text) { copied << text; });
        }
    };

private Q_SLOTS:
    void itListsWhatAnswersAndWhoseEachIs()
    {
        Finder f;
        f.h.startConnected();
        test::await(KnownPrinters::rememberIdentity(2, who("Orvane", "RP-80", "B-2")));
        f.network->answering = {{"10.0.0.11", who("Orvane", "RP-80", "K-1")},
                                {"10.0.0.41", who("Orvane", "RP-80", "B-2")},
                                {"10.0.0.50", who(std::nullopt, std::nullopt, std::nullopt)},
                                {"10.0.0.60", std::nullopt}};
        QCOMPARE(f.finder.outcome(), "Lists the printers on this computer's network with their "
                                     "addresses, for the web app.");
        f.finder.start();
        f.h.settle();
        QVERIFY(!f.finder.running());
        QCOMPARE(f.finder.outcome(), "Found 4 printers.");
        const QVariantList rows = f.finder.results();
        QCOMPARE(rows.size(), 4);
        const auto row = [&](int i, const char *key) { return rows[i].toMap().value(key); };
        QCOMPARE(row(0, "address"), "10.0.0.11");
        QCOMPARE(row(0, "who"), "Orvane RP-80 · serial K-1");
        // This test remembers no identity for printer 1, so the address is what makes the match.
        QCOMPARE(row(0, "match"), "Printer 1, at its address in the web app");
        QVERIFY(row(0, "known").toBool());
        QCOMPARE(row(1, "match"), "Printer 2 — its address in the web app is 10.0.0.12");
        QVERIFY(row(1, "known").toBool());
        // A printer that gives its model id alone, and one that says nothing.
        QCOMPARE(row(2, "who"), "Model number 32");
        QCOMPARE(row(2, "match"), "Not in the business's list");
        QVERIFY(!row(2, "known").toBool());
        QCOMPARE(row(3, "who"), "Did not say what it is");

        f.finder.copyAddress("10.0.0.50");
        QCOMPARE(f.copied, QStringList({"10.0.0.50"}));
        QCOMPARE(f.finder.copied(),
                 "Copied 10.0.0.50: paste it as the printer's address in the web app.");
    }

    // It shows how far it is, and a cancel ends it with what it found so far.
    void itShowsItsProgressAndCanBeCancelled()
    {
        Finder f;
        f.h.startConnected();
        f.network->attempt = 900ms;
        // The first host of the /24, so it is among the first 64 addresses tried and its row is
        // there after one round.
        f.network->answering = {{"10.0.0.1", who("Orvane", "RP-80", "X-1")}};
        f.finder.start();
        f.h.settle();
        QVERIFY(f.finder.running());
        // A /24 has 254 hosts; less this computer's own address that leaves 253.
        QCOMPARE(f.finder.progress(), "Looked at 0 of 253 addresses…");
        f.h.clock.advance(900ms); // the first 64 attempts end
        f.h.settle();
        QCOMPARE(f.finder.progress(), "Looked at 64 of 253 addresses…");
        // 64 / 253 is about 0.253.
        QVERIFY(f.finder.progressValue() > 0.25 && f.finder.progressValue() < 0.26);
        QCOMPARE(f.finder.results().size(), 1);
        f.finder.cancel();
        f.h.settle();
        QVERIFY(!f.finder.running());
        QCOMPARE(f.finder.outcome(), "Search cancelled.");
        QCOMPARE(f.finder.results().size(), 1);
    }

    void itSaysWhenThereIsNoLocalNetworkOrNothingAnswers_data()
    {
        QTest::addColumn<bool>("network");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("no local network")
            << false
            << "This computer is on no local network, so there is nothing to search. Connect "
               "it to the shop's network first.";
        QTest::newRow("nothing answers") << true << "No printer answered on this network.";
    }

    void itSaysWhenThereIsNoLocalNetworkOrNothingAnswers()
    {
        QFETCH(bool, network);
        Finder f;
        // Has to come before start(), which needs the list. Where the subnet is kept, the empty
        // answering table makes all 253 attempts fail instead.
        if (!network)
            f.subnets = {};
        f.finder.start();
        f.h.settle();
        QVERIFY(!f.finder.running());
        QTEST(f.finder.outcome(), "outcome");
        QVERIFY(f.finder.results().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPrinterFinder)
#include "tst_printer_finder.moc"
