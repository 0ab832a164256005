// Renders the screens in the states a person should look at, light and dark,
// to PNG files: screens_gallery OUTPUT_FOLDER [SUFFIX [SCALE]], SCALE as 1.5
// for 150 %. Runs on the engine's
// fakes in virtual time; needs a real display (Xvfb), since the offscreen
// platform drops Material's backgrounds. Draws as the bridge does, in
// software where QUORVELIN_RENDERING asks (wine's Direct3D draws a blank window).
#include "app.h"
#include "fake_daemon.h"
#include "http_test_server.h"
#include "pending.h"
#include "runtime_harness.h"
#include "platform/clock.h"
#include "platform/rendering.h"
#include "pairing/settings_store.h"
#include "printing/printer_status.h"
#include "screens/console_screen.h"
#include "screens/pairing_screen.h"
#include "screens/printer_finder.h"
#include "pairing/known_printers.h"
#include "screens/qml_root.h"
#include "desktop/update_service.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTest>

#include <cstdio>

using namespace bridge;

namespace {

// Everything behind one picture: the harness with its fake server, printers and clock, and the app
// that runs on them. render() makes a new one for each picture, so what a scene changes in its
// harness is gone before the next.
struct Scene
{
    // The other members are made by their default constructors before the app gets references to
    // them. The three empty lambdas are callbacks that do nothing when the app calls them.
    explicit Scene(bool paired)
        : app(paired, {*h.runtime, updates, daemon, nullptr, [] {}, [] {}, [] {}})
    {
    }
    // The order of these members counts. The app refers to the three before it, so it must be
    // declared last: made after them and destroyed first.
    test::RuntimeHarness h;
    UpdateService updates;
    test::FakeDaemon daemon;
    BridgeApp app;
};

// `tabs`: Tab presses once the window shows, as a keyboard user moves focus.
bool render(const QString &path, int theme, const std::function<void(Scene &)> &prepare,
            bool paired, int height, bool hiddenFirst, int tabs)
{
    // Scene, engine and window are declared in this order so that they go in reverse: the window
    // first, then the engine, and last the app whose objects the screens use.
    Scene scene(paired);
    QQmlEngine engine;
    QQuickWindow window;
    // As the bridge's window: its scene graph goes while it is hidden.
    window.setPersistentGraphics(false);
    // Both persistence flags have to be off for the release on hiding to drop the scene graph;
    // with either left on, the window may keep its graphics resources.
    window.setPersistentSceneGraph(false);
    const QMetaObject::Connection release =
        QObject::connect(&window, &QWindow::visibleChanged, &window, [&window](bool visible) {
            if (!visible)
                window.releaseResources();
        });
    // Declared after the window, so it runs before the window's destructor on every return path. A
    // visibleChanged sent during destruction then no longer reaches the lambda, which would call
    // into a half-destroyed window.
    const auto releaseOnlyWhileAlive = qScopeGuard([&release] { QObject::disconnect(release); });
    window.resize(1280, height);
    QString errors;
    // Returns null when the screens cannot be loaded, with the reasons in errors; the picture then
    // counts as failed and the next one is tried.
    QQuickItem *root = loadScreens(window, engine, scene.app, &errors);
    if (!root) {
        std::fprintf(stderr, "%s\n", qPrintable(errors));
        return false;
    }
    // 0 is light and 1 is dark, as main() passes them.
    root->setProperty("theme", theme);
    // Must come before prepare: many scenes cast the app's top screen to the console or the
    // pairing screen, and this call puts it there.
    scene.app.showLanding();
    // Its printers' last prints are told by the fakes' day, not today's.
    // This computer's print queues are the fake's the scene sets.
    if (auto *console = qobject_cast<ConsoleScreen *>(scene.app.top())) {
        // The cast above gives null on the pairing screen, which has neither a clock nor print
        // queues to set.
        console->setClock(scene.h.clock);
        console->setPrintQueues(scene.h.printQueues);
    }
    // Runs before the window shows, so the virtual time a scene lets pass is over by the first
    // frame. The picture shows the state that prepare leaves behind.
    prepare(scene);
    window.show();
    // False on a time-out. A window that is not exposed is not drawn, so there would be nothing to
    // grab.
    if (!QTest::qWaitForWindowExposed(&window))
        return false;
    // Real time, unlike the scene's clock, which stays where prepare left it. The event loop runs
    // meanwhile, so layout and transitions get their frames before the grab.
    QTest::qWait(300);
    if (hiddenFirst) { // closed to the tray and opened again
        window.hide();
        // Long enough for the hiding to be handled and the graphics resources released, so that
        // the second show has to build the scene graph again.
        QTest::qWait(300);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        QTest::qWait(300);
    }
    if (tabs > 0) { // keys go where focus is, and only an active window has it
        window.requestActivate();
        if (!QTest::qWaitForWindowActive(&window))
            return false;
    }
    // One press at a time with a pause after each, so that focus and its ring have moved before
    // the next key or the grab.
    for (int i = 0; i < tabs; ++i) {
        QTest::keyClick(&window, Qt::Key_Tab);
        QTest::qWait(100);
    }
    // The format follows from the .png in the path. False also when the file cannot be written,
    // for instance because the output folder could not be made.
    return window.grabWindow().save(path);
}

} // namespace

