/*
 * Exercises the pairing screen, the console and the shell that navigates between them, with local
 * fakes in place of the web app, the printers and the daemon. Some tests call a controller
 * directly; others load the QML into a window and act on the buttons, fields and dialogs found
 * there. A fake clock supplies the delays, so an attempt is usually started as pending, stepped by
 * advancing the clock, and then finished. A runtime harness has to exist before a pairing screen
 * is used, because it holds the settings the screen reads and writes. In the QML tests the shell
 * is declared before the engine and the window, so that the controllers outlive the items bound to
 * them.
 */
#include "app.h"
#include "fake_bridge_server.h"
#include "fake_daemon.h"
#include "fake_printer.h"
#include "http_test_server.h"
#include "pending.h"
#include "platform/debug_log.h"
#include "platform/log_file.h"
#include "platform/qt_http_client.h"
#include "runtime_harness.h"
#include "screens/console_screen.h"
#include "screens/line_icon.h"
#include "screens/pairing_screen.h"
#include "screens/qml_root.h"
#include "pairing/pairing_service.h"
#include "desktop/update_service.h"

#include <QBuffer>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QtTest>

using namespace bridge;
using Reply = test::HttpTestServer::Reply;

namespace {

// At file scope because Qt's message handler is a plain function pointer and cannot carry captured
// state. The test that installs the handler clears this list first and reads it after taking the
// handler out again.
QStringList qmlWarnings;

// Keeps warnings, critical and fatal messages, and drops debug and info ones. While it is
// installed nothing is printed, so a failing test has to show the collected list itself.
void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        qmlWarnings << message;
}

// The texts shown under `item` that hold `part`, with their formats.
QList<std::pair<QString, int>> textsHolding(QQuickItem *item, const QString &part)
{
    // Walks the visual tree depth first. An object without a property gives an invalid QVariant,
    // so asking for a valid textFormat limits the result to items that render text: a control with
    // a text but no textFormat is passed over, and the label inside it is counted once instead.
    // Visibility is not looked at, so hidden texts are found too.
    QList<std::pair<QString, int>> found;
    const QVariant text = item->property("text");
    const QVariant format = item->property("textFormat");
    if (format.isValid() && text.toString().contains(part))
        found.append({text.toString(), format.toInt()});
    for (QQuickItem *child : item->childItems())
        found += textsHolding(child, part);
    return found;
}

// The pixels that differ by more than the text rendering's own jitter when
// the scene graph is made anew.
int clearDifferences(const QImage &one, const QImage &other)
{
    // Images of different sizes count as different in all of their pixels, so a grab taken at
    // another window size cannot pass for an unchanged one.
    if (one.size() != other.size())
        return one.width() * one.height();
    const QImage a = one.convertToFormat(QImage::Format_ARGB32);
    const QImage b = other.convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            // The largest of the three colour differences decides, and alpha is left out. Grey
            // 200,200,200 against 248,200,200 differs by 48 and is not counted; against
            // 249,200,200 it differs by 49 and is.
            const int most = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                       std::abs(qBlue(p) - qBlue(q))});
            count += most > 48 ? 1 : 0;
        }
    }
    return count;
}

// The visible buttons under `item` that read `text`.
QList<QQuickItem *> buttonsReading(QQuickItem *item, const QString &text)
{
    // The text must match exactly, and the item must have a clicked() signal without arguments.
    // That second condition keeps out the label inside a button, which reads the same but cannot
    // be clicked. isVisible() is also false for an item whose parent is hidden, so buttons on a
    // covered, hidden page are left out. Parents come before their children, and siblings in child
    // order, which lets a test take the first button for the first row.
    QList<QQuickItem *> found;
    if (item->isVisible() && item->property("text").toString() == text &&
        item->metaObject()->indexOfSignal("clicked()") >= 0)
        found.append(item);
    for (QQuickItem *child : item->childItems())
        found += buttonsReading(child, text);
    return found;
}

} // namespace

// The screens' controllers, the shell's navigation, and the QML loading
// without a single warning.
class TestScreens : public QObject
{
    Q_OBJECT

    struct Shell
    {
        // Builds the app on the members below and counts unpair calls in `unpairs` instead of
        // unpairing anything. The callback captures `this`, so a Shell must stay where it was
        // built. `paired` decides the landing screen: the console when true, the pairing screen
        // when false.
        explicit Shell(bool paired)
            : app(paired,
                  {*h.runtime, updates, daemon, nullptr, [this] { unpairs++; }, [] {}, [] {}})
        {
        }
        // The order of these members matters. The app takes the runtime, the update service and
        // the daemon as it is built, so it is declared last: they are constructed before it and
        // destroyed after it.
        test::RuntimeHarness h;
        UpdateService updates;
        test::FakeDaemon daemon;
        int unpairs = 0;
        BridgeApp app;
    };

    // Builds a screen on a real HTTP client that runs on the test's fake clock, so time limits
    // pass only when a test advances that clock. Without an `onPaired` it gets a coroutine that
    // ends at once. Each call makes a new client and service, which a test needs after a
    // successful pairing has closed the old client.
    std::unique_ptr<PairingScreen> pairingScreen(const QString &code = {},
                                                 std::function<QCoro::Task<>()> onPaired = {},
                                                 bool overAPairing = false)
    {
        if (!onPaired)
            onPaired = []() -> QCoro::Task<> { co_return; };
        auto screen = std::make_unique<PairingScreen>(
            code, onPaired, overAPairing,
            std::make_shared<PairingService>(std::make_shared<QtHttpClient>(clock)));
        // Not on its real port, which a development server of the machine may hold.
        screen->setDevelopmentServer(developmentServer(test::closedPort()), false);
        return screen;
    }

    // The screens loaded in `window` and the landing screen shown: the
    // screen on top as `Screen`, or null (with the reason logged).
    template <typename Screen>
    static Screen *landingIn(QQuickWindow &window, QQmlEngine &engine, Shell &shell)
    {
        window.resize(1280, 720);
        QString errors;
        // On failure the collected errors are logged and null is returned, so the caller's check
        // of the pointer fails with the reason already in the output. The window is sized here but
        // not shown: a test can arrange its state first and show the window when it is ready.
        if (!loadScreens(window, engine, shell.app, &errors)) {
            qWarning("%s", qPrintable(errors));
            return nullptr;
        }
        shell.app.showLanding();
        // The cast gives null when the other kind of screen landed, for instance when a paired
        // shell is asked for a PairingScreen. The pointer is borrowed: the shell keeps the screen,
        // so it is not to be deleted, nor used after the shell has left that screen.
        return qobject_cast<Screen *>(shell.app.top());
    }

    // The index must name an existing printer. Callers rename before they start the engine, so
    // that the first list it fetches already holds the new name.
    static void renamePrinter(test::RuntimeHarness &h, qsizetype index, const QString &name)
    {
        // JSON arrays and objects are values: `toObject()` hands out a copy. The changed printer
        // therefore has to be put back into the array, and the array back into the server, or the
        // rename would be lost.
        QJsonArray printers = h.server.printers;
        QJsonObject printer = printers[index].toObject();
        printer.insert("name", name);
        printers[index] = printer;
        h.server.printers = printers;
    }

    // Gives the address without a trailing slash. A test that stores it with a slash added checks
    // in this way that both spellings count as the same server.
    static QString developmentServer(quint16 port)
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(port);
    }

    // Drives the HTTP servers and clients that the tests make themselves. Qt Test runs the test
    // functions on one object, so this clock keeps its time from one test to the next: tests
    // should advance it by an amount and not rely on an absolute time. The engine in a runtime
    // harness has a clock of its own, `h.clock`, and advancing one does not move the other.
    test::FakeClock clock;

