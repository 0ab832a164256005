/*
 * Checks how a printer is asked who it is: the bytes sent and read, the JSON form, and whole
 * askIdentity calls over loopback sockets. The reading table joins text(), the model id and status
 * bytes into replies for escpos::readIdentity, whose result is whole, garbled, or neither when the
 * reply merely stops early. The socket tests go through run(), which moves the fake clock while
 * real connections do their work. Identities are compared as the texts show() makes of them.
 */
#include "fake_clock.h"
#include "fake_printer.h"
#include "pending.h"
#include "printing/identity_question.h"
#include "printing/printer_identity.h"
#include "printing/printer_service.h"

#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

// Lets the optional be a column type in the test tables; the macro has to stand at global scope,
// outside the anonymous namespace.
Q_DECLARE_METATYPE(std::optional<bridge::PrinterIdentity>)

namespace {

PrinterIdentity full()
{
    PrinterIdentity identity;
    identity.modelId = 0x20;
    identity.firmware = QStringLiteral("1.28 ESC/POS");
    identity.maker = QStringLiteral("MAKER");
    identity.model = QStringLiteral("TR-80");
    identity.serial = QStringLiteral("X5K1023456");
    return identity;
}

// Another model id than full() has, so the two cannot be mistaken for each other in a comparison.
PrinterIdentity modelIdOnly()
{
    PrinterIdentity identity;
    identity.modelId = 0x2c;
    return identity;
}

// One text answer on the wire: an underscore, the characters and a closing zero byte. An empty
// value still gives two bytes, unlike an ignored question, which adds none.
QByteArray text(const char *value)
{
    return '_' + QByteArray(value) + '\0';
}

// The model id byte of full(), closing each answer.
const QByteArray id(1, '\x20');
const QByteArray status(1, '\x12');                 // a real-time status byte: ready
// The length is given because the second byte is zero: read as a C string, the array would end
// after one byte.
const QByteArray autoStatus("\x10\x00\x00\x0f", 4); // the four-byte automatic status

// Turns an identity into compact JSON, so a failed comparison prints its fields; "none" stands for
// no identity and cannot be mistaken for an object.
QString show(const std::optional<PrinterIdentity> &identity)
{
    if (!identity)
        return QStringLiteral("none");
    return QString::fromUtf8(QJsonDocument(identity->toJson()).toJson(QJsonDocument::Compact));
}

// Runs a task on the fake clock, moving it on while the task waits: 10 ms
// for every 5 ms of real time, so a loopback answer has half its deadline
// in real time to arrive even on a loaded machine.
template <typename T> T run(test::FakeClock &clock, QCoro::Task<T> task)
{
    test::Pending<T> pending(std::move(task));
    // The cap of 1000 turns, about 5 s real and 10 s on the fake clock, keeps a task that never
    // ends from looping here forever.
    for (int turns = 0; !pending.done() && turns < 1000; ++turns) {
        QTest::qWait(5);
        clock.advance(10ms);
    }
    return pending.get();
}

} // namespace

class TestPrinterIdentity : public QObject
{
    Q_OBJECT

    test::FakeClock clock;

private Q_SLOTS:
    void reading_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<bool>("garbled");
        QTest::addColumn<std::optional<PrinterIdentity>>("identity");

        // Five model ids around four texts: one opens the reply and one closes each question, in
        // the order firmware, maker, model, serial.
        const QByteArray answers = id + text("1.28 ESC/POS") + id + text("MAKER") + id +
                                   text("TR-80") + id + text("X5K1023456") + id;
        PrinterIdentity noSerial = full();
        noSerial.serial.reset();
        PrinterIdentity makerAndModel = full();
        makerAndModel.firmware.reset();
        makerAndModel.serial.reset();
        PrinterIdentity idAlone;
        idAlone.modelId = 0x20;

