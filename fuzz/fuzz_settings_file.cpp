// The settings file as stored: whatever it holds, the bridge starts, and
// every setting then reads without error.
#include "fuzz_support.h"
#include "pending.h"
#include "platform/debug_log.h"
#include "platform/json_file_store.h"
#include "platform/secret_codec.h"
#include "pairing/settings_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

using namespace bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApplication();
    // One folder serves all inputs of the process, so it is emptied below before each one. Files
    // left by an earlier input could otherwise affect the next.
    static QTemporaryDir folder;
    static const bool quiet = [] {
        setDebugLogSink([](const QString &) {});
        return true;
    }();
    (void)quiet;
    for (const QString &name : QDir(folder.path()).entryList(QDir::Files))
        QFile::remove(folder.filePath(name));
    const QString path = folder.filePath(QStringLiteral("settings.json"));
    {
        // The inner block closes the file, so the bytes are on disk before the store reads them.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            std::abort();
        file.write(fuzz::bytes(data, size));
    }
    try {
        // Each input gets a new store, so nothing read from the previous file carries over.
        // Building it lies inside the try block, as a failure there counts too.
        SettingsStore::setBackend(std::make_shared<JsonFileStore>(
            path, QSet<QString>{QStringLiteral("bridge_token")}, SecretCodec::platformDefault(),
            &SettingsStore::damageIn));
        (void)test::await(SettingsStore::isPaired());
        (void)test::await(SettingsStore::bridgeToken());
        (void)test::await(SettingsStore::serverUrl());
        (void)test::await(SettingsStore::showInDock());
        (void)test::await(SettingsStore::autoStart());
        (void)test::await(SettingsStore::recentServers());
    } catch (...) {
        std::abort(); // a damaged file is set aside, never a reason to fail
    }
    // Lets go of the store before the next input replaces its file.
    SettingsStore::setBackend({});
    return 0;
}
