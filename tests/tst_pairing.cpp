/*
 * Runs pairing against a local HTTP server, a fake clock and an in-memory settings store, then
 * checks how launches of the bridge find one another. init gives each test and each data row a
 * fresh store and log, and cleanup detaches them. Pairing tests follow a code from a link or the
 * screen to the redeem request and into SettingsStore; channel tests point the XDG variables or
 * HOME at temporary folders. Tests that need a second process start this same program again, and
 * main picks the role from the arguments.
 */
#include "fake_clock.h"
#include "fake_process_runner.h"
#include "file_size_limit.h"
#include "http_test_server.h"
#include "memory_store.h"
#include "pending.h"
#include "platform/debug_log.h"
#include "platform/json_file_store.h"
#include "platform/local_channel.h"
#include "platform/qt_http_client.h"
#include "platform/secret_codec.h"
#include "platform/single_instance.h"
#include "server/bridge_api_exception.h"
#include "pairing/deep_link_listener.h"
#include "pairing/pairing_service.h"
#include "pairing/server_address.h"
#include "pairing/settings_store.h"
#include "pairing/windows_url_scheme.h"
#include "screens/pairing_screen.h"

#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace bridge;
using Reply = test::HttpTestServer::Reply;

namespace {
// The folders a test names for the channel, given back as they were.
class SavedEnvironment
{
public:
    SavedEnvironment() = default;
    // Runs however the test function is left, also when a failed QVERIFY or QCOMPARE returns
    // early, so later tests see the variables as they were.
    ~SavedEnvironment()
    {
        restore("XDG_RUNTIME_DIR", m_runtime);
        restore("XDG_STATE_HOME", m_state);
    }
    Q_DISABLE_COPY_MOVE(SavedEnvironment)

private:
    // A variable that was not set is removed again rather than set to an empty value, since code
    // that asks whether it is set can tell the two apart.
    static void restore(const char *name, const std::optional<QByteArray> &value)
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    static std::optional<QByteArray> saved(const char *name)
    {
        // qgetenv gives an empty array both for an unset variable and for an empty one, so the
        // first call is what tells them apart.
        return qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
    }

    // Read when the object is made, so a test has to declare its SavedEnvironment before it
    // changes either variable.
    std::optional<QByteArray> m_runtime = saved("XDG_RUNTIME_DIR");
    std::optional<QByteArray> m_state = saved("XDG_STATE_HOME");
};
} // namespace

// Pairing: redeeming a code, pairing links, the URL scheme's registration,
// and one bridge per user.
class TestPairing : public QObject
{
    Q_OBJECT

    test::FakeClock clock;
    // The same object SettingsStore works on. Tests plant and read its `values` directly, which
    // checks what was stored without going through the settings code again.
    std::shared_ptr<test::MemoryStore> store;
    QStringList log;

    // Makes a new service per call, mostly a temporary that is gone at the end of the statement
    // while its pairing is still under way. A pairing therefore has to keep alive whatever it
    // still needs by itself.
    PairingService service() { return PairingService(std::make_shared<QtHttpClient>(clock)); }

private Q_SLOTS:
    void init()
    {
        store = std::make_shared<test::MemoryStore>();
        SettingsStore::setBackend(store);
        log.clear();
        setDebugLogSink([this](const QString &line) { log << line; });
    }

    void cleanup()
    {
        // The store belongs to one test and the sink holds `this`, so both are taken out before
        // anything else can reach them.
        SettingsStore::setBackend({});
        setDebugLogSink({});
    }

