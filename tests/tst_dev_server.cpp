/*
 * Tests the development server and its simulated printers by driving them as a bridge, a browser
 * or a console would. Requests go straight to handle() or over loopback HTTP, and the tests check
 * the reply together with the state left in the backend. A ticket becomes a queued job, is claimed
 * by a pull and settled by an acknowledgement. Printer tests instead write raw bytes to a
 * printer's port and check what it sends back, passes to its delivery hook or saves. Slots ending
 * in _data supply the rows for the slot of the same name. One temporary job folder and one fake
 * clock are shared by the slots, while servers are built per test.
 */
#include "dev_server.h"
#include "escpos_preview.h"
#include "form_fields.h"
#include "dev_printer.h"
#include "fake_printer.h"
#include "fake_clock.h"
#include "job_queue.h"
#include "pending.h"
#include "printing/identity_question.h"
#include "printing/printer_service.h"
#include "printing/test_ticket.h"
#include "server/bridge_api_client.h"
#include "server/bridge_api_exception.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace bridge;
using namespace std::chrono_literals;
using Job = test::JobQueue;

// Lets an optional status be a column of a test table, since QTest stores and fetches columns by
// their metatype. The macro specialises a Qt template, so it has to stand at global scope, outside
// the namespace below.
Q_DECLARE_METATYPE(std::optional<bridge::PrinterStatus>)

namespace {

// Builds the request that handle() takes directly, without a socket. The body is JSON even for the
// /dev endpoints, where callers pass {} and put their parameters in the target's query. No
// Content-Type is set, so tests that depend on one fill in the request themselves.
dev::DevServer::Request post(const QByteArray &target, const QJsonObject &body,
                             const QByteArray &token = {})
{
    dev::DevServer::Request request;
    request.method = "POST";
    request.target = target;
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // With no token the header is left out altogether, which is how pairing and the /dev endpoints
    // are called; it is not sent empty.
    if (!token.isEmpty())
        request.headers = {{"X-Bridge-Token", token}};
    return request;
}

// A body that is not a JSON object gives an empty object here, so a check on a missing field fails
// by comparison and does not crash.
QJsonObject bodyOf(const dev::DevServer::Reply &reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

// What the bridge sends a printer, written out here so that a fault in the
// bridge's own encoding does not hide in both ends.
const QByteArray statusRequests("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12);

// Appends the id to a seven-byte command head. Its length field, 06 00, is low byte first and
// counts the two 30 bytes plus the id, so the id must be exactly four bytes. The whole request is
// then 7 + 4 = 11 bytes. The explicit 7 is needed because the head holds a zero byte, at which a
// plain C string would end.
QByteArray confirmRequest(const QByteArray &id)
{
    return QByteArray("\x1d\x28\x48\x06\x00\x30\x30", 7) + id;
}

// Tells whether some single byte, taken alone, would pass as a status answer. It is used on
// garbage, where one such byte would make the test's expectation of no status meaningless.
bool holdsAStatusByte(const QByteArray &bytes)
{
    // The set cuts megabytes down to at most 256 distinct values, so each value is decoded once
    // however long the input is.
    QSet<char> seen(bytes.cbegin(), bytes.cend());
    return std::any_of(seen.cbegin(), seen.cend(), [](char byte) {
        return escpos::decodeStatus(QByteArrayView(&byte, 1)).has_value();
    });
}

// One connection to a printer, spoken by hand on loopback: everything the
// printer sends is gathered as it arrives.
class PrinterLine
{
public:
    // The reader is connected before the connection is opened, so no early bytes go unnoticed. The
    // lambda runs only while events are processed, which is why the waits below spin and do not
    // just sleep.
    explicit PrinterLine(const dev::DevPrinter &printer)
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket,
                         [this] { m_received += m_socket.readAll(); });
        m_socket.connectToHost(printer.host(), printer.port());
    }

    // Blocks for up to five seconds. Tests check this before writing, so a printer that cannot be
    // reached shows as a failed connection and not as a missing answer.
    [[nodiscard]] bool connected() { return m_socket.waitForConnected(5000); }
    // Only queues the bytes in the socket; they leave as events are processed, so a caller that
    // cares must wait afterwards.
    void write(const QByteArray &bytes) { m_socket.write(bytes); }
    // Waits for the printer to have sent this many bytes in all.
    void waitFor(qsizetype size)
    {
        // The size is the total since the connection opened, not since the last call: after a
        // first answer of 4 bytes, a second one of 4 is awaited with waitFor(8). More than the
        // size asked for may have arrived on return.
        test::spinUntil([&] { return m_received.size() >= size; });
    }
    // Ends our side as the bridge does and reads on until the printer closes.
    const QByteArray &finish()
    {
        // Our sending side may be shut only once Qt's own buffer is empty, or the tail of a job
        // could be cut off. For a stalled printer this therefore waits until it reads again.
        test::spinUntil([&] { return m_socket.bytesToWrite() == 0; });
        test::shutdownWrite(m_socket);
        // Only the sending side is closed, so late answers, such as a delayed confirmation, are
        // still gathered until the printer ends the connection. The reference returned is to this
        // object's buffer and is valid only as long as the object is.
        test::spinUntil([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; });
        return m_received;
    }
    [[nodiscard]] const QByteArray &received() const { return m_received; }
    QTcpSocket &socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

} // namespace

// The development server: its queue rules, pairing codes and control endpoint.
class TestDevServer : public QObject
{
    Q_OBJECT

    QTemporaryDir jobs;
    // No test here advances this clock, so a time limit measured on it does not run out while a
    // printer is held stalled. The pairing code test uses a clock of its own.
    test::FakeClock clock;

