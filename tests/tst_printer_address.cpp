/*
 * Checks isPrinterAddress() against a table of hosts, each tried twice: as a printer of a server
 * on another computer and as one of a server on this computer. The data slot fills the rows, and
 * Qt Test runs the test slot once for each. A host passes in both cases, only for the local
 * server, or in neither; no row is accepted elsewhere and refused locally.
 */
#include "printing/printer_address.h"

#include <QtTest>

using namespace bridge;

// The one rule for what the bridge may dial as a printer.
class TestPrinterAddress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void onlyAddressesAPrinterCanHaveAreDialled_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("elsewhere"); // a printer of a server on another computer
        QTest::addColumn<bool>("local");     // one of a server on this computer
        QTest::newRow("a private IPv4 address") << "192.168.1.40" << true << true;
        QTest::newRow("a link-local one, as a printer without DHCP takes")
            << "169.254.10.7" << true << true;
        QTest::newRow("an IPv6 address") << "2001:db8::40" << true << true;
        QTest::newRow("a host name") << "kitchen-printer.shop.lan" << true << true;
        QTest::newRow("this computer") << "127.0.0.1" << false << true;
        // The whole 127/8 block counts as this computer, not just 127.0.0.1.
        QTest::newRow("this computer elsewhere in 127/8") << "127.0.0.52" << false << true;
        QTest::newRow("this computer, IPv6") << "::1" << false << true;
        // The mapped form must be judged by the IPv4 address inside it, or loopback would pass as
        // an ordinary IPv6 address.
        QTest::newRow("this computer, IPv4 written as IPv6") << "::ffff:127.0.0.1" << false << true;
        QTest::newRow("this computer by name") << "localhost" << false << true;
        QTest::newRow("unspecified") << "0.0.0.0" << false << false;
        QTest::newRow("unspecified, IPv6") << "::" << false << false;
        QTest::newRow("broadcast") << "255.255.255.255" << false << false;
        QTest::newRow("multicast") << "224.0.0.251" << false << false;
        QTest::newRow("multicast, IPv6") << "ff02::1" << false << false;
        QTest::newRow("a cloud's metadata service") << "169.254.169.254" << false << false;
        QTest::newRow("a scoped IPv6 address") << "fe80::1%eth0" << false << false;
        QTest::newRow("a command in place of a name")
            << "127.0.0.1 ; rm -rf /tmp/x" << false << false;
        QTest::newRow("a name with a space") << "kitchen printer" << false << false;
        QTest::newRow("a label starting with a hyphen") << "-x.shop.lan" << false << false;
        QTest::newRow("an empty label") << "kitchen..lan" << false << false;
        QTest::newRow("a URL") << "http://10.0.0.5/" << false << false;
        // One more than the 63 characters DNS allows in a label.
        QTest::newRow("a label of 64 characters") << QString(64, 'a') + ".lan" << false << false;
    }

    void onlyAddressesAPrinterCanHaveAreDialled()
    {
        QFETCH(QString, host);
        QFETCH(bool, elsewhere);
        QFETCH(bool, local);
        // The second argument says whether the server is on this computer; only then may loopback
        // hosts pass.
        QCOMPARE(isPrinterAddress(host, false), elsewhere);
        QCOMPARE(isPrinterAddress(host, true), local);
    }
};

QTEST_GUILESS_MAIN(TestPrinterAddress)
#include "tst_printer_address.moc"
