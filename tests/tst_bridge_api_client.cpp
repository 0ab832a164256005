/*
 * Checks what BridgeApiClient sends, how it turns replies into values or exceptions, and its
 * limits on redirects, time, size and plain http. Most tests run a real QtHttpClient against a
 * loopback HttpTestServer, while the address rules use an in-memory server. Time-outs follow the
 * shared FakeClock: a test waits with spinUntil until the request has arrived, then advances the
 * clock. Failures pass through apiFailure() or Pending, so that message, status and cause can be
 * compared. StreamingServer answers from its own thread for the tests of oversized bodies.
 */
#include "fake_bridge_server.h"
#include "fake_clock.h"
#include "fake_printer.h"
#include "http_test_server.h"
#include "pending.h"
#include "models/json_fields.h"
#include "platform/debug_log.h"
#include "platform/qt_http_client.h"
#include "server/bridge_api_client.h"

#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand; the sanitizer's runtime supplies it. It replaces malloc with its own
// allocator, so glibc's figures would not describe the heap in such a build.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace bridge;
using namespace std::chrono_literals;
using Reply = test::HttpTestServer::Reply;

namespace {

// A text that no message or log line would hold by chance, so finding it there means that the
// token leaked.
const QString token = QStringLiteral("tok-5f2a9c-secret");
const QString unreachable = QStringLiteral("Could not reach the server.");

// Lets JSON be written without escaped quotes: {'id':1} becomes {"id":1}. Every apostrophe is
// replaced, so a text value that needs one cannot go through here.
QByteArray js(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

// Runs the task to its end and returns the BridgeApiException it failed with, by value, so it can
// be examined after the Pending is gone. The task is moved in and cannot be awaited again. The
// template keyword is needed because Pending<T> depends on T. Pass a shorter hardLimit where the
// failure has to come soon.
template <typename T>
BridgeApiException apiFailure(QCoro::Task<T> task,
                              std::chrono::milliseconds hardLimit = std::chrono::seconds(20))
{
    return test::Pending<T>(std::move(task)).template failure<BridgeApiException>(hardLimit);
}

// The heap this process has in use; none where it cannot be told.
std::optional<qint64> heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    // glibc counts blocks it took by mmap apart from the others. Large buffers, such as a whole
    // response body, usually come that way, so without hblkhd the growth looked for here would be
    // missed.
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#else
    return std::nullopt;
#endif
}

// An answer sent from a thread of its own, so that it can outrun a client
// that reads on the main thread: an endless chunked body, or only a head
// announcing a large body. It notes the heap's peak as it writes.
class StreamingServer : public QThread
{
public:
    enum class Mode { endlessChunks, headOnly };

    // Starts the thread from the constructor's body, when the members that run() uses exist, and
    // waits until run() has stored the port. So baseUrl() is valid as soon as the object is made.
    explicit StreamingServer(Mode mode, qint64 contentLength = 0)
        : m_mode(mode), m_contentLength(contentLength)
    {
        start();
        m_ready.acquire();
    }
    // Ends the event loop and waits for run() to return, which destroys the QTcpServer and its
    // sockets on their own thread. This has to finish before the members go, since the handlers
    // write to them.
    ~StreamingServer() override
    {
        quit();
        wait();
    }

    [[nodiscard]] QString baseUrl() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_port.load());
    }
    [[nodiscard]] qint64 bodyBytesSent() const { return m_sent; }
    [[nodiscard]] bool clientClosed() const { return m_closed; }
    // Empty until a first measurement, and for good where heapInUse() cannot tell; m_peak is -1 in
    // both cases.
    [[nodiscard]] std::optional<qint64> peakHeap() const
    {
        return m_peak < 0 ? std::nullopt : std::optional<qint64>(m_peak.load());
    }

protected:
    void run() override
    {
        // Made inside run(), so the server and its sockets belong to this thread and are served by
        // exec(). The QThread object itself belongs to the thread that created it, which is why
        // the handlers below take the server or the socket as their context, not this.
        QTcpServer server;
        server.listen(QHostAddress(QHostAddress::LocalHost));
        m_port = server.serverPort();
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            // Shared, since the handler outlives this scope and needs one growing buffer across
            // calls: a request head may arrive in several pieces.
            auto request = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [=, this] {
                // Once the blank line that ends the head has been seen, later bytes are read and
                // dropped, so a connection is answered a single time.
                if (request->contains("\r\n\r\n"))
                    return socket->readAll(), void();
                *request += socket->readAll();
                if (request->contains("\r\n\r\n"))
                    answer(socket);
            });
            // Each time the socket has passed bytes on, the queue is topped up. When the client
            // stops reading, this signal stops too, so the amount sent shows how much the client's
            // side really took.
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [=, this] {
                if (m_mode == Mode::endlessChunks)
                    pump(socket);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket,
                             [this] { m_closed = true; });
        });
        m_ready.release();
        exec();
    }