    // Starts a server with settings that let many of them run side by side. Each test holds its
    // own through the returned pointer, and the server ends with it. An empty jobsDir means the
    // folder shared by the whole class.
    std::unique_ptr<dev::DevServer> server(int printers = 0, const QString &jobsDir = {},
                                           bool quiet = false, Clock *codeClock = nullptr)
    {
        dev::DevServer::Options options;
        // Stays null unless a test wants to move the time by which pairing codes age. The clock is
        // passed as a bare pointer, so the caller has to keep it alive as long as the server.
        options.clock = codeClock;
        options.quiet = quiet;
        // Zero asks the system for a free port, here and for the push and printer ports, so tests
        // do not collide with each other or with a running server. The real ports have to be read
        // back from the server afterwards.
        options.port = 0;
        options.pushPort = 0;
        options.printers = printers;
        options.printerPort = 0;
        options.jobsDir = jobsDir.isEmpty() ? jobs.path() : jobsDir;
        QString error;
        auto made = dev::DevServer::create(options, &error);
        // QVERIFY returns from a void function and cannot be used in this helper, so a server that
        // fails to start ends the whole run with its error text.
        if (!made)
            qFatal("%s", qPrintable(error));
        return made;
    }

private Q_SLOTS:
    void pullsHandOutOnlyNamedPrintersInOrderUpToTheLimit()
    {
        Job queue;
        const qint64 a = queue.add(1, "10.0.0.1", "a");
        queue.add(2, "10.0.0.2", "b");
        const qint64 c = queue.add(1, "10.0.0.1", "c");
        const qint64 d = queue.add(1, "10.0.0.1", "d");
        // Printer 3 has no jobs and printer 2 is not named, so b is passed over. The limit of 2
        // then stops the pull after a and c, and d stays for the next one.
        const QList<Job::Job> first = queue.pull({1, 3}, 2);
        QCOMPARE(first.size(), 2);
        QCOMPARE(first[0].id, a);
        QCOMPARE(first[1].id, c);
        const QList<Job::Job> second = queue.pull({1}, 5); // claimed ones are not handed out again
        QCOMPARE(second.size(), 1);
        QCOMPARE(second[0].id, d);
        QVERIFY(queue.pull({1}, 5).isEmpty());
    }

    void acknowledgements_data()
    {
        // The first three columns are the input: whether the job is pulled first, and the two
        // flags of the acknowledgement. The last two are what ack() must return and the state the
        // job must be left in. Enums travel as int so that the table needs no metatype for them.
        QTest::addColumn<bool>("claimed");
        QTest::addColumn<bool>("success");
        QTest::addColumn<bool>("unreachable");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("state");
        QTest::newRow("printed") << true << true << false << int(Job::AckResult::accepted)
                                 << int(Job::State::printed);
        QTest::newRow("unreachable goes back to the queue")
            << true << false << true << int(Job::AckResult::accepted) << int(Job::State::queued);
        QTest::newRow("another failure is final")
            << true << false << false << int(Job::AckResult::accepted) << int(Job::State::failed);
        // Even a report of success changes nothing for a job that was not claimed: it stays queued
        // and can still be pulled.
        QTest::newRow("a job never handed out is refused")
            << false << true << false << int(Job::AckResult::notClaimed) << int(Job::State::queued);
    }

    void acknowledgements()
    {
        QFETCH(bool, claimed);
        QFETCH(bool, success);
        QFETCH(bool, unreachable);
        QFETCH(int, result);
        QFETCH(int, state);
        Job queue;
        const qint64 id = queue.add(1, "10.0.0.1", "x");
        if (claimed)
            queue.pull({1}, 5);
        QCOMPARE(int(queue.ack(id, success, QStringLiteral("jam"), unreachable)), result);
        QCOMPARE(int(queue.find(id)->state), state);
        // The queue holds a single job, so the next id belongs to none. This must be told apart
        // from a known job that is not claimed.
        QCOMPARE(int(queue.ack(id + 1, true, {}, false)), int(Job::AckResult::unknownJob));
        if (unreachable) // handed back: the next pull gets it again
            QCOMPARE(queue.pull({1}, 5).size(), 1);
    }

    void aPairingCodeWorksOnceAndItsTokenIsAccepted()
    {
        // Walks one code and one token through their whole life: a wrong guess, the pairing, a
        // second use of the code, a pull with the token, and the same pull after revoking it. The
        // order matters, as each step relies on the state left by the one before.
        auto dev = server();
        const QString code = dev->pairingCode();
        QCOMPARE(code.size(), 8);
        const auto wrong = dev->handle(post("/api/bridge/pair/redeem", {{"code", "NOPE1234"}}));
        QCOMPARE(wrong.status, 422);

        // The wrong guess just before must not have used up the code. Sending it in lower case
        // shows that letter case does not count.
        const auto paired = dev->handle(
            post("/api/bridge/pair/redeem", {{"code", code.toLower()}, {"device_name", "Till"}}));
        QCOMPARE(paired.status, 201);
        const QByteArray token = bodyOf(paired).value("token").toString().toUtf8();
        QVERIFY(!token.isEmpty());
        QCOMPARE(bodyOf(paired).value("device").toObject().value("name"), "Till");
        // Redeeming puts a new code in place of the used one, so the old one is refused below
        // while pairing stays possible.
        QVERIFY(dev->pairingCode() != code);
        QCOMPARE(dev->handle(post("/api/bridge/pair/redeem", {{"code", code}})).status, 422);

        // First a made-up token is refused and then the real one accepted with the same request,
        // so the 401 can only come from the token.
        QCOMPARE(dev->handle(post("/api/bridge/print/pull", {{"reachable_printer_ids", {}}}, "x"))
                     .status,
                 401);
        QCOMPARE(dev->handle(post("/api/bridge/print/pull", {{"reachable_printer_ids", {}}}, token))
                     .status,
                 200);
        QCOMPARE(dev->handle(post("/api/bridge/revoke", {}, token)).status, 200);
        QCOMPARE(dev->handle(post("/api/bridge/print/pull", {{"reachable_printer_ids", {}}}, token))
                     .status,
                 401);
    }

    void theNameTypedIsTheNameTheSessionShows_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::newRow("as typed") << "Till 3"
                                  << "Till 3";
        QTest::newRow("blanks around it dropped") << "  Bar till  "
                                                  << "Bar till";
        // The character is two bytes in UTF-8, so this name is 60 characters but 120 bytes. It
        // passes only if the limit counts characters.
        QTest::newRow("sixty characters, the most") << QString(60, u'é') << QString(60, u'é');
        QTest::newRow("none: as the bridge names itself") << ""
                                                          << "Bridge device";
    }

