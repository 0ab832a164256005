/*
 * Follows a log line from its source to where it can be read. Text enters through debugLog or as a
 * Qt message, is made into one bounded, escaped line, and goes to a sink, here mostly a list in
 * the test, and to a LogFile, which has the time in front. The sink, the file and Qt's message
 * handler are shared by the whole process, so tests install them first and detach the file before
 * its folder is removed. Rotation is checked on a LogFile directly, and the activity log is
 * checked for the same escaping.
 */
#include "engine/activity_log.h"
#include "platform/debug_log.h"
#include "platform/log_file.h"
#include "platform/qt_messages.h"

#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

using namespace bridge;

// The log file: every debug line with its local time, rotated, owner-only,
// and never in the way of the bridge.
class TestLogFile : public QObject
{
    Q_OBJECT

    static QStringList linesOf(const QString &path)
    {
        QFile file(path);
        // A file that cannot be opened looks like an empty one, so check the size before taking
        // first() from the result.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Without skipping empty parts, the newline that ends the last entry would count as one
        // more line.
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private Q_SLOTS:
    void cleanup()
    {
        // Several sinks capture a local list by reference. A failed check leaves its test early,
        // and without this reset the next line logged would be appended to a list that no longer
        // exists.
        setDebugLogFile({});
        setDebugLogSink({});
    }

    void everyDebugLineGoesToTheFileWithItsLocalTime()
    {
        QTemporaryDir dir;
        // The test keeps its own share of the file, so path() can still be asked after the log has
        // let go of it.
        auto file = std::make_shared<LogFile>(dir.filePath("logs"));
        setDebugLogSink([](const QString &) {}); // standard output stays quiet here
        setDebugLogFile(file);
        debugLog(QStringLiteral("[bridge] Printed job 7 on Kitchen (2.1 KB)"));
        // The file is still attached here, so the line has to be readable on disk by the time
        // debugLog returns, not only once the file is closed.
        const QStringList lines = linesOf(file->path());
        QCOMPARE(lines.size(), 1);
        // Anchored at both ends, so nothing may stand before the time or after the text. It checks
        // the shape of the time, milliseconds included, not its value.
        static const QRegularExpression stamped(QStringLiteral(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[bridge\] Printed job 7 on Kitchen \(2\.1 KB\)$)"));
        QVERIFY2(stamped.match(lines.first()).hasMatch(), qPrintable(lines.first()));
#ifndef Q_OS_WIN
        // The word struct is needed, because stat is also the name of the function called below.
        struct stat info
        {
        };
        QCOMPARE(stat(QFile::encodeName(file->folder()).constData(), &info), 0);
        // The mask drops the bits for the file type. The folder needs the execute bit to be
        // entered, the file does not, hence 0700 here and 0600 below.
        QCOMPARE(info.st_mode & 0777, 0700u);
        QCOMPARE(stat(QFile::encodeName(file->path()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
#endif
        setDebugLogFile({}); // closed before its folder goes: Windows removes no open file
    }

    void qtsOwnMessagesGoToTheLogWithoutSecrets_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("category");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("line");
        // The category "default" is left out of the line, while a named one follows the level, as
        // in the next row.
        QTest::newRow("a QML error")
            << int(QtWarningMsg) << QByteArray("default")
            << "qrc:/qml/ConsolePage.qml:12: ReferenceError: foo is not defined"
            << "[qt] warning: qrc:/qml/ConsolePage.qml:12: ReferenceError: foo is not defined";
        QTest::newRow("a category")
            << int(QtCriticalMsg) << QByteArray("qt.network.ssl") << "No functional TLS backend"
            << "[qt] critical qt.network.ssl: No functional TLS backend";
        // Only the value of the code is masked: the replacement stops at the &, and the rest of
        // the message stays readable.
        QTest::newRow("a pairing link in a URL")
            << int(QtWarningMsg) << QByteArray("qt.qml")
            << "cannot open quorvelin://pair?code=K7F3Q9&x=1 now"
            << "[qt] warning qt.qml: cannot open quorvelin://pair?code=…&x=1 now";
        // A null QByteArray stands for a message without a category; the test turns it into a null
        // pointer.
        QTest::newRow("a token") << int(QtDebugMsg) << QByteArray() << "GET /a?bridge_token=abc123"
                                 << "[qt] debug: GET /a?bridge_token=…";
    }

    void qtsOwnMessagesGoToTheLogWithoutSecrets()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, category);
        QFETCH(QString, message);
        QFETCH(QString, line);
        // constData() of a null QByteArray points to an empty string, so the null pointer has to
        // be passed explicitly.
        QCOMPARE(qtMessageLine(QtMsgType(type), category.isNull() ? nullptr : category.constData(),
                               message),
                 line);
    }

    void qtMessagesFromAnyThreadReachTheLog()
    {
        QStringList lines;
        setDebugLogSink([&](const QString &l) { lines << l; });
        // Passing null brings back Qt's default handler and returns the one Qt Test had installed,
        // which is kept to be put back at the end.
        const QtMessageHandler testlib = qInstallMessageHandler(nullptr);
        routeQtMessages();
        qWarning("from the main thread");
        QThread *worker = QThread::create([] { qWarning("from a worker"); });
        worker->start();
        // The thread must have finished before it is deleted: destroying a running QThread ends
        // the program.
        worker->wait();
        delete worker;
        // Retries while running the event loop, so the check also holds if the worker's line is
        // delivered by a queued event.
        QTRY_VERIFY(lines.contains("[qt] warning: from a worker"));
        qInstallMessageHandler(testlib);
        QVERIFY(lines.contains("[qt] warning: from the main thread"));
    }

    // The engine reports QML errors and console lines itself, as Qt
    // messages: on Windows they would otherwise reach only a debugger.
    void aQmlErrorReachesTheLogFile()
    {
        QTemporaryDir dir;
        auto file = std::make_shared<LogFile>(dir.filePath("logs"));
        setDebugLogSink([](const QString &) {});
        setDebugLogFile(file);
        const QtMessageHandler testlib = qInstallMessageHandler(nullptr);
        routeQtMessages();
        {
            // The inner block destroys the object, the component and the engine before the handler
            // is changed back, so whatever they report on the way out takes the same route.
            QQmlEngine engine;
            QQmlComponent component(&engine);
            // The undefined name stands on the third line of this text, and the URL given below
            // supplies the file name: together they make the "Broken.qml:3" expected further down.
            component.setData("import QtQml\n"
                              "QtObject {\n"
                              "    property int width: missing.width\n"
                              "    Component.onCompleted: console.error(\"drawn without data\")\n"
                              "}\n",
                              QUrl(QStringLiteral("qrc:/qml/Broken.qml")));
            const std::unique_ptr<QObject> object(component.create());
            // An error inside a binding is only a warning to the engine, so the object is still
            // created and its onCompleted still runs.
            QVERIFY2(object, qPrintable(component.errorString()));
        }
        qInstallMessageHandler(testlib);
        setDebugLogFile({});
        const QStringList lines = linesOf(file->path());
        for (const QString &expected :
             {QStringLiteral(" [qt] warning: qrc:/qml/Broken.qml:3: ReferenceError: missing is "
                             "not defined"),
              QStringLiteral(" [qt] critical qml: drawn without data")}) {
            // Compared by its end, because the time stands in front. The expected text begins with
            // the blank that follows the time.
            QVERIFY2(std::any_of(lines.begin(), lines.end(),
                                 [&](const QString &line) { return line.endsWith(expected); }),
                     qPrintable(expected + " not in:\n" + lines.join('\n')));
        }
    }

    void itRotatesAtTheLimitAndKeepsFiveFiles()
    {
        QTemporaryDir dir;
        // Even without a time in front, 100 lines of eight characters and a newline make 900
        // bytes, so files of 200 bytes have to rotate at least four times.
        LogFile file(dir.filePath("logs"), 200, 5);
        // Padded to three digits, so the last three characters of a line can be read back as its
        // number.
        for (int i = 0; i < 100; ++i)
            file.write(QStringLiteral("line %1").arg(i, 3, 10, QLatin1Char('0')));
        // The limit of five counts the current file, so four numbered ones remain. QDir sorts by
        // name, which puts bridge.log last.
        QCOMPARE(QDir(file.folder()).entryList(QDir::Files),
                 QStringList({"bridge.1.log", "bridge.2.log", "bridge.3.log", "bridge.4.log",
                              "bridge.log"}));
        for (const QString &name : QDir(file.folder()).entryList(QDir::Files))
            QVERIFY(QFileInfo(file.folder() + '/' + name).size() <= 200);
        QVERIFY(linesOf(file.path()).last().endsWith("line 099"));
        // The rotated file ends just before the current one begins.
        const int firstNow = linesOf(file.path()).first().right(3).toInt();
        QVERIFY(
            linesOf(file.folder() + "/bridge.1.log")
                .last()
                .endsWith(QStringLiteral("line %1").arg(firstNow - 1, 3, 10, QLatin1Char('0'))));
    }

    void aLongLineIsCutAndSaysSo_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("shown");
        // The limit counts UTF-16 units, as QString does, not bytes in the file.
        const QString full(debugLineLimit, u'x');
        QTest::newRow("at the limit, whole") << full << full;
        QTest::newRow("one over, cut")
            << full + 'y'
            << full + "… [cut: " + QString::number(debugLineLimit + 1) + " characters in all]";
        // A server's whole 16 MiB message.
        QTest::newRow("16 MiB") << QString(16 * 1024 * 1024, u'm')
                                << QString(debugLineLimit, u'm') +
                                       "… [cut: 16777216 characters in all]";
        // Half a character is never written.
        const QString emoji = QString(debugLineLimit - 1, u'e') + QStringLiteral("😀😀");
        // Each emoji takes two units, so the first would straddle the limit. The cut moves back by
        // one unit and drops it whole, while the note still gives the full length, the limit plus
        // three.
        QTest::newRow("a character across the cut")
            << emoji
            << QString(debugLineLimit - 1, u'e') + "… [cut: " + QString::number(emoji.size()) +
                   " characters in all]";
    }

    void aLongLineIsCutAndSaysSo()
    {
        QFETCH(QString, line);
        QFETCH(QString, shown);
        QTemporaryDir dir;
        auto file = std::make_shared<LogFile>(dir.filePath("logs"));
        QStringList printed;
        setDebugLogSink([&](const QString &l) { printed << l; });
        setDebugLogFile(file);
        // A short line first, to show that an overlong one after it does not push it out of the
        // file.
        debugLog(QStringLiteral("before"));
        debugLog(line);
        setDebugLogFile({});
        QCOMPARE(printed, QStringList({"before", shown}));
        // The line before is not rotated away.
        const QStringList lines = linesOf(file->path());
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.first().endsWith(" before"));
        QVERIFY(lines.last().endsWith(' ' + shown));
    }