private Q_SLOTS:
    // Before any QML is loaded and any window is made.
    void initTestCase()
    {
        // The style of Qt Quick Controls holds for the whole process and cannot be changed once
        // their QML has been loaded, so it is chosen here and not in the tests that load screens.
        QQuickStyle::setStyle("Material");
#ifdef Q_OS_WIN
        // The Windows build's tests run under wine, whose Direct3D 11 draws
        // none of the scene; the software scene graph draws all of it.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
#endif
    }

    void codeFilter_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        // Shows the order of the steps. Dropping the dash and the blank first leaves ab12cd34ef,
        // and the first 8 characters give AB12CD34. Cutting first would keep "ab-12 cd" and end as
        // AB12CD, losing two characters that were typed.
        QTest::newRow("dash and blank dropped, cut at 8, capitals") << "ab-12 cd34ef"
                                                                    << "AB12CD34";
        // Unicode counts é as a letter, so a filter that only asked whether a character is a
        // letter would keep it.
        QTest::newRow("accents are not letters here") << "éab1"
                                                      << "AB1";
        QTest::newRow("already clean") << "ZZ99"
                                       << "ZZ99";
    }

    void codeFilter()
    {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        test::RuntimeHarness h; // a settings store
        auto screen = pairingScreen();
        // This is the path for typing. A code handed to the constructor, as a link does, is not
        // filtered.
        screen->editCode(typed);
        QCOMPARE(screen->codeText(), kept);
    }

    void shortLabels_data()
    {
        // The label is the host, with the port only when it is not the scheme's own. The scheme,
        // the path and a trailing slash are dropped.
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("label");
        QTest::newRow("http with a port") << "http://192.168.1.20:8000"
                                          << "192.168.1.20:8000";
        QTest::newRow("https with a slash") << "https://10.0.0.5/"
                                            << "10.0.0.5";
        QTest::newRow("https's own port") << "https://shop.example:443/x"
                                          << "shop.example";
        QTest::newRow("http's own port") << "http://shop.example:80"
                                         << "shop.example";
        // The port is left out only for http with 80 and https with 443. The same 80 under another
        // scheme stays in the label, so that no port is hidden that the reader could not infer.
        QTest::newRow("another scheme's port counts") << "ws://shop.example:80"
                                                      << "shop.example:80";
        QTest::newRow("not an address") << "just words"
                                        << "just words";
    }

    void shortLabels()
    {
        QFETCH(QString, address);
        QFETCH(QString, label);
        QCOMPARE(PairingScreen::shortLabel(address), label);
    }

    void connectNeedsACodeAndAServer()
    {
        // Nothing passes the harness to the screen, yet restore() reads what is put in `h.store`.
        // The harness must therefore be made before the screen and stay alive while it is used.
        test::RuntimeHarness h;
        // A suggestion used before is offered once, under Suggested.
        h.store->values = {{"recent_servers", QJsonArray{PairingScreen::defaultServerUrl + "/",
                                                         "https://old.example"}}};
        auto screen = pairingScreen("ABC");
        test::await(screen->restore());
        QCOMPARE(screen->serverText(), PairingScreen::defaultServerUrl);
        QCOMPARE(screen->currentServer(), PairingScreen::defaultServerUrl); // its chip is selected
        // Three characters are too few for a code and four are enough: "ABC" keeps Connect
        // disabled, and "ABCD" enables it with the same server in the field.
        QVERIFY(!screen->canConnect());
        QCOMPARE(screen->connectHint(), "Enter the pairing code that the web app shows.");
        screen->editCode("ABCD");
        QVERIFY(screen->canConnect());
        QCOMPARE(screen->connectHint(), QString());
        // The chip is matched by the address and not by its spelling: with a slash at the end it
        // is still the default server.
        screen->setServerText(PairingScreen::defaultServerUrl + "/");
        QCOMPARE(screen->currentServer(), PairingScreen::defaultServerUrl);
        // Blanks alone count as no address. The code is still long enough here, so the hint turns
        // to the server.
        screen->setServerText("   ");
        QVERIFY(!screen->canConnect());
        QCOMPARE(screen->connectHint(), "Enter the address of the server to connect to.");
        screen->useServer("https://old.example");
        QVERIFY(screen->canConnect());
        QCOMPARE(screen->recentServers(), QStringList({"https://old.example"}));

        // Opened by a link while paired: it says what Connect will do.
        auto over = pairingScreen("AB12CD", {}, true);
        test::await(over->restore());
        QVERIFY(over->canConnect());
        QCOMPARE(over->connectHint(), "Connecting replaces this device's current pairing.");
    }

    // The address is offered without asking in a development build; otherwise it must answer a
    // request within the limit, whatever the status. The "server" column chooses between a closed
    // port, a server that answers 404 and one that takes the request but never answers.
    void theDevelopmentServerIsOfferedOnlyInADevelopmentBuildOrWhileItAnswers_data()
    {
        QTest::addColumn<QString>("server"); // what listens on its port
        QTest::addColumn<bool>("developmentBuild");
        QTest::addColumn<bool>("offered");
        QTest::newRow("a development build offers it without asking") << "nothing" << true << true;
        QTest::newRow("answering, with any status") << "answers 404" << false << true;
        QTest::newRow("nothing listening") << "nothing" << false << false;
        QTest::newRow("no answer within the limit") << "silent" << false << false;
    }

    void theDevelopmentServerIsOfferedOnlyInADevelopmentBuildOrWhileItAnswers()
    {
        QFETCH(QString, server);
        QFETCH(bool, developmentBuild);
        QFETCH(bool, offered);
        test::RuntimeHarness h;
        // This server listens in every row, also when the row says "nothing": the address then
        // points to a closed port instead, and the count of requests here has to stay at zero.
        test::HttpTestServer listening(clock);
        Reply reply = Reply::json(404, "{}");
        reply.neverAnswer = server == "silent";
        listening.setFallback([&](const auto &) { return reply; });
        const QString address =
            developmentServer(server == "nothing" ? test::closedPort() : listening.port());
        // Used before: it is still offered only as a suggestion.
        h.store->values = {{"recent_servers", QJsonArray{address + "/", "https://old.example"}}};
        auto screen = pairingScreen("AB12CD");
        screen->setDevelopmentServer(address, developmentBuild);

        // Starts restore() without waiting for it, so that the silent row can look at the screen
        // while the question is still open.
        test::Pending<void> restoring(screen->restore());
        if (server == "silent") {
            // The clock may move only after the request has arrived. Moved earlier, the limit
            // could pass before the server was asked, and the count of one request at the end
            // would depend on timing.
            test::spinUntil([&] { return !listening.requests().isEmpty(); });
            // The screen is shown while the server is asked.
            QCOMPARE(screen->suggestedServers(), QStringList({PairingScreen::defaultServerUrl}));
            QCOMPARE(screen->recentServers(), QStringList({"https://old.example"}));
            // Ends the wait at the limit without any real time passing.
            clock.advance(PairingScreen::developmentProbeLimit);
        }
        restoring.get();
        QCOMPARE(screen->suggestedServers(),
                 offered ? QStringList({PairingScreen::defaultServerUrl, address})
                         : QStringList({PairingScreen::defaultServerUrl}));
        QCOMPARE(screen->recentServers(), QStringList({"https://old.example"}));
        // The condition reads as (nothing listens, or a development build) ? 0 : 1. So an ordinary
        // build asks a listening server exactly once, and a development build does not ask at all.
        QCOMPARE(listening.requests().size(), server == "nothing" || developmentBuild ? 0 : 1);
    }

    void plainHttpToAnotherComputerIsRefusedOnTheScreen()
    {
        // The address is on a private network, which is still another computer: plain http is
        // accepted only for this one.
        test::RuntimeHarness h;
        test::FakeBridgeServer server("unused"); // in memory: nothing leaves the process
        // The fake would accept the code and hand out a token. If the refusal ever stopped
        // working, the pairing would succeed and the checks for no requests and an empty store
        // would fail, instead of passing because nothing answered.
        server.intercept = [](const auto &) {
            return std::optional(Reply::json(201, "{\"token\":\"tok-1\"}"));
        };
        // Emptied first, so that an empty store at the end shows that the attempt wrote nothing.
        h.store->values = {};
        // Built by hand and not with pairingScreen(), whose client opens real connections: this
        // one is given the in-memory server's client.
        PairingScreen screen(
            "AB12CD", []() -> QCoro::Task<> { co_return; }, false,
            std::make_shared<PairingService>(server.client(clock)));
        screen.setServerText("http://192.168.1.5:8000");
        test::await(screen.pair());
        QCOMPARE(screen.error(), "This server address is not encrypted. Use its https:// "
                                 "address: plain http:// works only for a server on this "
                                 "computer.");
        QVERIFY(server.requests.isEmpty());
        QVERIFY(h.store->values.isEmpty());
    }

    // Refused at once and said as typed: no lookup, no request, nothing
    // stored, no chip looks chosen. Only loopback literals or names that
    // are refused appear here.
    void whatIsNoServerAddressIsRefusedAtOnce_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("one slash after the scheme") << "http:/127.0.0.1:8787";
        QTest::newRow("a mistyped scheme") << "htp://127.0.0.1:8787";
        QTest::newRow("a blank before the port") << "http://127.0.0.1: 8787";
        // Zero parses as a number but is no port a client can connect to, so the number's range is
        // checked too and not only the form of the address.
        QTest::newRow("port zero") << "127.0.0.1:0";
        // The query is refused rather than cut off: an address is not repaired silently into
        // something the user did not type.
        QTest::newRow("a query") << "http://127.0.0.1:8787/?pair=1";
    }

    // A 201 with a token is ready here as well, so only a refusal before the request can keep the
    // store empty and `handedOver` at 0.
    void whatIsNoServerAddressIsRefusedAtOnce()
    {
        QFETCH(QString, typed);
        test::RuntimeHarness h;
        test::FakeBridgeServer server("unused"); // in memory: nothing leaves the process
        server.intercept = [](const auto &) {
            return std::optional(Reply::json(201, "{\"token\":\"tok-1\"}"));
        };
        h.store->values = {};
        int handedOver = 0;
        PairingScreen screen(
            "AB12CD",
            [&]() -> QCoro::Task<> {
                ++handedOver;
                co_return;
            },
            false, std::make_shared<PairingService>(server.client(clock)));
        screen.setServerText(typed);
        QCOMPARE(screen.currentServer(), QString());
        QStringList lines;
        setDebugLogSink([&](const QString &line) { lines << line; });
        // QCOMPARE and QVERIFY return from the function when they fail, so the sink is taken out
        // by a guard. It refers to `lines`, a local; the guard is declared after the list and so
        // runs before the list is destroyed.
        const auto restoreSink = qScopeGuard([] { setDebugLogSink({}); });

        test::Pending<void> attempt(screen.pair());
        // A lookup or a request would need the event loop. An attempt that is done before the loop
        // has run has therefore started neither and waited for nothing.
        QVERIFY(attempt.done()); // before the event loop ran once
        attempt.get();
        QCOMPARE(screen.error(), "This is not a server address: " + typed);
        QVERIFY(!screen.busy());
        QVERIFY(screen.canConnect()); // the address can be corrected and tried again
        QVERIFY(server.requests.isEmpty());
        QVERIFY(h.store->values.isEmpty());
        QCOMPARE(handedOver, 0);
        // The pairing code must not reach the debug log, even when the attempt fails.
        QVERIFY(lines.filter("AB12CD").isEmpty());

        screen.setServerText(typed + "x"); // the error spoke of the input that changed
        QVERIFY(!screen.hasError());
    }

    void aRefusedAddressIsShownAsTyped()
    {
        // Locals are destroyed in reverse order: the window with its items goes first, then the
        // engine, then the shell whose controllers the QML is bound to. Keep this order in tests
        // that load screens.
        Shell shell(false);
        QQmlEngine engine;
        QQuickWindow window;
        auto *pairing = landingIn<PairingScreen>(window, engine, shell);
        QVERIFY(pairing);
        pairing->editCode("AB12CD");
        // Tags make the difference visible. Text that was taken for markup would show a bold
        // address without the tags, which is not what was typed.
        const QString typed = "<b>127.0.0.1</b>";
        pairing->setServerText(typed);
        test::await(pairing->pair());
        window.show();
        QCoreApplication::processEvents();
        const QString shown = "This is not a server address: " + typed;
        // Comparing the whole list checks three things at once: the message is there, exactly one
        // item shows it, and that item's format is plain text.
        QCOMPARE(textsHolding(window.contentItem(), shown),
                 (QList<std::pair<QString, int>>{{shown, int(Qt::PlainText)}}));
    }

    // Enter in any of the screen's fields pairs, as the button does.
    void enterInAnyFieldPairs()
    {
        Shell shell(false);
        QQmlEngine engine;
        QQuickWindow window;
        auto *pairing = landingIn<PairingScreen>(window, engine, shell);
        QVERIFY(pairing);
        pairing->editCode("AB12CD");
        QList<QObject *> fields;
        for (QObject *object : window.contentItem()->findChildren<QObject *>()) {
            // inherits() also matches types derived in QML from the C++ class, which a comparison
            // of class names would miss.
            if (object->inherits("QQuickTextField"))
                fields.append(object);
        }
        // The fields for the server, the code and the device name. A field added to the screen
        // makes this fail, as a reminder that Enter has to pair from there too.
        QCOMPARE(fields.size(), 3);
        for (qsizetype i = 0; i < fields.size(); ++i) {
            // An address refused at once: nothing is sent, and the error says Enter was taken.
            const QString typed = QStringLiteral("htp://127.0.0.%1").arg(i + 1);
            pairing->setServerText(typed);
            // Invoking the signal by name emits it as Enter in the field would, and the handler
            // has run when the call returns.
            QVERIFY(QMetaObject::invokeMethod(fields[i], "accepted"));
            QCOMPARE(pairing->error(), "This is not a server address: " + typed);
        }
    }

    // A typed "abcdefghij" would become ABCDEFGH. From a link the ten characters stay as they are,
    // neither cut nor capitalised.
    void aLinkCodeIsKeptWhole()
    {
        test::RuntimeHarness h;
        auto screen = pairingScreen("abcdefghij");
        QCOMPARE(screen->codeText(), "abcdefghij");
    }

    // One screen is taken through a refused attempt and the clearing of its error, then a second
    // one through a successful attempt, all against a server on the loopback.
    void pairingBusyErrorAndSuccess()
    {
        test::RuntimeHarness h;
        h.store->values = {{"recent_servers", QJsonArray{"https://old.example"}}};
        test::HttpTestServer server(clock);
        server.setFallback([](const auto &) {
            return Reply::json(422, "{\"message\":\"That code has expired.\"}");
        });
        int handedOver = 0;
        auto screen = pairingScreen("AB12CD", [&]() -> QCoro::Task<> {
            ++handedOver;
            co_return;
        });
        test::await(screen->restore());
        QCOMPARE(screen->recentServers(), QStringList({"https://old.example"}));
        screen->setServerText(server.baseUrl());

        // The coroutine runs until it first has to wait, so the busy state can be checked before
        // the event loop delivers the answer.
        test::Pending<void> attempt(screen->pair());
        QVERIFY(screen->busy());
        QCOMPARE(screen->connectLabel(), "Connecting…");
        QVERIFY(!screen->canConnect());
        attempt.get();
        QVERIFY(!screen->busy());
        // The server's own message is shown, not a general text for the status 422.
        QCOMPARE(screen->error(), "That code has expired.");
        QVERIFY(screen->canConnect());
        QCOMPARE(handedOver, 0);
        screen->setNameText("Till"); // not what the error spoke of
        QVERIFY(screen->hasError());
        screen->editCode("AB12CE"); // a new code: the old error no longer applies
        QVERIFY(!screen->hasError());
        screen->editCode("AB12CD");

        server.setFallback([](const auto &) {
            return Reply::json(201, "{\"token\":\"tok-9\",\"device\":{\"name\":\"Till\"}}");
        });
        // A redemption closes its HTTP client, so the next attempt is a new screen's.
        screen = pairingScreen("AB12CD", [&]() -> QCoro::Task<> {
            ++handedOver;
            co_return;
        });
        screen->setServerText(server.baseUrl());
        test::await(screen->pair());
        QVERIFY2(!screen->hasError(), qPrintable(screen->error()));
        QCOMPARE(handedOver, 1);
        QVERIFY(!screen->hasError());
        QCOMPARE(h.store->values.value("recent_servers").toArray().first().toString(),
                 server.baseUrl());
    }

    // There are no checks at the end: the test passes when the attempt can finish after its screen
    // is gone, without a crash or a hang. The coroutine must not touch the destroyed screen when
    // it resumes.
    void leavingDuringAnAttemptShowsNothing()
    {
        test::RuntimeHarness h;
        test::HttpTestServer server(clock);
        Reply slow = Reply::json(422, "{\"message\":\"no\"}");
        slow.delay = std::chrono::seconds(5);
        server.setFallback([&](const auto &) { return slow; });
        auto screen = pairingScreen("AB12CD");
        screen->setServerText(server.baseUrl());
        test::Pending<void> attempt(screen->pair());
        // Waits until the server has the request, so that the screen is destroyed in the middle of
        // the exchange and not before it began.
        test::spinUntil([&] { return server.requests().size() == 1; });
        screen.reset(); // the user went back
        clock.advance(std::chrono::seconds(5));
        attempt.get();
    }

    // Cancelled while the server holds its answer: the fields are back as
    // typed, a new attempt pairs, and the late answer stores nothing.
    void aCancelledAttemptChangesNothingWhenItsAnswerComes()
    {
        // The late answer arrives after a second attempt has succeeded. Without the cancellation
        // it would then replace the newer token with the older one.
        test::RuntimeHarness h;
        test::HttpTestServer server(clock);
        int redeemed = 0;
        // The answers are numbered so that they can be told apart: the first request gets tok-1
        // after five seconds, the second gets tok-2 at once.
        server.setFallback([&](const auto &) {
            ++redeemed;
            Reply reply = Reply::json(
                201, QStringLiteral("{\"token\":\"tok-%1\",\"device\":{\"name\":\"Till %1\"}}")
                         .arg(redeemed)
                         .toUtf8());
            if (redeemed == 1)
                reply.delay = std::chrono::seconds(5);
            return reply;
        });
        int handedOver = 0;
        auto screen = pairingScreen("AB12CD", [&]() -> QCoro::Task<> {
            ++handedOver;
            co_return;
        });
        screen->setServerText(server.baseUrl());
        screen->setNameText("Till");
        test::Pending<void> first(screen->pair());
        test::spinUntil([&] { return server.requests().size() == 1; });
        QVERIFY(screen->busy());
        screen->cancelConnecting();
        QVERIFY(!screen->busy());
        QVERIFY(!screen->hasError());
        QVERIFY(screen->canConnect());
        QCOMPARE(screen->connectLabel(), "Connect");
        QCOMPARE(screen->serverText(), server.baseUrl());
        QCOMPARE(screen->codeText(), "AB12CD");
        QCOMPARE(screen->nameText(), "Till");

        // A cancelled screen can be used again directly. Only a successful redemption calls for a
        // new one.
        test::await(screen->pair());
        QCOMPARE(handedOver, 1);
        QCOMPARE(h.store->values.value("bridge_token").toString(), "tok-2");

        clock.advance(std::chrono::seconds(5)); // the first answer arrives
        first.get();
        // Both requests did reach the server, so the unchanged token below comes from ignoring the
        // first answer and not from the answer never having been made.
        QCOMPARE(redeemed, 2);
        QCOMPARE(h.store->values.value("bridge_token").toString(), "tok-2");
        QCOMPARE(handedOver, 1);
        QVERIFY(!screen->busy());
        QVERIFY(!screen->hasError());
    }

    // Leaving the screen while it connects (its Back button) cancels too: the
    // answer that comes later stores nothing.
    void leavingWhileConnectingStoresNothing()
    {
        test::RuntimeHarness h;
        test::HttpTestServer server(clock);
        server.setFallback([&](const auto &) {
            Reply reply =
                Reply::json(201, "{\"token\":\"tok-late\",\"device\":{\"name\":\"Till\"}}");
            reply.delay = std::chrono::seconds(5);
            return reply;
        });
        int handedOver = 0;
        auto screen = pairingScreen("AB12CD", [&]() -> QCoro::Task<> {
            ++handedOver;
            co_return;
        });
        screen->setServerText(server.baseUrl());
        test::Pending<void> attempt(screen->pair());
        test::spinUntil([&] { return server.requests().size() == 1; });
        screen.reset();
        // Read after the screen is gone and before the answer is due. The harness may come with a
        // token already stored, so the test compares with that value instead of expecting none.
        const QJsonValue before = h.store->values.value("bridge_token");
        clock.advance(std::chrono::seconds(5));
        attempt.get();
        QCOMPARE(h.store->values.value("bridge_token"), before);
        QCOMPARE(handedOver, 0);
    }

    // An https address on this computer whose server speaks plain http: said
    // within seconds, the http:// address offered, and the code never sent.
    void aPlainHttpServerGivenAsHttpsIsToldAtOnce_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("offered");
        QTest::newRow("https written out") << "https://127.0.0.1:%1"
                                           << "http://127.0.0.1:%1";
        QTest::newRow("no scheme, so https") << "127.0.0.1:%1"
                                             << "http://127.0.0.1:%1";
        // The offered address keeps the base path and loses only the slash at the end: /shop/
        // becomes /shop.
        QTest::newRow("under a base path") << "https://127.0.0.1:%1/shop/"
                                           << "http://127.0.0.1:%1/shop";
    }

    void aPlainHttpServerGivenAsHttpsIsToldAtOnce()
    {
        QFETCH(QString, typed);
        QFETCH(QString, offered);
        test::RuntimeHarness h;
        test::HttpTestServer server(clock);
        server.setFallback([](const auto &) { return Reply::json(404, "{}"); });
        // An earlier pairing is in the store, so the end of the test can show that the failed
        // attempt left it untouched.
        h.store->values = {{"server_url", "https://old.example"}, {"bridge_token", "tok-old"}};
        auto screen = pairingScreen("AB12CD");
        screen->setServerText(typed.arg(server.port()));
        test::Pending<void> attempt(screen->pair());
        test::spinUntil([&] { return !server.requests().isEmpty(); });
        std::chrono::milliseconds waited{0};
        // Up to 30 rounds, each 100 ms on the fake clock and 10 ms of real waiting. Three
        // simulated seconds are well short of the https attempt's twelve, so the loop ends in time
        // only if the plain answer was recognised and not because the attempt timed out.
        while (screen->busy() && waited < std::chrono::seconds(3)) {
            QTest::qWait(10); // the plain answer's bytes cross the loopback in real time
            clock.advance(std::chrono::milliseconds(100));
            waited += std::chrono::milliseconds(100);
        }
        const QString plain = offered.arg(server.port());
        QVERIFY(!screen->busy());
        QCOMPARE(screen->error(),
                 QStringLiteral("The server at 127.0.0.1:%1 speaks plain http, not https: choose "
                                "its http:// address below and connect again.")
                     .arg(server.port()));
        QCOMPARE(screen->plainHttpAddress(), plain);
        // The check for plain http asks for the root path, also in the row with a base path. A
        // request other than this GET would mean that the attempt had sent something of the
        // pairing over an unencrypted connection.
        for (const auto &request : server.requests()) {
            QCOMPARE(request.method, "GET");
            QCOMPARE(request.path(), "/");
        }

        // Taking the offer only fills in the address and clears the error and the offer; the user
        // still has to press Connect.
        screen->usePlainHttp();
        QCOMPARE(screen->serverText(), plain);
        QVERIFY(!screen->hasError());
        QVERIFY(screen->plainHttpAddress().isEmpty());
        clock.advance(std::chrono::seconds(12)); // the https attempt's own time-out
        // The first attempt ends after its message has been replaced. Its own failure must not
        // bring an error back to the screen.
        attempt.get();
        QVERIFY(!screen->hasError());
        QCOMPARE(h.store->values.value("server_url").toString(), "https://old.example");
        QCOMPARE(h.store->values.value("bridge_token").toString(), "tok-old");
    }

    // The runtime is built but not started, so this is what the console shows with no session: a
    // single health row, no printers and no capability marked as available.
    void theConsoleBeforeTheServerAnswered()
    {
        test::RuntimeHarness h;
        UpdateService updates;
        test::FakeDaemon daemon;
        ConsoleScreen console(*h.runtime, updates, daemon, {});
        QCOMPARE(console.title(), "Bridge — Not paired");
        QVERIFY(!console.connected());
        QCOMPARE(console.headerTitle(), "Not connected");
        QCOMPARE(console.health().size(), 1);
        QCOMPARE(console.health().first().toMap().value("title"), "Pairing");
        QVERIFY(console.printers().isEmpty());
        QCOMPARE(console.printersNote(), "The printers show here once the server answers.");
        for (const QVariant &line : console.capabilities())
            QVERIFY(!line.toMap().value("available").toBool());
        QVERIFY(console.logLines().isEmpty());
        QVERIFY(!console.dockIconKnown()); // no switch until read
        QCOMPARE(console.guarantees().size(), 4);
    }

    void theConsoleFollowsTheEngine()
    {
        // The session is changed before the engine starts, so the first answer it gets already
        // lists the one capability and the profile name.
        test::RuntimeHarness h;
        QJsonObject session = h.server.session;
        QJsonObject device = session.value("device").toObject();
        device.insert("capabilities", QJsonArray{"print_relay"});
        device.insert("profile", QJsonObject{{"name", "Main St"}});
        session.insert("device", device);
        h.server.session = session;
        UpdateService updates;
        test::FakeDaemon daemon;
        QStringList did;
        // The callbacks only write down their names. The order and the absence of entries in `did`
        // then tell which menu choices and answers went through.
        ConsoleScreen console(*h.runtime, updates, daemon,
                              {nullptr, [&] { did << "start"; }, [&] { did << "stop"; },
                               [&] { did << "quit"; }, [&] { did << "unpair"; },
                               [&](bool v) { return daemon.setDockIconVisible(v); }});
        QSignalSpy changes(&console, &ConsoleScreen::changed);
        h.startConnected();
        QVERIFY(changes.size() > 0);
        QCOMPARE(console.title(), "Bridge — Idle");
        // The profile's name and then the user's, both taken from the server's session.
        QCOMPARE(console.headerDetail(), "Main St · Ana");
        // The server listed print_relay alone. The first line of the list is thus available and
        // the second is not.
        QVERIFY(console.capabilities()[0].toMap().value("available").toBool());
        QVERIFY(!console.capabilities()[1].toMap().value("available").toBool());
        QVERIFY(console.running());

        console.chooseMenu("start"); // disabled while running
        console.chooseMenu("stop");
        // Choosing quit sends out a question and does nothing else. answerQuit(false) leaves no
        // trace in `did`; only answerQuit(true) reaches the callback.
        QSignalSpy asked(&console, &ConsoleScreen::quitConfirmationRequested);
        console.chooseMenu("quit");
        QCOMPARE(asked.size(), 1);
        console.answerQuit(false);
        console.answerQuit(true);
        QSignalSpy askedToUnpair(&console, &ConsoleScreen::unpairConfirmationRequested);
        console.requestUnpair(); // one click only asks
        QCOMPARE(askedToUnpair.size(), 1);
        console.answerUnpair(false);
        QCOMPARE(did, QStringList({"stop", "quit"}));
        console.answerUnpair(true);
        QCOMPARE(did, QStringList({"stop", "quit", "unpair"}));

        test::await(console.readDockIconVisible());
        QVERIFY(console.dockIconKnown() && console.dockIconVisible());
        // Notes the switch's value at each change signal. The first value noted shows what the
        // user saw at once, the later ones what came of it.
        QList<bool> shown;
        connect(&console, &ConsoleScreen::changed, this,
                [&] { shown << console.dockIconVisible(); });
        test::await(console.setDockIconVisible(false));
        QCOMPARE(shown.first(), false); // moved before anything was stored
        QVERIFY(!console.dockIconVisible());
        QCOMPARE(daemon.calls.last(), "dock:0");
        QCOMPARE(h.store->values.value("show_in_dock"), false);
    }

    // A printer's row: its state coloured by whether someone must see to it,
    // a ready printer saying what its Ready is worth (no paper sensor, or
    // confirming each ticket), and when it last printed, by the time today
    // and with the day before.
    void aPrinterRow_data()
    {
        QTest::addColumn<int>("condition");
        QTest::addColumn<bool>("noPaperSensor");
        QTest::addColumn<bool>("confirmsPrinting");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QDateTime>("printedAt"); // invalid: never
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("detail");
        using C = PrinterCondition;
        // The same day as the time the entry is made for, so 08:14 stands alone in the detail. The
        // row of 3 January gets its date in front: "3 Jan, 17:40".
        const QDateTime today(QDate(2026, 1, 5), QTime(8, 14));
        const QString never = "10.0.0.11 · Not printed yet";
        QTest::newRow("ready, printed today")
            << int(C::ready) << false << false << "10.0.0.11" << today << "Ready"
            << "good"
            << ""
            << "10.0.0.11 · Last printed 08:14";
        QTest::newRow("printed on an earlier day says the day")
            << int(C::ready) << false << false << "10.0.0.11"
            << QDateTime(QDate(2026, 1, 3), QTime(17, 40)) << "Ready"
            << "good"
            << ""
            << "10.0.0.11 · Last printed 3 Jan, 17:40";
        QTest::newRow("ready without a paper sensor")
            << int(C::ready) << true << false << "10.0.0.11" << QDateTime() << "Ready"
            << "good"
            << "no paper sensor" << never;
        QTest::newRow("ready and confirming each ticket")
            << int(C::ready) << false << true << "10.0.0.11" << QDateTime() << "Ready"
            << "good"
            << "confirms printing" << never;
        // The note belongs to Ready alone. In another state it is left empty, even when the
        // printer confirms its tickets or has no paper sensor.
        QTest::newRow("printing, confirming: the state says enough")
            << int(C::printing) << false << true << "10.0.0.11" << QDateTime() << "Printing"
            << "good"
            << "" << never;
        QTest::newRow("printing") << int(C::printing) << false << false << "10.0.0.11"
                                  << QDateTime() << "Printing"
                                  << "good"
                                  << "" << never;
        // Low paper still prints, hence a warning. The conditions in the rows below it, where
        // someone has to act, are "down".
        QTest::newRow("paper low is a warning")
            << int(C::paperLow) << false << false << "10.0.0.11" << QDateTime() << "Paper low"
            << "warning"
            << "" << never;
        QTest::newRow("out of paper")
            << int(C::paperOut) << false << false << "10.0.0.11" << QDateTime() << "Out of paper"
            << "down"
            << "" << never;
        QTest::newRow("cover open")
            << int(C::coverOpen) << false << false << "10.0.0.11" << QDateTime() << "Cover open"
            << "down"
            << "" << never;
        QTest::newRow("offline") << int(C::offline) << false << false << "10.0.0.11" << QDateTime()
                                 << "Offline"
                                 << "down"
                                 << "" << never;
        QTest::newRow("error") << int(C::error) << false << false << "10.0.0.11" << QDateTime()
                               << "Error"
                               << "down"
                               << "" << never;
        QTest::newRow("one without a sensor that does not answer says only that")
            << int(C::notAnswering) << true << false << "10.0.0.11" << QDateTime()
            << "Not answering"
            << "down"
            << "" << never;
        QTest::newRow("a printer that did not give its state needs someone")
            << int(C::unknownState) << false << false << "10.0.0.11" << QDateTime()
            << "State unknown"
            << "down"
            << "" << never;
        // A missing address outweighs the condition: the printer is ready but the row says "Cannot
        // print". The detail then starts with the last print and leaves out the separator as well.
        QTest::newRow("without an address, nor a queue, it cannot print")
            << int(C::ready) << false << false << "" << today << "Cannot print"
            << "down"
            << ""
            << "Last printed 08:14";
    }

    void aPrinterRow()
    {
        QFETCH(int, condition);
        QFETCH(bool, noPaperSensor);
        QFETCH(bool, confirmsPrinting);
        QFETCH(QString, address);
        QFETCH(QDateTime, printedAt);
        PrinterRow printer{.id = 7,
                           .name = "Kitchen",
                           .address = address,
                           .condition = PrinterCondition(condition),
                           .noPaperSensor = noPaperSensor,
                           .lastPrintedAt = {},
                           .confirmsPrinting = confirmsPrinting};
        // An invalid date in the table stands for a printer that has not printed, so the field
        // stays empty instead of being given the invalid date.
        if (printedAt.isValid())
            printer.lastPrintedAt = printedAt;
        const QVariantMap row =
            ConsoleScreen::printerEntry(printer, QDateTime(QDate(2026, 1, 5), QTime(9, 0)));
        QCOMPARE(row.value("id").toLongLong(), 7);
        QCOMPARE(row.value("name"), "Kitchen");
        // QTEST compares with the column of that name in the current row of the table.
        QTEST(row.value("state").toString(), "state");
        QTEST(row.value("level").toString(), "level");
        QTEST(row.value("note").toString(), "note");
        QTEST(row.value("detail").toString(), "detail");
        QVERIFY(!row.value("testing").toBool());
    }

    // A printer followed to another address keeps the web app's on its row,
    // and says where it answers now.
    void aFollowedPrintersRowSaysWhereItAnswers()
    {
        PrinterRow printer;
        printer.id = 7;
        printer.name = "Kitchen";
        printer.address = "192.168.1.23";
        printer.answersAt = "192.168.1.41";
        printer.following = "Kitchen answers at 192.168.1.41 now; its address in the web app is "
                            "192.168.1.23: update it there.";
        const QVariantMap row =
            ConsoleScreen::printerEntry(printer, QDateTime(QDate(2026, 1, 5), QTime(9, 0)));
        QCOMPARE(row.value("detail").toString(), "192.168.1.23 · Not printed yet");
        QCOMPARE(row.value("following").toString(), printer.following);
        printer.following.clear();
        // The current time plays no part in this entry, so an empty one will do. Once the printer
        // no longer has a message about following, the row has none either.
        QCOMPARE(ConsoleScreen::printerEntry(printer, QDateTime()).value("following").toString(),
                 QString());
    }

    // The card shows the engine's printers, and its button prints a test
    // ticket on the printer of its row, one at a time.
    void thePrintersCardFollowsTheEngine()
    {
        Shell shell(true);
        test::RuntimeHarness &h = shell.h;
        QQmlEngine engine;
        QQuickWindow window;
        auto *console = landingIn<ConsoleScreen>(window, engine, shell);
        QVERIFY(console);
        // Puts the console on the engine's clock, so that the time of the last print can be
        // checked as a fixed 09:00.
        console->setClock(h.clock);
        h.startConnected();
        h.printers.state->answering.remove("10.0.0.12"); // switched off
        // The engine found the printers when it connected and may still go by that. Forgetting it
        // makes the next drain ask them again and notice the one that went dark.
        h.runtime->invalidateReachability();
        test::Pending<void> draining(h.runtime->drainQueue());
        // The drain waits for a printer that does not answer, so it can end only after the clock
        // has moved.
        h.clock.advance(std::chrono::seconds(2));
        draining.get();
        window.show();
        QCoreApplication::processEvents();

        const QVariantList rows = console->printers();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(console->printersNote(), QString());
        QCOMPARE(rows[0].toMap().value("name"), "Printer 1");
        QCOMPARE(rows[0].toMap().value("state"), "Ready");
        QCOMPARE(rows[0].toMap().value("detail"), "10.0.0.11 · Not printed yet");
        QCOMPARE(rows[1].toMap().value("state"), "Not answering");
        QCOMPARE(rows[1].toMap().value("level"), "down");

        const QList<QQuickItem *> buttons = buttonsReading(window.contentItem(), "Print test");
        QCOMPARE(buttons.size(), 3);
        // Makes the ticket take a second to send. Without it the test print could be over before
        // its running state, or the second click, could be checked.
        h.printers.state->sendTimeFor.insert("10.0.0.11", std::chrono::seconds(1));
        QVERIFY(QMetaObject::invokeMethod(buttons[0], "clicked"));
        QVERIFY(console->printers()[0].toMap().value("testing").toBool());
        // Ignored while the first ticket is being sent: one delivery is expected below, not two.
        console->printTest(1); // a second click while the first is on its way
        h.clock.advance(std::chrono::seconds(1));
        QVERIFY(!console->printers()[0].toMap().value("testing").toBool());
        QCOMPARE(h.printers.state->delivered.size(), 1);
        QCOMPARE(h.printers.state->delivered[0].host, "10.0.0.11");
        QVERIFY(h.printers.state->delivered[0].bytes.contains("Printer 1"));
        QVERIFY(h.logged("Test ticket printed on Printer 1."));
        QCOMPARE(console->printers()[0].toMap().value("detail"), "10.0.0.11 · Last printed 09:00");
    }

    // A row says how many tickets wait for its printer and since when, in
    // the one sentence the title and the tray use too.
    void aPrinterRowSaysWhatWaitsForIt_data()
    {
        QTest::addColumn<int>("tickets");
        QTest::addColumn<QDateTime>("since");
        QTest::addColumn<QString>("waiting");
        const QDateTime today(QDate(2026, 1, 5), QTime(8, 30));
        // Without waiting tickets the sentence is empty. One ticket is written in the singular,
        // and a start on an earlier day carries its date, as in "since 4 Jan, 22:10".
        QTest::newRow("nothing waits") << 0 << QDateTime() << "";
        QTest::newRow("one ticket") << 1 << today << "1 ticket waiting for Kitchen since 08:30";
        QTest::newRow("three tickets") << 3 << today << "3 tickets waiting for Kitchen since 08:30";
        QTest::newRow("since another day") << 2 << QDateTime(QDate(2026, 1, 4), QTime(22, 10))
                                           << "2 tickets waiting for Kitchen since 4 Jan, 22:10";
    }

    // Waiting tickets and the state are separate entries: the row says "Out of paper" whatever the
    // number of tickets.
    void aPrinterRowSaysWhatWaitsForIt()
    {
        QFETCH(int, tickets);
        QFETCH(QDateTime, since);
        PrinterRow printer{7, "Kitchen", "10.0.0.11", PrinterCondition::paperOut, false, {}};
        printer.waitingTickets = tickets;
        if (since.isValid())
            printer.waitingSince = since;
        const QVariantMap row =
            ConsoleScreen::printerEntry(printer, QDateTime(QDate(2026, 1, 5), QTime(9, 0)));
        QTEST(row.value("waiting").toString(), "waiting");
        QCOMPARE(row.value("state"), "Out of paper");
    }

    // A test ticket's result shows on its printer's row, printed or why
    // not, for a while; a new test replaces it.
    void aTestTicketsResultShowsOnItsRow()
    {
        test::RuntimeHarness h;
        UpdateService updates;
        test::FakeDaemon daemon;
        ConsoleScreen console(*h.runtime, updates, daemon, {});
        console.setClock(h.clock);
        h.startConnected();
        h.printers.state->refusing.insert("10.0.0.12"); // switched off
        QCOMPARE(console.printers()[0].toMap().value("test"), QString());
        console.printTest(1);
        console.printTest(2);
        // Long enough for both outcomes: the first ticket is printed and the second has failed.
        // The third printer was not tested, so its row stays without a result.
        h.clock.advance(std::chrono::seconds(6));
        QVariantList rows = console.printers();
        QCOMPARE(rows[0].toMap().value("test"), "Test ticket printed at 09:00");
        QCOMPARE(rows[0].toMap().value("testLevel"), "good");
        QCOMPARE(rows[1].toMap().value("test"),
                 "Test ticket not printed: Printer 2 did not answer at 10.0.0.12.");
        QCOMPARE(rows[1].toMap().value("testLevel"), "down");
        QCOMPARE(rows[2].toMap().value("test"), QString());

        // A slow send leaves time to see that the old result goes when the new test starts, and
        // not only when it ends.
        h.printers.state->sendTimeFor.insert("10.0.0.11", std::chrono::seconds(1));
        console.printTest(1); // on its way: the last result is not this one's
        QCOMPARE(console.printers()[0].toMap().value("test"), QString());
        h.clock.advance(std::chrono::seconds(1));
        QCOMPARE(console.printers()[0].toMap().value("test"), "Test ticket printed at 09:00");

        // Moves the clock on by the whole time a result is shown. The good result and the failure
        // both go; neither stays until it is dismissed.
        h.clock.advance(ConsoleScreen::testResultShownFor);
        rows = console.printers();
        QCOMPARE(rows[0].toMap().value("test"), QString());
        QCOMPARE(rows[1].toMap().value("test"), QString());
    }

    // While the engine first reaches the server, the header says so; "Not
    // connected" and its advice only once the server did not answer.
    void theHeaderSaysConnectingWhileStarting()
    {
        test::RuntimeHarness h;
        // The failure is held back for five seconds, which keeps the engine in its starting state
        // long enough to read the header.
        h.server.intercept = [](const auto &request) {
            auto reply = test::FakeBridgeServer::unreachable(request);
            reply->delay = std::chrono::seconds(5);
            return reply;
        };
        UpdateService updates;
        test::FakeDaemon daemon;
        ConsoleScreen console(*h.runtime, updates, daemon, {});
        test::Pending<void> starting(h.runtime->start());
        // Lets the start run up to its wait for the server without moving the clock to the answer.
        h.settle();
        QCOMPARE(h.runtime->status(), BridgeStatus::starting);
        QCOMPARE(console.headerTitle(), "Connecting…");
        QCOMPARE(console.headerDetail(),
                 "Reaching the server. Tickets print as soon as it answers.");
        // Six seconds pass the five-second delay. The start then ends without a connection, and
        // the header changes from waiting to advice.
        h.clock.advance(std::chrono::seconds(6));
        starting.get();
        QVERIFY(h.runtime->status() != BridgeStatus::starting);
        QCOMPARE(console.headerTitle(), "Not connected");
        QCOMPARE(console.headerDetail(),
                 "This device is paired but has not reached the server yet. Check the network, "
                 "or unpair to start over.");
    }

    // The tray's Quit asks in the window, over whatever it shows, with the
    // console's own question; only yes quits.
    void theTraysQuitAsksInTheWindow()
    {
        Shell shell(false); // the pairing screen: the question is the shell's
        QQmlEngine engine;
        QQuickWindow window;
        QVERIFY(landingIn<PairingScreen>(window, engine, shell));
        window.show();
        QCoreApplication::processEvents();
        int quits = 0;
        // Looks the dialog up anew at each use, among the children of the window and not of its
        // content item, because this question belongs to the window and not to the screen in it.
        // The title and the class together identify it.
        const auto dialog = [&window]() -> QObject * {
            for (QObject *object : window.findChildren<QObject *>()) {
                if (object->inherits("QQuickDialog") &&
                    object->property("title").toString() == "Quit Quorvelin Bridge?")
                    return object;
            }
            return nullptr;
        };
        shell.app.askToQuit([&quits] { ++quits; });
        QCoreApplication::processEvents();
        QVERIFY(dialog());
        QVERIFY(dialog()->property("visible").toBool());
        QCOMPARE(dialog()->property("text").toString(),
                 "Printing stops on this device until the app is opened again. Jobs already "
                 "claimed finish first, and the device stays paired.");
        // Invoking reject, and accept further down, closes the dialog as its buttons do, so the
        // path from the dialog back to the shell is tested too.
        QVERIFY(QMetaObject::invokeMethod(dialog(), "reject"));
        QCoreApplication::processEvents();
        QCOMPARE(quits, 0);
        shell.app.answerQuit(true); // no question open: nothing to say yes to
        QCOMPARE(quits, 0);

        // The first question was answered with no and its callback is spent. A new question needs
        // a new callback, and yes then runs it once.
        shell.app.askToQuit([&quits] { ++quits; });
        QCoreApplication::processEvents();
        QVERIFY(dialog()->property("visible").toBool());
        QVERIFY(QMetaObject::invokeMethod(dialog(), "accept"));
        QCoreApplication::processEvents();
        QCOMPARE(quits, 1);
    }

    // A ticket that did not print stays on the card, as written, until
    // someone dismisses it there.
    void anUnprintedTicketStaysUntilDismissed()
    {
        Shell shell(true);
        test::RuntimeHarness &h = shell.h;
        // The name holds markup, so the sentence on the card would look different if it were
        // rendered instead of shown as written.
        renamePrinter(h, 0, "<b>Bar</b>");
        QQmlEngine engine;
        QQuickWindow window;
        auto *console = landingIn<ConsoleScreen>(window, engine, shell);
        QVERIFY(console);
        h.startConnected();
        // The paper runs out while the ticket is in the printer.
        h.printers.state->statusAfterNext["10.0.0.11"] = PrinterStatus{.paperOut = true};
        const qint64 lost = h.queueJob(1, "lost");
        test::await(h.runtime->drainQueue());
        window.show();
        QCoreApplication::processEvents();

        const QString text =
            QStringLiteral("Ticket %1 did not print on <b>Bar</b>: print it again from the web app")
                .arg(lost);
        QCOMPARE(console->unprintedTickets(),
                 QVariantList{QVariantMap({{"jobId", lost}, {"text", text}})});
        QCOMPARE(textsHolding(window.contentItem(), text),
                 (QList<std::pair<QString, int>>{{text, int(Qt::PlainText)}}));
        // Seeing to the printer does not dismiss the ticket.
        h.printers.state->status.remove("10.0.0.11");
        // Both the present status and the one set to follow the next ticket are cleared. The
        // recheck then finds a printer in good order, and only the ticket is left on the card.
        h.printers.state->statusAfterNext.clear();
        h.clock.advance(BridgeRuntime::recheckEvery);
        QCOMPARE(console->printers()[0].toMap().value("state"), "Ready");
        QCOMPARE(console->unprintedTickets().size(), 1);

        const QList<QQuickItem *> dismiss = buttonsReading(window.contentItem(), "Dismiss");
        QCOMPARE(dismiss.size(), 1);
        QVERIFY(QMetaObject::invokeMethod(dismiss[0], "clicked"));
        QCoreApplication::processEvents();
        // The click has to reach the engine: the ticket is gone from the runtime's own list and
        // not just hidden by the console.
        QVERIFY(console->unprintedTickets().isEmpty());
        QVERIFY(h.runtime->unprintedTickets().isEmpty());
        QVERIFY(textsHolding(window.contentItem(), text).isEmpty());
        QVERIFY(buttonsReading(window.contentItem(), "Dismiss").isEmpty());
        QVERIFY(h.logged(QStringLiteral("Ticket %1 dismissed from the console.").arg(lost)));
    }

    // The menu's "Copy diagnostics" puts on the clipboard what support asks
    // for on the phone, from the same labels the console shows, one fact per
    // line whatever the server's names hold, and never the token.
    void copyDiagnosticsHoldsWhatSupportNeedsAndNoSecret()
    {
        const QString version = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion("9.8.7");
        // The version belongs to the whole application, so it is put back when the test ends, also
        // after a failed check. The guard holds its own copy of the old value.
        const auto restoreVersion =
            qScopeGuard([version] { QCoreApplication::setApplicationVersion(version); });
        Shell shell(true);
        test::RuntimeHarness &h = shell.h;
        // A line break in a printer's name could pass for another line of the report. It has to
        // come out as a blank, "Back Version: 0.0", so that only one line starts with "Version:".
        renamePrinter(h, 2, "Back\nVersion: 0.0");
        QQmlEngine engine;
        QQuickWindow window;
        auto *console = landingIn<ConsoleScreen>(window, engine, shell);
        QVERIFY(console);
        QStringList copied;
        // Catches the text in place of the system's clipboard, which the test would otherwise
        // overwrite and depend on.
        console->setClipboardSink([&](const QString &text) { copied << text; });
        h.startConnected();
        h.printers.state->answering.remove("10.0.0.12"); // switched off
        // Together with the printer switched off above, this gives the report two kinds of trouble
        // and a lost ticket to describe.
        h.printers.state->statusAfterNext["10.0.0.11"] = PrinterStatus{.paperOut = true};
        const qint64 lost = h.queueJob(1, "lost");
        h.runtime->invalidateReachability();
        test::Pending<void> draining(h.runtime->drainQueue());
        h.clock.advance(std::chrono::seconds(2));
        draining.get();
        window.show();
        QCoreApplication::processEvents();
        // Taken before the menu is used, since copying adds a line of its own to the log that the
        // report does not contain.
        const QStringList activity = h.runtime->log();
        QVERIFY(!activity.isEmpty());

        QObject *entry = nullptr;
        for (QObject *object : window.contentItem()->findChildren<QObject *>()) {
            if (object->inherits("QQuickMenuItem") &&
                object->property("text").toString() == "Copy diagnostics")
                entry = object;
        }
        QVERIFY(entry);
        QVERIFY(QMetaObject::invokeMethod(entry, "triggered"));
        QCoreApplication::processEvents();
        QCOMPARE(copied.size(), 1);
        const QString report = copied.first();
        const QStringList lines = report.split('\n');

        // The token is in use by the engine at this point, so it would show up here if the report
        // included it.
        QVERIFY(!report.contains(QLatin1String(test::RuntimeHarness::token)));
        QVERIFY(lines.contains("Version: 9.8.7"));
        QVERIFY(lines.contains(
            QStringLiteral("Platform: %1 (%2)")
                .arg(QSysInfo::prettyProductName(), QSysInfo::currentCpuArchitecture())));
        QVERIFY(lines.contains("Server: https://shop.test"));
        QVERIFY(lines.contains("Device: " + h.runtime->session()->deviceName));
        QVERIFY(lines.contains("Status: " + h.runtime->statusLine()));
        QCOMPARE(lines.filter(QRegularExpression("^Version:")).size(), 1);

        const QList<PrinterRow> rows = h.runtime->printerRows();
        const QVariantList shown = console->printers();
        QCOMPARE(rows.size(), 3);
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const QString name = QString(rows[i].name).replace('\n', ' ');
            // Only the start of the line is compared: the name, the address and the state as the
            // console shows it. What follows the last dot is left open. Addresses contain dots, so
            // the text is escaped before it is used as a pattern.
            const QString line =
                QStringLiteral("  %1 · %2 · %3 · ")
                    .arg(name, rows[i].address, shown[i].toMap().value("state").toString());
            QVERIFY2(
                !lines.filter(QRegularExpression('^' + QRegularExpression::escape(line))).isEmpty(),
                qPrintable(line + "\n" + report));
        }
        QCOMPARE(shown[0].toMap().value("state"), "Out of paper");
        QCOMPARE(shown[1].toMap().value("state"), "Not answering");
        QVERIFY(lines.contains("  " + h.runtime->unprintedTickets().first().text()));
        QCOMPARE(h.runtime->unprintedTickets().first().jobId, lost);

        const QList<ServiceHealth> health = h.runtime->health();
        QVERIFY(health.size() >= 3);
        for (const ServiceHealth &row : health) {
            // The report writes the levels as these words. They are spelled out here so that the
            // test does not take them from the code it checks.
            const QString level = row.level == HealthLevel::good      ? "good"
                                  : row.level == HealthLevel::warning ? "warning"
                                                                      : "down";
            const QString line = QStringLiteral("  %1 [%2]: %3").arg(row.title, level, row.detail);
            QVERIFY2(lines.contains(line), qPrintable(line + "\n" + report));
        }
        for (const QString &line : activity)
            QVERIFY2(lines.contains("  " + line), qPrintable(line));
        QVERIFY(
            lines.contains("Log folder: " + QDir::toNativeSeparators(LogFile::defaultFolder())));

        // The confirmation comes after the copy, so the report does not claim it.
        QVERIFY(h.logged("Diagnostics copied — paste them into your message to support."));
        QVERIFY(!report.contains("Diagnostics copied"));
    }

    void theConsoleShowsThe40NewestLines()
    {
        test::RuntimeHarness h;
        h.startConnected();
        h.server.intercept = [](const auto &) { return std::optional(Reply::json(500, "{}")); };
        // Enough failing refreshes to fill the log to the 200 lines it holds. The log has its
        // newest line first, so the first forty are the newest.
        for (int i = 0; i < 110; ++i)
            test::await(h.runtime->refresh());
        UpdateService updates;
        test::FakeDaemon daemon;
        ConsoleScreen console(*h.runtime, updates, daemon, {});
        QCOMPARE(h.runtime->log().size(), 200);
        QCOMPARE(console.logLines(), h.runtime->log().mid(0, 40));
    }

    // Follows the stack of screens by its depth: a link on an unpaired device changes the screen
    // shown, a link on a paired one adds a screen, and pairing or unpairing leaves a single
    // screen.
    void theShellsScreens()
    {
        Shell unpaired(false);
        unpaired.app.onPairingCode("EARLY1"); // before the stack: dropped
        QCOMPARE(unpaired.app.depth(), 0);
        unpaired.app.showLanding();
        auto *landing = qobject_cast<PairingScreen *>(unpaired.app.top());
        QVERIFY(landing);
        // A link to a device that was never paired fills in the screen shown:
        // no way back to an empty one, nothing said of a pairing replaced.
        landing->setServerText(PairingScreen::developmentServerUrl);
        unpaired.app.onPairingCode("AB12CD");
        QCOMPARE(unpaired.app.depth(), 1);
        QCOMPARE(unpaired.app.top(), landing);
        QCOMPARE(landing->codeText(), "AB12CD");
        QVERIFY(!landing->canGoBack());
        QCOMPARE(landing->connectHint(), QString());

        Shell paired(true);
        paired.app.showLanding();
        QVERIFY(qobject_cast<ConsoleScreen *>(paired.app.top()));
        paired.app.onPairingCode("AB12CD");
        paired.app.onPairingCode("CD34EF");
        // The console and one pairing screen for each of the two links. The newest is on top, and
        // going back removes only that one.
        QCOMPARE(paired.app.depth(), 3);
        auto *top = qobject_cast<PairingScreen *>(paired.app.top());
        QVERIFY(top && top->canGoBack());
        QCOMPARE(top->codeText(), "CD34EF");
        paired.app.goBack();
        QCOMPARE(paired.app.depth(), 2);

        // The handover starts the engine and is stepped by hand: settle() lets it run,
        // confirmPush() supplies the confirmation from the push side, and get() then waits for its
        // end.
        test::Pending<void> pairing(paired.app.onPaired());
        paired.h.settle();
        paired.h.confirmPush();
        pairing.get();
        QCOMPARE(paired.app.depth(), 1);
        QVERIFY(qobject_cast<ConsoleScreen *>(paired.app.top()));
        QVERIFY(paired.h.runtime->isRunning());
        // The calls to the daemon are looked for only after the waiting work has run once more,
        // since the handover need not have waited for them.
        paired.h.settle();
        QVERIFY(paired.daemon.calls.contains("enablePersistence"));
        QVERIFY(paired.daemon.calls.contains("engage"));

        // Unpairing runs the callback once and replaces the stack: the pairing screen that follows
        // stands alone, with no way back to the console.
        qobject_cast<ConsoleScreen *>(paired.app.top())->answerUnpair(true);
        QCOMPARE(paired.unpairs, 1);
        QCOMPARE(paired.app.depth(), 1);
        auto *pairingAgain = qobject_cast<PairingScreen *>(paired.app.top());
        QVERIFY(pairingAgain && !pairingAgain->canGoBack());
    }

    // The header is coloured as the tray's icon is marked, and the device
    // card's mark is green only for a device the server accepts.
    void theHeaderAndTheDeviceCardFollowTheState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("device");
        QTest::newRow("printing") << "connected"
                                  << "good"
                                  << "good";
        QTest::newRow("before the server answered") << "not started"
                                                    << "warning"
                                                    << "unknown";
        QTest::newRow("stopped") << "stopped"
                                 << "warning"
                                 << "good";
        QTest::newRow("server trouble") << "server error"
                                        << "warning"
                                        << "good";
        QTest::newRow("no printer answers") << "printers dark"
                                            << "warning"
                                            << "good";
        QTest::newRow("refused by the server") << "refused"
                                               << "down"
                                               << "down";
    }

    void theHeaderAndTheDeviceCardFollowTheState()
    {
        QFETCH(QString, state);
        QFETCH(QString, header);
        QFETCH(QString, device);
        test::RuntimeHarness h;
        UpdateService updates;
        test::FakeDaemon daemon;
        ConsoleScreen console(*h.runtime, updates, daemon, {});
        // The other states all begin from a working connection, and the trouble comes afterwards.
        // The device was accepted before it, so its mark can stay green while the header turns to
        // a warning.
        if (state != "not started")
            h.startConnected();
        if (state == "stopped") {
            test::Pending<void> stopping(h.runtime->stop());
            h.clock.advance(std::chrono::seconds(1));
            stopping.get();
        } else if (state == "server error" || state == "refused") {
            // Only a 401 says that the server refuses this device, which turns both marks to
            // "down". A 500 is the server's own trouble and leaves the device's mark as it was.
            const int status = state == "refused" ? 401 : 500;
            h.server.intercept = [status](const auto &) {
                return std::optional(Reply::json(status, "{}"));
            };
            test::await(h.runtime->refresh());
        } else if (state == "printers dark") {
            h.printers.state->answering = {};
            h.runtime->invalidateReachability();
            test::Pending<void> draining(h.runtime->drainQueue());
            h.clock.advance(std::chrono::seconds(2));
            draining.get();
        }
        QCOMPARE(console.headerLevel(), header);
        QCOMPARE(console.deviceLevel(), device);
        if (state == "refused")
            QVERIFY2(console.headerDetail().contains("no longer accepts this device"),
                     qPrintable(console.headerDetail()));
    }

    void aLogFolderNoFileManagerOpensIsShown()
    {
        test::RuntimeHarness h;
        UpdateService updates;
        test::FakeDaemon daemon;
        // The opener reads this when it is called, so one console can be tried first with a file
        // manager that fails and then with one that works.
        bool opens = false;
        QStringList asked;
        ConsoleScreen console(*h.runtime, updates, daemon, {});
        console.setFolderOpener([&](const QString &folder) {
            asked << folder;
            return opens;
        });
        QStringList lines;
        setDebugLogSink([&](const QString &line) { lines << line; });
        const auto restoreSink = qScopeGuard([] { setDebugLogSink({}); });
        QSignalSpy shown(&console, &ConsoleScreen::logFolderNotOpened);

        console.chooseMenu("logs");
        QCOMPARE(asked, QStringList({LogFile::defaultFolder()}));
        QCOMPARE(shown.size(), 1);
        // The opener gets the path as Qt writes it, while the one shown to the user has the
        // platform's separators.
        QCOMPARE(console.logFolder(), QDir::toNativeSeparators(LogFile::defaultFolder()));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(LogFile::defaultFolder()), qPrintable(lines.first()));

        opens = true;
        console.chooseMenu("logs");
        // Both counts stay at one: after a folder has opened nothing is shown and nothing is
        // logged.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(lines.size(), 1);
    }

    // Nothing answered: the screen says which address was tried, and plain
    // http for a server on this computer; the debug log keeps why, and
    // never the code.
    void anUnansweredPairingSaysWhereItTried_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        // Added only when the address is on this computer and https was tried. An address already
        // on plain http has nothing to switch to, and for another computer plain http would be
        // refused.
        const QString suggestion =
            " A server on this computer usually speaks plain http: try http://%1.";
        // Without a scheme https is assumed, and the message says so by quoting the full address
        // that was tried.
        QTest::newRow("a loopback address without a scheme")
            << "127.0.0.1:8787"
            << "Could not reach the server at https://127.0.0.1:8787." +
                   suggestion.arg("127.0.0.1:8787");
        QTest::newRow("localhost") << "https://localhost:9000/"
                                   << "Could not reach the server at https://localhost:9000." +
                                          suggestion.arg("localhost:9000");
        QTest::newRow("already plain http") << "http://127.0.0.1:8787"
                                            << "Could not reach the server at "
                                               "http://127.0.0.1:8787.";
        QTest::newRow("another computer") << "shop.example"
                                          << "Could not reach the server at "
                                             "https://shop.example.";
    }

    void anUnansweredPairingSaysWhereItTried()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        test::RuntimeHarness h;
        test::FakeBridgeServer server("unused"); // in memory: nothing leaves the process
        server.intercept = test::FakeBridgeServer::unreachable;
        PairingScreen screen(
            "AB12CD", []() -> QCoro::Task<> { co_return; }, false,
            std::make_shared<PairingService>(server.client(clock)));
        screen.setServerText(typed);
        QStringList lines;
        setDebugLogSink([&](const QString &line) { lines << line; });
        const auto restoreSink = qScopeGuard([] { setDebugLogSink({}); });
        test::await(screen.pair());
        QCOMPARE(screen.error(), shown);
        // The log line repeats the message and goes on with the reason after the bracket, which
        // the screen does not show. Exactly one such line is expected.
        QCOMPARE(lines.filter("[bridge] pairing failed: " + shown + " (").size(), 1);
        QVERIFY(lines.filter("AB12CD").isEmpty());
    }

    void theActionTextEscapesWhatItStyles()
    {
        test::RuntimeHarness h;
        UpdateService updates;
        test::FakeDaemon daemon;
        ConsoleScreen console(*h.runtime, updates, daemon, {});
        // The bold tags around the first part are the only markup in the result. Tags, ampersands
        // and quotes in the texts passed in become entities, so they cannot style the line or load
        // an image.
        QCOMPARE(
            console.actionText("Stop <i>now</i>", "Jobs & <img src=\"x.png\"> finish."),
            "<b>Stop &lt;i&gt;now&lt;/i&gt;</b> — Jobs &amp; &lt;img src=&quot;x.png&quot;&gt; "
            "finish.");
    }

    // Names and messages from a server are shown as they are written: their
    // markup is neither rendered nor followed to fetch an image.
    void serverTextIsShownAsItIs()
    {
        test::HttpTestServer server(clock);
        QByteArray png;
        {
            QImage pixel(1, 1, QImage::Format_ARGB32);
            pixel.fill(Qt::green);
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            pixel.save(&buffer, "PNG");
        }
        // One image is served under two paths. The first is named only inside the server's texts,
        // the second by a page that really wants it, and the list of requests tells them apart.
        Reply image;
        image.contentType = "image/png";
        image.body = png;
        server.on("/tracker.png", image);
        server.on("/control.png", image);
        const QString tracker =
            QStringLiteral("<img src=\"%1/tracker.png\">").arg(server.baseUrl());
        // The refusal's message holds the image tag too, so the error on the pairing screen is
        // tested along with the names on the console.
        server.setFallback([&](const auto &) {
            return Reply::json(422, QJsonDocument(QJsonObject{{"message", tracker}}).toJson());
        });

        Shell shell(true);
        QJsonObject session = shell.h.server.session;
        QJsonObject device = session.value("device").toObject();
        device.insert("name", "<b>Till</b>");
        device.insert("profile", QJsonObject{{"name", "<i>Main</i>"}});
        session.insert("device", device);
        session.insert("user", QJsonObject{{"name", tracker}});
        shell.h.server.session = session;
        QQmlEngine engine;
        QQuickWindow window;
        window.resize(1280, 720);
        QString errors;
        QVERIFY2(loadScreens(window, engine, shell.app, &errors), qPrintable(errors));
        shell.app.showLanding();
        shell.h.startConnected();
        window.show();
        // Several passes, because handling one event can queue another: bindings, layout and
        // delayed loading each need their turn.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        // Every text that holds markup shows it as written.
        const auto shownAsWritten = [&](const QString &part, const QString &whole) {
            const auto texts = textsHolding(window.contentItem(), part);
            QVERIFY2(texts.contains(std::pair(whole, int(Qt::PlainText))), qPrintable(whole));
            for (const auto &[text, format] : texts)
                QVERIFY2(format == Qt::PlainText, qPrintable(text));
        };
        shownAsWritten("<b>Till</b>", "<b>Till</b>");
        // The header joins the profile and the user. Both parts hold markup, and the whole line
        // has to appear as it was written.
        shownAsWritten("<i>Main</i>", "<i>Main</i> · " + tracker);

        shell.app.onPairingCode("AB12CD");
        auto *pairing = qobject_cast<PairingScreen *>(shell.app.top());
        QVERIFY(pairing);
        pairing->setServerText(server.baseUrl());
        test::await(pairing->pair());
        QCOMPARE(pairing->error(), tracker);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        shownAsWritten(tracker, tracker);

        // An image the page does ask for arrives; the one in the names never
        // was asked for.
        QQmlComponent control(&engine);
        // A control for the last check. It uses the same engine and server, and its request
        // arriving shows that images can be fetched here and that there was time for it. Only then
        // does the absence of the other request mean something.
        control.setData(QStringLiteral("import QtQuick\nImage { source: \"%1/control.png\" }")
                            .arg(server.baseUrl())
                            .toUtf8(),
                        QUrl());
        std::unique_ptr<QObject> shown(control.create());
        QVERIFY2(shown, qPrintable(control.errorString()));
        // Gives the image a place in the scene but no new owner: the unique_ptr still deletes it,
        // before the window goes.
        qobject_cast<QQuickItem *>(shown.get())->setParentItem(window.contentItem());
        const auto asked = [&](const QByteArray &path) {
            return std::any_of(server.requests().begin(), server.requests().end(),
                               [&](const auto &request) { return request.path() == path; });
        };
        test::spinUntil([&] { return asked("/control.png"); });
        QVERIFY(!asked("/tracker.png"));
    }

    // The host lets Qt drop the scene graph while the window is hidden; what
    // is drawn comes back whole when it is shown again, resized or not.
    void theIconsSurviveHidingAndShowing()
    {
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QSKIP("the offscreen platform keeps the scene graph: run on a display");
        Shell shell(true);
        QQmlEngine engine;
        QQuickWindow window;
        // Qt keeps the graphics of a hidden window by default. Both settings have to be off for it
        // to let go of them, and the handler below asks for the release as soon as the window is
        // hidden.
        window.setPersistentGraphics(false);
        window.setPersistentSceneGraph(false);
        const QMetaObject::Connection release =
            connect(&window, &QWindow::visibleChanged, &window, [&window](bool visible) {
                if (!visible)
                    window.releaseResources();
            });
        // The window hides itself again as it is destroyed.
        const auto releaseOnlyWhileAlive = qScopeGuard([&release] { disconnect(release); });
        window.resize(900, 700);
        QString errors;
        QVERIFY2(loadScreens(window, engine, shell.app, &errors), qPrintable(errors));
        shell.app.showLanding();
        shell.h.startConnected();
        const auto shown = [&] {
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
        };
        shown();
        const QImage before = window.grabWindow();
        QVERIFY(!before.isNull());
        // The icons were drawn to begin with: each holds pixels of its own colour.
        QList<LineIcon *> icons;
        const std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
            if (auto *icon = qobject_cast<LineIcon *>(item); icon && icon->isVisible())
                icons << icon;
            for (QQuickItem *child : item->childItems())
                collect(child);
        };
        collect(window.contentItem());
        int inView = 0;
        // Compares each icon's area with a blank of its corner colour. An icon that was missing
        // from the start would otherwise look the same before and after, and the test would pass
        // with nothing drawn.
        for (LineIcon *icon : std::as_const(icons)) {
            const QRect area =
                icon->mapRectToScene(QRectF(0, 0, icon->width(), icon->height())).toAlignedRect();
            if (!before.rect().contains(area))
                continue; // scrolled out of the window
            ++inView;
            const QImage part = before.copy(area).convertToFormat(QImage::Format_ARGB32);
            QImage blank(part.size(), QImage::Format_ARGB32);
            blank.fill(part.pixel(0, 0)); // the background behind it
            QVERIFY2(clearDifferences(part, blank) > 0, qPrintable(icon->name()));
        }
        // Keeps the loop from passing with nothing to check, should the icons all lie outside the
        // window.
        QVERIFY(inView >= 3);

        window.hide();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        shown();
        QCOMPARE(clearDifferences(window.grabWindow(), before), 0);

        const auto resized = [&](QSize size) {
            window.resize(size);
            // A window may take its new size only after some events, so the content has to reach
            // it before the picture is taken.
            test::spinUntil([&] { return window.contentItem()->size() == size; });
            shown();
        };
        // Goes to another width and back again. The last picture must have the size of the first,
        // because images of different sizes count as wholly different.
        resized({700, 700});
        resized({900, 700});
        QCOMPARE(clearDifferences(window.grabWindow(), before), 0);
    }

    void theUnpairButtonAsksFirst()
    {
        Shell shell(true);
        QQmlEngine engine;
        QQuickWindow window;
        window.resize(1280, 720);
        QString errors;
        QVERIFY2(loadScreens(window, engine, shell.app, &errors), qPrintable(errors));
        shell.app.showLanding();
        shell.h.startConnected();
        window.show();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        const QList<QQuickItem *> buttons = buttonsReading(window.contentItem(), "Unpair");
        QCOMPARE(buttons.size(), 1);
        QVERIFY(QMetaObject::invokeMethod(buttons.first(), "clicked"));
        QCoreApplication::processEvents();
        // The click alone must not unpair: the count stays at zero until the dialog is accepted.
        QCOMPARE(shell.unpairs, 0);
        QObject *dialog = nullptr;
        for (QObject *object : window.contentItem()->findChildren<QObject *>()) {
            if (object->inherits("QQuickDialog") &&
                object->property("title").toString() == "Unpair this device?")
                dialog = object;
        }
        QVERIFY(dialog);
        QVERIFY(dialog->property("visible").toBool());
        QVERIFY(dialog->property("text").toString().contains(
            "stops printing for this account until it is paired again with a new code"));
        QVERIFY(QMetaObject::invokeMethod(dialog, "accept"));
        QCoreApplication::processEvents();
        QCOMPARE(shell.unpairs, 1);
    }

    // Tab shows the ring on the console; after unpairing the code field has
    // focus, with no ring, as a click would leave it; Tab and Backtab go
    // from field to field, then to Connect, with the ring.
    void focusAfterUnpairingAndByTab()
    {
        Shell shell(true);
        QQmlEngine engine;
        QQuickWindow window;
        auto *console = landingIn<ConsoleScreen>(window, engine, shell);
        QVERIFY(console);
        shell.h.startConnected();
        window.show();
        // Keys and the active focus item need an active window, so the test waits for the
        // activation before it sends the first Tab.
        window.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // The ring is looked for inside the item that has the focus. A ring left on another
        // control does not count, nor does one that exists but is hidden.
        const auto ringShown = [&window] {
            QQuickItem *focused = window.activeFocusItem();
            auto *ring = focused ? focused->findChild<QQuickItem *>("focusRing") : nullptr;
            return ring && ring->isVisible();
        };
        // The console's first Tab has a place to start from, and lands on a control with its ring.
        QTest::keyClick(&window, Qt::Key_Tab);
        QVERIFY(ringShown());
        // Unpairing swaps the screens, so `console` is not used after this and the pairing screen
        // is fetched from the shell.
        console->answerUnpair(true);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        auto *pairing = qobject_cast<PairingScreen *>(shell.app.top());
        QVERIFY(pairing);
        pairing->editCode("AB12CD"); // Connect takes focus only while enabled
        QVERIFY(window.activeFocusItem());
        QCOMPARE(window.activeFocusItem()->objectName(), "codeField");
        QVERIFY(!ringShown());
        // Starts from the code field. Backtab goes one back to the server, and the three Tabs then
        // run forward through the code and the name to the button.
        const QList<std::pair<Qt::Key, QString>> steps{{Qt::Key_Backtab, "serverField"},
                                                       {Qt::Key_Tab, "codeField"},
                                                       {Qt::Key_Tab, "nameField"},
                                                       {Qt::Key_Tab, "connectButton"}};
        for (const auto &[key, next] : steps) {
            QTest::keyClick(&window, key);
            QCOMPARE(window.activeFocusItem()->objectName(), next);
            QVERIFY(ringShown());
        }
    }

    // The confirming button of a dialog that stops printing is drawn in the
    // error colour, in either theme; Cancel is not.
    void destructiveButtonsLookDestructive_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("theme");
        // Two titles in two themes make four rows. The numbers are the values written to the root
        // item's theme property.
        for (const auto &[name, theme] : {std::pair{"light", 0}, std::pair{"dark", 1}}) {
            QTest::addRow("Unpair, %s", name) << "Unpair this device?" << theme;
            QTest::addRow("Quit, %s", name) << "Quit Quorvelin Bridge?" << theme;
        }
    }

    void destructiveButtonsLookDestructive()
    {
        QFETCH(QString, title);
        QFETCH(int, theme);
        Shell shell(true);
        QQmlEngine engine;
        QQuickWindow window;
        window.resize(1280, 720);
        QString errors;
        QQuickItem *root = loadScreens(window, engine, shell.app, &errors);
        QVERIFY2(root, qPrintable(errors));
        root->setProperty("theme", theme);
        shell.app.showLanding();
        auto *console = qobject_cast<ConsoleScreen *>(shell.app.top());
        QVERIFY(console);
        shell.h.startConnected();
        window.show();
        if (title.startsWith("Unpair"))
            console->requestUnpair();
        else
            console->requestQuit();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QObject *dialog = nullptr;
        for (QObject *object : window.contentItem()->findChildren<QObject *>()) {
            // The window has a Quit question of its own for the tray: the one asked is open.
            if (object->inherits("QQuickDialog") && object->property("title").toString() == title &&
                object->property("visible").toBool())
                dialog = object;
        }
        QVERIFY(dialog);
        // Gives an invalid colour when the button, its content or the colour is missing. The check
        // for valid colours further down then fails, instead of comparing two defaults.
        const auto textColour = [dialog](const char *name) {
            auto *button = dialog->findChild<QQuickItem *>(name);
            auto *content =
                button ? button->property("contentItem").value<QQuickItem *>() : nullptr;
            return content ? content->property("color").value<QColor>() : QColor();
        };
        const QColor accept = textColour("acceptButton");
        const QColor cancel = textColour("cancelButton");
        QVERIFY(accept.isValid() && cancel.isValid());
        QVERIFY(accept != cancel);
        // Looks for a clear red and not an exact shade, since the two themes may differ:
        // 200,100,100 passes, as 200 is more than 164, while 200,136,100 fails, as 200 is not more
        // than 200. Cancel has to be close to grey, with red and green, and green and blue, less
        // than 32 apart.
        QVERIFY2(accept.red() > accept.green() + 64 && accept.red() > accept.blue() + 64,
                 qPrintable(accept.name()));
        QVERIFY2(std::abs(cancel.red() - cancel.green()) < 32 &&
                     std::abs(cancel.green() - cancel.blue()) < 32,
                 qPrintable(cancel.name()));
    }

    void theQmlLoadsWithoutWarnings()
    {
        // Collects messages from loading, showing and leaving the screens and from opening their
        // dialogs, since a QML binding is often evaluated, and found to be wrong, only when its
        // part is first shown.
        qmlWarnings.clear();
        const auto previous = qInstallMessageHandler(captureWarnings);
        {
            // The inner block destroys the window, the engine and the shell while the handler is
            // still installed, so warnings given during their teardown are caught as well.
            Shell shell(true);
            QQmlEngine engine; // outlives the window's items
            QQuickWindow window;
            window.resize(1280, 720);
            QString errors;
            QVERIFY2(loadScreens(window, engine, shell.app, &errors), qPrintable(errors));
            shell.app.showLanding();
            shell.app.onPairingCode("AB12CD");
            shell.h.startConnected();
            window.show();
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
            shell.app.goBack();
            auto *console = qobject_cast<ConsoleScreen *>(shell.app.top());
            // The questions and the message about the log folder are opened one after the other,
            // with no answers given, so that the contents of each are created and bound.
            console->requestQuit();
            shell.app.askToQuit([] {}); // as the tray's Quit does
            console->requestUnpair();
            console->setFolderOpener([](const QString &) { return false; });
            console->chooseMenu("logs");
            // The chooser of this computer's printer, listing and listed.
            shell.h.printQueues.addQueue("Printer 1").isDefault = true;
            console->setPrintQueues(shell.h.printQueues);
            console->chooseQueue(1);
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
        }
        // The handler serves the whole process, so the previous one is put back before the
        // verdict: the output of the check below then goes the usual way.
        qInstallMessageHandler(previous);
        qmlWarnings.removeIf([](const QString &m) {
            // Not ours: the offscreen platform's own notices.
            return m.contains("QPlatformNativeInterface") || m.contains("XDG_RUNTIME_DIR");
        });
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join('\n')));
    }
};

// Makes the application object and runs the private slots as tests. The moc output is included
// below because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_MAIN(TestScreens)
#include "tst_screens.moc"