private:
    void answer(QTcpSocket *socket)
    {
        // Promises m_contentLength bytes and sends none, so a client can refuse this reply by its
        // header alone; one that waited for the body would get nothing.
        if (m_mode == Mode::headOnly) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(m_contentLength) + "\r\n\r\n");
            return;
        }
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n");
        pump(socket);
    }

    // Keeps a little queued, so the server's own buffer stays small.
    void pump(QTcpSocket *socket)
    {
        // The chunk size is written in hexadecimal, as chunked encoding asks: 10000 there is
        // 0x10000, or 65536 bytes. The blanks and the size line have to change together.
        static const QByteArray chunk =
            "10000\r\n" + QByteArray(0x10000, ' ') + "\r\n"; // 64 KiB of blanks
        // Endless for any client that keeps a limit; one that does not is
        // stopped at 512 MiB, to fail the test rather than the machine.
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < 4 * chunk.size() && m_sent < (qint64(512) << 20)) {
            socket->write(chunk);
            // Counts the body without the size lines and line ends, so the sum can be compared
            // with QtHttpClient::maxBodyBytes directly.
            m_sent += 0x10000;
        }
        // Server and client share one process, so this figure includes what the client and Qt's
        // HTTP thread hold. The load and the store need no lock between them, because m_peak is
        // written on this thread alone.
        if (const auto heap = heapInUse())
            m_peak = std::max(m_peak.load(), *heap);
    }

    const Mode m_mode;
    const qint64 m_contentLength;
    QSemaphore m_ready;
    // These are written on the server's thread and read by the test on the main thread, hence
    // atomic. The mode and the length above are fixed before the thread starts and need no such
    // care.
    std::atomic<quint16> m_port{0};
    std::atomic<qint64> m_sent{0};
    std::atomic<qint64> m_peak{-1};
    std::atomic<bool> m_closed{false};
};

// The text of the HttpError behind an unreachable server.
QString causeText(const BridgeApiException &e)
{
    // An exception_ptr can be read only by throwing it again. A cause of another type gives an
    // empty text, which then fails the caller's comparison. Call this for an exception that has a
    // cause: a null pointer must not be rethrown.
    try {
        std::rethrow_exception(e.cause());
    } catch (const HttpError &cause) {
        return QString::fromUtf8(cause.what());
    } catch (...) {
    }
    return {};
}

} // namespace

// Qt Test runs each private slot as a test, and runs one that has a partner ending in _data once
// for each row; QFETCH names and types have to match that partner's columns. The clock is shared
// by all the slots, so a test moves it by an amount and does not rely on its reading.
class TestBridgeApiClient : public QObject
{
    Q_OBJECT

    test::FakeClock clock;

    // Real sockets on a virtual clock: the bytes travel over loopback, while the HTTP client's
    // time limits pass when a test advances the clock.
    std::unique_ptr<BridgeApiClient> clientFor(const QString &baseUrl)
    {
        return std::make_unique<BridgeApiClient>(baseUrl, token,
                                                 std::make_shared<QtHttpClient>(clock));
    }

private Q_SLOTS:
    void everyEndpointUnderABasePathWithTheThreeHeaders()
    {
        test::HttpTestServer server(clock);
        server.setFallback([](const auto &) { return Reply::json(200, "{}"); });
        auto client = clientFor(server.baseUrl() + QStringLiteral("/shop"));

        // Awaited one after another, so the server's list of requests has the order of the
        // expected list below. Jobs 14 and 15 leave out the last argument and pass false: both
        // must send no 'unreachable' field, which job 13 sends with true.
        test::await(client->session());
        test::await(client->printers());
        test::await(client->pull({3, 9}));
        test::await(client->ackJob(12, true));
        test::await(client->ackJob(13, false,
                                   QStringLiteral("Printer unreachable from this device."), true));
        test::await(
            client->ackJob(14, false, QStringLiteral("No reachable address for this printer.")));
        test::await(client->ackJob(15, false, QStringLiteral("boom"), false));
        test::await(client->revoke());

        // Bodies are compared byte for byte, so the order of the fields and the absence of blanks
        // count too. The limit of 5 is added by the client, as pull() is given ids alone; revoke()
        // sends an empty object, not an empty body.
        const QList<QPair<QByteArray, QByteArray>> expected = {
            {"GET /shop/api/bridge/session", ""},
            {"GET /shop/api/bridge/printers", ""},
            {"POST /shop/api/bridge/print/pull", js("{'reachable_printer_ids':[3,9],'limit':5}")},
            {"POST /shop/api/bridge/print/jobs/12/ack", js("{'success':true}")},
            {"POST /shop/api/bridge/print/jobs/13/ack",
             js("{'success':false,'error':'Printer unreachable from this "
                "device.','unreachable':true}")},
            {"POST /shop/api/bridge/print/jobs/14/ack",
             js("{'success':false,'error':'No reachable address for this printer.'}")},
            {"POST /shop/api/bridge/print/jobs/15/ack", js("{'success':false,'error':'boom'}")},
            {"POST /shop/api/bridge/revoke", "{}"},
        };
        QCOMPARE(server.requests().size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const auto &request = server.requests().at(i);
            QCOMPARE(request.method + ' ' + request.target, expected[i].first);
            QCOMPARE(request.body, expected[i].second);
            QCOMPARE(request.header("X-Bridge-Token"), token.toUtf8());
            QCOMPARE(request.header("Accept"), QByteArray("application/json"));
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        }
        // Kept alive: the calls share a connection, not one each. Qt's pool
        // at times opens a second one for a POST, as under wine in about one
        // run in ten.
        QVERIFY2(server.connectionCount() <= 2,
                 qPrintable(QString::number(server.connectionCount())));
    }

