/*
 * Forces software drawing for the whole run, then checks that parts of the screens reach the
 * window's pixels and how the choice of software is made, logged and remembered. The drawing test
 * loads the screens with a runtime harness and a fake daemon, grabs the window and compares a
 * single pixel with the expected colour. The other tests call renderingChoice directly, or emit
 * the window's own signals after fallBackToSoftwareRendering and read the result from the debug
 * log and chooseRendering. The log sink is shared by the whole process, so cleanup replaces it
 * after each test.
 */
#include "app.h"
#include "fake_daemon.h"
#include "runtime_harness.h"
#include "platform/debug_log.h"
#include "platform/rendering.h"
#include "screens/console_screen.h"
#include "screens/qml_root.h"
#include "desktop/update_service.h"

#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

using namespace bridge;

// How the screens are drawn: the bridge's own switch, and software from the
// next start where the graphics backend failed to start.
class TestRendering : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // As where the graphics backend cannot start, for the whole run.
        applyRendering(renderingChoice("software", false));
        // Qt Quick Controls takes its style when its QML is first imported, so this must come
        // before loadScreens runs.
        QQuickStyle::setStyle(QStringLiteral("Material"));
    }

    // The sink set by the failed-start test writes into a local list; left in place, the next log
    // line would write to a list that is gone.
    void cleanup() { setDebugLogSink({}); }

    // Software draws no shader effects, and Material's shadows are one: a
    // bar, card, button or dialog with a shadow is not drawn at all, the
    // state's colour in the header included.
    void whatHasAShadowIsDrawnInSoftware_data()
    {
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QString>("part");
        QTest::addColumn<QColor>("colour");
        const QColor green(0x4c, 0xaf, 0x50);
        QTest::newRow("the pairing screen's header") << false << "header" << green;
        QTest::newRow("the console's header") << true << "header" << green;
        QTest::newRow("the Connect button") << false << "connect" << green;
        QTest::newRow("a dialog") << true << "dialog" << QColor(Qt::white);
    }

    void whatHasAShadowIsDrawnInSoftware()
    {
        QFETCH(bool, paired);
        QFETCH(QString, part);
        QFETCH(QColor, colour);
        test::RuntimeHarness h;
        UpdateService updates;
        test::FakeDaemon daemon;
        // Declared after the services it is given and before the engine and window, so destruction
        // in reverse order ends the window and engine first, then the app, then the services.
        BridgeApp app(paired, {*h.runtime, updates, daemon, nullptr, [] {}, [] {}, [] {}});
        QQmlEngine engine;
        QQuickWindow window;
        window.resize(1280, 720);
        QString errors;
        QQuickItem *root = loadScreens(window, engine, app, &errors);
        QVERIFY2(root, qPrintable(errors));
        // The dialog row expects plain white, so the theme cannot be left to a default.
        root->setProperty("theme", 0); // light
        app.showLanding();
        if (paired)
            h.startConnected();
        if (part == "connect")
            app.onPairingCode(QStringLiteral("AB12CD"));
        if (part == "dialog")
            qobject_cast<ConsoleScreen *>(app.top())->requestQuit();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Stays null for the header rows, which are sampled at a fixed point instead: the middle
        // of the 1280 wide window, 4 pixels from its top.
        QQuickItem *item = nullptr;
        if (part == "connect") {
            for (QQuickItem *child : window.contentItem()->findChildren<QQuickItem *>())
                if (child->property("highlighted").toBool())
                    item = child;
        } else if (part == "dialog") {
            // A dialog is a QObject but not a QQuickItem, so the search is wider here, and the
            // item to sample is its background. Closed dialogs are in the tree too, hence the
            // visible check.
            for (QObject *child : window.contentItem()->findChildren<QObject *>())
                if (child->inherits("QQuickDialog") && child->property("visible").toBool())
                    item = child->property("background").value<QQuickItem *>();
        }
        // Without this, a button or dialog that was not found would be sampled at the header's
        // point.
        QVERIFY(item || part == "header");
        // A point inside the part, away from its text, once it has opened.
        const auto shown = [&] {
            // Worked out anew at each call, because the item may still be moving while it opens.
            const QPointF point =
                item ? item->mapToScene(QPointF(6, item->height() / 2)) : QPointF(640, 4);
            return window.grabWindow().pixelColor(point.toPoint());
        };
        // Grabs a new frame at each retry until the colour matches exactly or the time runs out.
        QTRY_COMPARE(shown(), colour);
    }

    void theSwitchAndAnEarlierFailureDecide_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<bool>("remembered");
        QTest::addColumn<bool>("software");
        QTest::newRow("nothing asked, nothing failed") << QByteArray() << false << false;
        QTest::newRow("software asked") << QByteArray("software") << false << true;
        QTest::newRow("software asked, as a person types it")
            << QByteArray(" Software\n") << false << true;
        QTest::newRow("an earlier failure") << QByteArray() << true << true;
        QTest::newRow("hardware asked after a failure") << QByteArray("hardware") << true << false;
        // An unknown value leaves the decision to the remembered failure: true gives software
        // here, false gives hardware in the row below.
        QTest::newRow("a value it does not know changes nothing")
            << QByteArray("opengl") << true << true;
        QTest::newRow("a value it does not know, nothing failed")
            << QByteArray("opengl") << false << false;
    }

    void theSwitchAndAnEarlierFailureDecide()
    {
        QFETCH(QByteArray, variable);
        QFETCH(bool, remembered);
        QFETCH(bool, software);
        const RenderingChoice choice = renderingChoice(variable, remembered);
        QCOMPARE(choice.software, software);
        // The line says why, and only when it is so.
        QCOMPARE(choice.why.isEmpty(), !software);
        // The reason must name the variable in both cases, whether the variable or an earlier
        // failure decided.
        if (software)
            QVERIFY2(choice.why.contains(QLatin1String(renderingVariable)), qPrintable(choice.why));
    }

    void aFailedStartIsSaidOnceAndRememberedForTheNextStart_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("drewBefore");
        QTest::addColumn<QString>("said");
        QTest::newRow("the settings folder")
            << true << false << "the screens are drawn in software from the next start";
        QTest::newRow("a file where the folder should be")
            << false << false << "QUORVELIN_RENDERING=software cannot be remembered";
        QTest::newRow("a backend that had drawn")
            << true << true << "the next start tries it again";
    }

    void aFailedStartIsSaidOnceAndRememberedForTheNextStart()
    {
        QFETCH(bool, writable);
        QFETCH(bool, drewBefore);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const QString folder = dir.filePath("settings");
        // With a plain file at the folder's path, nothing can be created below it, so remembering
        // has to fail.
        if (!writable) {
            QFile blocker(folder);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        QStringList lines;
        setDebugLogSink([&](const QString &line) { lines << line; });
        QQuickWindow window;
        fallBackToSoftwareRendering(window, folder);
        // Stands for a frame that reached the screen before the error.
        if (drewBefore)
            Q_EMIT window.frameSwapped();
        // The error is raised twice, yet a single line may be logged.
        for (int show = 0; show < 2; ++show)
            Q_EMIT window.sceneGraphError(QQuickWindow::ContextNotAvailable,
                                          QStringLiteral("Failed to create RHI (backend 2)"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains("Failed to create RHI (backend 2)"),
                 qPrintable(lines.first()));
        QVERIFY2(lines.first().contains(said), qPrintable(lines.first()));
        // A value in the environment would outweigh the folder, so it is removed before reading
        // back what was remembered. Software is then expected in the first row alone: writable,
        // and nothing drawn before.
        qunsetenv(renderingVariable);
        QCOMPARE(chooseRendering(folder).software, writable && !drewBefore);
    }
};

QTEST_MAIN(TestRendering)
#include "tst_rendering.moc"
