/*
 * Exercises the settings store through a JSON file in a temporary folder, checking both what its
 * getters return and what lands on disk. init() gives each test, and each data row, a new folder
 * and backend, and cleanup() takes the backend away. That backend is global to SettingsStore, so
 * reopen() puts a newly built store on the same path in its place; this is how a test shows that a
 * value came from the file and not from memory. Tests that plant content write the file first and
 * open a store on it afterwards, since a store already in place may hold an older loaded copy.
 */
#include "pending.h"
#include "platform/debug_log.h"
#include "platform/json_file_store.h"
#include "platform/secret_codec.h"
#include "pairing/settings_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include "file_size_limit.h"

#include <sys/stat.h>
#endif

using namespace bridge;
using test::await;

namespace {
#ifdef Q_OS_WIN
// While it lives, another program holds the file open and lets nobody replace
// it, as a virus scanner or a backup tool may.
class FileHeldOpen
{
public:
    // Sharing for reading only is what does the blocking: others may still read the file, but
    // without shared delete access Windows refuses to rename over it or remove it while the handle
    // lives.
    explicit FileHeldOpen(const QString &path)
        : m_handle(::CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ,
                                 FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr))
    {
    }
    // CreateFileW reports failure as INVALID_HANDLE_VALUE and not as null, so that is the value to
    // test before closing.
    ~FileHeldOpen()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_handle);
    }
    // The object owns its handle; a copy would close the same handle a second time.
    FileHeldOpen(const FileHeldOpen &) = delete;
    FileHeldOpen &operator=(const FileHeldOpen &) = delete;
    // To be checked before relying on the block: if the open failed, nothing stops the replacement
    // and the test would prove nothing.
    [[nodiscard]] bool held() const { return m_handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_handle;
};
#endif
} // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around each. A slot whose
// name ends in _data supplies the rows for the slot named without that ending, so the two must be
// renamed together.
class TestSettingsStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // The two folders do not exist in a new temporary folder, so the store has to make them on its
    // first write. They match the organisation and application names set in the last test, which
    // expects this same path from the default store.
    QString settingsPath() const
    {
        return m_dir->path() + QStringLiteral("/Quorvelin/Bridge/settings.json");
    }

    // Only bridge_token is named as secret. No damage check is passed, so a value of the wrong
    // type stays in the file and comes to light when a getter reads it.
    std::shared_ptr<JsonFileStore> openStore() const
    {
        return std::make_shared<JsonFileStore>(settingsPath(), QSet<QString>{"bridge_token"},
                                               SecretCodec::platformDefault());
    }

    // A fresh process's view: the file as it is on disk now.
    void reopen() { SettingsStore::setBackend(openStore()); }

    // Goes round the store, so a secret comes back in its stored form. A missing file, text that
    // does not parse and a top level that is not an object all give an empty object.
    QJsonObject onDisk() const
    {
        QFile file(settingsPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // Values go in exactly as given, secrets included. A QVERIFY that fails here marks the test as
    // failed but returns from this helper only, so the caller runs on.
    void writeOnDisk(const QJsonObject &values)
    {
        QDir().mkpath(QFileInfo(settingsPath()).path());
        QFile file(settingsPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(values).toJson());
    }

private Q_SLOTS:
    // The folder comes first because reopen() takes its path from m_dir. Assigning a new folder
    // also deletes the one before it.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        reopen();
    }

    // An empty pointer replaces the store, so the global backend does not outlast the test that
    // set it.
    void cleanup() { SettingsStore::setBackend({}); }

    void emptyStoreGivesTheDefaults()
    {
        // With no file at all, both flags must read as true: a missing key is not the same as a
        // stored false.
        QCOMPARE(await(SettingsStore::bridgeToken()), QString());
        QCOMPARE(await(SettingsStore::serverUrl()), QString());
        QCOMPARE(await(SettingsStore::showInDock()), true);
        QCOMPARE(await(SettingsStore::autoStart()), true);
        QCOMPARE(await(SettingsStore::isPaired()), false);
        QCOMPARE(await(SettingsStore::recentServers()), QStringList());
        QCOMPARE(await(SettingsStore::purgeLegacyKeys()), false);
        QVERIFY(!QFile::exists(settingsPath())); // reading writes nothing
    }

    void valuesSurviveARestart()
    {
        // The blanks belong to the test: a token comes back exactly as given, while the address
        // below loses its blanks and trailing slash and gains a scheme.
        await(SettingsStore::setBridgeToken(QStringLiteral(" tok 1 ")));
        await(SettingsStore::setServerUrl(QStringLiteral("  shop.example.com/ ")));
        await(SettingsStore::setShowInDock(false));
        await(SettingsStore::rememberServer(QStringLiteral("a.example")));
        reopen();
        QCOMPARE(await(SettingsStore::bridgeToken()), QStringLiteral(" tok 1 "));
        QCOMPARE(await(SettingsStore::isPaired()), true);
        QCOMPARE(await(SettingsStore::serverUrl()), QStringLiteral("https://shop.example.com"));
        QCOMPARE(await(SettingsStore::showInDock()), false);
        QCOMPARE(await(SettingsStore::recentServers()), QStringList({"https://a.example"}));

        await(SettingsStore::setBridgeToken(QString()));
        QCOMPARE(await(SettingsStore::isPaired()), false);
        QVERIFY(onDisk().contains("bridge_token")); // unpairing keeps the key, empty
    }

    void queueAssignmentsAreKeptPerPrinterAndBelongToThePairing()
    {
        // The pairing is written first because a change of token drops the assignments made under
        // the old one.
        await(SettingsStore::setBridgeToken(QStringLiteral("tok-1")));
        QVERIFY(await(SettingsStore::queueAssignments()).isEmpty());
        await(SettingsStore::assignQueue(12, QStringLiteral("Kitchen_Printer")));
        await(SettingsStore::assignQueue(7, QStringLiteral("ACME TR-80II Receipt")));
        // Printer 12 already has a queue; the new name replaces Kitchen_Printer instead of adding
        // a second entry, so two entries are expected from three calls.
        await(SettingsStore::assignQueue(12, QStringLiteral("Bar")));
        reopen();
        const QHash<qint64, QString> expected{{12, "Bar"}, {7, "ACME TR-80II Receipt"}};
        QCOMPARE(await(SettingsStore::queueAssignments()), expected);
        // An empty queue name removes the printer's entry: of 12 and 7, only 12 with "Bar" is
        // left.
        await(SettingsStore::assignQueue(7, QString())); // cleared on the card
        QCOMPARE(await(SettingsStore::queueAssignments()), (QHash<qint64, QString>{{12, "Bar"}}));

        // The same pairing written again keeps them; another, or none, does not.
        await(SettingsStore::setBridgeToken(QStringLiteral("tok-1")));
        // This would be 0 if each write of the token cleared the assignments; the new token has to
        // be compared with the stored one.
        QCOMPARE(await(SettingsStore::queueAssignments()).size(), 1);
        await(SettingsStore::setBridgeToken(QStringLiteral("tok-2")));
        QVERIFY(await(SettingsStore::queueAssignments()).isEmpty());
        await(SettingsStore::assignQueue(3, QStringLiteral("Bar")));
        await(SettingsStore::setBridgeToken(QString()));
        reopen();
        QVERIFY(await(SettingsStore::queueAssignments()).isEmpty());
        // Here the whole key goes, unlike bridge_token, which stays behind as an empty string.
        QVERIFY(!onDisk().contains("queue_assignments"));

        await(SettingsStore::assignQueue(3, QStringLiteral("Bar")));
        await(SettingsStore::clearQueueAssignments());
        QVERIFY(await(SettingsStore::queueAssignments()).isEmpty());
    }

    void normaliseServerUrl_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalised");
        QTest::newRow("blanks around, trailing slash") << " 10.0.0.5:8000/ "
                                                       << "https://10.0.0.5:8000";
        QTest::newRow("many trailing slashes") << "10.0.0.5///"
                                               << "https://10.0.0.5";
        QTest::newRow("blanks only") << "   "
                                     << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("a named scheme is kept") << "http://shop.local/"
                                                << "http://shop.local";
        QTest::newRow("any scheme is kept") << "ftp://x"
                                            << "ftp://x";
        QTest::newRow("a path stays") << "shop.example/api/"
                                      << "https://shop.example/api";
        QTest::newRow("case stays") << "Shop.Example"
                                    << "https://Shop.Example";
        QTest::newRow("a bare scheme loses its slashes") << "https://"
                                                         << "https:";
    }

    void normaliseServerUrl()
    {
        QFETCH(QString, text);
        QFETCH(QString, normalised);
        QCOMPARE(SettingsStore::normaliseServerUrl(text), normalised);
    }

    void setServerUrlStoresTheNormalisedForm()
    {
        // Checked in the file and not through serverUrl(), so normalising on reading alone would
        // not pass.
        await(SettingsStore::setServerUrl(QStringLiteral("10.0.0.5///")));
        QCOMPARE(onDisk().value("server_url").toString(), "https://10.0.0.5");
        await(SettingsStore::setServerUrl(QStringLiteral("   ")));
        QCOMPARE(onDisk().value("server_url").toString(), "");
    }

    void rememberServerKeepsFiveNewestFirst()
    {
        // Six names for a list of five: A is the oldest and drops off, leaving F, E, D, C, B.
        for (const char *s : {"A", "B", "C", "D", "E", "F"})
            await(SettingsStore::rememberServer(QString::fromLatin1(s)));
        const auto https = [](QStringList names) {
            for (QString &n : names)
                n.prepend("https://");
            return names;
        };
        QCOMPARE(await(SettingsStore::recentServers()), https({"F", "E", "D", "C", "B"}));
        // A known server moves to the front and the others keep their order: C goes from fourth
        // place to first, and nothing drops off.
        await(SettingsStore::rememberServer(QStringLiteral("C")));
        QCOMPARE(await(SettingsStore::recentServers()), https({"C", "F", "E", "D", "B"}));
        // Blank and null text must neither add an entry nor disturb the order.
        await(SettingsStore::rememberServer(QStringLiteral("  ")));
        await(SettingsStore::rememberServer(QString()));
        QCOMPARE(await(SettingsStore::recentServers()), https({"C", "F", "E", "D", "B"}));
    }

    void rememberServerComparesNormalisedText()
    {
        await(SettingsStore::rememberServer(QStringLiteral("https://10.0.0.5")));
        await(SettingsStore::rememberServer(QStringLiteral("10.0.0.5/")));
        QCOMPARE(await(SettingsStore::recentServers()), QStringList({"https://10.0.0.5"}));
        // The text has a scheme, so it is kept as typed, and the comparison heeds case: "HTTPS"
        // and "https" make two entries.
        await(SettingsStore::rememberServer(QStringLiteral("HTTPS://10.0.0.5")));
        QCOMPARE(await(SettingsStore::recentServers()),
                 QStringList({"HTTPS://10.0.0.5", "https://10.0.0.5"}));
    }

    void purgeRemovesOnlyLegacyKeys()
    {
        // The token stands beside the legacy key to show that a purge leaves current settings
        // alone.
        writeOnDisk({{"connection_mode", "push"}, {"bridge_token", "t"}});
        reopen();
        QCOMPARE(await(SettingsStore::purgeLegacyKeys()), true);
        // The first call removed the key, so the second has nothing to do and says so with false.
        QCOMPARE(await(SettingsStore::purgeLegacyKeys()), false);
        QCOMPARE(onDisk(), QJsonObject({{"bridge_token", "t"}}));

        // Keys are purged by name, whatever they hold: a number goes as readily as a string.
        writeOnDisk(
            {{"device_token", "d"}, {"poll_interval_seconds", 5}, {"connection_mode", "x"}});
        reopen();
        QCOMPARE(await(SettingsStore::purgeLegacyKeys()), true);
        QCOMPARE(onDisk(), QJsonObject());
    }

    void aValueOfTheWrongTypeFailsTheRead_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        // Each row is sound JSON, so the file loads and the failure has to come from the getter
        // that reads the key.
        QTest::newRow("token as a number") << "bridge_token" << QJsonValue(5);
        QTest::newRow("server address as a flag") << "server_url" << QJsonValue(true);
        QTest::newRow("show in dock as text") << "show_in_dock" << QJsonValue("yes");
        QTest::newRow("auto start as a number") << "auto_start" << QJsonValue(1);
        QTest::newRow("recent servers as text") << "recent_servers" << QJsonValue("a");
        // The elements are checked too: "a" is fine, but the 2 after it spoils the whole list.
        QTest::newRow("recent servers holding a number")
            << "recent_servers" << QJsonValue(QJsonArray{"a", 2});
        QTest::newRow("queue assignments as a list")
            << "queue_assignments" << QJsonValue(QJsonArray{"Kitchen"});
        // The key "12" is a usable printer number; what is wrong is the 3 where a queue name
        // should be.
        QTest::newRow("a queue assignment as a number")
            << "queue_assignments" << QJsonValue(QJsonObject{{"12", 3}});
    }

    void aValueOfTheWrongTypeFailsTheRead()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        writeOnDisk({{key, value}});
        reopen();
        // A coroutine reaches its captures through the lambda object, so the lambda is a named
        // local that lives until await() has finished with the task.
        const auto read = [&]() -> QCoro::Task<> {
            // The token is read through isPaired(), which must throw as well and not pass a bad
            // token off as unpaired. Recent servers, the last branch, go through rememberServer(),
            // which has to throw before it replaces a list it cannot read.
            if (key == "bridge_token")
                co_await SettingsStore::isPaired();
            else if (key == "server_url")
                co_await SettingsStore::serverUrl();
            else if (key == "show_in_dock")
                co_await SettingsStore::showInDock();
            else if (key == "auto_start")
                co_await SettingsStore::autoStart();
            else if (key == "queue_assignments")
                co_await SettingsStore::queueAssignments();
            else
                co_await SettingsStore::rememberServer("x");
        };
        QVERIFY_THROWS_EXCEPTION(SettingsTypeError, await(read()));
    }

    void aDamagedFileIsMovedAsideAndTheBridgeStartsUnpaired_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("reason");
        const QByteArray sound = QJsonDocument(QJsonObject{{"bridge_token", "tok"},
                                                           {"server_url", "https://shop.example"}})
                                     .toJson();
        QTest::newRow("truncated") << sound.left(sound.size() / 2) << "not JSON";
        // The length is given because the text starts with a zero byte, where a plain C string
        // would end; it counts 12 bytes in all.
        QTest::newRow("junk bytes") << QByteArray("\x00\xff\xfe{garbage\x01", 12) << "not JSON";
        QTest::newRow("an array") << QByteArray("[\"bridge_token\", \"tok\"]")
                                  << "not a JSON object";
        QTest::newRow("a bare string") << QByteArray("\"tok\"") << "damaged";
        // From here on the rows parse as objects, so refusing them falls to
        // SettingsStore::damageIn, which the test hands to the store.
        QTest::newRow("token as a number")
            << QByteArray("{\"bridge_token\": 5}") << "setting \"bridge_token\" is not a string";
        // One bad setting condemns the whole file: the token beside it is well formed, yet the
        // bridge must come up unpaired.
        QTest::newRow("recent servers holding a number")
            << QByteArray("{\"bridge_token\": \"tok\", \"recent_servers\": [\"a\", 2]}")
            << "setting \"recent_servers\" is not a list of strings";
        QTest::newRow("a flag as text") << QByteArray("{\"show_in_dock\": \"yes\"}")
                                        << "setting \"show_in_dock\" is not a flag";
    }

    void aDamagedFileIsMovedAsideAndTheBridgeStartsUnpaired()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, reason);
        // Writes the bytes raw, since writeOnDisk() can only produce a well-formed object.
        const auto writeDamaged = [&] {
            QDir().mkpath(QFileInfo(settingsPath()).path());
            QFile file(settingsPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        };
        writeDamaged();
        QStringList log;
        // The sink is set only while the store is opened, so the one line expected below must come
        // from opening it and not from a later read.
        setDebugLogSink([&](const QString &line) { log << line; });
        const auto openChecked = [&] {
            SettingsStore::setBackend(std::make_shared<JsonFileStore>(
                settingsPath(), QSet<QString>{"bridge_token"}, SecretCodec::platformDefault(),
                &SettingsStore::damageIn));
        };
        openChecked();
        // The sink refers to the local log, so it goes before any check can return from the test
        // early.
        setDebugLogSink({});

        QCOMPARE(log.size(), 1);
        QVERIFY2(log.first().contains(reason), qPrintable(log.first()));
        QVERIFY(!await(SettingsStore::isPaired()));
        QCOMPARE(await(SettingsStore::recentServers()), QStringList());
        const QDir dir(QFileInfo(settingsPath()).path());
        const QStringList aside = dir.entryList({"settings.json.damaged-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        // The file was moved and not copied, and the reads above have not written a new one.
        QVERIFY(!QFile::exists(settingsPath()));
        QFile kept(dir.filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), text);
        kept.close(); // Windows removes no file that is open
        QVERIFY2(log.first().contains(kept.fileName()), qPrintable(log.first()));

        // Pairing again writes a fresh file; a second damage, in the same
        // second or years later, leaves only its own copy: each may hold a token.
        await(SettingsStore::setBridgeToken("tok-new"));
        // Checked only for being there, since the codec may store something other than the token's
        // own text.
        QCOMPARE(onDisk().value("bridge_token").toString().isEmpty(), false);
        // The first name is an older damaged copy, which must go. The other two come close to the
        // pattern without matching it, and must stay.
        for (const QString &name : {QStringLiteral("settings.json.damaged-20200101-000000"),
                                    QStringLiteral("settings.json.bak"),
                                    QStringLiteral("other.json.damaged-20200101-000000")}) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        writeDamaged();
        openChecked();
        const QStringList newest = dir.entryList({"settings.json.damaged-*"}, QDir::Files);
        // Without the clean-up three copies would match here: the first one, the planted one from
        // 2020 and the new one.
        QCOMPARE(newest.size(), 1);
        // A time stamp in whole seconds cannot tell two copies made in one second apart, so the
        // name needs something more.
        QVERIFY(newest.first() != aside.first());
        QFile second(dir.filePath(newest.first()));
        QVERIFY(second.open(QIODevice::ReadOnly));
        QCOMPARE(second.readAll(), text);
        QVERIFY(QFile::exists(dir.filePath("settings.json.bak")));
        QVERIFY(QFile::exists(dir.filePath("other.json.damaged-20200101-000000")));
    }

    void theTokenIsKeptFromOtherUsers()
    {
        const QString token = QStringLiteral("tok-at-rest-7f3a");
        await(SettingsStore::setBridgeToken(token));
        await(SettingsStore::setShowInDock(true)); // a replacement keeps the protection
        reopen();
        QCOMPARE(await(SettingsStore::bridgeToken()), token);
#ifdef Q_OS_WIN
        // DPAPI ties it to this user's logon; the file never holds it in the clear.
        QFile file(settingsPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(!text.contains(token.toUtf8()));
        // Without this, a file that had lost the token would pass the search above.
        QVERIFY(!onDisk().value("bridge_token").toString().isEmpty());
#else
        // The word struct is needed because the function stat() has the same name.
        struct stat file
        {
        };
        QCOMPARE(stat(QFile::encodeName(settingsPath()).constData(), &file), 0);
        // The mask drops the file type bits: a regular file's mode of 0100600 becomes 0600, which
        // lets only the owner read and write.
        QCOMPARE(file.st_mode & 0777, 0600u);
        struct stat dir
        {
        };
        // init() makes only the temporary folder, so this one was made by the store, and its mode
        // is the store's doing.
        QCOMPARE(stat(QFile::encodeName(QFileInfo(settingsPath()).path()).constData(), &dir), 0);
        QCOMPARE(dir.st_mode & 0777, 0700u);
#endif
    }

    void aFailedWriteLeavesTheOldFileWhole()
    {
        await(SettingsStore::setServerUrl(QStringLiteral("https://old.example")));
        // The lambda runs at once and closes the file on return; a handle left open could itself
        // get in the way of a replacement on Windows.
        const QByteArray before = [&] {
            QFile f(settingsPath());
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();

        // Let the kernel refuse any file past 64 bytes, as a full disk would.
        bool failed = false;
        // The obstacle is a local of this block, so it is gone before the file is read back.
        try {
#ifdef Q_OS_WIN
            FileHeldOpen other(settingsPath());
            QVERIFY(other.held());
#else
            test::FileSizeLimit limit(64);
#endif
            // On the size limit the length matters: 500 letters alone are far past 64 bytes. On
            // Windows the held file stops the write, whatever its length.
            await(SettingsStore::setServerUrl(QStringLiteral("https://") + QString(500, 'n')));
        } catch (const KeyValueStoreError &) {
            failed = true;
        }

        QVERIFY(failed);
        QFile f(settingsPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        // A failed write must not leave a temporary file beside the settings.
        QCOMPARE(QDir(QFileInfo(settingsPath()).path()).entryList(QDir::Files),
                 QStringList({"settings.json"}));
        // The loaded copy keeps the value that is on disk.
        QCOMPARE(await(SettingsStore::serverUrl()), QStringLiteral("https://old.example"));
    }

    void theDefaultStoreLivesInTheUserConfigFolder()
    {
        // Qt builds the config folder's path from these two names, so they are set before the
        // default store is opened.
        QCoreApplication::setOrganizationName("Quorvelin");
        QCoreApplication::setApplicationName("Bridge");
#ifdef Q_OS_WIN
        const QString expected = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA")) +
                                 QStringLiteral("/Quorvelin/Bridge/settings.json");
#else
        // Qt looks here for the user's config folder, which brings the default path into the
        // temporary folder, where it equals settingsPath().
        qputenv("XDG_CONFIG_HOME", m_dir->path().toUtf8());
        const QString expected = settingsPath();
#endif
        QCOMPARE(JsonFileStore::openDefault()->filePath(), expected);
    }
};

// Makes a QCoreApplication, which supplies an event loop without needing a display. The class is
// declared in a source file, so moc's output has to be included below it.
QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settings_store.moc"