    // A row gives a reply and what the client must make of it. The two texts are separate because
    // they can differ: for the 500 row message() says that the request was rejected, while
    // displayMessage() says that the server had a problem. A row that succeeds leaves both empty,
    // and they are not looked at.
    void responses_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("deviceName"); // on success
        QTest::addColumn<QString>("message");    // on failure
        QTest::addColumn<int>("failStatus");     // -1: success, 0: no status
        QTest::addColumn<QString>("display");

        const QString rejected = QStringLiteral("The server rejected the request.");
        const QString problem = QStringLiteral("The server had a problem.");
        QTest::newRow("200 with a session")
            << 200 << QByteArray("application/json") << js("{'device':{'name':'Till'}}") << "Till"
            << "" << -1 << "";
        // A success whose body is not an object is not an error: this row and the two after it
        // give a session with empty fields.
        QTest::newRow("200 with an array is an empty session")
            << 200 << QByteArray("application/json") << QByteArray("[1,2]") << ""
            << "" << -1 << "";
        QTest::newRow("200 with a bare word is an empty session")
            << 200 << QByteArray("text/plain") << QByteArray("hello") << ""
            << "" << -1 << "";
        QTest::newRow("200 with no body is an empty session")
            << 200 << QByteArray() << QByteArray() << ""
            << "" << -1 << "";
        // The lone byte E9 is not valid UTF-8, and the last row shows that such a body fails. So
        // this row passes only if the charset in the header is used.
        QTest::newRow("a Latin-1 body is decoded by its charset")
            << 200 << QByteArray("application/json; charset=iso-8859-1")
            << QByteArray("{\"device\":{\"name\":\"Caf\xe9\"}}") << QStringLiteral("Café") << ""
            << -1 << "";
        QTest::newRow("404 with a message")
            << 404 << QByteArray("application/json") << js("{'message':'No such bridge.'}") << ""
            << "No such bridge." << 404 << "No such bridge.";
        QTest::newRow("500 with HTML")
            << 500 << QByteArray("text/html") << QByteArray("<html>oops</html>") << "" << rejected
            << 500 << problem;
        // The server's own text stays in message(), but the user is told to pair again, whatever
        // the body says.
        QTest::newRow("401 with any body")
            << 401 << QByteArray("application/json") << js("{'message':'Unauthenticated.'}") << ""
            << "Unauthenticated." << 401
            << "This device is no longer authorised. Pair it again from the web app.";
        // A null message counts as absent and gives the general text, unlike the number in the
        // next row.
        QTest::newRow("422 with a null message")
            << 422 << QByteArray("application/json") << js("{'message':null}") << "" << rejected
            << 422 << rejected;
        // A wrong type inside an error reply hides the status: the caller sees an unreachable
        // server with no code, though 422 was received.
        QTest::newRow("422 whose message is a number is unreachable")
            << 422 << QByteArray("application/json") << js("{'message':5}") << "" << unreachable
            << 0 << unreachable;
        QTest::newRow("200 with malformed UTF-8 is unreachable")
            << 200 << QByteArray("application/json") << QByteArray("{\"a\":\"\xff\"}") << ""
            << unreachable << 0 << unreachable;
    }

    void responses()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, deviceName);
        QFETCH(QString, message);
        QFETCH(int, failStatus);
        QFETCH(QString, display);

        test::HttpTestServer server(clock);
        Reply reply = Reply::json(status, body);
        reply.contentType = contentType;
        server.on("/api/bridge/session", reply);
        auto client = clientFor(server.baseUrl());

        if (failStatus < 0) {
            const BridgeSession session = test::await(client->session());
            QCOMPARE(session.deviceName, deviceName);
            return;
        }
        const BridgeApiException e = apiFailure(client->session());
        QCOMPARE(e.message(), message);
        // 0 in the table stands for no status, so it is compared with an empty optional and not
        // with the number 0.
        QCOMPARE(e.statusCode(), failStatus ? std::optional<int>(failStatus) : std::nullopt);
        QCOMPARE(e.displayMessage(), display);
        // A cause is present exactly when there is no status: a reply that was understood explains
        // itself, while an unreachable server carries the error beneath it.
        QCOMPARE(bool(e.cause()), failStatus == 0);
    }

    // In a reply of 200 a wrong type comes out as JsonTypeError and not as BridgeApiException, so
    // a caller has to be ready for both. Each body is valid JSON with one bad value: a text where
    // the device object belongs, the number 5 among the printers, and the text '2' as the second
    // job's id.
    void wrongTypesInASuccessAreTypeErrors()
    {
        test::HttpTestServer server(clock);
        server.on("/api/bridge/session", Reply::json(200, js("{'device':'till'}")));
        server.on("/api/bridge/printers", Reply::json(200, js("{'printers':[{'id':1},5]}")));
        server.on(
            "/api/bridge/print/pull",
            Reply::json(200, js("{'poll':{'interval_seconds':45},'jobs':[{'id':1},{'id':'2'}]}")));
        auto client = clientFor(server.baseUrl());

        QVERIFY_THROWS_EXCEPTION(JsonTypeError, test::await(client->session()));
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, test::await(client->printers()));
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, test::await(client->pull({1})));
        // The poll object read before the bad job stays in force.
        QVERIFY(client->pollPolicy());
        // 45 seconds is kept as sent, whereas the 10 in the next test is raised.
        QCOMPARE(client->pollPolicy()->interval, std::chrono::milliseconds(45s));
    }

    void printersAndPullCarryThePollPolicy()
    {
        test::HttpTestServer server(clock);
        server.on(
            "/api/bridge/printers",
            Reply::json(200, js("{'poll':{'interval_seconds':10,'interval_seconds_no_push':300},"
                                "'printers':[{'id':2,'name':'Bar','ip':'10.0.0.9'},{'id':3}]}")));
        server.on("/api/bridge/print/pull",
                  Reply::json(200, js("{'jobs':[{'id':8,'printer':{'id':2,'ip':'10.0.0.9'},"
                                      "'escpos':'SGk='}]}")));
        auto client = clientFor(server.baseUrl());
        QVERIFY(!client->pollPolicy());

        const QList<BridgePrinter> printers = test::await(client->printers());
        QCOMPARE(printers.size(), 2);
        QCOMPARE(printers[0].name, "Bar");
        QCOMPARE(printers[1].id, 3);
        // Both values are brought into a range: the 10 seconds sent for interval_seconds become
        // 30, and the 300 sent for interval_seconds_no_push become 120.
        QCOMPARE(client->pollPolicy(), (PollPolicy{30s, 120s}));

        // This reply has jobs but no poll object. The escpos field is base64, so bytes() turns
        // SGk= into Hi.
        const QList<PrintJob> jobs = test::await(client->pull({2}));
        QCOMPARE(jobs.size(), 1);
        QCOMPARE(jobs[0].id, 8);
        QCOMPARE(jobs[0].printerId, 2);
        QCOMPARE(jobs[0].bytes(), QByteArray("Hi"));
        // No poll object: the previous policy stays.
        QCOMPARE(client->pollPolicy(), (PollPolicy{30s, 120s}));
    }

    void getFollowsAtMostFiveRedirects_data()
    {
        QTest::addColumn<int>("redirects");
        QTest::newRow("one redirect is followed") << 1;
        QTest::newRow("five redirects are followed") << 5;
        QTest::newRow("a sixth redirect fails as unreachable") << 6;
    }

    void getFollowsAtMostFiveRedirects()
    {
        QFETCH(int, redirects);
        test::HttpTestServer server(clock);
        // /api/bridge/session -> /hop/1 -> ... -> /hop/{redirects - 1} -> /answer
        for (int i = 0; i < redirects; ++i) {
            // With one redirect the session path leads straight to /answer. With three the chain
            // is session, /hop/1, /hop/2, /answer, which makes four requests.
            const QByteArray from =
                i == 0 ? "/api/bridge/session" : "/hop/" + QByteArray::number(i);
            const QByteArray to =
                i + 1 == redirects ? "/answer" : "/hop/" + QByteArray::number(i + 1);
            // Even steps answer 302 and odd ones 301, so a chain of two or more covers both codes.
            server.on(from, Reply::redirect(i % 2 ? 301 : 302, to));
        }
        server.on("/answer", Reply::json(200, js("{'user':{'name':'Ana'}}")));
        auto client = clientFor(server.baseUrl());

        if (redirects <= 5) {
            QCOMPARE(test::await(client->session()).userName, "Ana");
            QCOMPARE(server.requests().size(), redirects + 1);
            for (const auto &request : server.requests())
                QCOMPARE(request.header("X-Bridge-Token"), token.toUtf8()); // same host
        } else {
            // The session request and five followed redirects make six requests. The reply to the
            // last of them is the sixth redirect, and /answer is not asked for.
            const BridgeApiException tooMany = apiFailure(client->session());
            QCOMPARE(tooMany.message(), unreachable);
            QVERIFY(!tooMany.statusCode());
            QCOMPARE(server.requests().size(), 6); // the sixth redirect is not followed
        }
    }

    void postDoesNotFollowRedirects()
    {
        test::HttpTestServer server(clock);
        server.on("/api/bridge/print/pull", Reply::redirect(302, "/moved/pull"));
        auto client = clientFor(server.baseUrl());
        // The redirect itself becomes the failure, with its status of 302, and /moved/pull gets no
        // request. A GET that meets too many redirects has no status instead.
        const BridgeApiException post = apiFailure(client->pull({}));
        QCOMPARE(post.statusCode(), 302);
        QCOMPARE(post.displayMessage(), "The server had a problem.");
        QCOMPARE(server.requests().size(), 1);
    }

    // Over plain http a redirect stays on the server, token and all: an
    // answer that can be forged on the way sends nothing elsewhere. Between
    // https servers it goes on without the token (tst_tls).
    void aPlainHttpRedirectStaysOnTheSameSchemeHostAndPort_data()
    {
        QTest::addColumn<QString>("target"); // where the redirect goes
        QTest::newRow("another path of the same server keeps the token") << "same";
        QTest::newRow("another port on the same host is not followed") << "port";
        QTest::newRow("another loopback host is not followed") << "host";
    }

    void aPlainHttpRedirectStaysOnTheSameSchemeHostAndPort()
    {
        QFETCH(QString, target);
        // Refuses a request without the token, so in the row for the same server a token lost on
        // the way would turn the success into a 401.
        const auto answer = [](const test::HttpTestServer::Request &request) {
            return request.header("X-Bridge-Token").isEmpty()
                       ? Reply::json(401, js("{'message':'Unauthenticated.'}"))
                       : Reply::json(200, "{}");
        };
        test::HttpTestServer server(clock);
        // It has a port of its own in each row; the host row also moves it to another loopback
        // address. The row for the same server leaves it unused.
        test::HttpTestServer other(clock,
                                   QHostAddress(target == "host" ? "127.0.0.9" : "127.0.0.1"));
        server.setFallback(answer);
        other.setFallback(answer);
        const test::HttpTestServer &landing = target == "same" ? server : other;
        // An absolute address, so that the client has to compare scheme, host and port itself,
        // even when the target is the server it came from.
        server.on("/api/bridge/session",
                  Reply::redirect(302, landing.baseUrl().toUtf8() + "/moved/session"));
        auto client = clientFor(server.baseUrl());

        test::Pending<BridgeSession> pending(client->session());
        if (target == "same") {
            pending.get();
            const auto &moved = server.requests().last();
            QCOMPARE(moved.target, QByteArray("/moved/session"));
            QCOMPARE(moved.header("X-Bridge-Token"), token.toUtf8());
            QCOMPARE(moved.header("Accept"), QByteArray("application/json"));
        } else {
            const BridgeApiException e = pending.failure<BridgeApiException>();
            QCOMPARE(e.message(), unreachable);
            QVERIFY(!e.statusCode());
            QCOMPARE(causeText(e), "the redirect leaves the server over plain http");
            // Counts connections and not requests: the redirect has to be refused before anything
            // is opened to the other server.
            QCOMPARE(other.connectionCount(), 0);
        }
        QCOMPARE(server.requests().first().header("X-Bridge-Token"), token.toUtf8());
    }

    void plainHttpOnlyToThisComputer_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("http to 127.0.0.1") << "http://127.0.0.1:8787" << true;
        QTest::newRow("http to another loopback address") << "http://127.0.0.2" << true;
        QTest::newRow("http to the top of 127/8") << "http://127.255.255.254:80/shop" << true;
        QTest::newRow("http to localhost") << "http://localhost:8000" << true;
        QTest::newRow("http to LOCALHOST") << "HTTP://LOCALHOST" << true;
        QTest::newRow("http to ::1") << "http://[::1]:8787" << true;
        QTest::newRow("https to a private address") << "https://192.168.1.5" << true;
        QTest::newRow("https to a name") << "https://shop.example/shop" << true;
        QTest::newRow("http to a private address") << "http://192.168.1.5" << false;
        QTest::newRow("http to a private address with a port") << "http://10.0.0.8:8787" << false;
        QTest::newRow("http to a name") << "http://shop.example" << false;
        QTest::newRow("http to the first address past 127/8") << "http://128.0.0.1" << false;
        QTest::newRow("http to a name that begins like loopback")
            << "http://127.0.0.1.example.com" << false;
        QTest::newRow("http to a name under localhost's") << "http://localhost.example" << false;
        QTest::newRow("http to an IPv6 address") << "http://[fe80::1]" << false;
        QTest::newRow("a scheme that is neither") << "ftp://127.0.0.1" << false;
    }

    // Nothing here leaves the process: the server is in memory, so a
    // refusal that failed would still send nothing to another computer.
    void plainHttpOnlyToThisComputer()
    {
        QFETCH(QString, address);
        QFETCH(bool, allowed);
        test::FakeBridgeServer server(token);
        server.session = test::FakeBridgeServer::sessionWith("127.0.0.1", 6001, {}, "b", false);
        BridgeApiClient client(address, token, server.client(clock));

        const QString refusal = BridgeApiClient::plainHttpRefused;
        if (allowed) {
            const BridgeSession session = test::await(client.session());
            // The session keeps the address as it was typed. The LOCALHOST row shows that the
            // check ignores case without rewriting the address.
            QCOMPARE(session.realtime->serverUrl, address);
            QCOMPARE(server.requests.size(), 1);
            QCOMPARE(server.requests.first().header("X-Bridge-Token"), token.toUtf8());
        } else {
            // One GET and one POST, since the rule has to hold for both kinds of call. The refusal
            // comes before any request, so there is no status.
            for (const BridgeApiException &e :
                 {apiFailure(client.session()), apiFailure(client.ackJob(1, true))}) {
                QCOMPARE(e.message(), refusal);
                QVERIFY(!e.statusCode());
            }
            QVERIFY(server.requests.isEmpty());
        }

        // Redemption: its answer holds the token.
        server.requests.clear();
        // An exception is expected for every address here, allowed or not. The two cases differ in
        // the message, which is the refusal just where the address is barred, and in the request
        // count, taken from a list cleared beforehand.
        const BridgeApiException redeemed =
            apiFailure(BridgeApiClient::redeem("AB12CD", "Kitchen", address, server.client(clock)));
        QCOMPARE(redeemed.message() == refusal, !allowed);
        QCOMPARE(server.requests.size(), allowed ? 1 : 0);
    }

    void aServerThatNeverAnswersFailsAfterTwelveSeconds()
    {
        test::HttpTestServer server(clock);
        Reply silent;
        silent.neverAnswer = true;
        server.on("/api/bridge/session", silent);
        auto client = clientFor(server.baseUrl());

        test::Pending<BridgeSession> pending(client->session());
        // The request has to arrive before the clock moves; otherwise the time could pass before
        // the exchange has begun. The two steps then meet the limit from both sides: still pending
        // at 11.9 seconds, failed at 12.0.
        test::spinUntil([&] { return server.requests().size() == 1; });
        clock.advance(11900ms);
        QVERIFY(!pending.done());
        clock.advance(100ms);
        test::spinUntil([&] { return pending.done(); });
        const auto e = pending.failure<BridgeApiException>();
        QCOMPARE(e.message(), unreachable);
        QVERIFY(!e.statusCode());
    }

    // A body that keeps coming would hold off a limit that starts again with each piece. The limit
    // covers the whole exchange instead: the call is still pending after each of the first eleven
    // seconds and fails with the twelfth, although data was arriving all along.
    void aTricklingServerStillHitsTheWholeExchangeDeadline()
    {
        test::HttpTestServer server(clock);
        Reply trickle = Reply::json(200, QByteArray(100, ' '));
        trickle.trickleEvery = 1s;
        server.on("/api/bridge/session", trickle);
        auto client = clientFor(server.baseUrl());

        test::Pending<BridgeSession> pending(client->session());
        test::spinUntil([&] { return server.requests().size() == 1; });
        for (int second = 1; second < 12; ++second) {
            clock.advance(1s);
            QVERIFY2(!pending.done(), qPrintable(QString::number(second)));
        }
        clock.advance(1s);
        test::spinUntil([&] { return pending.done(); });
        QCOMPARE(pending.failure<BridgeApiException>().message(), unreachable);
    }

    void aDelayedAnswerWithinTheLimitSucceeds()
    {
        test::HttpTestServer server(clock);
        Reply slow = Reply::json(200, js("{'user':{'name':'Late'}}"));
        // One second short of the limit, so a slow answer is still taken, though nothing came
        // before it.
        slow.delay = 11s;
        server.on("/api/bridge/session", slow);
        auto client = clientFor(server.baseUrl());

        test::Pending<BridgeSession> pending(client->session());
        test::spinUntil([&] { return server.requests().size() == 1; });
        clock.advance(11s);
        QCOMPARE(pending.get().userName, "Late");
    }

    // Four ways to fail without a request: a port with no listener, a host with a blank in it, an
    // address with no host, and a client closed before its first call. The empty address in the
    // last row means the running test server, so that closing alone explains the failure.
    void unreachableCases_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<bool>("close");
        QTest::newRow("nothing listens")
            << QStringLiteral("http://127.0.0.1:%1").arg(test::closedPort()) << false;
        QTest::newRow("an address that does not parse")
            << QStringLiteral("https://exa mple.com") << false;
        QTest::newRow("an address without a host") << QStringLiteral("https:") << false;
        QTest::newRow("a closed client") << QString() << true;
    }

    void unreachableCases()
    {
        QFETCH(QString, baseUrl);
        QFETCH(bool, close);
        test::HttpTestServer server(clock);
        auto client = clientFor(baseUrl.isEmpty() ? server.baseUrl() : baseUrl);
        if (close)
            client->close();
        // Tries a GET and a POST. A bad address does not throw when the client is made; it shows
        // up in each call, with the same text as a refused connection and the reason in cause().
        for (const BridgeApiException &e :
             {apiFailure(client->session()), apiFailure(client->revoke())}) {
            QCOMPARE(e.message(), unreachable);
            QVERIFY(!e.statusCode());
            QVERIFY(e.cause());
            QCOMPARE(e.toString(), "BridgeApiException: Could not reach the server.");
        }
        QCOMPARE(server.requests().size(), 0);
    }

    void aHugeBodyFailsInsteadOfFillingMemory()
    {
        test::HttpTestServer server(clock);
        // 1024 bytes over the limit, so what fails is the size and not a slow transfer.
        server.on("/api/bridge/session",
                  Reply::json(200, QByteArray(QtHttpClient::maxBodyBytes + 1024, ' ')));
        auto client = clientFor(server.baseUrl());
        QCOMPARE(apiFailure(client->session()).message(), unreachable);
    }

    // The bytes stop where they are read: Qt's HTTP thread is held back, so
    // neither it nor the client buffers past the limit.
    void anEndlessChunkedAnswerFailsWithTheHeapBounded()
    {
        // Taken before the server and the client exist, so that their buffers count as growth.
        const std::optional<qint64> before = heapInUse();
        StreamingServer server(StreamingServer::Mode::endlessChunks);
        auto client = clientFor(server.baseUrl());
        test::Pending<BridgeSession> pending(client->session());
        // Waits until the body is flowing, so the pause below falls in the middle of the answer.
        // During the pause this thread's event loop stands still and nothing is read on it.
        test::spinUntil([&] { return server.bodyBytesSent() > 0; });
        // The main thread busy elsewhere for a moment, as a screen's may be,
        // while the answer keeps coming.
        QThread::msleep(300);
        const BridgeApiException e = pending.failure<BridgeApiException>();
        QCOMPARE(e.message(), unreachable);
        QCOMPARE(causeText(e), "the response body is too large");
        // The client has to take more than the limit before it can tell that the body is too
        // large; a smaller sum would mean that it gave up early.
        QVERIFY(server.bodyBytesSent() > QtHttpClient::maxBodyBytes);
        // Skipped as late as this, so the checks on the error run on every platform and only the
        // heap check is left out.
        if (!before || !server.peakHeap())
            QSKIP("the heap in use cannot be told here");
        // The body up to the limit and small buffers; without back-pressure
        // the HTTP thread took hundreds of MiB here.
        const qint64 grown = *server.peakHeap() - *before;
        // Leaves room for one body up to the limit and as much again for buffers. The shift by 20
        // turns bytes into MiB for the message: 20971520 bytes print as 20.
        QVERIFY2(grown < 2 * QtHttpClient::maxBodyBytes,
                 qPrintable(QStringLiteral("%1 MiB").arg(grown >> 20)));
    }

    void aContentLengthOverTheLimitIsRefusedAtTheHeaders()
    {
        // Announces 17825792 bytes. The clock is not advanced in this test, so the client's time
        // limit cannot be what ends the call; the failure has to come from the header, within the
        // five seconds passed to apiFailure().
        StreamingServer server(StreamingServer::Mode::headOnly, 17 * 1024 * 1024);
        auto client = clientFor(server.baseUrl());
        const BridgeApiException e = apiFailure(client->session(), 5s);
        QCOMPARE(e.message(), unreachable);
        QCOMPARE(causeText(e), "the response body is too large");
        // The head alone was sent; the client hung up instead of waiting for the body.
        test::spinUntil([&] { return server.clientClosed(); }, 5s);
    }

    // The client is destroyed while its call waits for the answer. The reply carries a poll
    // object, which a live client stores in itself, so the call must be able to finish without
    // touching the client that is gone. It still returns its empty list of printers.
    void aClientDroppedMidCallIsSafe()
    {
        test::HttpTestServer server(clock);
        Reply slow = Reply::json(200, js("{'poll':{'interval_seconds':60},'printers':[]}"));
        slow.delay = 2s;
        server.on("/api/bridge/printers", slow);
        auto client = clientFor(server.baseUrl());
        test::Pending<QList<BridgePrinter>> pending(client->printers());
        test::spinUntil([&] { return server.requests().size() == 1; });
        client.reset();
        clock.advance(2s);
        QVERIFY(pending.get().isEmpty());
    }

    // 200 and 201 alone count as success: the 202 row holds a token and is still refused. A
    // missing device name falls back to the name that was sent, and a missing token gives an empty
    // one without an error, so the caller has to check for that.
    void redeem_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("token");      // on success
        QTest::addColumn<QString>("deviceName"); // on success
        QTest::addColumn<QString>("message");    // on failure
        QTest::addColumn<int>("failStatus");     // -1 success, 0 none

        const QString didNotWork = QStringLiteral("That pairing code did not work.");
        QTest::newRow("201 with token and device")
            << 201 << js("{'token':'t1','device':{'name':'Front till'}}") << "t1"
            << "Front till"
            << "" << -1;
        QTest::newRow("200 with a token and no device keeps the sent name")
            << 200 << js("{'token':'t2'}") << "t2"
            << "Kitchen"
            << "" << -1;
        QTest::newRow("200 without a token gives an empty token") << 200 << js("{}") << ""
                                                                  << "Kitchen"
                                                                  << "" << -1;
        QTest::newRow("422 with a message") << 422 << js("{'message':'Code expired.'}") << ""
                                            << ""
                                            << "Code expired." << 422;
        QTest::newRow("404 with an empty body") << 404 << QByteArray() << ""
                                                << "" << didNotWork << 404;
        QTest::newRow("204 is not a success") << 204 << QByteArray() << ""
                                              << "" << didNotWork << 204;
        QTest::newRow("202 is not a success") << 202 << js("{'token':'t'}") << ""
                                              << "" << didNotWork << 202;
        // Here a wrong type in a success becomes an unreachable server with no status, whereas
        // session() lets the JsonTypeError through.
        QTest::newRow("a token of the wrong type is unreachable") << 200 << js("{'token':5}") << ""
                                                                  << "" << unreachable << 0;
        QTest::newRow("a device name of the wrong type is unreachable")
            << 201 << js("{'token':'t','device':{'name':[]}}") << ""
            << "" << unreachable << 0;
        QTest::newRow("a refusal whose message is a number is unreachable")
            << 422 << js("{'message':1}") << ""
            << "" << unreachable << 0;
    }

    void redeem()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // Hides the token constant of this file: in this function it is the token that the server
        // hands out in the row.
        QFETCH(QString, token);
        QFETCH(QString, deviceName);
        QFETCH(QString, message);
        QFETCH(int, failStatus);

        test::HttpTestServer server(clock);
        server.on("/shop/api/bridge/pair/redeem", Reply::json(status, body));
        // The base address ends in /shop, so the path registered above is reached only if redeem()
        // keeps the base path. Either branch below moves the task away, so it is used once.
        auto task = BridgeApiClient::redeem(QStringLiteral("AB12CD"), QStringLiteral("Kitchen"),
                                            server.baseUrl() + QStringLiteral("/shop"),
                                            std::make_shared<QtHttpClient>(clock));
        if (failStatus < 0) {
            const PairingResult result = test::await(std::move(task));
            QCOMPARE(result.token, token);
            QCOMPARE(result.deviceName, deviceName);
        } else {
            const BridgeApiException e = apiFailure(std::move(task));
            QCOMPARE(e.message(), message);
            QCOMPARE(e.statusCode(), failStatus ? std::optional<int>(failStatus) : std::nullopt);
        }

        // Checked for the failing rows as well, so a refused code is not sent a second time.
        QCOMPARE(server.requests().size(), 1);
        const auto &request = server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        // The string is split inside 'windows',' for length alone; the parts join into one line of
        // JSON. The capabilities and the platform come from redeem(), as the caller passes
        // neither.
        QCOMPARE(request.body, js("{'code':'AB12CD','device_name':'Kitchen','platform':'windows','"
                                  "capabilities':['print_relay','background']}"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // Null means that the header is absent, not merely empty: a device that is still pairing
        // has no token to send.
        QVERIFY(request.header("X-Bridge-Token").isNull());
    }

    void redeemUnreachableAndSlowServers()
    {
        // Nothing listens on this port, so this call fails without the clock being moved.
        auto refused = BridgeApiClient::redeem(
            "AB12CD", "Kitchen", QStringLiteral("http://127.0.0.1:%1").arg(test::closedPort()),
            std::make_shared<QtHttpClient>(clock));
        const BridgeApiException e = apiFailure(std::move(refused));
        QCOMPARE(e.message(), unreachable);
        QVERIFY(!e.statusCode());

        test::HttpTestServer server(clock);
        Reply slow = Reply::json(201, js("{'token':'late'}"));
        // Longer than the limit of twelve seconds. The clock is advanced by twelve, so the answer
        // is not yet due when the call has to give up.
        slow.delay = 13s;
        server.on("/api/bridge/pair/redeem", slow);
        test::Pending<PairingResult> pending(BridgeApiClient::redeem(
            "AB12CD", "Kitchen", server.baseUrl(), std::make_shared<QtHttpClient>(clock)));
        test::spinUntil([&] { return server.requests().size() == 1; });
        clock.advance(12s);
        test::spinUntil([&] { return pending.done(); });
        QCOMPARE(pending.failure<BridgeApiException>().message(), unreachable);
    }

    void theTokenNeverReachesTheLogOrTheErrorTexts()
    {
        QStringList lines;
        // Set before the calls, so that whatever they log is caught. One call is refused by the
        // server and the other does not reach one, which covers both kinds of failure.
        setDebugLogSink([&](const QString &line) { lines << line; });
        test::HttpTestServer server(clock);
        server.on("/api/bridge/session", Reply::json(401, js("{'message':'Unauthenticated.'}")));
        auto client = clientFor(server.baseUrl());
        const BridgeApiException refused = apiFailure(client->session());
        auto offline = clientFor(QStringLiteral("http://127.0.0.1:%1").arg(test::closedPort()));
        const BridgeApiException down = apiFailure(offline->session());
        // Cleared before the checks, because a failed QVERIFY leaves the function at once. The
        // sink would then stay in place with a reference to a list that no longer exists.
        setDebugLogSink({});
        for (const BridgeApiException &e : {refused, down}) {
            QVERIFY(!e.toString().contains(token));
            QVERIFY(!e.displayMessage().contains(token));
            try {
                // The refused call has no cause, so its own exception is thrown in place of a null
                // pointer. For the other call this reaches the text of the underlying error, which
                // toString() leaves out.
                std::rethrow_exception(e.cause() ? e.cause() : std::make_exception_ptr(e));
            } catch (const std::exception &cause) {
                QVERIFY(!QString::fromUtf8(cause.what()).contains(token));
            }
        }
        QVERIFY(!lines.join('\n').contains(token));
    }
};

// Makes a main() with an event loop but without a display, which the sockets need and a build
// machine can offer. The moc file is included because the class with Q_OBJECT is defined in this
// source and not in a header.
QTEST_GUILESS_MAIN(TestBridgeApiClient)
#include "tst_bridge_api_client.moc"