    // Text from outside (a printer's name, a server's message) cannot start
    // a line of its own, in the file, on standard output or in the activity
    // log the console shows: a forged entry stays inside the real one.
    void aForgedLineStaysInsideTheRealOne()
    {
        // Imitates a whole entry with its own time, then adds a carriage return and the terminal
        // sequence that erases a line, which could wipe the real entry from the screen.
        const QString forged =
            QStringLiteral("Kitchen\n2027-01-02 07:00:00.000 [bridge] Printed job 999 on FAKE\r"
                           "\x1b[2K");
        QTemporaryDir dir;
        auto file = std::make_shared<LogFile>(dir.filePath("logs"));
        QStringList printed;
        setDebugLogSink([&](const QString &l) { printed << l; });
        setDebugLogFile(file);
        debugLog(QStringLiteral("[bridge] Printed job 7 on ") + forged);
        setDebugLogFile({});
        // In these raw strings \n is a backslash and a letter, which is what the log has to show.
        const QString shown =
            QStringLiteral(R"([bridge] Printed job 7 on Kitchen\n2027-01-02 07:00:00.000 )"
                           R"([bridge] Printed job 999 on FAKE\r\x1b[2K)");
        QCOMPARE(printed, QStringList({shown}));
        // Read as raw bytes: linesOf would split at a newline and so could not show that the entry
        // ends with the only one.
        QFile written(file->path());
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray bytes = written.readAll();
        QCOMPARE(bytes.count('\n'), 1);
        QVERIFY(bytes.endsWith(' ' + shown.toUtf8() + '\n'));
        QVERIFY(!bytes.contains('\r') && !bytes.contains('\x1b'));

        ActivityLog activity;
        activity.add(QStringLiteral("Printed job 7 on ") + forged, QDateTime::currentDateTime());
        QCOMPARE(activity.lines().size(), 1);
        // mid(9) drops "[bridge] ", which the activity entry does not carry; what remains must be
        // escaped alike in both logs.
        QCOMPARE(activity.lines().first().mid(10), shown.mid(9)); // after "HH:mm:ss  "
    }