// Sets up the platform, defines the scenes and renders each in both themes. Returns 0 when every
// picture was written, 1 when at least one was not, and 2 when the output folder argument is
// missing.
int main(int argc, char *argv[])
{
    // Given here, since no QT_* variable reaches a program under wine.
    if (argc > 3)
        qputenv("QT_SCALE_FACTOR", argv[3]);
    // Qt reads the scale factor while this object is constructed, so setting the variable any
    // later would leave the pictures at the old scale.
    QGuiApplication app(argc, argv);
    applyRendering(renderingChoice(qgetenv(renderingVariable), false));
    // The style is fixed once QML that imports the controls is loaded, which happens in render(),
    // so it has to be chosen before the first scene.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: screens_gallery OUTPUT_FOLDER [SUFFIX [SCALE]]\n");
        return 2;
    }
    const QDir out(args.at(1));
    // value() gives an empty string when there is no such argument, where at() would fail, so the
    // suffix may be left out.
    const QString suffix = args.value(2);
    // Makes missing parent folders too, and is content when the folder exists.
    QDir().mkpath(out.path());

    // Only `answering` answers the next probe.
    const auto darken = [](Scene &s, const QSet<QString> &answering) {
        // Replaces the whole set, so an address left out stops answering even if it did before. An
        // empty set darkens every printer.
        s.h.printers.state->answering = answering;
        s.h.runtime->invalidateReachability();
        // Begun here but not awaited on the spot: the probes wait on the virtual clock, which
        // moves only with the advance on the next line. get() then collects the finished run.
        test::Pending<void> draining(s.h.runtime->drainQueue());
        s.h.clock.advance(std::chrono::seconds(2));
        draining.get();
    };
    // For scenes whose top screen is the console. The cast is not checked, so it must not be
    // called while another screen is on top.
    const auto console = [](Scene &s) -> ConsoleScreen & {
        return *qobject_cast<ConsoleScreen *>(s.app.top());
    };
    // A shop with a network printer, a till's USB printer the server lists
    // without an address, and this computer's queues: the till's, an
    // office printer (the default) and a label printer.
    const auto till = [](Scene &s) {
        // Call this before startConnected(), so that the first exchange already lists these
        // printers. Printer 2 has no "ip" field, which is what makes it the one without an
        // address.
        s.h.server.printers =
            QJsonArray{QJsonObject{{"id", 1}, {"name", "Kitchen"}, {"ip", "10.0.0.11"}},
                       QJsonObject{{"id", 2}, {"name", "Till"}},
                       QJsonObject{{"id", 3}, {"name", "Bar"}, {"ip", "10.0.0.13"}}};
        s.h.printQueues.addQueue("Receipt_80");
        // last() is the queue just added, so each queue's details must directly follow its
        // addQueue().
        s.h.printQueues.listed.last().driver = "Orvane RP-80 Receipt";
        s.h.printQueues.listed.last().device = "usb://Orvane/RP-80?serial=X4E5012345";
        s.h.printQueues.addQueue("Office_Laser");
        s.h.printQueues.listed.last().isDefault = true;
        s.h.printQueues.listed.last().driver = "Office laser (PostScript)";
        s.h.printQueues.listed.last().device = "ipp://127.0.0.1:631/printers/office";
        s.h.printQueues.addQueue("Labels");
        s.h.printQueues.listed.last().paused = true;
        s.h.printQueues.listed.last().driver = "Label printer LP-4";
        s.h.printQueues.listed.last().device = "usb://Labelco/LP-4";
    };
    // The counterpart for unpaired scenes: the top screen must be the pairing screen, as the cast
    // is not checked.
    const auto pairing = [](Scene &s) -> PairingScreen & {
        return *qobject_cast<PairingScreen *>(s.app.top());
    };
    // On loopback, in real time, as the pairing screen's own client asks:
    // one server that never answers, one that speaks only plain http.
    test::HttpTestServer silent(Clock::system());
    silent.setFallback([](const auto &) {
        test::HttpTestServer::Reply reply;
        reply.neverAnswer = true;
        return reply;
    });
    test::HttpTestServer plainHttp(Clock::system());
    plainHttp.setFallback(
        [](const auto &) { return test::HttpTestServer::Reply::json(404, "{}"); });
    // The Printers card's search on a /24 where three printers answer, each
    // attempt taking the probe's time-out: under way, or done.
    const auto findPrinters = [](Scene &s, bool done) {
        s.h.server.printers =
            QJsonArray{QJsonObject{{"id", 1}, {"name", "Kitchen"}, {"ip", "10.0.0.11"}},
                       QJsonObject{{"id", 2}, {"name", "Bar"}, {"ip", "10.0.0.12"}}};
        s.h.startConnected();
        PrinterIdentity bar;
        bar.modelId = 0x20;
        bar.maker = QStringLiteral("Orvane");
        bar.model = QStringLiteral("RP-80");
        bar.serial = QStringLiteral("B-20917");
        // Stored under printer id 2, so that the search has an identity to match with the one that
        // answers at 10.0.0.41.
        test::await(KnownPrinters::rememberIdentity(2, bar));
        PrinterIdentity kitchen = bar;
        kitchen.serial = QStringLiteral("K-10442");
        PrinterIdentity other;
        // Only a model id, without maker, model or serial: a printer that says little about
        // itself.
        other.modelId = 0x5a;
        auto *console = qobject_cast<ConsoleScreen *>(s.app.top());
        const QHash<QString, std::optional<PrinterIdentity>> answering{
            {"10.0.0.11", kitchen}, {"10.0.0.41", bar}, {"10.0.0.97", other}};
        // Has to be set before start(), which runs the search. The lambdas outlive this function,
        // so they hold their own copy of the answers; the scene is held by reference, as it lasts
        // until the picture is taken.
        console->finder()->setSearchFactory([&s, answering] {
            auto search =
                std::make_unique<PrinterSearch>(s.h.clock, PrinterFleet::probeTimeout, 9100);
            search->setSubnetLister([] {
                return QList<LocalSubnet>{{QHostAddress(QStringLiteral("10.0.0.20")), 24}};
            });
            search->setConnector([&s, answering](QString address, quint16, std::optional<QString>,
                                                 std::chrono::milliseconds) -> QCoro::Task<bool> {
                // The wait comes first and is the same for every address, so the search's progress
                // depends on the virtual clock alone. The address is taken by value because it is
                // still needed after this suspension.
                co_await s.h.clock.sleep(PrinterFleet::probeTimeout);
                co_return answering.contains(address);
            });
            search->setIdentityAsker(
                [answering](QString address,
                            quint16) -> QCoro::Task<std::optional<PrinterIdentity>> {
                    // An address not in the table gives an empty optional, which means no
                    // identity.
                    co_return answering.value(address);
                });
            return search;
        });
        console->finder()->start();
        s.h.settle();
        // One time-out ends the first attempts and leaves the search under way for the picture.
        // The done case adds four more, five in all, which carries it to the end.
        s.h.clock.advance(PrinterFleet::probeTimeout);
        if (done)
            s.h.clock.advance(4 * PrinterFleet::probeTimeout);
    };
    // Each entry is a name, whether the app starts paired, and the steps that bring the scene
    // about. The name is also the start of the file name, and the loop below picks the height, the
    // hiding and the Tab presses by it, so renaming a scene can change how it is drawn.
    const QList<std::tuple<QString, bool, std::function<void(Scene &)>>> scenes{
        {"pairing", false, [](Scene &s) { s.h.store->values = {}; }},
        {"pairing-error", false,
         [&](Scene &s) {
             // Port 1 on loopback normally has no listener, so the attempt is refused at once.
             // restore() must come first, as it brings the stored address into the screen.
             s.h.store->values = {{"server_url", "http://127.0.0.1:1"}};
             test::await(pairing(s).restore());
             pairing(s).editCode("AB12CD");
             test::await(pairing(s).pair());
         }},
        {"pairing-connecting", false,
         [&](Scene &s) {
             pairing(s).setServerText(silent.baseUrl());
             pairing(s).editCode("AB12CD");
             // Started and left running, unlike the awaited pair() in the error scenes: this
             // server never answers, so waiting for the end would hold up the picture of the
             // attempt itself.
             pairing(s).connectDevice();
         }},
        {"pairing-plain-http", false,
         [&](Scene &s) {
             pairing(s).setServerText(QStringLiteral("127.0.0.1:%1").arg(plainHttp.port()));
             pairing(s).editCode("AB12CD");
             pairing(s).connectDevice();
             // The exchange with the plain server runs in real time, so this waits until the
             // screen is no longer busy and the picture shows the outcome.
             test::spinUntil([&] { return !pairing(s).busy(); });
         }},
        {"pairing-address-error", false,
         [&](Scene &s) {
             // The misspelt scheme is the point of this scene: the address itself is at fault, not
             // the server.
             pairing(s).setServerText("htps://shop.example");
             pairing(s).editCode("AB12CD");
             test::await(pairing(s).pair());
         }},
        {"pairing-focus-ring", false, [&](Scene &s) { pairing(s).editCode("AB12CD"); }},
        {"pairing-from-link", false, [](Scene &s) { s.app.onPairingCode("AB12CD"); }},
        {"pairing-recent", false,
         [](Scene &s) {
             s.h.store->values = {{"recent_servers", QJsonArray{"https://shop.example",
                                                                "https://192.168.1.20:8000"}}};
         }},
        {"pairing-quit-from-tray", false, [](Scene &s) { s.app.askToQuit([] {}); }},
        {"console-not-connected", true, [](Scene &) {}},
        {"console-connecting", true,
         [](Scene &s) {
             // The first exchange has no answer yet.
             s.h.server.intercept = [](const auto &request) {
                 // The delay is a minute on the virtual clock, and nothing in this scene advances
                 // that far, so the exchange is still open when the picture is taken.
                 auto reply = test::FakeBridgeServer::unreachable(request);
                 reply->delay = std::chrono::minutes(1);
                 return reply;
             };
             test::Pending<void> starting(s.h.runtime->start());
             s.h.settle();
         }},
        {"console-tickets-waiting", true,
         [&](Scene &s) {
             s.h.server.printers =
                 QJsonArray{QJsonObject{{"id", 1}, {"name", "Kitchen"}, {"ip", "10.0.0.11"}},
                            QJsonObject{{"id", 2}, {"name", "Bar"}, {"ip", "10.0.0.12"}},
                            QJsonObject{{"id", 3}, {"name", "Counter"}, {"ip", "10.0.0.13"}}};
             // Kitchen has no paper, so the three tickets queued for printer 1 below stay waiting.
             // Counter only runs low and gets no ticket, which is why it has to be asked for its
             // state.
             s.h.printers.state->status.insert("10.0.0.11", {.paperOut = true});
             s.h.printers.state->status.insert("10.0.0.13", {.paperLow = true});
             s.h.startConnected();
             for (int i = 0; i < 3; ++i) {
                 s.h.queueJob(1, "ticket");
                 s.h.push();
                 s.h.clock.advance(std::chrono::seconds(2));
             }
             s.h.clock.advance(BridgeRuntime::idleCheckEvery); // Counter is asked its state
             s.h.clock.advance(std::chrono::seconds(1));
         }},
        {"console-server-trouble", true,
         [](Scene &s) {
             s.h.startConnected();
             // The server fails every exchange; push stays up and announces two tickets.
             s.h.server.intercept = [](const auto &) {
                 // Installed after startConnected(), which needs working answers to get the app
                 // connected.
                 return std::optional(
                     test::FakeBridgeServer::Reply::json(500, "{\"message\":\"boom\"}"));
             };
             for (int i = 0; i < 2; ++i) {
                 s.h.queueJob(1, "ticket");
                 s.h.push();
                 s.h.clock.advance(std::chrono::seconds(1));
             }
         }},
        {"console-test-results", true,
         [](Scene &s) {
             s.h.startConnected();
             s.h.printers.state->refusing = {"10.0.0.12"}; // switched off
             auto *console = qobject_cast<ConsoleScreen *>(s.app.top());
             console->printTest(1);
             console->printTest(2);
             // Both tests are started before the clock moves, so they share these six virtual
             // seconds, the one that prints and the one that is refused.
             s.h.clock.advance(std::chrono::seconds(6));
         }},
        {"console-focus-ring", true, [](Scene &s) { s.h.startConnected(); }},
        {"console-healthy", true,
         [](Scene &s) {
             s.h.startConnected();
             s.h.queueJob(1, "ticket");
             s.h.push();
         }},
        {"console-every-printer-dark", true,
         [&](Scene &s) {
             s.h.setNetwork({"ethernet"}, {"192.168.1.20"});
             s.h.startConnected();
             darken(s, {});
         }},
        {"console-one-printer-dark", true,
         [&](Scene &s) {
             s.h.startConnected();
             s.h.queueJob(1, "ticket");
             s.h.push();
             darken(s, {"10.0.0.11", "10.0.0.13"});
         }},
        {"console-stopped", true,
         [](Scene &s) {
             s.h.startConnected();
             s.h.queueJob(2, "ticket");
             s.h.push();
             // Stopping needs virtual time to finish, so it is begun, given a second, and only
             // then collected.
             test::Pending<void> stopping(s.h.runtime->stop());
             s.h.clock.advance(std::chrono::seconds(1));
             stopping.get();
         }},
        {"console-hidden-and-shown", true,
         [](Scene &s) {
             s.h.startConnected();
             s.h.queueJob(1, "ticket");
             s.h.push();
         }},
        {"console-printers", true,
         [&](Scene &s) {
             // One printer in each state the card knows, and a ticket that did not print.
             struct Printer
             {
                 QString name, host;
                 PrinterStatus status;
             };
             const QList<Printer> printers{{"Kitchen", "10.0.0.21", {}},
                                           {"Bar", "10.0.0.22", {}},
                                           {"Counter", "10.0.0.23", {}},
                                           {"Terrace", "10.0.0.24", {}},
                                           {"Pass", "10.0.0.25", {.paperLow = true}},
                                           {"Office", "10.0.0.26", {.coverOpen = true}},
                                           {"Delivery", "10.0.0.27", {.offline = true}},
                                           {"Takeaway", "10.0.0.28", {}},
                                           {"Garden", "10.0.0.29", {}}};
             QJsonArray listed;
             QSet<QString> answering;
             for (qsizetype i = 0; i < printers.size(); ++i) {
                 const Printer &p = printers[i];
                 // Ids count from 1 in list order: Kitchen is 1, Bar 2, and so on to Garden, 9.
                 // The ticket list further down refers to these numbers, so a new printer belongs
                 // at the end.
                 listed.append(QJsonObject{{"id", i + 1}, {"name", p.name}, {"ip", p.host}});
                 s.h.printers.state->status.insert(p.host, p.status);
                 answering.insert(p.host);
             }
             s.h.server.printers = listed;
             s.h.printers.state->silent = {"10.0.0.22"};     // no paper sensor
             s.h.printers.state->confirming = {"10.0.0.21"}; // confirms each ticket
             // Terrace runs out of paper with a ticket in it: that one did not print.
             s.h.printers.state->statusAfterNext.insert("10.0.0.24", {.paperOut = true});
             // Counter's ticket is still on its way when the window shows.
             s.h.printers.state->sendTimeFor.insert("10.0.0.23", std::chrono::minutes(10));
             s.h.startConnected();
             // Takeaway still answers during startConnected() and is taken out only now, so that
             // it is seen to go dark. It gets no ticket: 8 is not among the ids queued below.
             answering.remove("10.0.0.28"); // switched off
             s.h.printers.state->refusing = {"10.0.0.28"};
             darken(s, answering);
             // Bar's silence to three tickets shows it has no paper sensor.
             for (qint64 id : {1, 2, 2, 2, 3, 4, 5, 6, 7, 9})
                 s.h.queueJob(id, "ticket");
             // One push announces all ten tickets together.
             s.h.push();
             // In steps: each lets the lanes reach their next wait.
             for (int i = 0; i < 6; ++i)
                 s.h.clock.advance(std::chrono::milliseconds(500));
             // Garden gave its state with its ticket, and not when asked since.
             s.h.printers.state->silent.insert("10.0.0.29");
             // Lets the idle question come due, so that printers without a ticket under way are
             // asked for their state again.
             s.h.clock.advance(BridgeRuntime::idleCheckEvery);
             s.h.clock.advance(std::chrono::seconds(1));
         }},
        {"console-finding-printers", true, [&](Scene &s) { findPrinters(s, false); }},
        {"console-printers-found", true, [&](Scene &s) { findPrinters(s, true); }},
        {"console-printer-followed", true,
         [](Scene &s) {
             // Kitchen says who it is at its first idle question, then moves.
             s.h.setNetwork({"ethernet"}, {"10.0.0.20"});
             s.h.subnets = {{QHostAddress(QStringLiteral("10.0.0.20")), 24}};
             PrinterIdentity kitchen;
             kitchen.modelId = 0x20;
             kitchen.maker = QStringLiteral("Orvane");
             kitchen.model = QStringLiteral("RP-80");
             kitchen.serial = QStringLiteral("K-10442");
             s.h.printers.state->identities.insert("10.0.0.11", kitchen);
             s.h.server.printers =
                 QJsonArray{QJsonObject{{"id", 1}, {"name", "Kitchen"}, {"ip", "10.0.0.11"}},
                            QJsonObject{{"id", 2}, {"name", "Bar"}, {"ip", "10.0.0.12"}}};
             s.h.startConnected();
             s.h.clock.advance(BridgeRuntime::idleCheckEvery);
             // The move takes several changes: the old address stops answering and refuses, and
             // the new one answers with the same identity, serial included. The server's list
             // still has the old address.
             s.h.printers.state->answering.remove("10.0.0.11");
             s.h.printers.state->refusing.insert("10.0.0.11");
             s.h.printers.state->answering.insert("10.0.0.41");
             s.h.printers.state->identities.insert("10.0.0.41", kitchen);
             s.h.queueJob(1, "ticket");
             s.h.push();
             // Ten virtual seconds in half-second steps. A single long advance would not give each
             // stage of the work the chance to start its own wait before time moves on.
             for (int i = 0; i < 20; ++i)
                 s.h.clock.advance(std::chrono::milliseconds(500));
         }},
        {"console-no-address", true,
         [&](Scene &s) {
             till(s);
             s.h.startConnected();
         }},
        {"console-queue-assigned", true,
         [&](Scene &s) {
             till(s);
             // Stored before the app starts, so the assignment is in place at the first exchange.
             test::await(SettingsStore::assignQueue(2, "Receipt_80"));
             s.h.startConnected();
         }},
        {"console-queue-chooser", true,
         [&](Scene &s) {
             till(s);
             s.h.startConnected();
             console(s).chooseQueue(2);
             s.h.settle();
         }},
        {"console-queue-suggested", true,
         [&](Scene &s) {
             till(s);
             // A fourth queue, added to the three from till, with the same name as printer 3, for
             // which the chooser is opened below.
             s.h.printQueues.addQueue("Bar");
             s.h.printQueues.listed.last().driver = "Generic Raw Queue";
             s.h.printQueues.listed.last().device = "usb://Orvane/RP-58";
             s.h.startConnected();
             console(s).chooseQueue(3);
             s.h.settle();
         }},
        {"console-queue-listing", true,
         [&](Scene &s) {
             till(s);
             // The clock is not advanced after chooseQueue(), so the ten-second answer is still to
             // come and the chooser is pictured while it waits.
             s.h.printQueues.answerAfter(s.h.clock, std::chrono::seconds(10));
             s.h.startConnected();
             console(s).chooseQueue(2);
             s.h.settle();
         }},
        {"console-queue-none", true,
         [&](Scene &s) {
             till(s);
             // Takes away the queues that till added but keeps its printers, so the chooser opens
             // with nothing to offer.
             s.h.printQueues.listed.clear();
             s.h.startConnected();
             console(s).chooseQueue(2);
             s.h.settle();
         }},
        {"console-queue-paused", true,
         [&](Scene &s) {
             till(s);
             // Finds the queue by name, so it must come after till, which adds it. The ticket for
             // printer 2 then meets a paused queue.
             s.h.printQueues.queue("Receipt_80")->paused = true;
             test::await(SettingsStore::assignQueue(2, "Receipt_80"));
             s.h.startConnected();
             s.h.queueJob(2, "ticket");
             s.h.push();
             s.h.clock.advance(std::chrono::seconds(2));
         }},
        {"console-refused", true,
         [](Scene &s) {
             s.h.startConnected();
             // Set only once connected, so the 401 comes to an app that was working; refresh()
             // makes the exchange that meets it.
             s.h.server.intercept = [](const auto &) {
                 return std::optional(test::FakeBridgeServer::Reply::json(401, "{}"));
             };
             test::await(s.h.runtime->refresh());
         }},
        {"console-unpair", true,
         [](Scene &s) {
             s.h.startConnected();
             qobject_cast<ConsoleScreen *>(s.app.top())->requestUnpair();
         }},
        {"console-keep-running-off", true,
         [](Scene &s) {
             s.daemon.keepRunning = false;
             s.h.startConnected();
         }},
        {"console-quit", true,
         [](Scene &s) {
             s.h.startConnected();
             qobject_cast<ConsoleScreen *>(s.app.top())->requestQuit();
         }},
    };
    int failed = 0;
    // In the height choice below, the exact name "console-printers" is tested before the prefix
    // "console-printer", which it also matches; the other way round it would get 1000 in place of
    // 1100.
    for (const auto &[name, paired, prepare] : scenes) {
        for (const auto &[themeName, theme] : {std::pair{"light", 0}, std::pair{"dark", 1}}) {
            // The scene "console-quit" in dark with the suffix "-150" becomes
            // console-quit-dark-150.png. Without a suffix, runs at different scales into one
            // folder would overwrite each other.
            const QString path = out.filePath(name + '-' + themeName + suffix + ".png");
            // The whole console once, down to its last card; the rest as the window opens.
            const int height = name == QLatin1String("console-keep-running-off") ? 1200
                               : name == QLatin1String("console-printers")       ? 1100
                               : name.startsWith(QLatin1String("console-printer")) ||
                                       name == QLatin1String("console-finding-printers")
                                   ? 1000
                               : name == QLatin1String("console-tickets-waiting") ||
                                       name == QLatin1String("console-test-results")
                                   ? 900
                                   : 720;
            const bool hiddenFirst = name == QLatin1String("console-hidden-and-shown");
            const int tabs = name == QLatin1String("pairing-focus-ring")   ? 1
                             : name == QLatin1String("console-focus-ring") ? 3
                                                                           : 0;
            if (render(path, theme, prepare, paired, height, hiddenFirst, tabs)) {
                std::printf("wrote %s\n", qPrintable(path));
            } else {
                std::fprintf(stderr, "could not render %s\n", qPrintable(path));
                // A failed picture is counted and the loop goes on, so one run reports every scene
                // that fails.
                ++failed;
            }
        }
    }
    return failed == 0 ? 0 : 1;
}
