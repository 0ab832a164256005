/*
 * Checks how readLaunch sorts a launch's arguments into a kind, an optional link and a flag for
 * whether Qt gets them, and how clearArguments wipes them from memory. QtTest calls the reading
 * test once per row of its table. In the rows that hold a link, the link decides: the kind is run
 * and Qt gets nothing. Without one, --quit and --unpair take effect only as the sole argument.
 */
#include "launch.h"

#include <QtTest>

using namespace bridge::host;

// QtTest stores row values by metatype, so the enum needs one to serve as a column.
Q_DECLARE_METATYPE(Launch::Kind)

// What a launch's arguments ask for, and what of them reaches Qt.
class TestLaunch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsWhatTheArgumentsAsk_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Launch::Kind>("kind");
        QTest::addColumn<bool>("argumentsToQt");
        QTest::addColumn<QString>("link"); // empty: none

        const QString link = QStringLiteral("quorvelin://pair?code=AB12CD");
        QTest::newRow("no arguments start the bridge with Qt's defaults")
            << QStringList() << Launch::Kind::run << true << QString();
        QTest::newRow("Qt's own options without a link still reach Qt")
            << QStringList{"-platform", "offscreen"} << Launch::Kind::run << true << QString();
        QTest::newRow("a link alone is the launch's only input")
            << QStringList{link} << Launch::Kind::run << false << link;
        QTest::newRow("options after a link that a quote let through stay from Qt")
            << QStringList{"quorvelin://pair?code=AB12CD\"", "-platformpluginpath", "/tmp/x",
                           "-platform", "evil"}
            << Launch::Kind::run << false << "quorvelin://pair?code=AB12CD\"";
        QTest::newRow("options before a link stay from Qt too")
            << QStringList{"-stylesheet", "/tmp/x.qss", link} << Launch::Kind::run << false << link;
        // Only the scheme's recognition ignores case: the link comes back with its capitals, less
        // the outer spaces.
        QTest::newRow("a link is recognised in any case and trimmed")
            << QStringList{" QUORVELIN://pair?code=AB12CD "} << Launch::Kind::run << false
            << "QUORVELIN://pair?code=AB12CD";
        QTest::newRow("--quit after a link does not quit")
            << QStringList{link, "--quit"} << Launch::Kind::run << false << link;
        QTest::newRow("--unpair after a link does not unpair")
            << QStringList{link, "--unpair"} << Launch::Kind::run << false << link;
        QTest::newRow("--quit alone quits")
            << QStringList{"--quit"} << Launch::Kind::quit << false << QString();
        QTest::newRow("--quit among other arguments does not quit")
            << QStringList{"-platform", "offscreen", "--quit"} << Launch::Kind::run << true
            << QString();
        QTest::newRow("--unpair alone unpairs")
            << QStringList{"--unpair"} << Launch::Kind::unpair << false << QString();
        // Two commands together cancel each other: neither stands alone, so the bridge runs and
        // the arguments go to Qt.
        QTest::newRow("--unpair among other arguments does not unpair")
            << QStringList{"--unpair", "--quit"} << Launch::Kind::run << true << QString();
    }

    void readsWhatTheArgumentsAsk()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Launch::Kind, kind);
        QFETCH(bool, argumentsToQt);
        QFETCH(QString, link);

        const Launch launch = readLaunch(arguments);
        QCOMPARE(launch.kind, kind);
        QCOMPARE(launch.argumentsToQt, argumentsToQt);
        // A missing link becomes an empty string here, to match the rows that expect none.
        QCOMPARE(launch.link.value_or(QString()), link);
    }

    // The arguments after the path are cleared where they lie, the path kept.
    void clearsTheArgumentsAfterThePath()
    {
        char area[] = "/opt/bridge\0quorvelin://pair?code=AB12CD\0-platform\0evil";
        // The offsets follow the string: the path takes bytes 0 to 10 and its terminator byte 11,
        // so the link starts at 12, -platform at 41 and evil at 51.
        char *argv[] = {area, area + 12, area + 41, area + 51, nullptr};
        clearArguments(4, argv);
        QCOMPARE(QByteArray(argv[0]), QByteArray("/opt/bridge"));
        // From the path's terminator to the end of the array is 56 - 11 = 45 bytes, and all of
        // them must be zero, not just the first byte of each argument.
        QCOMPARE(QByteArray(area + 11, sizeof(area) - 11), QByteArray(sizeof(area) - 11, '\0'));
    }
};

QTEST_GUILESS_MAIN(TestLaunch)
#include "tst_launch.moc"