    // Each control is written out, alone and amid text; letters of any
    // script and other punctuation are left as they are.
    void controlsAreEscaped_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // Takes the control as a number and adds it as a QChar, so that even NUL ends up inside
        // the text; in a C string it would end it.
        const auto row = [](const char *name, char16_t c, const char *escape) {
            QTest::newRow(name) << QStringLiteral("a") + QChar(c) + QStringLiteral("b")
                                << QStringLiteral("a") + QLatin1String(escape) +
                                       QStringLiteral("b");
        };
        row("a line feed", u'\n', R"(\n)");
        row("a carriage return", u'\r', R"(\r)");
        row("a tab", u'\t', R"(\t)");
        row("a NUL", 0x00, R"(\x00)");
        row("a backspace", 0x08, R"(\x08)");
        row("a vertical tab", 0x0b, R"(\x0b)");
        row("a form feed", 0x0c, R"(\x0c)");
        row("an escape", 0x1b, R"(\x1b)");
        row("a unit separator", 0x1f, R"(\x1f)");
        row("DEL", 0x7f, R"(\x7f)");
        row("C1: next line", 0x85, R"(\x85)");
        row("C1: a control sequence introducer", 0x9b, R"(\x9b)");
        row("a line separator", 0x2028, R"(\u2028)");
        row("a paragraph separator", 0x2029, R"(\u2029)");
        // Direction controls start no new line but can make a viewer show the text in another
        // order than it is stored, so they are escaped too.
        row("a right-to-left override", 0x202e, R"(\u202e)");
        row("a left-to-right embedding", 0x202a, R"(\u202a)");
        row("a right-to-left isolate", 0x2067, R"(\u2067)");
        row("a pop directional isolate", 0x2069, R"(\u2069)");
        row("a right-to-left mark", 0x200f, R"(\u200f)");
        row("an Arabic letter mark", 0x061c, R"(\u061c)");
        // The backslash in the path stays single: one already in the text is not doubled.
        QTest::newRow("text of any script")
            << QStringLiteral("Küche 厨房 مطبخ — 2.1 KB · C:\\Drucker")
            << QStringLiteral("Küche 厨房 مطبخ — 2.1 KB · C:\\Drucker");
        // Each control gets its own escape; a run of them is not merged.
        QTest::newRow("several in a row")
            << QStringLiteral("\r\n\r\n") << QStringLiteral(R"(\r\n\r\n)");
    }

    void controlsAreEscaped()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QTemporaryDir dir;
        auto file = std::make_shared<LogFile>(dir.filePath("logs"));
        QStringList printed;
        setDebugLogSink([&](const QString &l) { printed << l; });
        setDebugLogFile(file);
        debugLog(text);
        setDebugLogFile({});
        QCOMPARE(printed, QStringList({shown}));
        const QStringList lines = linesOf(file->path());
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().endsWith(' ' + shown), qPrintable(lines.first()));
        // Called directly, oneLine gives the same text as the way through debugLog.
        QCOMPARE(oneLine(text), shown);
    }

    void aFolderItCannotWriteCostsNoLine()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("logs")); // a file where the folder should be
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Neither making the LogFile nor attaching it may fail hard when the folder cannot be
        // created.
        auto file = std::make_shared<LogFile>(dir.filePath("logs"));
        QStringList shown;
        setDebugLogSink([&](const QString &line) { shown << line; });
        setDebugLogFile(file);
        debugLog(QStringLiteral("first"));
        debugLog(QStringLiteral("second"));
        QCOMPARE(shown, QStringList({"first", "second"})); // the bridge's own lines go on
        QVERIFY(!QFile::exists(file->path()));
    }
};

// Runs with a QCoreApplication, so no display is needed, yet there is an event loop for
// QTRY_VERIFY.
QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_log_file.moc"
