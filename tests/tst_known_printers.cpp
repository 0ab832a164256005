/*
 * Drives the store of remembered printers and the settings around it through an in-memory backend
 * that replaces the real one. Each test writes through KnownPrinters or SettingsStore, waits for
 * the result, then reads it back through the same calls or straight from the raw JSON values. A
 * bridge token is set before each test, because what is remembered lasts only as long as that
 * token stays the same.
 */
#include "memory_store.h"
#include "pending.h"
#include "pairing/known_printers.h"
#include "pairing/settings_store.h"

#include <QtTest>

using namespace bridge;
using test::await;

namespace {

PrinterIdentity kitchenPrinter()
{
    PrinterIdentity identity;
    identity.modelId = 0x20;
    identity.maker = QStringLiteral("MAKER");
    identity.model = QStringLiteral("TR-80");
    identity.serial = QStringLiteral("K-1");
    return identity;
}

} // namespace

class TestKnownPrinters : public QObject
{
    Q_OBJECT

    std::shared_ptr<test::MemoryStore> store;

private Q_SLOTS:
    void init()
    {
        // Qt Test calls this before each data row too, so a damaged value from one row never
        // reaches the next.
        store = std::make_shared<test::MemoryStore>();
        SettingsStore::setBackend(store);
        // Must come before anything is remembered: goesWithThePairing measures its rows against
        // this token.
        await(SettingsStore::setBridgeToken(QStringLiteral("token-a")));
    }

    // Runs after a failed check as well, since QCOMPARE only returns from the test function.
    void cleanup() { SettingsStore::setBackend(nullptr); }

    void keptPerPrinter()
    {
        // An id nobody stored gives a default KnownPrinter, not an error.
        QCOMPARE(await(KnownPrinters::find(7)), KnownPrinter{});
        await(KnownPrinters::rememberIdentity(7, kitchenPrinter()));
        // The blanks around the address are deliberate: the comparison below expects them trimmed.
        await(KnownPrinters::rememberAddress(7, QStringLiteral(" 192.168.1.23 ")));
        await(KnownPrinters::rememberAddress(8, QStringLiteral("192.168.1.30")));
        const KnownPrinter kitchen{kitchenPrinter(), QStringLiteral("192.168.1.23")};
        QCOMPARE(await(KnownPrinters::find(7)), kitchen);
        const QHash<qint64, KnownPrinter> all = await(KnownPrinters::all());
        QCOMPARE(all.size(), 2);
        QCOMPARE(all.value(7), kitchen);
        // Printer 8 was only given an address, so its identity stays empty: either half may be
        // known without the other.
        QCOMPARE(all.value(8), (KnownPrinter{std::nullopt, QStringLiteral("192.168.1.30")}));

        // A new address leaves the identity, and the other way round.
        await(KnownPrinters::rememberAddress(7, QStringLiteral("192.168.1.41")));
        QCOMPARE(await(KnownPrinters::find(7)).identity, std::optional(kitchenPrinter()));
        await(KnownPrinters::forget(8));
        // QHash gives its keys in no fixed order, so comparing lists works here only because one
        // key is left.
        QCOMPARE(await(KnownPrinters::all()).keys(), QList<qint64>{7});
    }

    // It is written as settings are, so it is there after a restart.
    void storedAsPlainJson()
    {
        await(KnownPrinters::rememberIdentity(7, kitchenPrinter()));
        await(KnownPrinters::rememberAddress(7, QStringLiteral("192.168.1.23")));
        // Reads past KnownPrinters to pin the stored form: a renamed key fails here even if
        // writing and reading still agree.
        const QJsonObject stored = store->values.value(SettingsStore::keyKnownPrinters).toObject();
        QCOMPARE(stored.value("7").toObject().value("last_address").toString(), "192.168.1.23");
        QCOMPARE(
            stored.value("7").toObject().value("identity").toObject().value("serial").toString(),
            "K-1");
    }

    void damagedReadsAsUnknown_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::newRow("not an object") << QJsonValue(QStringLiteral("garbage"));
        QTest::newRow("a printer that is not an object") << QJsonValue(QJsonObject{{"7", 12}});
        // A serial alone makes no identity, so the entry reads as a default KnownPrinter.
        QTest::newRow("an identity without a model id") << QJsonValue(
            QJsonObject{{"7", QJsonObject{{"identity", QJsonObject{{"serial", "K"}}}}}});
    }

    void damagedReadsAsUnknown()
    {
        QFETCH(QJsonValue, stored);
        // Put in behind the setters, so that the reader meets the damage as it stands.
        store->values.insert(SettingsStore::keyKnownPrinters, stored);
        QCOMPARE(await(KnownPrinters::find(7)), KnownPrinter{});
        // What is learnt again replaces it.
        await(KnownPrinters::rememberIdentity(7, kitchenPrinter()));
        QCOMPARE(await(KnownPrinters::find(7)).identity, std::optional(kitchenPrinter()));
        QVERIFY(SettingsStore::damageIn(store->values).isEmpty());
    }

    void goesWithThePairing_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("kept");
        QTest::newRow("unpaired") << QString() << false;
        QTest::newRow("paired again, another token") << QStringLiteral("token-b") << false;
        QTest::newRow("the same token stored again") << QStringLiteral("token-a") << true;
    }

    void goesWithThePairing()
    {
        QFETCH(QString, token);
        QFETCH(bool, kept);
        await(KnownPrinters::rememberIdentity(7, kitchenPrinter()));
        await(SettingsStore::setBridgeToken(token));
        QCOMPARE(await(KnownPrinters::all()).contains(7), kept);
        QCOMPARE(await(SettingsStore::bridgeToken()), token);
    }

    void clearedOnRequest()
    {
        await(KnownPrinters::rememberIdentity(7, kitchenPrinter()));
        await(KnownPrinters::clear());
        QVERIFY(await(KnownPrinters::all()).isEmpty());
        // The key itself is gone, not left behind with an empty object.
        QVERIFY(!store->values.contains(SettingsStore::keyKnownPrinters));
    }

    void followingIsOnUntilTurnedOff()
    {
        QVERIFY(await(SettingsStore::followMovedPrinters()));
        await(SettingsStore::setFollowMovedPrinters(false));
        QVERIFY(!await(SettingsStore::followMovedPrinters()));
        // Not a pairing's: a new one keeps the choice.
        await(SettingsStore::setBridgeToken(QStringLiteral("token-b")));
        QVERIFY(!await(SettingsStore::followMovedPrinters()));
        // The text "yes" is not taken for true; the message names the setting.
        QCOMPARE(SettingsStore::damageIn(QJsonObject{{"follow_moved_printers", "yes"}}),
                 "setting \"follow_moved_printers\" is not a flag");
    }
};

QTEST_GUILESS_MAIN(TestKnownPrinters)
#include "tst_known_printers.moc"
