/*
 * Checks which command the bridge would use to open a folder on a Linux desktop, and what happens
 * when there is none. Desktop builds a throwaway set of association files, desktop entries and
 * stub programs, and hands its environment to xdgFolderCommand or openFolderWith, so the machine's
 * own settings play no part. The first test runs a table of association files against one fixed
 * set of applications; the second passes in its own start function and looks at what it was given.
 */
#include "platform/open_folder.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

using namespace bridge;

namespace {

// A desktop of its own under a temporary folder: association files,
// desktop entries and programs, none of them the machine's.
class Desktop
{
public:
    Desktop()
    {
        environment.insert("HOME", root.filePath("home"));
        environment.insert("XDG_CONFIG_HOME", root.filePath("config"));
        environment.insert("XDG_CONFIG_DIRS", root.filePath("etc"));
        environment.insert("XDG_DATA_HOME", root.filePath("data"));
        environment.insert("XDG_DATA_DIRS", root.filePath("share"));
        environment.insert("PATH", root.filePath("bin"));
        // The empty file makes the bin folder, so PATH names a real folder even before program()
        // adds anything.
        write("bin/.keep", "");
    }

    // `path` is relative to root, and its parent folders are made on the way. Opening truncates,
    // so a second write to one path replaces the first.
    void write(const QString &path, const QByteArray &text)
    {
        QVERIFY(QDir(root.path()).mkpath(QFileInfo(path).path()));
        QFile file(root.filePath(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // A program on PATH; never run.
    QString program(const QString &name)
    {
        write("bin/" + name, "#!/bin/sh\nexit 1\n");
        // The execute bit is what makes the file count as a program when PATH is searched.
        QFile::setPermissions(root.filePath("bin/" + name),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return root.filePath("bin/" + name);
    }
    void entry(const QString &id, const QByteArray &lines)
    {
        write("share/applications/" + id,
              "[Desktop Entry]\nType=Application\nName=" + id.toUtf8() + "\n" + lines);
    }

    QTemporaryDir root;
    QProcessEnvironment environment;
};

// The blank tells the two forms apart: a URL carries it as %20, a plain path keeps it. The folder
// is not created by these tests.
const QString folder = QStringLiteral("/var/log/bridge logs");

} // namespace

// How the bridge finds what opens a folder, without starting it.
class TestOpenFolder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void theDesktopsFolderHandlerIsChosen_data()
    {
        // What inode/directory is in each file: the user's defaults, the
        // GNOME defaults, the applications cache and the user's removed
        // associations.
        QTest::addColumn<QByteArray>("defaults");
        QTest::addColumn<QByteArray>("gnomeDefaults");
        QTest::addColumn<QByteArray>("cache");
        QTest::addColumn<QByteArray>("removed");
        QTest::addColumn<QString>("program"); // empty: none
        QTest::addColumn<QStringList>("arguments");
        const QString url = "file:///var/log/bridge%20logs";
        const QByteArray none;
        QTest::newRow("the user's default, given the folder's URL")
            << QByteArray("files.desktop") << none << none << none << "files"
            << QStringList{"--new-window", url};
        // XDG_CURRENT_DESKTOP is ubuntu:GNOME in the test, so gnome-mimeapps.list counts and its
        // nautilus.desktop beats files.desktop from mimeapps.list.
        QTest::newRow("the desktop's own default before the shared one")
            << QByteArray("files.desktop") << QByteArray("nautilus.desktop;") << none << none
            << "nautilus" << QStringList{folder};
        QTest::newRow("a default that is not installed: the next one named")
            << QByteArray("gone.desktop;files.desktop;") << none << none << none << "files"
            << QStringList{"--new-window", url};
        QTest::newRow("a text browser is passed over: it would take the terminal")
            << QByteArray("w3m.desktop;files.desktop") << none << none << none << "files"
            << QStringList{"--new-window", url};
        // The same entry is the default and in the cache, so passing it over as a default must not
        // let it back in through the cache.
        QTest::newRow("only a text browser: nothing")
            << QByteArray("w3m.desktop") << none << QByteArray("w3m.desktop") << none << QString()
            << QStringList{};
        QTest::newRow("a program that is not there: nothing")
            << QByteArray("broken.desktop") << none << none << none << QString() << QStringList{};
        // Thunar's Exec line has no field code, yet the folder is still expected as its argument.
        QTest::newRow("no default, but an application for folders in the cache")
            << none << none << QByteArray("thunar.desktop;") << none << "thunar"
            << QStringList{folder};
        QTest::newRow("an association the user removed: nothing")
            << none << none << QByteArray("thunar.desktop;") << QByteArray("thunar.desktop")
            << QString() << QStringList{};
        QTest::newRow("no association at all: nothing")
            << none << none << none << none << QString() << QStringList{};
    }

    void theDesktopsFolderHandlerIsChosen()
    {
        QFETCH(QByteArray, defaults);
        QFETCH(QByteArray, gnomeDefaults);
        QFETCH(QByteArray, cache);
        QFETCH(QByteArray, removed);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        Desktop desktop;
        desktop.environment.insert("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
        desktop.entry("files.desktop", "Exec=files --new-window %U\n");
        desktop.entry("nautilus.desktop", "Exec=\"nautilus\" %F\nTerminal=false\n");
        desktop.entry("w3m.desktop", "Exec=w3m %u\nTerminal=true\n");
        // not-installed is left out of the programs made below, so the entry exists but its
        // command does not.
        desktop.entry("broken.desktop", "Exec=not-installed %f\n");
        desktop.entry("thunar.desktop", "TryExec=thunar\nExec=thunar\n");
        for (const QString name : {"files", "nautilus", "w3m", "thunar"})
            desktop.program(name);
        const auto associate = [&](const QString &file, const QByteArray &group,
                                   const QByteArray &ids) {
            // An empty column writes no file at all, rather than a file with an empty list.
            if (!ids.isEmpty())
                desktop.write(file, "[" + group + "]\ninode/directory=" + ids + "\n");
        };
        associate("config/mimeapps.list", "Default Applications", defaults);
        associate("config/gnome-mimeapps.list", "Default Applications", gnomeDefaults);
        associate("share/applications/mimeinfo.cache", "MIME Cache", cache);
        associate("data/applications/mimeapps.list", "Removed Associations", removed);

        const std::optional<FolderCommand> command = xdgFolderCommand(folder, desktop.environment);
        if (program.isEmpty()) {
            QVERIFY2(!command, qPrintable(command ? command->program : QString()));
            return;
        }
        QVERIFY(command);
        // Exec names a bare program; the command carries its full path as found on PATH.
        QCOMPARE(command->program, desktop.root.filePath("bin/" + program));
        QCOMPARE(command->arguments, arguments);
    }

    void aFolderIsOpenedWithTheHandlerOrNothingRuns()
    {
        Desktop desktop;
        QList<FolderCommand> started;
        const auto start = [&](const FolderCommand &command) {
            started << command;
            return true;
        };
        // Nothing is associated yet, so this has to come before the entry and the default are
        // written below; start must not be called.
        QVERIFY(!openFolderWith(folder, desktop.environment, start));
        QVERIFY(started.isEmpty());

        desktop.entry("files.desktop", "Exec=files %f\n");
        desktop.program("files");
        desktop.write("config/mimeapps.list",
                      "[Default Applications]\ninode/directory=files.desktop\n");
        QVERIFY(openFolderWith(folder, desktop.environment, start));
        // %f becomes the plain path, blank included, as one argument. Comparing the whole list
        // also shows that start ran once.
        const QList<FolderCommand> opened{{desktop.root.filePath("bin/files"), {folder}}};
        QCOMPARE(started, opened);
        // A handler that would not start is no folder opened.
        QVERIFY(!openFolderWith(folder, desktop.environment,
                                [](const FolderCommand &) { return false; }));
    }
};

QTEST_GUILESS_MAIN(TestOpenFolder)
#include "tst_open_folder.moc"