        QTest::newRow("a printer that gives every answer")
            << answers << true << false << std::optional(full());
        // Writer and reader checked against each other: what identityReply makes, readIdentity
        // must take back unchanged.
        QTest::newRow("the printer's own reply for itself")
            << escpos::identityReply(full()) << true << false << std::optional(full());
        QTest::newRow("a printer that gives only the model id")
            << escpos::identityReply(modelIdOnly()) << true << false
            << std::optional(modelIdOnly());
        // The ids mark the place: the second closes the unanswered firmware question and the last
        // the unanswered serial, so MAKER is still read as the maker and not as the firmware.
        QTest::newRow("maker and model, no firmware or serial: those questions are ignored")
            << id + id + text("MAKER") + id + text("TR-80") + id + id << true << false
            << std::optional(makerAndModel);
        // The serial must come back unset rather than as an empty string, just as if the question
        // had been ignored.
        QTest::newRow("an empty text is a field left out")
            << id + text("1.28 ESC/POS") + id + text("MAKER") + id + text("TR-80") + id + text("") +
                   id
            << true << false << std::optional(noSerial);
        QTest::newRow("padding around a text is dropped")
            << id + text(" 1.28 ESC/POS ") + id + text("MAKER  ") + id + text("TR-80") + id +
                   text("X5K1023456") + id
            << true << false << std::optional(full());
        QTest::newRow("status bytes between the answers are skipped")
            << status + id + text("1.28 ESC/POS") + status + id + text("MAKER") + id +
                   text("TR-80") + id + status + text("X5K1023456") + id
            << true << false << std::optional(full());
        // Two of these four bytes are zero, the same byte that ends a text, so the status has to
        // be skipped as one unit.
        QTest::newRow("an automatic status between the answers is skipped")
            << id + text("1.28 ESC/POS") + id + autoStatus + text("MAKER") + id + text("TR-80") +
                   id + text("X5K1023456") + id
            << true << false << std::optional(full());
        // Cuts after "X5K". The bytes so far are in order, so the reply is neither whole nor
        // garbled, and the fields already closed are kept.
        QTest::newRow("cut short inside the serial: the whole answers before it")
            << answers.first(answers.indexOf("X5K1") + 3) << false << false
            << std::optional(noSerial);
        QTest::newRow("cut short after the model id")
            << id << false << false << std::optional(idAlone);
        // Drops the last model id alone; the serial has its zero byte, but what would close its
        // question has not come.
        QTest::newRow("a serial not yet closed by its model id is not taken")
            << answers.chopped(1) << false << false << std::optional(noSerial);
        QTest::newRow("nothing at all")
            << QByteArray() << false << false << std::optional<PrinterIdentity>();
        QTest::newRow("garbage") << QByteArray("\xff\xfe garbage", 10) << false << true
                                 << std::optional<PrinterIdentity>();
        QTest::newRow("text before the model id is out of step")
            << text("MAKER") + id << false << true << std::optional<PrinterIdentity>();
        QTest::newRow("two texts for one question are out of step")
            << id + text("1.28") + text("MAKER") + id << false << true
            << std::optional<PrinterIdentity>();
        // Opens with 0x20 and closes with 0x21. A garbled reply gives no identity at all, not even
        // the model id and text read before the fault.
        QTest::newRow("a model id that changes is out of step")
            << id + text("1.28") + QByteArray(1, '\x21') << false << true
            << std::optional<PrinterIdentity>();
        QTest::newRow("a control byte inside a text")
            << id + "_MA\x07KER" + QByteArray(1, '\0') + id << false << true
            << std::optional<PrinterIdentity>();
        // No zero byte follows: the reader must give up once the limit is passed instead of
        // waiting for an end.
        QTest::newRow("a text longer than a printer gives")
            << id + '_' + QByteArray(escpos::identityTextLimit + 1, 'A') << false << true
            << std::optional<PrinterIdentity>();
        // Each of these bytes could be skipped as a status, so it is the total length that makes
        // the reply garbled.
        QTest::newRow("more than a whole answer takes")
            << QByteArray(escpos::identityReplyLimit + 1, '\x12') << false << true
            << std::optional<PrinterIdentity>();
        QTest::newRow("what comes after the whole answer is not read")
            << answers + "\xff" << true << false << std::optional(full());
    }

    void reading()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, whole);
        QFETCH(bool, garbled);
        QFETCH(std::optional<PrinterIdentity>, identity);
        const escpos::IdentityReading reading = escpos::readIdentity(reply);
        QCOMPARE(reading.whole, whole);
        QCOMPARE(reading.garbled, garbled);
        QCOMPARE(show(reading.identity), show(identity));
    }

    // Five model id questions and four text questions of three bytes each, 27 bytes in all; the
    // numbers 0x41 to 0x44 follow the order in which the reply is read.
    void request()
    {
        // GS I 1, then each text question closed by GS I 1.
        QCOMPARE(escpos::identityRequest(), QByteArray("\x1dI\x01"
                                                       "\x1dI\x41\x1dI\x01"
                                                       "\x1dI\x42\x1dI\x01"
                                                       "\x1dI\x43\x1dI\x01"
                                                       "\x1dI\x44\x1dI\x01"));
    }

    void keptAndReadBack()
    {
        QCOMPARE(show(PrinterIdentity::fromJson(full().toJson())), show(full()));
        QCOMPARE(show(PrinterIdentity::fromJson(modelIdOnly().toJson())), show(modelIdOnly()));
        // An identity needs its model id: a maker alone is no identity, and neither is 300, which
        // does not fit in the one byte the printer sends.
        QCOMPARE(show(PrinterIdentity::fromJson(QJsonObject{{"maker", "MAKER"}})), "none");
        QCOMPARE(show(PrinterIdentity::fromJson(QJsonObject{{"model_id", 300}})), "none");
        // A serial of the wrong type is dropped by itself, and the rest is kept.
        const auto odd = PrinterIdentity::fromJson(QJsonObject{{"model_id", 7}, {"serial", 12}});
        QVERIFY(odd && !odd->serial);
    }

    // A real printer on loopback, asked on a connection of its own.
    void asked_data()
    {
        QTest::addColumn<std::optional<PrinterIdentity>>("says");
        QTest::addColumn<QByteArray>("rawReply"); // instead of `says`, when not empty
        QTest::addColumn<bool>("answersStatus");
        QTest::addColumn<std::optional<PrinterIdentity>>("heard");
        QTest::addColumn<bool>("askedWho");

        QTest::newRow("maker, model and serial")
            << std::optional(full()) << QByteArray() << true << std::optional(full()) << true;
        QTest::newRow("the model id alone") << std::optional(modelIdOnly()) << QByteArray() << true
                                            << std::optional(modelIdOnly()) << true;
        QTest::newRow("silent to GS I: no identity")
            << std::optional<PrinterIdentity>() << QByteArray() << true
            << std::optional<PrinterIdentity>() << true;
        QTest::newRow("garbage to GS I: no identity")
            << std::optional(full()) << QByteArray("\xff\xff\xff", 3) << true
            << std::optional<PrinterIdentity>() << true;
        QTest::newRow("not an ESC/POS printer: never asked GS I")
            << std::optional(full()) << QByteArray() << false << std::optional<PrinterIdentity>()
            << false;
    }

    void asked()
    {
        QFETCH(std::optional<PrinterIdentity>, says);
        QFETCH(QByteArray, rawReply);
        QFETCH(bool, answersStatus);
        QFETCH(std::optional<PrinterIdentity>, heard);
        QFETCH(bool, askedWho);
        test::FakePrinter printer;
        printer.setIdentity(says);
        if (!rawReply.isEmpty())
            printer.setIdentityReply(rawReply);
        printer.setAnswersStatus(answersStatus);
        // The 900 ms deadline runs on the fake clock, which leaves the sockets about 450 ms of
        // real time.
        const std::optional<PrinterIdentity> identity =
            run(clock, askIdentity(clock, printer.host(), printer.port(), 900ms));
        QCOMPARE(show(identity), show(heard));
        test::spinUntil([&] { return printer.identityQueries() + printer.statusQueries() > 0; });
        QCOMPARE(printer.identityQueries(), askedWho ? 1 : 0);
        // Status and identity are asked on the same connection.
        QCOMPARE(printer.connections(), 1);
        QVERIFY(printer.jobs().isEmpty()); // nothing it would print
    }

    // A port that is closed and a host that stays silent must both end in no identity, the second
    // by running out the deadline.
    void unreachableHasNoIdentity()
    {
        const quint16 port = test::closedPort();
        QCOMPARE(show(run(clock, askIdentity(clock, QStringLiteral("127.0.0.1"), port, 900ms))),
                 "none");
        test::BlackHole hole;
        QCOMPARE(show(run(clock, askIdentity(clock, hole.host(), hole.port(), 900ms))), "none");
    }
};

QTEST_GUILESS_MAIN(TestPrinterIdentity)
#include "tst_printer_identity.moc"