    void codesFromLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("code"); // empty: none
        QTest::newRow("host form") << "quorvelin://pair?code=ab12cd"
                                   << "AB12CD";
        // The query decodes to " ab12cd ", which is trimmed and put in capitals. The scheme and
        // the host match in any case.
        QTest::newRow("any case, blanks escaped") << "QUORVELIN://Pair?code=%20ab12cd%20"
                                                  << "AB12CD";
        QTest::newRow("path form") << "quorvelin://other/pair?code=ab12cd"
                                   << "AB12CD";
        QTest::newRow("path form with a slash") << "quorvelin://PAIR/?code=ab12cd"
                                                << "AB12CD";
        // In a query a plus can stand for a blank, so "+ab12cd+" goes the same way as
        // "%20ab12cd%20" above.
        QTest::newRow("a plus is a blank") << "quorvelin://pair?code=+ab12cd+"
                                           << "AB12CD";
        QTest::newRow("no code") << "quorvelin://pair"
                                 << "";
        // Decodes to a single blank and trims to nothing, which counts as having no code.
        QTest::newRow("a blank code") << "quorvelin://pair?code=%20"
                                      << "";
        QTest::newRow("another action") << "quorvelin://open?code=ab12cd"
                                        << "";
        // Three slashes leave the host empty and put PAIR in the path. Unlike the host, the path
        // is compared with its case, so this is no pairing link.
        QTest::newRow("the path in capitals") << "quorvelin:///PAIR?code=ab12cd"
                                              << "";
        QTest::newRow("another scheme") << "https://pair?code=ab12cd"
                                        << "";
        QTest::newRow("blank") << "   "
                               << "";
    }

    void codesFromLinks()
    {
        QFETCH(QString, link);
        QFETCH(QString, code);
        // value_or folds "no code" into the empty string, so a row with an empty `code` expects
        // nullopt but would also accept an empty code.
        QCOMPARE(PairingService::codeFromDeepLink(link).value_or(QString()), code);
    }

    // Nothing is resolved here, so any name may appear.
    void aServerAddressIsParsedStrictly_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("server"); // empty: refused
        QTest::newRow("a bare name gets https") << "shop.example"
                                                << "https://shop.example";
        QTest::newRow("a bare name with a port") << "shop.example:8443"
                                                 << "https://shop.example:8443";
        // Loopback is no exception: without a scheme it becomes https like any other name, and the
        // port stays.
        QTest::newRow("a bare loopback address with a port") << "127.0.0.1:8787"
                                                             << "https://127.0.0.1:8787";
        QTest::newRow("a single-label name") << "localhost:9000"
                                             << "https://localhost:9000";
        QTest::newRow("plain http kept, for the client to judge") << "http://192.168.1.5:8000"
                                                                  << "http://192.168.1.5:8000";
        QTest::newRow("one trailing slash dropped") << "https://localhost:9000/"
                                                    << "https://localhost:9000";
        QTest::newRow("surrounding blanks dropped") << "  https://app.example.com \n"
                                                    << "https://app.example.com";
        QTest::newRow("scheme and host in any case") << "HTTPS://Shop-1.Example"
                                                     << "https://shop-1.example";
        QTest::newRow("an IPv6 literal") << "http://[::1]:8787"
                                         << "http://[::1]:8787";
        // The hexadecimal digits come out in small letters, so one address typed in two ways gives
        // one server string.
        QTest::newRow("a bare IPv6 literal") << "[2001:DB8::1]"
                                             << "https://[2001:db8::1]";
        QTest::newRow("the highest port") << "https://shop.example:65535"
                                          << "https://shop.example:65535";

        // The refused forms start here. URL parsers often mend a missing slash, so these two rows
        // hold the parser to the text as it was typed.
        QTest::newRow("one slash after the scheme") << "http:/127.0.0.1:8787"
                                                    << "";
        QTest::newRow("no slash after the scheme") << "https:shop.example"
                                                   << "";
        QTest::newRow("a mistyped scheme") << "htp://127.0.0.1:8787"
                                           << "";
        QTest::newRow("another scheme") << "ftp://shop.example"
                                        << "";
        QTest::newRow("a blank before the port") << "http://127.0.0.1: 8787"
                                                 << "";
        QTest::newRow("a blank in the name") << "shop .example"
                                             << "";
        // Blanks are dropped around the address, as a row above shows, but not within it: a tab
        // inside the name is refused rather than removed.
        QTest::newRow("a tab in the name") << "shop\t.example"
                                           << "";
        QTest::newRow("no host") << "https://"
                                 << "";
        QTest::newRow("no host, only a port") << "https://:8443"
                                              << "";
        QTest::newRow("an underscore in the name") << "shop_1.example"
                                                   << "";
        QTest::newRow("a hyphen first in a label") << "-shop.example"
                                                   << "";
        QTest::newRow("an empty label") << "shop..example"
                                        << "";
        QTest::newRow("a letter outside ASCII") << QStringLiteral("sh\u00F6p.example") << "";
        QTest::newRow("user information") << "https://me@shop.example"
                                          << "";
        QTest::newRow("an IPv4 part above 255") << "https://127.0.0.256"
                                                << "";
        // Classic address parsers read 127.1 as 127.0.0.1. Here it is refused rather than
        // expanded.
        QTest::newRow("a short IPv4 form") << "https://127.1"
                                           << "";
        QTest::newRow("an unbracketed IPv6 literal") << "https://::1"
                                                     << "";
        QTest::newRow("a malformed IPv6 literal") << "https://[::g]"
                                                  << "";
        QTest::newRow("an unclosed IPv6 literal") << "https://[::1"
                                                  << "";
        // Brackets are kept for IPv6 literals, so a valid IPv4 address between them is still
        // refused.
        QTest::newRow("an IPv4 address in brackets") << "https://[127.0.0.1]"
                                                     << "";
        QTest::newRow("port zero") << "https://shop.example:0"
                                   << "";
        // One past the highest port accepted above. Together with the row for port zero it marks
        // both ends of the range.
        QTest::newRow("a port above 65535") << "https://shop.example:65536"
                                            << "";
        // A colon with nothing after it is refused, not read as the scheme's usual port.
        QTest::newRow("an empty port") << "https://shop.example:"
                                       << "";
        QTest::newRow("a port with letters") << "https://shop.example:80a"
                                             << "";
        QTest::newRow("a negative port") << "https://shop.example:-1"
                                         << "";
        QTest::newRow("two ports") << "shop.example:80:81"
                                   << "";
        // A path is kept, since a server may live below the root of its host; the pairing request
        // is then made under that path.
        QTest::newRow("a server under a base path") << "https://shop.example/shop"
                                                    << "https://shop.example/shop";
        QTest::newRow("a base path with a trailing slash") << "https://shop.example/a/b/"
                                                           << "https://shop.example/a/b";
        QTest::newRow("a base path with a blank segment") << "https://shop.example/a//b"
                                                          << "";
        // A single trailing slash is dropped. Of two, one would remain as an empty segment, so
        // this is refused like a//b above.
        QTest::newRow("two trailing slashes") << "https://shop.example//"
                                              << "";
        QTest::newRow("a query") << "https://shop.example?x=1"
                                 << "";
        QTest::newRow("a fragment") << "https://shop.example/#top"
                                    << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    void aServerAddressIsParsedStrictly()
    {
        QFETCH(QString, typed);
        QFETCH(QString, server);
        QCOMPARE(parseServerAddress(typed).value_or(QString()), server);
    }

    void aCodeHasTheFormTheWebAppIssues_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("eight capitals and digits, as the dev server prints") << "2N4TF857" << true;
        QTest::newRow("small letters") << "ab12cd" << true;
        QTest::newRow("single hyphens between groups") << "2N4T-F857-XY" << true;
        // Four and thirty-two characters are the ends of the accepted length. The rows with three
        // and thirty-three sit just outside them.
        QTest::newRow("four characters") << "AB12" << true;
        QTest::newRow("thirty-two characters") << QString(32, u'A') << true;
        QTest::newRow("three characters") << "AB1" << false;
        QTest::newRow("thirty-three characters") << QString(33, u'A') << false;
        QTest::newRow("a hundred thousand characters") << QString(100000, u'A') << false;
        // U+202E turns the display order of the text after it, so the code on the screen would
        // read differently from the code sent.
        QTest::newRow("a right-to-left override inside") << QStringLiteral("AB12\u202ECD") << false;
        QTest::newRow("a letter outside ASCII") << QStringLiteral("AB12\u00C4D") << false;
        // U+0661 and U+0662 are Arabic-Indic digits. QChar::isDigit accepts them, so the rule
        // needs a test for ASCII digits and not that one.
        QTest::newRow("digits outside ASCII") << QStringLiteral("AB\u0661\u0662CD") << false;
        QTest::newRow("two hyphens in a row") << "2N4T--F857" << false;
        QTest::newRow("a hyphen first") << "-2N4TF857" << false;
        QTest::newRow("a hyphen last") << "2N4TF857-" << false;
        QTest::newRow("a blank inside") << "2N4T F857" << false;
        QTest::newRow("a line break inside") << "2N4T\nF857" << false;
        QTest::newRow("other punctuation") << "2N4T_F857" << false;
        QTest::newRow("empty") << "" << false;
    }

    // One rule for the code a link gives and the code sent: a code of
    // another form is neither shown nor sent, and the screen says why.
    void aCodeHasTheFormTheWebAppIssues()
    {
        QFETCH(QString, code);
        QFETCH(bool, wellFormed);
        QCOMPARE(PairingService::isWellFormedCode(code), wellFormed);

        // Stands ready for malformed codes as well: had one been sent, the server would have
        // accepted it, so the refusal below can come from the bridge alone.
        test::HttpTestServer server(clock);
        server.on("/api/bridge/pair/redeem",
                  Reply::json(201, "{\"token\":\"tok-new\",\"device\":{\"name\":\"Till\"}}"));
        test::Pending<QString> pairing(service().pair(code, "Till", server.baseUrl()));
        if (wellFormed) {
            QCOMPARE(pairing.get(), "Till");
            const QJsonObject body =
                QJsonDocument::fromJson(server.requests().first().body).object();
            // Capitals are made on the way out: "ab12cd" is sent as "AB12CD", while hyphens stay
            // where they were.
            QCOMPARE(body.value("code"), code.toUpper());
        } else {
            QCOMPARE(pairing.failure<BridgeApiException>().message(),
                     PairingService::malformedCodeText());
            // Counts connections rather than requests, so even one that was opened and carried no
            // request would be noticed.
            QCOMPARE(server.connectionCount(), 0);
            QVERIFY(!test::await(SettingsStore::isPaired()));
        }

        const QString refusal = wellFormed ? QString() : PairingService::malformedCodeText();
        // Two ways a code reaches the screen are tried: handed to a screen that is already open,
        // here, and given to the constructor, further down. Both have to apply the same rule and
        // show the same refusal.
        PairingScreen shown(
            QString(), {}, false,
            std::make_shared<PairingService>(std::make_shared<QtHttpClient>(clock)));
        shown.takeLinkCode(code);
        // The field keeps an accepted code as it came, small letters included, and stays empty for
        // a refused one.
        QCOMPARE(shown.codeText(), wellFormed ? code : QString());
        QCOMPARE(shown.error(), refusal);
        if (code.isEmpty())
            return; // a screen opened with no code is one opened without a link
        PairingScreen opened(code, {}, true, std::make_shared<PairingService>());
        QCOMPARE(opened.codeText(), wellFormed ? code : QString());
        QCOMPARE(opened.error(), refusal);
    }

    void pairingStoresTheServerAndToken()
    {
        test::HttpTestServer server(clock);
        server.on("/shop/api/bridge/pair/redeem",
                  Reply::json(201, "{\"token\":\"tok-new\",\"device\":{\"name\":\"Till 2\"}}"));
        // Each argument needs tidying. The code is trimmed and put in capitals, the blank device
        // name is replaced by "Bridge device", and the address loses its blanks and both trailing
        // slashes, so the request goes to /shop/api/bridge/pair/redeem.
        const QString name =
            test::await(service().pair("  ab12cd ", "   ", "  " + server.baseUrl() + "/shop//"));
        // The name comes from the server's answer, not from the one sent, so the server has the
        // last word on it.
        QCOMPARE(name, "Till 2");
        const QJsonObject body = QJsonDocument::fromJson(server.requests().first().body).object();
        QCOMPARE(body.value("code"), "AB12CD");
        QCOMPARE(body.value("device_name"), "Bridge device");
        QVERIFY(test::await(SettingsStore::isPaired()));
        // The address is stored in its tidied form with the base path, so later requests can be
        // built on it directly.
        QCOMPARE(test::await(SettingsStore::serverUrl()), server.baseUrl() + "/shop");
        QCOMPARE(test::await(SettingsStore::bridgeToken()), "tok-new");
    }

    void pairingAgainForgetsTheQueuesChosenForTheLastPairing()
    {
        test::HttpTestServer server(clock);
        server.on("/api/bridge/pair/redeem",
                  Reply::json(201, "{\"token\":\"tok-other\",\"device\":{\"name\":\"Till\"}}"));
        // Sets up an earlier pairing with one queue chosen. The assignment belongs to that
        // pairing, so it must not carry over to whatever server is paired next.
        test::await(SettingsStore::setBridgeToken("tok-old"));
        test::await(SettingsStore::assignQueue(4, "Kitchen_Printer"));
        test::await(service().pair("ab12cd", "Till", server.baseUrl()));
        QCOMPARE(test::await(SettingsStore::bridgeToken()), "tok-other");
        QVERIFY(test::await(SettingsStore::queueAssignments()).isEmpty());
    }

    void aFailedPairingStoresNothing_data()
    {
        QTest::addColumn<QString>("address"); // "server": the test server
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        // Status 0 and an empty body are fillers in rows that do not expect an answer from the
        // test server.
        QTest::newRow("no address")
            << "   " << 0 << QByteArray() << "Set the server address before pairing.";
        // A success status is not enough: without a token in the body there is nothing to store,
        // so the pairing counts as failed.
        QTest::newRow("no token") << "server" << 200 << QByteArray("{\"device\":{}}")
                                  << "The server did not return a device token.";
        // The server's own message is passed on to the user word for word.
        QTest::newRow("a refused code")
            << "server" << 422 << QByteArray("{\"message\":\"That code has expired.\"}")
            << "That code has expired.";
        QTest::newRow("an address without a scheme")
            << "shop.example" << 0 << QByteArray() << "Could not reach the server.";
    }

    void aFailedPairingStoresNothing()
    {
        QFETCH(QString, address);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        // An earlier pairing is planted so that the checks at the end can tell "left alone" from
        // "cleared": a failure must do neither more nor less than keep it.
        store->values = {{"server_url", "https://old.example"}, {"bridge_token", "tok-old"}};
        test::HttpTestServer server(clock);
        // Answers whatever path is asked for with the row's status and body, so the row does not
        // depend on the endpoint's name.
        server.setFallback([&](const auto &) { return Reply::json(status, body); });
        // The server's address is known once it runs, which is after the data rows were made, so
        // the rows carry the word "server" in its place.
        const QString url = address == "server" ? server.baseUrl() : address;
        // The code is well formed, so a failure here comes from the address or the answer and not
        // from the check on the code.
        const auto e = test::Pending<QString>(service().pair("ab12cd", "Till", url))
                           .failure<BridgeApiException>();
        QCOMPARE(e.message(), message);
        if (address.trimmed().isEmpty())
            QVERIFY(server.requests().isEmpty());
        QCOMPARE(store->values.value("server_url"), "https://old.example");
        QCOMPARE(store->values.value("bridge_token"), "tok-old");
    }

    // Cancelled while the server holds its answer: when it comes, it is
    // refused and nothing is stored.
    void aCancelledAttemptStoresNothing()
    {
        store->values = {{"server_url", "https://old.example"}, {"bridge_token", "tok-old"}};
        test::HttpTestServer server(clock);
        Reply slow = Reply::json(201, "{\"token\":\"tok-new\",\"device\":{\"name\":\"Till\"}}");
        // The delay is meant for the fake clock, which stands still until the test advances it.
        // The answer is held back without a real wait.
        slow.delay = std::chrono::seconds(5);
        server.setFallback([&](const auto &) { return slow; });
        PairingAttempt attempt;
        test::Pending<QString> pairing(service().pair("AB12CD", "Till", server.baseUrl(), attempt));
        // The request has to be with the server before the attempt is cancelled. Cancelled
        // earlier, the test would cover an attempt that was stopped before it was sent, not an
        // answer that comes too late.
        test::spinUntil([&] { return server.requests().size() == 1; });
        attempt.cancel();
        // Lets the held answer go. It is a success with a token, so the cancelled attempt alone is
        // the reason why nothing may be stored.
        clock.advance(std::chrono::seconds(5));
        QCOMPARE(pairing.failure<BridgeApiException>().message(), PairingService::cancelledText());
        QCOMPARE(store->values.value("server_url"), "https://old.example");
        QCOMPARE(store->values.value("bridge_token"), "tok-old");
    }

    void aPairingThatCannotBeSavedFailsClearlyAndKeepsTheOldFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Bridge/settings.json");
        QVERIFY(QDir().mkpath(dir.filePath("Bridge")));
        // Kept as bytes, so that the end of the test can compare the file as a whole and not just
        // its one setting.
        const QByteArray before =
            QJsonDocument(QJsonObject{{"server_url", "https://old.example"}}).toJson();
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(before);
        }
        // A real settings file replaces the memory store from init, since the failure wanted here
        // is one of writing to disk. cleanup takes it out again.
        SettingsStore::setBackend(std::make_shared<JsonFileStore>(
            path, QSet<QString>{"bridge_token"}, SecretCodec::platformDefault()));
        test::HttpTestServer server(clock);
        server.on("/api/bridge/pair/redeem", Reply::json(201, "{\"token\":\"tok-new\"}"));

        // The folder refuses writes: by its mode, and by a file size limit
        // for a test that runs as root.
        QFile::setPermissions(dir.filePath("Bridge"),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // The lambda bounds the life of the size limit: it ends as soon as the failure is in hand,
        // before the test goes on. Sixteen bytes are fewer than the settings take, so a write
        // fails even for root, whom the folder's mode does not stop.
        const auto e = [&] {
            test::FileSizeLimit limit(16);
            return test::Pending<QString>(service().pair("ab12cd", "Till", server.baseUrl()))
                .failure<BridgeApiException>();
        }();
        // Write permission has to come back before `dir` goes out of scope, or the temporary
        // folder could not be emptied and removed.
        QFile::setPermissions(dir.filePath("Bridge"), QFileDevice::ReadOwner |
                                                          QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner);

        // The rest of the message depends on the system's own error text, so the fixed beginning
        // is compared.
        QVERIFY2(e.message().startsWith("Could not save the pairing on this computer (cannot "
                                        "write the settings file: "),
                 qPrintable(e.message()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        // Looks for leftovers: a half-written file next to the settings would show up here even
        // though the old file is intact.
        QCOMPARE(QDir(dir.filePath("Bridge")).entryList(QDir::Files),
                 QStringList({"settings.json"}));
    }

    void theSchemeIsRegisteredWithThreeRegRuns()
    {
        test::FakeProcessRunner runner;
        const QString exe = "C:\\Program Files\\Quorvelin\\quorvelin_bridge.exe";
        const QString system32 = "D:\\Win\\System32";
        test::await(WindowsUrlScheme::registerWithReg(runner, exe, system32));
        // Registration is repeated at each start, so a second round has to be as quiet as the
        // first and run the same number of commands: 2 times 3 makes 6.
        test::await(WindowsUrlScheme::registerWithReg(runner, exe, system32)); // every launch
        QCOMPARE(runner.runs.size(), 6);
        // The first run writes the key's default value, the second the empty "URL Protocol" value
        // by which Windows knows a URL scheme, the third the command to start. /f overwrites
        // without asking, without which a repeated registration would wait for an answer.
        const QList<QStringList> expected{
            {"add", "HKCU\\Software\\Classes\\quorvelin", "/ve", "/t", "REG_SZ", "/d",
             "URL:Quorvelin Bridge Pairing", "/f"},
            {"add", "HKCU\\Software\\Classes\\quorvelin", "/v", "URL Protocol", "/t", "REG_SZ",
             "/d", "", "/f"},
            {"add", "HKCU\\Software\\Classes\\quorvelin\\shell\\open\\command", "/ve", "/t",
             "REG_SZ", "/d", "\"" + exe + "\" \"%1\"", "/f"}};
        for (int i = 0; i < 3; ++i) {
            // reg.exe is named by its full path in the system folder that was passed in, so
            // neither PATH nor the current folder decides which program runs.
            QCOMPARE(runner.runs[i].program, "D:\\Win\\System32\\reg.exe");
            QCOMPARE(runner.runs[i].arguments, expected[i]);
        }
        QVERIFY(log.isEmpty());
    }

    void aRegThatCannotStartEndsTheRegistrationQuietly()
    {
        test::FakeProcessRunner runner;
        // The return type is written out because the body throws and returns nothing, while the
        // runner expects an exit code.
        runner.answer = [](const QString &, const QStringList &) -> int {
            throw ProcessError("reg is missing");
        };
        test::await(
            WindowsUrlScheme::registerWithReg(runner, "C:\\b.exe", "C:\\Windows\\System32"));
        // The first run failed to start, so the other two are not tried. The await above returned
        // normally, and the one trace of the failure is the line in the log.
        QCOMPARE(runner.runs.size(), 1);
        QCOMPARE(log, QStringList({"WindowsUrlScheme: could not register quorvelin://: reg is "
                                   "missing"}));
    }

    void onLinuxADesktopEntryHandlesTheScheme()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("applications");
        // The path holds the characters that need care in an Exec line: a blank, double quotes, a
        // dollar sign and a percent sign.
        WindowsUrlScheme::registerDesktopEntry(folder, "/opt/My \"Apps\"/$HOME/50%/bridge");
        QFile file(folder + "/quorvelin-bridge.desktop");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString entry = QString::fromUtf8(file.readAll());
        QVERIFY(entry.contains("MimeType=x-scheme-handler/quorvelin;\n"));
        // Two layers of escaping show in the file. Exec quoting puts a backslash before the quotes
        // and the dollar sign, and the entry's string rules double that backslash, so each gets
        // two. The percent sign is doubled so that it is not taken for a field code such as the %u
        // at the end.
        QVERIFY2(entry.contains("Exec=\"/opt/My \\\\\"Apps\\\\\"/\\\\$HOME/50%%/bridge\" %u\n"),
                 qPrintable(entry));
    }

    void aLinkWithoutACodeCallsNothingALaterOneCallsOnce()
    {
        test::await(SettingsStore::isPaired()); // keeps the store in use
        SingleInstance source(
            QStringLiteral("quorvelin-test-%1").arg(QCoreApplication::applicationPid()));
        // This launch is the first under its name, so claim succeeds. The link it was started with
        // has no code and must not reach the callback as an empty one.
        QVERIFY(source.claim(QStringLiteral("quorvelin://pair")));
        DeepLinkListener listener(source);
        QStringList codes;
        listener.start([&](const QString &code) { codes << code; });
        QVERIFY(codes.isEmpty());
        // "zz9" is shorter than a well-formed code and is still passed on, in capitals. The
        // listener reads the link; judging the form of the code is left to those who receive it.
        Q_EMIT source.linkReceived("quorvelin://pair?code=zz9");
        QCOMPARE(codes, QStringList({"ZZ9"}));
        listener.stop();
        // The same link after stop: the count stays at 1, so the listener has let go of the
        // signal.
        Q_EMIT source.linkReceived("quorvelin://pair?code=zz9");
        QCOMPARE(codes.size(), 1);
    }

    // The runtime folder when the session names a private one; otherwise a
    // 0700 folder under the user's own state folder, never the shared
    // temporary folder, where another user could make it first.
    void theChannelLivesInAPrivateFolder()
    {
        const SavedEnvironment saved;
        QTemporaryDir runtime; // 0700, ours
        QTemporaryDir state;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        QCOMPARE(localChannel::address("quorvelin-bridge"), runtime.filePath("quorvelin-bridge"));
        const QString fallback = state.filePath("quorvelin-bridge/run");
        // Mode 0705: still ours, but readable and enterable by others, which is enough to lose the
        // runtime folder its place.
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther);
        // Others may look in: not the channel's place.
        QCOMPARE(localChannel::address("quorvelin-bridge"), fallback + "/quorvelin-bridge");

        qunsetenv("XDG_RUNTIME_DIR");
        QCOMPARE(localChannel::address("quorvelin-bridge"), fallback + "/quorvelin-bridge");
        // lstat looks at the entry itself and does not follow a link. The test did not make this
        // folder, so both its presence and its mode are the work of address().
        struct stat info
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(fallback).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);

        // A second launch finds the first there.
        const QString name =
            QStringLiteral("quorvelin-test-state-%1").arg(QCoreApplication::applicationPid());
        // The process id in the name keeps runs side by side apart, and away from a bridge that is
        // really running for this user.
        SingleInstance first(name);
        QVERIFY(first.claim(std::nullopt));
        QVERIFY(QFileInfo::exists(fallback + "/" + name));
        int shows = 0;
        connect(&first, &SingleInstance::showRequested, this, [&] { ++shows; });
        QProcess second;
        // The child inherits the variables set above, so it looks for the channel in the same
        // fallback folder. Its program is this test itself in the role main gives to --second.
        second.start(QCoreApplication::applicationFilePath(), {"--second", name, "--no-link"});
        // Waits for both, since the child may end before its request has been read here.
        test::spinUntil([&] { return second.state() == QProcess::NotRunning && shows > 0; });
        QCOMPARE(second.exitCode(), 0);
    }

    // With no runtime folder, a state folder that is not this user's alone
    // leaves no place for the channel, and the bridge does not start rather
    // than run beside another.
    void aFallbackFolderNotOursAloneIsRefused_data()
    {
        QTest::addColumn<QString>("folder"); // under the state folder
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("otherUser");
        // mkpath makes the folders in the test and chmod then sets the exact mode, so the umask
        // has no say in what these rows mean.
        QTest::newRow("open to everyone") << "quorvelin-bridge/run" << 0777 << false;
        QTest::newRow("readable by the group") << "quorvelin-bridge/run" << 0750 << false;
        QTest::newRow("enterable by others") << "quorvelin-bridge/run" << 0701 << false;
        // The run folder itself is left as it was made. The parent alone is at issue: whoever may
        // write there can rename run and put another folder in its place.
        QTest::newRow("in a parent others may write") << "quorvelin-bridge" << 0777 << false;
        // The mode is the right one, so the owner alone is the reason for the refusal.
        QTest::newRow("owned by another user") << "quorvelin-bridge/run" << 0700 << true;
    }

    void aFallbackFolderNotOursAloneIsRefused()
    {
        QFETCH(QString, folder);
        QFETCH(int, mode);
        QFETCH(bool, otherUser);
        if (otherUser && ::geteuid() != 0)
            QSKIP("needs root, to give a folder to another user");
        const SavedEnvironment saved;
        QTemporaryDir state;
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        QVERIFY(QDir(state.path()).mkpath("quorvelin-bridge/run"));
        const QByteArray path = QFile::encodeName(state.filePath(folder));
        QCOMPARE(::chmod(path.constData(), mode_t(mode)), 0);
        if (otherUser)
            QCOMPARE(::chown(path.constData(), 65534, 65534), 0);

        // address() must not mend the folder or choose another place. An empty result is what
        // makes claim refuse below.
        QCOMPARE(localChannel::address("quorvelin-bridge"), std::nullopt);
        SingleInstance launch(
            QStringLiteral("quorvelin-test-refused-%1").arg(QCoreApplication::applicationPid()));
        QVERIFY(!launch.claim(std::nullopt)); // does not run on its own
        // The log is the place to learn why the launch gave up, so the line has to be there and
        // not just the false result.
        QVERIFY2(!log.filter("not starting").isEmpty(), qPrintable(log.join('\n')));
    }

    // A channel that cannot listen (here its socket's name is too long for
    // one) is no channel either: the bridge does not start.
    void aChannelThatCannotListenIsRefused()
    {
        const SavedEnvironment saved;
        QTemporaryDir base;
        // A local socket's path has to fit a fixed field of about a hundred bytes. With 120
        // letters for the folder name alone the full path is too long whatever the temporary
        // folder is called.
        const QString runtime = base.filePath(QString(120, QLatin1Char('r')));
        QVERIFY(QDir().mkpath(runtime));
        // The folder is made private, so it passes as the channel's place and the failure comes at
        // the later step, when the socket should listen.
        QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        SingleInstance launch(
            QStringLiteral("quorvelin-test-long-%1").arg(QCoreApplication::applicationPid()));
        // claim has to answer false here as well. Answering true would let every launch run by
        // itself, as none could find another.
        QVERIFY(!launch.claim(std::nullopt));
        QVERIFY2(!log.filter("cannot listen").isEmpty(), qPrintable(log.join('\n')));
    }

    // A link in the fallback's place to a private folder elsewhere is not
    // the folder: whoever made the link may swap what it leads to.
    void aLinkAsTheFallbackFolderIsRefused()
    {
        const SavedEnvironment saved;
        QTemporaryDir state;
        QTemporaryDir elsewhere; // 0700, ours
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        QVERIFY(QDir(state.path()).mkpath("quorvelin-bridge"));
        // The link leads to a folder that would pass every check on owner and mode, so being a
        // link is what rules it out.
        QVERIFY(QFile::link(elsewhere.path(), state.filePath("quorvelin-bridge/run")));
        QCOMPARE(localChannel::address("quorvelin-bridge"), std::nullopt);
    }

    // One home named in two ways (HOME relative, with dot segments, through a
    // link) is one bridge; `%1` is a folder of the test's, also the current one.
    void theChannelIsOnePerHomeHoweverHomeIsNamed_data()
    {
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("same");
        QTest::newRow("relative") << "home"
                                  << "%1/home";
        // The folder x is made by the test, so that x/.. can be resolved on disk as well as in the
        // text of the path.
        QTest::newRow("dot segments and a trailing slash") << "./x/../home/"
                                                           << "%1/home";
        QTest::newRow("through a link") << "%1/link"
                                        << "%1/home";
        // A folder that does not exist has no canonical path to ask the system for, so the name
        // has to rest on the absolute path instead.
        QTest::newRow("a home that does not exist, relative") << "missing"
                                                              << "%1/missing";
    }

    void theChannelIsOnePerHomeHoweverHomeIsNamed()
    {
        QFETCH(QString, home);
        QFETCH(QString, same);
        QTemporaryDir folder;
        for (const QString sub : {"home", "x", "other"})
            QVERIFY(QDir(folder.path()).mkpath(sub));
        QVERIFY(QFile::link(folder.filePath("home"), folder.filePath("link")));
        // The current folder and HOME belong to the whole process, so both are kept here and put
        // back below.
        const QString savedFolder = QDir::currentPath();
        const QByteArray savedHome = qgetenv("HOME");
        QDir::setCurrent(folder.path());
        const auto nameWith = [&](const QString &h) {
            qputenv("HOME", QFile::encodeName(QString(h).replace("%1", folder.path())));
            return SingleInstance::defaultName();
        };
        // All names are worked out while the test's folder is current, as a relative HOME means
        // something else once it is not.
        const QString name = nameWith(home);
        const QString expected = nameWith(same);
        // A different home has to give a different name. Without this check a constant name would
        // pass.
        const QString other = nameWith("%1/other");
        // Put back before the comparisons, because a failed QCOMPARE leaves the function at once
        // and would skip anything after it.
        QDir::setCurrent(savedFolder);
        qputenv("HOME", savedHome);
        QCOMPARE(name, expected);
        QVERIFY(name != other);
    }

    void aListenerOfAnotherUserGetsNoLink()
    {
        if (::geteuid() != 0)
            QSKIP("needs root, to run a listener as another user through setpriv");
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        QTemporaryDir shared; // where the other user may listen
        // Qt's permission flags take one hexadecimal digit per class, so 0x7777 gives read, write
        // and enter to all of them. The other user needs that to make a socket in a folder of
        // ours.
        QFile::setPermissions(shared.path(), QFileDevice::Permissions(0x7777));
        const QString theirs = shared.filePath("channel");
        QProcess other;
        // setpriv changes the user and group and then starts this same program, which listens at
        // `theirs` and reports what it hears.
        other.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                QCoreApplication::applicationFilePath(), "--listen", theirs});
        // Ends on the first line or on the child's end, so a listener that failed to start does
        // not leave the test waiting. The line also says that the socket is there before the link
        // to it is made.
        test::spinUntil(
            [&] { return other.canReadLine() || other.state() == QProcess::NotRunning; });
        QCOMPARE(other.readLine(), QByteArray("listening\n"));
        // Our channel's name leads to their socket.
        const QString name =
            QStringLiteral("quorvelin-test-%1").arg(QCoreApplication::applicationPid());
        QVERIFY(QFile::link(theirs, runtime.filePath(name)));

        SingleInstance launch(name);
        // True means that this launch became the first. It must not take the other user's listener
        // for a bridge and hand its link over.
        QVERIFY(launch.claim(QStringLiteral("quorvelin://pair?code=SECRET1"))); // it runs itself
        test::spinUntil([&] { return other.state() == QProcess::NotRunning; });
        const QByteArray told = other.readAll();
        // The listener prints "got:" once a caller has connected, so the launch did reach the
        // socket and still held the link back. Had nobody connected, the text would be missing and
        // the check would fail.
        QVERIFY2(told.startsWith("got:") && !told.contains("SECRET1"), told.constData());
        QVERIFY(!QFileInfo(runtime.filePath(name)).isSymLink()); // our own channel now
        qputenv("XDG_RUNTIME_DIR", saved);
        if (saved.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
    }

    void aSecondLaunchHandsOverAndExits_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("code"); // empty: a request to show the window
        QTest::newRow("with a pairing link") << "quorvelin://pair?code=ab12cd"
                                             << "AB12CD";
        QTest::newRow("without one") << "--no-link"
                                     << "";
    }

    void aSecondLaunchHandsOverAndExits()
    {
        QFETCH(QString, argument);
        QFETCH(QString, code);
        const QString name =
            QStringLiteral("quorvelin-test-%1").arg(QCoreApplication::applicationPid());
        SingleInstance first(name);
        QVERIFY(first.claim(std::nullopt));
        DeepLinkListener listener(first);
        QStringList codes;
        int shows = 0;
        listener.start([&](const QString &c) { codes << c; });
        connect(&first, &SingleInstance::showRequested, this, [&] { ++shows; });

        QProcess second;
        second.start(QCoreApplication::applicationFilePath(), {"--second", name, argument});
        // QProcess learns of the child's end through events, and `first` answers from this same
        // thread, so the wait has to keep events running.
        test::spinUntil([&] { return second.state() == QProcess::NotRunning; });
        // Told apart from the exit code, because a crashed child has no exit code that means
        // anything.
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // The child's end does not say that its message has been read here, so this waits for
        // either result.
        test::spinUntil([&] { return !codes.isEmpty() || shows > 0; });
        QCOMPARE(codes, code.isEmpty() ? QStringList() : QStringList({code}));
        // A launch does one or the other: a link is given out as a code without a request to show
        // the window, and a launch without a link asks for the window once.
        QCOMPARE(shows, code.isEmpty() ? 1 : 0);
    }

    // A link handed over before the first launch listens for links (it has
    // just started) waits for it, and is given out once.
    void aLinkHandedOverBeforeAnyoneListensWaits()
    {
        const QString name =
            QStringLiteral("quorvelin-test-early-%1").arg(QCoreApplication::applicationPid());
        SingleInstance first(name);
        QVERIFY(first.claim(std::nullopt));
        QProcess second;
        second.start(QCoreApplication::applicationFilePath(),
                     {"--second", name, "quorvelin://pair?code=ab12cd"});
        QStringList waiting;
        // Takes links in each round, since taking them empties the list; adding them up keeps one
        // that arrives before the child has ended.
        test::spinUntil([&] {
            waiting += first.takeWaitingLinks();
            return !waiting.isEmpty() && second.state() == QProcess::NotRunning;
        });
        QCOMPARE(second.exitCode(), 0);
        // The waiting link is the full text as it was handed over. Reading the code out of it
        // comes later, in the listener.
        QCOMPARE(waiting, QStringList({"quorvelin://pair?code=ab12cd"}));
        QVERIFY(first.takeWaitingLinks().isEmpty());
    }
};

