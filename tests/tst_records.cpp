/*
 * Pins down how server replies are read and requests are written. On the way in, bodyText turns
 * bytes into text by charset, decode turns text into a JSON object, and the fromJson functions
 * turn objects into records. Sessions, printers and jobs are strict, so a field of the wrong type
 * throws; the poll policy falls back to its defaults instead. The tests share no state and can run
 * in any order.
 */
#include "models/bridge_printer.h"
#include "models/bridge_session.h"
#include "models/json_fields.h"
#include "models/poll_policy.h"
#include "models/print_job.h"
#include "platform/http_client.h"
#include "server/api_wire.h"
#include "server/bridge_api_exception.h"

#include <QJsonDocument>
#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;

namespace {
// JSON written with single quotes, to keep the tables readable.
QByteArray js(const char *text)
{
    // Replaces each single quote, so no value in the tables can contain an apostrophe.
    return QByteArray(text).replace('\'', '"');
}

QJsonObject obj(const QByteArray &json)
{
    // Broken JSON gives an empty object here and no error. A typo in a row then reads as a record
    // with no fields, which a row expecting defaults would not notice.
    return QJsonDocument::fromJson(json).object();
}
} // namespace

class TestRecords : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void emptySessionHasAllDefaults()
    {
        const BridgeSession s = BridgeSession::fromJson({});
        QCOMPARE(s.deviceName, QString());
        QCOMPARE(s.profileName, QString());
        QCOMPARE(s.userName, QString());
        QVERIFY(s.capabilities.isEmpty());
        // A missing realtime block leaves the optional unset. A block that is present but lacks
        // fields is set and gets default values.
        QVERIFY(!s.realtime);
    }

    void fullSessionIsRead()
    {
        const BridgeSession s = BridgeSession::fromJson(obj(
            js("{'device': {'id': 4, 'name': 'Till 1', 'platform': 'windows',"
               "            'capabilities': [1, 'print_relay', true, null],"
               "            'profile': {'id': 2, 'name': 'Kitchen'}},"
               " 'user': {'id': 9, 'name': 'Ana'},"
               " 'poll': 'not read here',"
               " 'realtime': {'key': 'k', 'host': 'push.example', 'port': 6001.7, 'scheme': 'wss',"
               "              'auth_endpoint': 'https://push.example/auth',"
               "              'channels': [7, {'purpose': 'print', 'name': 'bridge.4', 'event': "
               "'job.queued'},"
               "                           {'purpose': 'Print', 'name': 'x', 'event': 'y'},"
               "                           {'purpose': 'print', 'name': '', 'event': 'y'},"
               "                           {'purpose': 'print', 'name': 'pub', 'event': 'e', "
               "'private': false}]}}")));
        QCOMPARE(s.deviceName, "Till 1");
        // List entries are turned into text whatever their type, so the number 1 becomes "1" and
        // null becomes "null". A capabilities value that is no list is still an error.
        QCOMPARE(s.capabilities, QStringList({"1", "print_relay", "true", "null"}));
        QCOMPARE(s.profileName, "Kitchen");
        QCOMPARE(s.userName, "Ana");
        QVERIFY(s.realtime);
        const RealtimeConfig &rt = *s.realtime;
        // The fraction of 6001.7 is cut off, not rounded to 6002.
        QCOMPARE(rt.port, 6001);
        QCOMPARE(rt.scheme, "wss");
        // Two of five channels remain. The number 7, the purpose 'Print' with its capital letter
        // and the empty name are dropped without failing the read.
        QCOMPARE(rt.channels.size(), 2);
        // A channel is private unless told otherwise, and fullName() then adds the prefix. The
        // other channel says 'private': false and keeps its bare name.
        QCOMPARE(rt.channels[0].fullName(), "private-bridge.4");
        QVERIFY(rt.channels[0].purpose == RealtimePurpose::print);
        QCOMPARE(rt.channels[1].fullName(), "pub");
        QVERIFY(rt.isUsable());
        QCOMPARE(toString(RealtimePurpose::print), "RealtimePurpose.print");
        QCOMPARE(toString(RealtimePurpose::unknown), "RealtimePurpose.unknown");
    }

    // Usable takes a key, a host, a channel and, for a private channel, an auth endpoint. The rows
    // leave out one of these at a time or add it back.
    void realtimeUsability_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("usable");
        QTest::newRow("only key and host: defaults, no channels")
            << js("{'key':'k','host':'h'}") << false;
        QTest::newRow("a private channel without an auth endpoint")
            << js("{'key':'k','host':'h','channels':[{'purpose':'print','name':'n','event':'e'}]}")
            << false;
        QTest::newRow("the same channel public")
            << js("{'key':'k','host':'h','channels':[{'purpose':'print','name':'n','event':'e','"
                  "private':false}]}")
            << true;
        QTest::newRow("a private channel with an auth endpoint")
            << js("{'key':'k','host':'h','auth_endpoint':'https://"
                  "a','channels':[{'purpose':'print','name':'n','event':'e'}]}")
            << true;
        // The channel is public, so no auth endpoint is needed and the missing key is the sole
        // reason for the refusal.
        QTest::newRow("no key") << js("{'host':'h','channels':[{'purpose':'print','name':'n','"
                                      "event':'e','private':false}]}")
                                << false;
    }

    void realtimeUsability()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, usable);
        const RealtimeConfig config = RealtimeConfig::fromJson(obj(json));
        QCOMPARE(config.isUsable(), usable);
        // Searches the raw text, so the defaults are checked for rows that do not contain "port"
        // anywhere, even within a value.
        if (!json.contains("port")) {
            QCOMPARE(config.port, 443);
            QCOMPARE(config.scheme, "https");
        }
    }

    // A missing field gets a default, but one that is present with the wrong type fails the whole
    // session, however deep it is nested.
    void wrongTypesFailTheRead_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("device is a string") << js("{'device':'till'}");
        QTest::newRow("device id is a string") << js("{'device':{'id':'4'}}");
        QTest::newRow("device platform is a number") << js("{'device':{'platform':1}}");
        QTest::newRow("profile is an array") << js("{'device':{'profile':[]}}");
        QTest::newRow("profile id is a bool") << js("{'device':{'profile':{'id':true}}}");
        QTest::newRow("user name is a number") << js("{'user':{'name':5}}");
        QTest::newRow("capabilities is an object") << js("{'device':{'capabilities':{}}}");
        QTest::newRow("realtime is a list") << js("{'realtime':[]}");
        QTest::newRow("realtime port is a string") << js("{'realtime':{'port':'443'}}");
        // Inside a channel object a wrong type throws, whereas a list entry that is no object at
        // all is merely skipped.
        QTest::newRow("channel private is a string")
            << js("{'realtime':{'channels':[{'private':'no'}]}}");
    }

    void wrongTypesFailTheRead()
    {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, BridgeSession::fromJson(obj(json)));
    }

    void printerRecord()
    {
        const BridgePrinter bare = BridgePrinter::fromJson(obj(js("{'id': 7.9}")));
        QCOMPARE(bare.id, 7);
        QCOMPARE(bare.name, QString());
        // Missing optional fields stay unset so that "not known" differs from a value. The paper
        // width has no such state and falls back to 80.
        QVERIFY(!bare.outletId && !bare.ip && !bare.sourceAddress && !bare.reachable);
        QCOMPARE(bare.paperWidthMm, 80);
        QVERIFY(!bare.isNetworked());
        // A printer without an address counts as serviceable as soon as it is read. One with an
        // address, such as `lan` below, does not.
        QVERIFY(bare.isServiceable());

        // An address of nothing but blanks counts as no address.
        QVERIFY(!BridgePrinter::fromJson(obj(js("{'ip': '   '}"))).isNetworked());
        const BridgePrinter lan =
            BridgePrinter::fromJson(obj(js("{'id': 9007199254740993, 'ip': '192.168.1.50', "
                                           "'outlet_id': -2.9, 'paper_width_mm': 58}")));
        // This is 2^53 + 1, the first whole number a double cannot hold. Read through a double it
        // would come out as 9007199254740992 and name another printer.
        QCOMPARE(lan.id, Q_INT64_C(9007199254740993));
        // Fractions are cut towards zero: -2.9 gives -2, where rounding down would give -3.
        QCOMPARE(*lan.outletId, -2);
        QCOMPARE(lan.paperWidthMm, 58);
        QVERIFY(lan.isNetworked());
        QVERIFY(!lan.isServiceable());
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, BridgePrinter::fromJson(obj(js("{'ip': 5}"))));
        // A number beyond the range of the id is refused as a type error, because converting it
        // would give no meaningful id.
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, BridgePrinter::fromJson(obj(js("{'id': 1e300}"))));
    }

    void printerCopyWith()
    {
        const QHostAddress a(QStringLiteral("10.0.0.2"));
        const QHostAddress b(QStringLiteral("10.0.0.3"));
        BridgePrinter p = BridgePrinter::fromJson(obj(js("{'id': 3, 'ip': '10.0.0.9'}")));
        // The arguments are, in order: clear the source address, the new reachable value, and a
        // new source address. The result is a new record, so it has to be assigned.
        p = p.copyWith(false, true, a);
        QVERIFY(p.sourceAddress == a);
        QVERIFY(p.reachable);
        QVERIFY(p.copyWith(false, true).sourceAddress == a);
        QVERIFY(p.copyWith(false, true, b).sourceAddress == b);
        const BridgePrinter gone = p.copyWith(true, false, b);
        QVERIFY(!gone.sourceAddress);
        QVERIFY(!gone.reachable);
        QCOMPARE(gone.id, 3);
        QVERIFY(gone.ip == p.ip);
    }

    void printJobRecord_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<bool>("hasPrinter");
        QTest::addColumn<QByteArray>("bytes");
        // A whole number written as 12.0 is a valid id. A missing escpos gives no bytes, the same
        // as the empty one in the next row.
        QTest::newRow("id 12.0, no printer, no escpos")
            << js("{'id': 12.0}") << qint64(12) << false << QByteArray();
        QTest::newRow("empty escpos gives no bytes")
            << js("{'id': 1, 'escpos': '', 'printer': {'id': 4, 'ip': '10.0.0.9'}}") << qint64(1)
            << true << QByteArray();
        // Eight base64 characters, one of them padding, give five bytes.
        QTest::newRow("escpos is decoded")
            << js("{'id': 2, 'escpos': 'G0AKSGk=', 'copies': 3, 'purpose': 'receipt', 'print_url': "
                  "'u', 'printer': {'id': 4, 'paper_width_mm': 80}}")
            << qint64(2) << true << QByteArray("\x1b@\nHi");
    }

    void printJobRecord()
    {
        QFETCH(QByteArray, json);
        QFETCH(qint64, id);
        QFETCH(bool, hasPrinter);
        QFETCH(QByteArray, bytes);
        const PrintJob job = PrintJob::fromJson(obj(json));
        QCOMPARE(job.id, id);
        // The printer's id is taken from the nested printer object, so a job without that object
        // has none.
        QCOMPARE(job.printerId.has_value(), hasPrinter);
        QCOMPARE(job.bytes(), bytes);
    }

    // The id is the one field a job cannot do without: missing or null throws, while a printer
    // record without an id is still read. The other rows hold a valid id, so the wrong type alone
    // causes their failure.
    void printJobRejects_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("id as text") << js("{'id': '12'}");
        QTest::newRow("no id") << js("{'escpos': ''}");
        QTest::newRow("null id") << js("{'id': null}");
        QTest::newRow("printer as number") << js("{'id': 1, 'printer': 4}");
        QTest::newRow("copies as text") << js("{'id': 1, 'copies': '2'}");
        QTest::newRow("escpos as number") << js("{'id': 1, 'escpos': 5}");
    }

    void printJobRejects()
    {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, PrintJob::fromJson(obj(json)));
    }

    // Qt's base64 decoder skips invalid characters by default, which would send altered bytes to
    // the printer. Each row is a text that must be refused as a whole instead.
    void invalidBase64IsAFormatError_data()
    {
        QTest::addColumn<QString>("escpos");
        QTest::newRow("a character outside the alphabet") << QStringLiteral("G0A*SGk=");
        // Three characters do not fill a group of four; "QUI=" would.
        QTest::newRow("missing padding") << QStringLiteral("QUI");
        QTest::newRow("padding in the middle") << QStringLiteral("QU=I");
        QTest::newRow("a line break") << QStringLiteral("QUJD\n");
        QTest::newRow("a non-Latin character") << QStringLiteral("QUJ\u00e9");
    }

    void invalidBase64IsAFormatError()
    {
        QFETCH(QString, escpos);
        // The text is set directly on the job, since it is bytes() that does the checking.
        PrintJob job;
        job.escpos = escpos;
        QVERIFY_THROWS_EXCEPTION(Base64FormatError, (void)job.bytes());
    }

    // The rules apply in this order: cut the fraction, use the default for zero or less, then
    // clamp. The interval stays within 30 to 600 seconds and defaults to 120; the one without push
    // is at most 120 and defaults to 20.
    void pollPolicy_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("interval");
        QTest::addColumn<int>("noPush");
        QTest::newRow("empty object gives the defaults") << QByteArray("{}") << 120 << 20;
        QTest::newRow("below the floor and above the ceiling are clamped")
            << js("{'interval_seconds':10,'interval_seconds_no_push':300}") << 30 << 120;
        QTest::newRow("fractions are dropped")
            << js("{'interval_seconds':45.9,'interval_seconds_no_push':7}") << 45 << 7;
        QTest::newRow("zero and negatives give the defaults, not the floor")
            << js("{'interval_seconds':0,'interval_seconds_no_push':-5}") << 120 << 20;
        // Shows the order of the steps. 0.5 becomes 0 and so gives the default of 120; clamped
        // first, it would give the floor of 30.
        QTest::newRow("0.5 truncates to zero and gives the default")
            << js("{'interval_seconds':0.5,'interval_seconds_no_push':0.9}") << 120 << 20;
        // Text is not parsed as a number and does not throw either, unlike in the other records,
        // so a bad policy cannot stop the polling.
        QTest::newRow("quoted numbers give the defaults")
            << js("{'interval_seconds':'60','interval_seconds_no_push':'10'}") << 120 << 20;
        QTest::newRow("booleans and null give the defaults")
            << js("{'interval_seconds':true,'interval_seconds_no_push':null}") << 120 << 20;
        // The value must be limited before it becomes an integer, as converting a double that does
        // not fit is undefined in C++.
        QTest::newRow("huge numbers give the ceiling")
            << js("{'interval_seconds':1e300,'interval_seconds_no_push':1e20}") << 600 << 120;
    }

    void pollPolicy()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, interval);
        QFETCH(int, noPush);
        const PollPolicy policy = PollPolicy::fromJson(obj(json));
        QCOMPARE(policy.interval, std::chrono::milliseconds(std::chrono::seconds(interval)));
        QCOMPARE(policy.intervalNoPush, std::chrono::milliseconds(std::chrono::seconds(noPush)));
    }

    // `display` is the text for the user and `text` the full one with the status. 401 and 403 ask
    // for a new pairing, 404 and 422 show the server's own words, and 500 hides them.
    void exceptionTexts_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status"); // 0: none
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("text");
        const QString unauthorised =
            QStringLiteral("This device is no longer authorised. Pair it again from the web app.");
        const QString serverProblem = QStringLiteral("The server had a problem.");
        QTest::newRow("unreachable")
            << "Could not reach the server." << 0 << "Could not reach the server."
            << "BridgeApiException: Could not reach the server.";
        QTest::newRow("422 shows the server's words") << "Invalid" << 422 << "Invalid"
                                                      << "BridgeApiException: Invalid (HTTP 422)";
        QTest::newRow("401") << "x" << 401 << unauthorised << "BridgeApiException: x (HTTP 401)";
        QTest::newRow("403") << "x" << 403 << unauthorised << "BridgeApiException: x (HTTP 403)";
        QTest::newRow("404") << "Gone" << 404 << "Gone"
                             << "BridgeApiException: Gone (HTTP 404)";
        QTest::newRow("500") << "y" << 500 << serverProblem << "BridgeApiException: y (HTTP 500)";
        // A redirect that gets this far counts as a server problem, so the general text is not
        // limited to codes from 500 up.
        QTest::newRow("302") << "y" << 302 << serverProblem << "BridgeApiException: y (HTTP 302)";
    }

    void exceptionTexts()
    {
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(QString, display);
        QFETCH(QString, text);
        // The table writes 0 for no status, which becomes an empty optional and leaves out the
        // "(HTTP ...)" part.
        const BridgeApiException e(message, status ? std::optional<int>(status) : std::nullopt);
        QCOMPARE(e.displayMessage(), display);
        QCOMPARE(e.toString(), text);
        QCOMPARE(QString::fromUtf8(e.what()), text);
    }

    void orderedJsonKeepsKeyOrder()
    {
        // QJsonObject sorts its keys and would put "limit" before "reachable_printer_ids", so the
        // encoder takes a list of pairs. Quotes and line breaks are escaped, in keys too, while é
        // stays as plain UTF-8.
        const QByteArray body = wire::encodeObject(
            {{"reachable_printer_ids", QJsonArray{3, 9}}, {"limit", 5}, {"a\"b", "é\n"}});
        QCOMPARE(body, "{\"reachable_printer_ids\":[3,9],\"limit\":5,\"a\\\"b\":\"é\\n\"}");
        QCOMPARE(wire::encodeObject({}), QByteArray("{}"));
    }

    // A known declared charset comes first, then UTF-8 for JSON that declares none, then Latin-1
    // for the rest.
    void bodyCharsets_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::newRow("json without charset is UTF-8")
            << QByteArray("application/json") << QByteArray("caf\xc3\xa9")
            << QStringLiteral("café");
        QTest::newRow("a declared charset wins")
            << QByteArray("application/json; charset=ISO-8859-1") << QByteArray("caf\xe9")
            << QStringLiteral("café");
        // The length of 4 is needed because the text contains zero bytes; without it the body
        // would end after the "h".
        QTest::newRow("a quoted UTF-16 charset") << QByteArray("text/plain; charset=\"utf-16le\"")
                                                 << QByteArray("h\0i\0", 4) << QStringLiteral("hi");
        // An unknown charset does not return to the UTF-8 default of JSON. The two bytes of é are
        // therefore read as two Latin-1 characters.
        QTest::newRow("an unknown charset falls back to Latin-1")
            << QByteArray("application/json; charset=klingon") << QByteArray("caf\xc3\xa9")
            << QStringLiteral("caf\u00c3\u00a9");
        QTest::newRow("no content type is Latin-1")
            << QByteArray() << QByteArray("caf\xe9") << QStringLiteral("café");
        QTest::newRow("html without charset is Latin-1")
            << QByteArray("text/html") << QByteArray("caf\xc3\xa9")
            << QStringLiteral("caf\u00c3\u00a9");
    }

    void bodyCharsets()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        QCOMPARE(wire::bodyText(HttpResponse{200, contentType, body}), text);
    }

    void malformedUtf8IsUnreadable()
    {
        // The byte 0xff cannot occur in UTF-8. The text is refused instead of getting replacement
        // characters, which could pass unnoticed into a record.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, (void)wire::bodyText(HttpResponse{
                                                         200, "application/json", "\xff\xfe{"}));
    }

    // Text that is not a JSON object, whether broken or of another JSON type, gives an object
    // without keys and no error.
    void decodeFallsBackToAnEmptyObject_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("keys");
        QTest::newRow("blank") << QStringLiteral("  \n ") << 0;
        QTest::newRow("array") << QStringLiteral("[1,2]") << 0;
        QTest::newRow("bare word") << QStringLiteral("hello") << 0;
        QTest::newRow("string") << QStringLiteral("\"x\"") << 0;
        QTest::newRow("null") << QStringLiteral("null") << 0;
        QTest::newRow("broken object") << QStringLiteral("{\"a\":") << 0;
        // Blanks around the object are accepted, and a key with a null value still counts, hence
        // 2.
        QTest::newRow("object") << QStringLiteral(" {\"a\":1,\"b\":null} ") << 2;
    }

    void decodeFallsBackToAnEmptyObject()
    {
        QFETCH(QString, text);
        QFETCH(int, keys);
        // What an empty object leads to depends on the reader: a session takes its defaults, a
        // print job throws for want of an id.
        QCOMPARE(wire::decode(text).size(), keys);
    }
};

// Nothing here needs a GUI. The generated code included below refers to the class, so it has to
// come after the definition.
QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
