// The Windows spooler code under wine, against a CUPS scheduler of the
// test's own: wine's spooler lists the scheduler's queues as Windows
// printers (port CUPS:<name>) and hands a RAW document to the queue, whose
// device is a loopback test printer.
#include "fake_printer.h"
#include "pending.h"
#include "private_cups.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using test::FakePrinter;
using test::PrivateCups;

namespace {

// Gives 522 bytes: the values 0 to 255, a ten-byte piece and the 256 values again. The piece needs
// its length spelt out because it ends in a zero byte. Zeros and line ends in mid-document show up
// code that stops at a null or converts text.
QByteArray everyByte()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes + QByteArray("\x1b@Soup\n\x1dV\x00", 10) + bytes;
}

// Wine maps drive Z: to the root folder by default, so "/tmp/a" becomes "Z:\tmp\a". The path must
// be absolute.
QString windowsPath(const QString &path)
{
    return QStringLiteral("Z:") + QString(path).replace(u'/', u'\\');
}

} // namespace

// The tests share one scheduler, two queues and the two loopback printers behind them. The last
// test leaves Wine_Paused enabled, so a test added after it cannot count on the pause.
class TestSpoolerUnderWine : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateCups> m_cups;
    std::unique_ptr<FakePrinter> m_receipt;
    std::unique_ptr<FakePrinter> m_paused;
    QTemporaryDir m_files;

    // The probe's lines; the event loop runs meanwhile, so the test
    // printers take what the scheduler sends them.
    QStringList probe(const QStringList &arguments)
    {
        QProcess wine;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Points wine's CUPS client at the test's own scheduler and not at the one the machine may
        // run.
        environment.insert(QStringLiteral("CUPS_SERVER"), m_cups->server());
        environment.insert(QStringLiteral("WINEPREFIX"), QStringLiteral(BRIDGE_WINE_PREFIX));
        environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        // An empty load order disables both libraries, which keeps wine from offering to install
        // Mono and Gecko while it makes the prefix.
        environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        wine.setProcessEnvironment(environment);
        wine.start(QStringLiteral(BRIDGE_WINE),
                   QStringList{QStringLiteral(BRIDGE_SPOOLER_PROBE)} + arguments);
        // A new wine prefix is made on the first run, which takes a while.
        test::spinUntil([&] { return wine.state() == QProcess::NotRunning; }, 240s);
        // The exit code is not looked at. If wine cannot start, the list is empty, and the
        // callers' checks on the lines fail.
        const QStringList lines =
            QString::fromUtf8(wine.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        for (const QString &line : lines)
            qInfo("wine: %s", qPrintable(line.trimmed()));
        return lines;
    }

    QString file(const QByteArray &bytes)
    {
        // The name is fixed, so each call overwrites the ticket before it; probe() waits for its
        // program to end before the next test gets here. An empty result means the file could not
        // be written.
        const QString path = m_files.filePath(QStringLiteral("ticket.bin"));
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(bytes) != bytes.size())
            return {};
        return windowsPath(path);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_cups = std::make_unique<PrivateCups>();
        // A skip in initTestCase() skips the tests of the whole class.
        if (!m_cups->running())
            QSKIP(qPrintable(
                QStringLiteral("no CUPS scheduler for this test: %1").arg(m_cups->failure())));
        // The printers come before the queues because each queue's device holds its printer's host
        // and port.
        m_receipt = std::make_unique<FakePrinter>(QHostAddress(QStringLiteral("127.0.0.20")));
        m_paused = std::make_unique<FakePrinter>(QHostAddress(QStringLiteral("127.0.0.21")));
        QVERIFY(
            m_cups->addRawQueue(QStringLiteral("Wine_Receipt"),
                                PrivateCups::socketDevice(m_receipt->host(), m_receipt->port())));
        QVERIFY(m_cups->addRawQueue(QStringLiteral("Wine_Paused"),
                                    PrivateCups::socketDevice(m_paused->host(), m_paused->port())));
        // A disabled CUPS queue still accepts jobs but does not send them on, which the last test
        // needs.
        QVERIFY(m_cups->disable(QStringLiteral("Wine_Paused")));
    }

    void cleanupTestCase()
    {
        m_receipt.reset();
        m_paused.reset();
        m_cups.reset();
    }

    void theSchedulersQueuesAreWindowsPrinters()
    {
        const QStringList lines = probe({QStringLiteral("list")});
        // The space at the end of the pattern keeps a longer name with the same beginning from
        // matching.
        QVERIFY(lines.filter(QStringLiteral("printer name=Wine_Receipt ")).size() == 1);
        QVERIFY(lines.filter(QStringLiteral("port=CUPS:Wine_Receipt ")).size() == 1);
        QVERIFY(lines.filter(QStringLiteral("printer name=Wine_Paused ")).size() == 1);
    }

    void rawBytesArriveByteForByte()
    {
        const QByteArray bytes = everyByte();
        const QStringList lines = probe({QStringLiteral("print"), QStringLiteral("Wine_Receipt"),
                                         file(bytes), QStringLiteral("10")});
        QVERIFY2(!lines.filter(QStringLiteral("submitted id=")).isEmpty(),
                 qPrintable(lines.join(u'\n')));
        // Submitting and delivering are separate steps: the probe may be done before the scheduler
        // has sent the document on.
        test::spinUntil([&] { return !m_receipt->jobs().isEmpty(); }, 20s);
        QTest::qWait(300); // a second delivery would be here by now
        QCOMPARE(m_receipt->jobs().size(), 1);
        QCOMPARE(m_receipt->jobs().first(), bytes);
    }

    void aPausedQueueHoldsTheBytesUntilEnabled()
    {
        const QStringList lines = probe({QStringLiteral("print"), QStringLiteral("Wine_Paused"),
                                         file("held ticket"), QStringLiteral("3")});
        QVERIFY2(!lines.filter(QStringLiteral("submitted id=")).isEmpty(),
                 qPrintable(lines.join(u'\n')));
        probe({QStringLiteral("status"), QStringLiteral("Wine_Paused")});
        // The event loop runs during this wait, so a job that got past the pause would be received
        // and seen below.
        QTest::qWait(500);
        QVERIFY(m_paused->jobs().isEmpty());
        QVERIFY(m_cups->enable(QStringLiteral("Wine_Paused")));
        test::spinUntil([&] { return !m_paused->jobs().isEmpty(); }, 20s);
        QCOMPARE(m_paused->jobs().first(), QByteArray("held ticket"));
    }
};

QTEST_GUILESS_MAIN(TestSpoolerUnderWine)
#include "tst_spooler_under_wine.moc"