// Listens at `path` as whoever runs it, and prints what the first caller sends.
int listenAndTell(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLocalServer server;
    // Has to be set before listen, which is when the socket gets its permissions. The caller is
    // another user than the one listening.
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!server.listen(QString::fromLocal8Bit(argv[2])))
        return 2;
    // Flushed at once because stdout is a pipe here and would hold the line back, while the test
    // waits for it before it goes on.
    std::printf("listening\n");
    std::fflush(stdout);
    // No event loop runs in this role, so the blocking waits do the work. Ten seconds without a
    // caller end the program with no "got:" line.
    if (!server.waitForNewConnection(10000))
        return 0;
    QLocalSocket *caller = server.nextPendingConnection();
    QByteArray got;
    // Reads until the caller hangs up or is silent for three seconds. Nothing received is a valid
    // outcome and prints as an empty "got:".
    while (caller->state() == QLocalSocket::ConnectedState && caller->waitForReadyRead(3000))
        got += caller->readAll();
    // Data may have come in together with the hang-up that ended the loop, so the buffer is
    // emptied once more.
    got += caller->readAll();
    std::printf("got:%s\n", got.constData());
    return 0;
}

// One program in three roles: a listener for another user, a second launch, or the test run
// itself. Arguments that fit neither of the first two forms go to QtTest, so its usual options and
// test names still work.
int main(int argc, char *argv[])
{
    // Decided before an application object exists, because listenAndTell makes its own and a
    // process may have one at a time.
    if (argc == 3 && QByteArray(argv[1]) == "--listen")
        return listenAndTell(argc, argv);
    // The second launch: hand over to the first and say whether it did.
    if (argc == 4 && QByteArray(argv[1]) == "--second") {
        QCoreApplication app(argc, argv);
        SingleInstance second(QString::fromLocal8Bit(argv[2]));
        // Exit code 0 says that a first launch took over; 3 says that claim succeeded and this
        // process would have run as the bridge. mid(1) leaves out the program's path, and linkIn
        // looks for a link in the rest, so --no-link hands over a request to show the window.
        return second.claim(SingleInstance::linkIn(app.arguments().mid(1))) ? 3 : 0;
    }
    // A core application without a GUI, so the tests run on machines without a display, those with
    // PairingScreen included.
    QCoreApplication app(argc, argv);
    TestPairing test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pairing.moc"
