#include "printing/printer_replies.h"
#include "printing/printer_status.h"

#include <QtTest>

using namespace bridge;

namespace {
// Takes ints because values above 0x7f, such as 0x92, would be a narrowing error in a list of
// signed chars. The cast keeps the low eight bits.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int value : values)
        out.append(char(value));
    return out;
}

// Readable in a failure message.
QString describe(const std::optional<PrinterStatus> &status)
{
    // No status and a status without flags get different texts, since an undecodable reply must
    // not pass for a ready printer.
    if (!status)
        return QStringLiteral("no status");
    QStringList flags;
    if (status->offline)
        flags << QStringLiteral("offline");
    if (status->coverOpen)
        flags << QStringLiteral("cover open");
    if (status->paperOut)
        flags << QStringLiteral("paper out");
    if (status->paperLow)
        flags << QStringLiteral("paper low");
    if (status->error)
        flags << QStringLiteral("error");
    return flags.isEmpty() ? QStringLiteral("ready") : flags.join(QStringLiteral(", "));
}

PrinterStatus offline()
{
    return {.offline = true};
}
} // namespace

Q_DECLARE_METATYPE(std::optional<bridge::PrinterStatus>)

class TestPrinterStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decodesTheReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<std::optional<PrinterStatus>>("expected");
        const std::optional<PrinterStatus> none;
        const auto status = [](PrinterStatus s) { return std::optional(s); };

        // 0x12 has bits 1 and 4 set and is the idle value of all four bytes. The rows below add
        // bits to it: 0x1a is 0x12 with 0x08, and in the first byte that means offline.
        QTest::newRow("a ready printer") << bytes({0x12, 0x12, 0x12, 0x12}) << status({});
        QTest::newRow("offline") << bytes({0x1a, 0x12, 0x12, 0x12}) << status(offline());
        QTest::newRow("the cover is open")
            << bytes({0x12, 0x16, 0x12, 0x12}) << status({.coverOpen = true});
        QTest::newRow("printing stopped at the paper end")
            << bytes({0x12, 0x32, 0x12, 0x12}) << status({.paperOut = true});
        QTest::newRow("an error stopped it")
            << bytes({0x12, 0x52, 0x12, 0x12}) << status({.error = true});
        QTest::newRow("a recoverable error (a jam)")
            << bytes({0x12, 0x12, 0x16, 0x12}) << status({.error = true});
        QTest::newRow("an autocutter error")
            << bytes({0x12, 0x12, 0x1a, 0x12}) << status({.error = true});
        QTest::newRow("an unrecoverable error")
            << bytes({0x12, 0x12, 0x32, 0x12}) << status({.error = true});
        QTest::newRow("an auto-recoverable error (a hot head)")
            << bytes({0x12, 0x12, 0x52, 0x12}) << status({.error = true});
        // 0x1e adds both 0x04 and 0x08 to the idle value. The next row sets only 0x04 and must
        // give the same flag.
        QTest::newRow("the paper is near its end")
            << bytes({0x12, 0x12, 0x12, 0x1e}) << status({.paperLow = true});
        QTest::newRow("one near-end bit is enough")
            << bytes({0x12, 0x12, 0x12, 0x16}) << status({.paperLow = true});
        QTest::newRow("the roll sensor sees no paper")
            << bytes({0x12, 0x12, 0x12, 0x72}) << status({.paperOut = true});
        QTest::newRow("one paper-end bit is enough")
            << bytes({0x12, 0x12, 0x12, 0x32}) << status({.paperOut = true});
        QTest::newRow("offline because the cover is open")
            << bytes({0x1a, 0x16, 0x12, 0x12}) << status({.offline = true, .coverOpen = true});
        QTest::newRow("out of paper with the cover open")
            << bytes({0x1a, 0x36, 0x12, 0x72})
            << status({.offline = true, .coverOpen = true, .paperOut = true});
        // 0x7e in the last byte sets the near-end and the paper-end bits together, and both flags
        // are reported: paper out does not hide paper low.
        QTest::newRow("out of paper: both paper sensors and offline")
            << bytes({0x1a, 0x32, 0x12, 0x7e})
            << status({.offline = true, .paperOut = true, .paperLow = true});
        // The meaning of a bit depends on the byte it is in: 0x1a reports offline as the first
        // byte, but as the second byte it leaves the printer ready.
        QTest::newRow("the drawer pin, the feed button and its feeding change nothing")
            << bytes({0x56, 0x1a, 0x12, 0x12}) << status({});

        // The first byte decides whether there is a status at all. If it is absent, or any of its
        // fixed bits 0, 1, 4 and 7 is wrong, the result is empty even when three good bytes
        // follow.
        QTest::newRow("nothing arrived") << QByteArray() << none;
        QTest::newRow("a first byte with bit 0 set") << bytes({0x13, 0x12, 0x12, 0x12}) << none;
        QTest::newRow("a first byte with bit 7 set") << bytes({0x92, 0x12, 0x12, 0x12}) << none;
        QTest::newRow("a first byte with bit 1 clear") << bytes({0x10, 0x12, 0x12, 0x12}) << none;
        QTest::newRow("a first byte with bit 4 clear") << bytes({0x02, 0x12, 0x12, 0x12}) << none;
        QTest::newRow("a printer's own chatter") << QByteArray("Status OK") << none;
        // Decoding stops at the malformed byte and keeps what came before it. The final 0x72 would
        // mean paper out in a complete reply, but it is ignored here.
        QTest::newRow("a malformed second byte: what follows is out of step")
            << bytes({0x1a, 0xff, 0x12, 0x72}) << status(offline());
        QTest::newRow("a malformed third byte keeps the first two")
            << bytes({0x12, 0x16, 0x01, 0x72}) << status({.coverOpen = true});
        QTest::newRow("a malformed fourth byte keeps the first three")
            << bytes({0x12, 0x12, 0x1a, 0x7f}) << status({.error = true});

        // A short reply is used as far as it goes: flags from bytes that did not arrive stay
        // false.
        QTest::newRow("only the printer byte arrived") << bytes({0x1a}) << status(offline());
        QTest::newRow("two bytes arrived")
            << bytes({0x12, 0x36}) << status({.coverOpen = true, .paperOut = true});
        QTest::newRow("three bytes arrived, no paper sensor reply")
            << bytes({0x12, 0x12, 0x1a}) << status({.error = true});
        QTest::newRow("bytes after the four replies are not read")
            << bytes({0x12, 0x12, 0x12, 0x12, 0x72}) << status({});
    }

    void decodesTheReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(std::optional<PrinterStatus>, expected);
        const auto status = escpos::decodeStatus(reply);
        QCOMPARE(describe(status), describe(expected));
        // The text comparison gives the readable message. This one compares the objects
        // themselves, so a difference that describe does not print still fails.
        QVERIFY(status == expected);
    }

    void aReplyReadsBackAsItsStatus()
    {
        // Each of the five flags takes one bit of the counter, so 0 to 31 covers all combinations.
        // For example, 5 is 1 + 4 and gives offline with paper out.
        for (int flags = 0; flags < 32; ++flags) {
            const PrinterStatus status{.offline = bool(flags & 1),
                                       .coverOpen = bool(flags & 2),
                                       .paperOut = bool(flags & 4),
                                       .paperLow = bool(flags & 8),
                                       .error = bool(flags & 16)};
            const QByteArray reply = escpos::statusReply(status);
            // The length must be the same for every status, because a reader has to know how many
            // bytes to expect before it knows what they say.
            QCOMPARE(reply.size(), escpos::statusReplySize);
            QCOMPARE(describe(escpos::decodeStatus(reply)), describe(status));
        }
    }

    // What a printer sends back is read a byte at a time, in whatever pieces
    // it arrives: answers are told from chatter, and chatter spoils only an
    // answer not yet whole.
    void repliesAreToldFromGarbage_data()
    {
        const QByteArray ready = escpos::statusReply({});
        const QByteArray confirmed = escpos::confirmReply("ab!~");
        // An automatic status block of 7 bytes, as some printers send unasked.
        const QByteArray automatic = bytes({0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<bool>("garbled");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("a status reply") << ready << true << false << false;
        QTest::newRow("a confirmation, then the status")
            << confirmed + ready << true << false << true;
        QTest::newRow("the confirmation amid the status bytes")
            << ready.first(2) + confirmed + ready.sliced(2) << true << false << true;
        QTest::newRow("a four-byte automatic status is passed over")
            << bytes({0x10, 0x00, 0x00, 0x00}) + ready << true << false << false;
        QTest::newRow("an automatic status block is passed over")
            << automatic + ready << true << false << false;
        QTest::newRow("text before the reply") << "OK" + ready << false << true << false;
        QTest::newRow("chatter after a whole reply spoils nothing")
            << ready + "chatter" << true << false << false;
        QTest::newRow("another job's confirmation")
            << escpos::confirmReply("zzzz") << false << false << false;
        const QByteArray cutShort = QByteArray("\x37\x22", 2) + "ab" + QByteArray("\x01\x02", 2);
        QTest::newRow("a confirmation cut short by chatter") << cutShort << false << true << false;
        QTest::newRow("half a reply") << ready.first(2) << false << false << false;
    }

    void repliesAreToldFromGarbage()
    {
        QFETCH(QByteArray, received);
        QFETCH(bool, complete);
        QFETCH(bool, garbled);
        QFETCH(bool, confirmed);
        for (const qsizetype piece : {qsizetype(1), qsizetype(3), received.size()}) {
            PrinterReplies replies;
            replies.take("said before we asked");
            replies.expectAnswer();
            for (qsizetype at = 0; at < received.size(); at += piece)
                replies.take(QByteArrayView(received).sliced(at).first(
                    std::min(piece, received.size() - at)));
            QCOMPARE(replies.statusComplete(), complete);
            QCOMPARE(replies.garbled(), garbled);
            QCOMPARE(replies.confirmed("ab!~"), confirmed);
            if (complete)
                QVERIFY(replies.status() == PrinterStatus{});
        }
    }

    void processIdsNeverRepeatAndStayPrintable()
    {
        QSet<QByteArray> seen;
        for (const qint64 job : {1LL, 2LL, 94LL, 95LL, 123456789LL})
            seen.insert(escpos::processIdForJob(job));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        seen.insert(escpos::processIdForOther(now));
        seen.insert(escpos::processIdForOther(now)); // the same second: still another
        QCOMPARE(seen.size(), 7);
        for (const QByteArray &id : std::as_const(seen)) {
            QCOMPARE(id.size(), 4);
            for (const char c : id)
                QVERIFY(c >= 0x20 && c <= 0x7e);
            QCOMPARE(escpos::confirmRequest(id),
                     QByteArray("\x1d\x28\x48\x06\x00\x30\x30", 7) + id);
        }
    }
};

QTEST_GUILESS_MAIN(TestPrinterStatus)
#include "tst_printer_status.moc"