    void theNameTypedIsTheNameTheSessionShows()
    {
        // Over loopback HTTP, as the pairing screen redeems and the console
        // then reads the session.
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        auto dev = server();
        // Another device is paired first, under another name. Reading both sessions at the end
        // shows that the name belongs to the token and is not simply the last one given. The code
        // must be read again for the second pairing, because the first one used it up.
        const QString otherCode = dev->pairingCode();
        const PairingResult other =
            test::await(BridgeApiClient::redeem(otherCode, "Kitchen tablet", dev->serverUrl()));
        const PairingResult paired =
            test::await(BridgeApiClient::redeem(dev->pairingCode(), typed, dev->serverUrl()));
        QCOMPARE(paired.deviceName, shown);
        BridgeApiClient client(dev->serverUrl(), paired.token);
        QCOMPARE(test::await(client.session()).deviceName, shown);
        BridgeApiClient otherClient(dev->serverUrl(), other.token);
        QCOMPARE(test::await(otherClient.session()).deviceName, "Kitchen tablet");
    }

    void aNameTheServerCannotTakeIsRefusedAndTheCodeStaysGood_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");
        // One past the limit of 60 that the test before this one accepts, so the two together fix
        // the boundary.
        QTest::newRow("61 characters") << QString(61, u'x')
                                       << "The device name is too long: use at most 60 "
                                          "characters.";
        QTest::newRow("250 characters") << QString(250, u'x')
                                        << "The device name is too long: use at most 60 "
                                           "characters.";
        QTest::newRow("a line break") << "Till\n3"
                                      << "The device name cannot hold line breaks or other "
                                         "control characters.";
    }

    void aNameTheServerCannotTakeIsRefusedAndTheCodeStaysGood()
    {
        QFETCH(QString, typed);
        QFETCH(QString, message);
        auto dev = server();
        const QString code = dev->pairingCode();
        // The count is taken before the attempt because a server already holds a token when it
        // starts; comparing with zero would fail.
        const qsizetype tokens = dev->backend().bridge.tokens.size();
        const auto refused =
            test::Pending<PairingResult>(BridgeApiClient::redeem(code, typed, dev->serverUrl()))
                .failure<BridgeApiException>();
        QCOMPARE(refused.message(), message); // what the pairing screen shows
        QCOMPARE(refused.statusCode(), std::optional(422));
        QCOMPARE(dev->backend().bridge.tokens.size(), tokens);
        QCOMPARE(dev->pairingCode(), code);
        // Redeeming the same code with a good name proves it is still usable, which the unchanged
        // text of the code alone would not.
        QVERIFY(
            !test::await(BridgeApiClient::redeem(code, "Till", dev->serverUrl())).token.isEmpty());
    }

    void aPairingCodeExpiresAfterTheTwoMinutesTheScreenStates_data()
    {
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<bool>("pairs");
        // The limit itself still counts as valid: 120 seconds pairs and 121 does not.
        QTest::newRow("at two minutes, still good") << 120 << true;
        QTest::newRow("a second later, expired") << 121 << false;
    }

    void aPairingCodeExpiresAfterTheTwoMinutesTheScreenStates()
    {
        QFETCH(int, ageSeconds);
        QFETCH(bool, pairs);
        // Declared before the server so that it is destroyed after it, as the server keeps using
        // this clock.
        test::FakeClock codes;
        auto dev = server(0, {}, false, &codes);
        const QString code = dev->pairingCode();
        codes.advance(std::chrono::seconds(ageSeconds));
        const auto reply = dev->handle(post("/api/bridge/pair/redeem", {{"code", code}}));
        QCOMPARE(reply.status, pairs ? 201 : 422);
        if (pairs)
            return;
        QCOMPARE(bodyOf(reply).value("message").toString(), "That code has expired.");
        // A new code is printed and is good for its own two minutes.
        QVERIFY(dev->pairingCode() != code);
        // The time is now 121 + 119 = 240 seconds after the start. The second code is 119 seconds
        // old and still good; had its age been counted from the first code, it would have expired
        // long ago.
        codes.advance(std::chrono::seconds(119));
        QCOMPARE(
            dev->handle(post("/api/bridge/pair/redeem", {{"code", dev->pairingCode()}})).status,
            201);
    }

    void aTicketsTextIsDecodedAsABrowserOrCurlEncodedIt_data()
    {
        // An empty content type means the header is not sent at all, as for the rows that carry
        // the text in the query.
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("printed");
        const QByteArray form("application/x-www-form-urlencoded");
        QTest::newRow("form body: a plus sign is a blank")
            << QByteArray("/dev/ticket") << form << QByteArray("text=2x+Soup&printer=1")
            << "2x Soup";
        QTest::newRow("form body: %2B is a plus sign")
            << QByteArray("/dev/ticket") << form << QByteArray("text=1%2B1+Tea") << "1+1 Tea";
        QTest::newRow("form body with a charset, UTF-8 escapes")
            << QByteArray("/dev/ticket") << form + "; charset=UTF-8"
            << QByteArray("text=Cr%C3%A8me+br%C3%BBl%C3%A9e") << "Crème brûlée";
        QTest::newRow("query: a plus sign is a blank")
            << QByteArray("/dev/ticket?text=2x+Soup") << QByteArray() << QByteArray() << "2x Soup";
        QTest::newRow("query: %20 and %2B") << QByteArray("/dev/ticket?printer=1&text=2x%20Soup%2B")
                                            << QByteArray() << QByteArray() << "2x Soup+";
        // The body would decode as a form, but its type says otherwise, so it is ignored and the
        // ticket gets the default text.
        QTest::newRow("a JSON body is no form")
            << QByteArray("/dev/ticket") << QByteArray("application/json")
            << QByteArray("text=2x+Soup") << "1x Test ticket";
    }

    void aTicketsTextIsDecodedAsABrowserOrCurlEncodedIt()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, printed);
        auto dev = server(1);
        dev::DevServer::Request request;
        request.method = "POST";
        request.target = target;
        request.body = body;
        if (!contentType.isEmpty())
            request.headers = {{"Content-Type", contentType}};
        const auto queued = dev->handle(request);
        QCOMPARE(queued.status, 201);
        const qint64 id = bodyOf(queued).value("job_id").toInteger();
        const QByteArray ticket = dev->backend().bridge.queue.find(id)->bytes;
        // The line breaks on both sides make this a match of a whole line. Without them, a ticket
        // reading \"2x Soup+\" would also pass for \"2x Soup\".
        QVERIFY2(ticket.contains('\n' + printed.toUtf8() + '\n'), ticket.constData());
    }

    void whatDevServerTicketSendsIsReadBackUnchanged()
    {
        // Holds the characters that form encoding gives a meaning, namely plus, equals, ampersand,
        // percent and blank, along with a semicolon and a letter outside ASCII. An encoder that
        // missed one would split the field or change the text.
        const QString text = QStringLiteral("1+1 = 2 & 100% Crème; a+b");
        const dev::FormFields read =
            dev::FormFields::parse(dev::FormFields::encode({{"printer", "2"}, {"text", text}}));
        QCOMPARE(read.value("text"), text);
        QCOMPARE(read.value("printer"), "2");
    }

    void aTooLongTicketTextIsRefused()
    {
        auto dev = server(1);
        // The text is the last thing in the target, so adding one more x below makes it 1001
        // characters without touching another field.
        const QByteArray longest = "/dev/ticket?text=" + QByteArray(1000, 'x');
        QCOMPARE(dev->handle(post(longest, {})).status, 201);
        const auto refused = dev->handle(post(longest + "x", {}));
        QCOMPARE(refused.status, 400);
        QCOMPARE(bodyOf(refused).value("message").toString(),
                 "The ticket text is too long: at most 1000 characters.");
        // One job, from the request that was accepted: the refused text must not be cut short and
        // queued.
        QCOMPARE(dev->backend().bridge.queue.jobs().size(), 1);
    }

    void aTestTicketIsQueuedPulledAndAcknowledged()
    {
        // Follows one ticket through the whole exchange by calling handle() alone, with no printer
        // connection: queue it, pair for a token, pull, check the bytes and acknowledge.
        auto dev = server(1);
        const auto queued = dev->handle(post("/dev/ticket?printer=1&text=2x%20Soup", {}));
        QCOMPARE(queued.status, 201);
        const qint64 id = bodyOf(queued).value("job_id").toInteger();
        const QByteArray token = bodyOf(dev->handle(
            post("/api/bridge/pair/redeem", {{"code", dev->pairingCode()}})))["token"]
                                     .toString()
                                     .toUtf8();

        const auto pulled =
            dev->handle(post("/api/bridge/print/pull",
                             {{"reachable_printer_ids", QJsonArray{1}}, {"limit", 5}}, token));
        const QJsonArray jobs = bodyOf(pulled).value("jobs").toArray();
        QCOMPARE(jobs.size(), 1);
        // The bytes travel as base64 because JSON text cannot carry raw printer commands. The
        // preview then strips the commands, so the check is on the printed lines.
        const QByteArray bytes =
            QByteArray::fromBase64(jobs[0].toObject().value("escpos").toString().toLatin1());
        QVERIFY(dev::escposPreview(bytes).contains("2x Soup"));

        const QByteArray ack = "/api/bridge/print/jobs/" + QByteArray::number(id) + "/ack";
        QCOMPARE(dev->handle(post(ack, {{"success", true}}, token)).status, 200);
        // The first acknowledgement settled the job, so it is no longer claimed and a repeat is
        // refused. An unknown job, tried next, gets the same status.
        QCOMPARE(dev->handle(post(ack, {{"success", true}}, token)).status, 422); // not claimed
        QCOMPARE(
            dev->handle(post("/api/bridge/print/jobs/999/ack", {{"success", true}}, token)).status,
            422);
    }

    void aTicketForAPrinterThatDoesNotExistIsRefused_data()
    {
        QTest::addColumn<int>("printers");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("message");
        // The message depends on how many printers there are, so the rows cover several, one and
        // none. A value that is not a number is quoted back as typed.
        QTest::newRow("past the last") << 2 << QByteArray("/dev/ticket?printer=5")
                                       << "There is no printer 5: this dev server has printers 1 "
                                          "to 2.";
        QTest::newRow("not a number") << 1 << QByteArray("/dev/ticket?printer=bar")
                                      << "There is no printer bar: this dev server has printer 1 "
                                         "only.";
        QTest::newRow("the default one, on a server without printers")
            << 0 << QByteArray("/dev/ticket")
            << "There is no printer 1: this dev server has no "
               "printers.";
    }

    void aTicketForAPrinterThatDoesNotExistIsRefused()
    {
        QFETCH(int, printers);
        QFETCH(QByteArray, target);
        QFETCH(QString, message);
        auto dev = server(printers);
        const auto refused = dev->handle(post(target, {}));
        QCOMPARE(refused.status, 404);
        QCOMPARE(bodyOf(refused).value("message").toString(), message);
        // A job for a printer that does not exist could not be pulled by a bridge that names only
        // real ones, so it must not enter the queue.
        QVERIFY(dev->backend().bridge.queue.jobs().isEmpty());
    }

    void jobIdsGoOnAfterARestart_data()
    {
        QTest::addColumn<bool>("onlySaved");
        QTest::newRow("after the last run's tickets") << false;
        QTest::newRow("after a job an older run only saved") << true;
    }

    void jobIdsGoOnAfterARestart()
    {
        // A bridge paired with the same token keeps the ids it handled in its
        // journal; meeting one again, it would take a new job for an old one.
        QFETCH(bool, onlySaved);
        QTemporaryDir root;
        qint64 last = 0;
        if (onlySaved) {
            // Lays out a run folder by hand, holding one job file that stays empty. The id 41 can
            // then come only from the file's name, and the next ticket must get 42.
            QVERIFY(QDir(root.path()).mkpath("run-20260105-090000"));
            QFile saved(root.filePath("run-20260105-090000/job-41-on-127.0.0.51.bin"));
            QVERIFY(saved.open(QIODevice::WriteOnly));
            last = 41;
        } else {
            // This server is destroyed at the end of the block, before the next one starts on the
            // same folder. Its three tickets are never sent to a printer, so the ids have to carry
            // on even though no printer saved a job.
            auto earlier = server(1, root.path());
            for (int i = 0; i < 3; ++i)
                last = bodyOf(earlier->handle(post("/dev/ticket", {}))).value("job_id").toInteger();
        }
        auto restarted = server(1, root.path());
        QCOMPARE(bodyOf(restarted->handle(post("/dev/ticket", {}))).value("job_id").toInteger(),
                 last + 1);
    }

    void faultsFailOrStallPullsAndAcknowledgementsWithoutApplyingThem()
    {
        auto dev = server();
        // A new server already has a token, so no pairing is needed. The job is put straight into
        // the queue, which leaves the faults below nothing to hit but the pull and the
        // acknowledgement.
        const QByteArray token = dev->backend().bridge.tokens.values().first().toUtf8();
        const qint64 id = dev->backend().bridge.queue.add(1, "127.0.0.51", "bytes");
        const auto pull = [&] {
            return dev->handle(
                post("/api/bridge/print/pull", {{"reachable_printer_ids", QJsonArray{1}}}, token));
        };
        const QByteArray ack = "/api/bridge/print/jobs/" + QByteArray::number(id) + "/ack";

        // A rate of 1 makes the fault certain, so the test does not depend on chance.
        QCOMPARE(dev->handle(post("/dev/faults?error_rate=1", {})).status, 200);
        const auto failed = pull();
        QCOMPARE(failed.status, 500);
        // The error comes as an HTML page, so a client that expects JSON from each reply is put to
        // the test too.
        QVERIFY(failed.contentType.startsWith("text/html"));
        QCOMPARE(dev->backend().bridge.queue.find(id)->state, Job::State::queued);
        // Only the stall rate is given, and the pull stalls and does not fail: each call sets both
        // rates, and one left out goes back to zero. The call without parameters further down
        // clears them in the same way.
        QCOMPARE(dev->handle(post("/dev/faults?stall_rate=1", {})).status, 200);
        QVERIFY(pull().neverAnswer);
        QCOMPARE(dev->backend().bridge.queue.find(id)->state, Job::State::queued);
        // Built by hand because post() makes only POST requests.
        dev::DevServer::Request session;
        session.method = "GET";
        session.target = "/api/bridge/session";
        session.headers = {{"X-Bridge-Token", token}};
        QCOMPARE(dev->handle(session).status, 200); // only pulls and acks are hit

        QCOMPARE(dev->handle(post("/dev/faults", {})).status, 200);
        // With the faults cleared, the job that two failed pulls left in the queue is handed out.
        // It has to be claimed now, or the acknowledgement below would be refused for that reason
        // and not by the fault.
        QCOMPARE(bodyOf(pull()).value("jobs").toArray().size(), 1);
        dev->setFaults({1, 0});
        QCOMPARE(dev->handle(post(ack, {{"success", true}}, token)).status, 500);
        QCOMPARE(dev->backend().bridge.queue.find(id)->state, Job::State::claimed);
        QVERIFY(dev->backend().bridge.acks.isEmpty());
        // Two errors, the first pull and the acknowledgement, and one stall, the second pull. The
        // session request and the pull that worked are not counted.
        QCOMPARE(dev->errorsInjected(), 2);
        QCOMPARE(dev->stallsInjected(), 1);
    }

    void aPrinterResetsConnectionsAndGoesDarkAndComesBack()
    {
        auto dev = server(1);
        dev::DevPrinter *printer = dev->printer(1);
        // Printers are numbered from 1, and a number past the last gives null.
        QVERIFY(printer && !dev->printer(2));
        QList<std::pair<QByteArray, bool>> deliveries;
        printer->setDeliveryHook([&](const QByteArray &bytes, bool reset) {
            deliveries.append({bytes, reset});
        });
        // Delivers bytes on a fresh connection and waits for the hook to report them. It waits for
        // a non-empty list, so each caller must take its entry out before the next send, or that
        // send would return at once on the old one.
        const auto send = [&](const QByteArray &bytes) {
            QTcpSocket socket;
            socket.connectToHost(printer->host(), printer->port());
            if (!socket.waitForConnected(2000))
                return false;
            socket.write(bytes);
            socket.waitForBytesWritten(2000);
            socket.disconnectFromHost();
            return QTest::qWaitFor([&] { return deliveries.size() > 0; }, 2000);
        };

        QVERIFY(send("whole"));
        QCOMPARE(deliveries.takeFirst(), std::make_pair(QByteArray("whole"), false));
        QCOMPARE(dev->handle(post("/dev/printer?id=1&reset_rate=1", {})).status, 200);
        QVERIFY(send("cut off"));
        // Only the reset flag is checked: how many bytes were read before the cut is not fixed.
        QVERIFY(deliveries.takeFirst().second);

        // The reset rate goes back to zero in the same request, so that the delivery after the
        // dark spell can arrive whole.
        QCOMPARE(dev->handle(post("/dev/printer?id=1&dark=1&reset_rate=0", {})).status, 200);
        QTcpSocket hanging;
        hanging.connectToHost(printer->host(), printer->port());
        QVERIFY(!hanging.waitForConnected(500));
        QCOMPARE(hanging.error(), QAbstractSocket::SocketTimeoutError); // not refused
        hanging.abort();
        QCOMPARE(dev->handle(post("/dev/printer?id=1&dark=0", {})).status, 200);
        QVERIFY(send("back"));
        QCOMPARE(deliveries.takeFirst(), std::make_pair(QByteArray("back"), false));
        QCOMPARE(dev->handle(post("/dev/printer?id=9&dark=1", {})).status, 404);
    }

    void aPrinterSaysWhoItIsAndMoves()
    {
        auto dev = server(2);
        dev::DevPrinter *printer = dev->printer(2);
        const QString listed = printer->host();
        // Reads the host at each call, so the question follows the printer when it moves.
        const auto ask = [&] {
            return test::await(askIdentity(Clock::system(), printer->host(), printer->port(), 2s));
        };
        const std::optional<PrinterIdentity> said = ask();
        QVERIFY(said);
        // The serial ends in the printer's number, so two simulated printers can be told apart by
        // it.
        QCOMPARE(said->serial, std::optional<QString>("DEV0002"));
        QCOMPARE(said->maker, std::optional<QString>("DEV"));

        auto reply = dev->handle(post("/dev/printer?id=2&move_to=127.0.0.60&serial=K-1", {}));
        QCOMPARE(reply.status, 200);
        QCOMPARE(QJsonDocument::fromJson(reply.body)["address"].toString(), "127.0.0.60");
        QCOMPARE(printer->host(), "127.0.0.60");
        // The listed address stays where it was although the printer now answers elsewhere. That
        // gap is what a bridge has to close by asking printers who they are.
        QCOMPARE(printer->listedHost(), listed);
        QCOMPARE(ask()->serial, std::optional<QString>("K-1"));
        QTcpSocket left; // where it was answers nothing, refuses nothing
        left.connectToHost(listed, printer->port());
        QVERIFY(!left.waitForConnected(300));
        QCOMPARE(left.error(), QAbstractSocket::SocketTimeoutError);
        left.abort();

        QCOMPARE(dev->handle(post("/dev/printer?id=2&identity=model-id", {})).status, 200);
        const std::optional<PrinterIdentity> idAlone = ask();
        // Nothing but the model id is left, which does not tell one printer from another of its
        // kind.
        QVERIFY(idAlone && idAlone->modelId && !idAlone->serial && !idAlone->maker);
        QCOMPARE(dev->handle(post("/dev/printer?id=2&identity=none", {})).status, 200);
        QVERIFY(!ask());
        QCOMPARE(dev->handle(post("/dev/printer?id=2&identity=full", {})).status, 200);
        // The full identity brings back the printer's own serial, not the K-1 set by hand above.
        QCOMPARE(ask()->serial, std::optional<QString>("DEV0002"));

        QCOMPARE(dev->handle(post("/dev/printer?id=2&move_to=" + listed.toUtf8(), {})).status, 200);
        QCOMPARE(ask()->serial, std::optional<QString>("DEV0002"));
        // The address is outside loopback, so it is refused. The last check shows that neither
        // refused request moved the printer.
        QCOMPARE(dev->handle(post("/dev/printer?id=2&move_to=192.168.1.9", {})).status, 400);
        QCOMPARE(dev->handle(post("/dev/printer?id=2&identity=maybe", {})).status, 400);
        QCOMPARE(printer->host(), listed);
    }

    void aPrinterAnswersWithTheStateItIsPutIn_data()
    {
        // A row expects either a decoded status or none. With none, the garbage size tells a
        // silent printer, at 0, from one that floods the line.
        QTest::addColumn<QString>("state");
        QTest::addColumn<std::optional<PrinterStatus>>("answer");
        QTest::addColumn<qsizetype>("garbage");
        const std::optional<PrinterStatus> none;
        QTest::newRow("ready") << "ready" << std::optional(PrinterStatus{}) << qsizetype(0);
        // No paper and an open cover also take the printer offline, while low paper does not.
        QTest::newRow("out of paper")
            << "paper-out" << std::optional(PrinterStatus{.offline = true, .paperOut = true})
            << qsizetype(0);
        QTest::newRow("paper low")
            << "paper-low" << std::optional(PrinterStatus{.paperLow = true}) << qsizetype(0);
        QTest::newRow("cover open")
            << "cover-open" << std::optional(PrinterStatus{.offline = true, .coverOpen = true})
            << qsizetype(0);
        QTest::newRow("offline") << "offline" << std::optional(PrinterStatus{.offline = true})
                                 << qsizetype(0);
        // A stall is invisible in the status: the answer is the same as when ready. It shows only
        // in the job not being taken.
        QTest::newRow("a full buffer still answers")
            << "stall" << std::optional(PrinterStatus{}) << qsizetype(0);
        QTest::newRow("silent: no status") << "silent" << none << qsizetype(0);
        // Far more than any answer: it does not stop.
        QTest::newRow("garbage: no status byte, and no end to it")
            << "garbage" << none << qsizetype(4 * 1024 * 1024);
    }

    void aPrinterAnswersWithTheStateItIsPutIn()
    {
        // As the bridge asks when it only wants to know: the state, and
        // whether it confirms (this one does not).
        QFETCH(QString, state);
        QFETCH(std::optional<PrinterStatus>, answer);
        QFETCH(qsizetype, garbage);
        auto dev = server(1);
        dev::DevPrinter *printer = dev->printer(1);
        const auto reply = dev->handle(post("/dev/printer?id=1&state=" + state.toUtf8(), {}));
        QCOMPARE(reply.status, 200);
        QCOMPARE(QJsonDocument::fromJson(reply.body)["state"].toString(), state);
        PrinterLine line(*printer);
        QVERIFY(line.connected());
        // Four status requests bring one byte each. The confirmation request gets no reply in the
        // printer's default setting, so exactly 4 bytes are expected; a confirmation would make it
        // 11.
        line.write(statusRequests + confirmRequest(" Q01"));
        // For a silent printer the size is 0 and this returns at once; finish() then reads until
        // the printer closes, which catches anything it might still say.
        line.waitFor(answer ? 4 : garbage); // the bridge ends its side only then
        const QByteArray said = line.finish();
        if (garbage > 0) {
            QVERIFY(said.size() >= garbage);
            QVERIFY(!holdsAStatusByte(said));
        } else {
            QCOMPARE(said.size(), answer ? 4 : 0);
            QVERIFY(escpos::decodeStatus(said) == answer);
        }
        QCOMPARE(dev->handle(post("/dev/printer?id=1&state=jammed", {})).status, 400);
        QCOMPARE(dev->handle(post("/dev/printer?id=1&confirm=maybe", {})).status, 400);
    }

    void aConfirmingPrinterSendsTheIdBackOnceTheTicketIsIn_data()
    {
        // The drill is put in place before the ticket is sent. The mend, if there is one, follows
        // once the printer has shown it read the request.
        QTest::addColumn<QByteArray>("drill");
        QTest::addColumn<QByteArray>("mend");
        QTest::addColumn<bool>("confirms");
        QTest::addColumn<int>("lateByMs");
        QTest::newRow("on: behind the ticket")
            << QByteArray("confirm=on") << QByteArray() << true << 0;
        QTest::newRow("off: never") << QByteArray("confirm=off") << QByteArray() << false << 0;
        // The delay is given in seconds, so 0.2 must hold the confirmation back by at least 200
        // ms.
        QTest::newRow("late: after its delay")
            << QByteArray("confirm=late&confirm_delay=0.2") << QByteArray() << true << 200;
        QTest::newRow("on, out of paper: once the paper is in")
            << QByteArray("confirm=on&state=paper-out") << QByteArray("state=ready") << true << 0;
        QTest::newRow("off, through a cover opened and closed: still never")
            << QByteArray("confirm=off&state=cover-open") << QByteArray("state=ready") << false
            << 0;
    }

    void aConfirmingPrinterSendsTheIdBackOnceTheTicketIsIn()
    {
        QFETCH(QByteArray, drill);
        QFETCH(QByteArray, mend);
        QFETCH(bool, confirms);
        QFETCH(int, lateByMs);
        auto dev = server(1, {}, true);
        dev::DevPrinter *printer = dev->printer(1);
        QList<QByteArray> delivered;
        printer->setDeliveryHook([&](const QByteArray &bytes, bool) { delivered.append(bytes); });
        QCOMPARE(dev->handle(post("/dev/printer?id=1&" + drill, {})).status, 200);
        // A ticket that ends in what looks like requests: they are the ticket's.
        const QByteArray ticket = "Table 4\n" + confirmRequest("J041") + "\x10\x04";
        const QByteArray id("J042");

        PrinterLine line(*printer);
        QVERIFY(line.connected());
        line.write(statusRequests);
        line.waitFor(4);
        QElapsedTimer asked;
        // Started before the write, so the time measured cannot come out shorter than the
        // printer's own delay.
        asked.start();
        line.write(ticket + confirmRequest(id) + statusRequests);
        line.waitFor(8); // the state behind the ticket: it read the request
        if (!mend.isEmpty()) {
            // Still 4 + 4 status bytes and nothing more: while the paper is out, the printer must
            // not confirm, although it has read the request.
            QCOMPARE(line.received().size(), 8);
            QCOMPARE(dev->handle(post("/dev/printer?id=1&" + mend, {})).status, 200);
        }
        if (confirms)
            line.waitFor(8 + 7);
        const QByteArray said = line.finish();
        // Behind the 8 status bytes comes one confirmation of 7 bytes: two head bytes, the
        // four-byte id and a zero. The length is given because of that zero. The second status
        // answer comes first even though it was asked for last.
        QCOMPARE(said.mid(8), confirms ? QByteArray("\x37\x22J042\x00", 7) : QByteArray());
        QVERIFY(asked.elapsed() >= lateByMs);
        test::spinUntil([&] { return !delivered.isEmpty(); });
        // A single delivery, equal to the ticket: the status requests sent before and after it and
        // the real confirmation request are not part of it.
        QCOMPARE(delivered, QList<QByteArray>{ticket});
    }

    void aStalledPrinterLeavesEvenASmallJobWithItsSender()
    {
        // Had the printer's socket taken it all, the sender would think it
        // sent and a stalled printer would look like one that printed.
        auto dev = server(1, {}, true);
        dev::DevPrinter *printer = dev->printer(1);
        QList<QByteArray> delivered;
        printer->setDeliveryHook([&](const QByteArray &bytes, bool) { delivered.append(bytes); });
        QCOMPARE(dev->handle(post("/dev/printer?id=1&state=stall", {})).status, 200);
        PrinterLine line(*printer);
        QVERIFY(line.connected());
        // A small send buffer on our side keeps the system from swallowing the job, so unsent
        // bytes stay visible in bytesToWrite().
        line.socket().setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);
        line.write(statusRequests);
        line.waitFor(4);
        QVERIFY(escpos::decodeStatus(line.received()) == PrinterStatus{});
        const QByteArray job = QByteArray(64 * 1024, 'x') + confirmRequest("J007");
        line.write(job);
        // Gives the printer many chances to read. That nothing arrives cannot be waited for as an
        // event, so a fixed number of rounds stands in for it.
        for (int i = 0; i < 200; ++i)
            QCoreApplication::processEvents();
        QVERIFY2(line.socket().bytesToWrite() > 0, "the printer's socket took the whole job");
        QCOMPARE(dev->handle(post("/dev/printer?id=1&state=ready", {})).status, 200);
        // finish() can go on only because the printer is ready and reads again. The 4 bytes are
        // the first status answer: the confirmation at the end of the job is not answered by
        // default.
        QCOMPARE(line.finish().size(), 4);
        test::spinUntil([&] { return !delivered.isEmpty(); });
        // The last 11 bytes are the confirmation request, 7 of command and 4 of id, which the
        // printer takes off before delivery.
        QCOMPARE(delivered, QList<QByteArray>{job.chopped(11)});
    }

    void aStalledPrinterTakesNoByteUntilItIsReadyAgain()
    {
        auto dev = server(1, {}, true); // the job is too big to save and preview
        dev::DevPrinter *printer = dev->printer(1);
        QList<std::pair<qsizetype, bool>> deliveries;
        printer->setDeliveryHook([&](const QByteArray &bytes, bool reset) {
            deliveries.append({bytes.size(), reset});
        });
        QCOMPARE(dev->handle(post("/dev/printer?id=1&state=stall", {})).status, 200);
        const qsizetype size = 64 * 1024 * 1024; // far more than the socket buffers hold
        // Here the bridge's own sending code is the client, in contrast to the hand-written line
        // above, so its view of a stall is tested as well.
        LanPrinterService service(printer->host(), printer->port(), std::nullopt, clock);
        test::Pending<PrintOutcome> sending(
            service.send(QByteArray(size, 'x'), SendPlan{true, false, {}, false}, clearedNow()));
        for (int i = 0; i < 200; ++i)
            QCoreApplication::processEvents();
        // A send that finished now would mean that 64 MiB went into a printer that takes nothing.
        QVERIFY2(!sending.done(), "the printer took the whole job");
        QCOMPARE(dev->handle(post("/dev/printer?id=1&state=ready", {})).status, 200);
        const PrintOutcome outcome = sending.get();
        // The state read before the job shows nothing wrong, as a stall does not appear in the
        // status answer.
        QVERIFY(outcome.before == PrinterStatus{});
        test::spinUntil([&] { return !deliveries.isEmpty(); });
        QCOMPARE(deliveries, (QList<std::pair<qsizetype, bool>>{{size, false}}));
    }

    void aResetConnectionFailsTheSendAndSavesNothing_data()
    {
        QTest::addColumn<qsizetype>("size");
        // The two sizes fail differently: 60 bytes may be read whole before the reset, while 61440
        // are still being written when it comes.
        QTest::newRow("a ticket") << qsizetype(60);
        QTest::newRow("a 60 KB job, reset mid-write") << qsizetype(60 * 1024);
    }

    void aResetConnectionFailsTheSendAndSavesNothing()
    {
        // The printer must not take the job whole and then end the connection
        // in good order: the bridge would rightly call that printed.
        QFETCH(qsizetype, size);
        QTemporaryDir root; // runs started within the same second share a folder
        auto dev = server(1, root.path());
        dev::DevPrinter *printer = dev->printer(1);
        QList<std::pair<qsizetype, bool>> deliveries;
        printer->setDeliveryHook([&](const QByteArray &bytes, bool reset) {
            deliveries.append({bytes.size(), reset});
        });
        QCOMPARE(dev->handle(post("/dev/printer?id=1&reset_rate=1", {})).status, 200);
        LanPrinterService service(printer->host(), printer->port(), std::nullopt, clock);
        test::Pending<PrintOutcome> sending(
            service.send(QByteArray(size, 'x'), SendPlan{}, clearedNow()));
        // Waits for either ending before asking which one it was, so that a send reported as
        // printed fails with the message below.
        test::spinUntil([&] { return sending.done(); });
        QVERIFY2(sending.failed(), "the bridge was told the job printed");
        sending.failure<PrinterWriteError>(); // not unreachable: the printer took bytes
        test::spinUntil([&] { return !deliveries.isEmpty(); });
        // One delivery means one connection: the failed job was not sent a second time.
        QCOMPARE(deliveries.size(), 1);
        QVERIFY(deliveries.first().second);
        // Only the large job can show that the cut came midway; the small one may arrive whole in
        // a single read.
        if (size > 1024)
            QVERIFY2(deliveries.first().first < size,
                     "the reset came after the whole job was read");
        QCOMPARE(QDir(dev->jobsPath()).entryList(QDir::Files), QStringList());
    }

    void pushSocketsAreDroppedWithACloseFrameOrAnAbort()
    {
        auto dev = server();
        // Each round opens a client of its own, because the drop ends it. The order is the close
        // frame first, then the abort.
        for (const bool withCloseFrame : {true, false}) {
            QWebSocket client;
            client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/app/app-key?protocol=7")
                                 .arg(dev->backend().push.port())));
            QVERIFY(
                QTest::qWaitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }));
            // The client may count itself connected before the server has the connection on its
            // list, and a drop sent too early would find nothing to close.
            QVERIFY(QTest::qWaitFor([&] { return dev->backend().push.connectionCount() > 0; }));
            dev->handle(
                post(withCloseFrame ? "/dev/push-drop?how=close" : "/dev/push-drop?how=abort", {}));
            QVERIFY(QTest::qWaitFor(
                [&] { return client.state() == QAbstractSocket::UnconnectedState; }));
            // Going Away is expected only when a close frame was sent. After an abort the client
            // sees the connection end without that code, so the comparison must come out false.
            QCOMPARE(client.closeCode() == QWebSocketProtocol::CloseCodeGoingAway, withCloseFrame);
        }
    }

    void aPrintedJobIsSavedUnderItsIdInThisRunsFolder()
    {
        auto dev = server(1);
        const qint64 id = bodyOf(dev->handle(post("/dev/ticket?printer=1&text=Tea", {})))
                              .value("job_id")
                              .toInteger();
        // The exact bytes of the queued job are sent, over a connection that carries no id. The
        // file name below thus shows that the server found the job by its content, here even
        // without a pull.
        const QByteArray bytes = dev->backend().bridge.queue.find(id)->bytes;
        dev::DevPrinter *printer = dev->printer(1);
        QTcpSocket socket;
        socket.connectToHost(printer->host(), printer->port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(bytes);
        QVERIFY(socket.waitForBytesWritten(5000));
        socket.disconnectFromHost();
        const QString saved =
            QDir(dev->jobsPath())
                .filePath(QStringLiteral("job-%1-on-%2.bin").arg(id).arg(printer->host()));
        test::spinUntil([&] { return QFile::exists(saved); });
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file holds what was received, commands included, not the readable preview.
        QCOMPARE(file.readAll(), bytes);
        QVERIFY(QFileInfo(dev->jobsPath()).fileName().startsWith("run-"));
        QCOMPARE(QFileInfo(dev->jobsPath()).dir().path(), QDir(jobs.path()).path());
    }

    void whatAPrinterSavesIsNamedForWhatItIs_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("name");
        // Made by the bridge's own code, so the row breaks if its test ticket and what the server
        // recognises as one drift apart.
        const QByteArray test = testTicket("Kitchen", "127.0.0.51", QDateTime::currentDateTime());
        QTest::newRow("the bridge's Print test") << test << "test-ticket-1-on-127.0.0.51.bin";
        QTest::newRow("bytes of no job and no test ticket")
            << QByteArray("\x1b@Till receipt\n") << "unknown-1-on-127.0.0.51.bin";
        // The words alone are not enough: an order that mentions a test ticket must not be filed
        // as one.
        QTest::newRow("a ticket that only speaks of a test ticket")
            << QByteArray("\x1b@Order 7\nTest ticket\n") << "unknown-1-on-127.0.0.51.bin";
    }

    void whatAPrinterSavesIsNamedForWhatItIs()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, name);
        QTemporaryDir root; // runs started within the same second share a folder
        auto dev = server(1, root.path());
        dev::DevPrinter *printer = dev->printer(1);
        QTcpSocket socket;
        socket.connectToHost(printer->host(), printer->port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(bytes);
        QVERIFY(socket.waitForBytesWritten(5000));
        socket.disconnectFromHost();
        const QDir folder(dev->jobsPath());
        // Waits for any file at all, not for the expected name, so that a wrongly named file fails
        // the comparison at once and does not run into a timeout.
        test::spinUntil([&] { return !folder.entryList(QDir::Files).isEmpty(); });
        QCOMPARE(folder.entryList(QDir::Files), QStringList{name});
        QFile file(folder.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
    }

    void aTakenPortIsAClearError()
    {
        // Holds the port for the whole test. The options are written out here because server()
        // would end the run on the very error that is wanted.
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        dev::DevServer::Options options;
        options.port = taken.serverPort();
        options.pushPort = 0;
        options.printers = 0;
        options.jobsDir = jobs.path();
        QString error;
        QVERIFY(!dev::DevServer::create(options, &error));
        // The port number must be in the text, so that whoever starts the server knows which one
        // to free or change.
        QVERIFY2(error.contains(QString::number(taken.serverPort())) && error.contains("taken"),
                 qPrintable(error));
    }

    void thePreviewDropsCommands()
    {
        // The length, 27, is spelled out because the last command ends in a zero byte: 2 + 3 + 8 +
        // 3 + 8 + 3. The literal is split before \"2x Soup\" because the escape would otherwise
        // take the digit 2 as part of its hex number.
        const QByteArray job("\x1b@\x1b!\x10Table 4\n\x1b\x61\x01"
                             "2x Soup\n\x1dV\x00",
                             27);
        // The commands' argument bytes have to go with them; a leftover 10 would otherwise stand
        // in front of \"Table 4\".
        QCOMPARE(dev::escposPreview(job), QStringList({"Table 4", "2x Soup"}));
    }
};

// Runs the slots under a QCoreApplication, which gives sockets their event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestDevServer)
#include "tst_dev_server.moc"
