/*
 * Reads and writes the bridge's settings through one process-wide key-value store, opened as the
 * default JSON file on first use unless a backend was set before. Getters go through typed
 * readers, which return a default for a missing key and throw SettingsTypeError for a value of the
 * wrong type. Server addresses are normalised before they are written, so the saved address and
 * the recent list use the same spelling.
 */
#include "services/settings_store.h"

#include "platform/json_file_store.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace bridge {

namespace {

const QString keyToken = QStringLiteral("bridge_token");
const QString keyServerUrl = QStringLiteral("server_url");
const QString keyShowInDock = QStringLiteral("show_in_dock");
const QString keyAutoStart = QStringLiteral("auto_start");
const QString keyRecentServers = QStringLiteral("recent_servers");
constexpr qsizetype maxRecentServers = 5;

std::shared_ptr<KeyValueStore> &backendSlot()
{
    static std::shared_ptr<KeyValueStore> store;
    return store;
}

// Fills the slot only while it is empty, so a backend set earlier keeps the default file from
// being opened. Use the reference at once: setBackend may destroy the store behind it.
KeyValueStore &store()
{
    auto &slot = backendSlot();
    if (!slot)
        slot = JsonFileStore::openDefault();
    return *slot;
}

[[noreturn]] void typeError(const QString &key, const char *expected)
{
    throw SettingsTypeError(
        QStringLiteral("setting \"%1\" is not %2").arg(key, QLatin1String(expected)).toStdString());
}

QString readString(const QString &key)
{
    const auto value = store().value(key);
    if (!value)
        return {};
    if (!value->isString())
        typeError(key, "a string");
    return value->toString();
}

bool readBool(const QString &key, bool fallback)
{
    const auto value = store().value(key);
    if (!value)
        return fallback;
    if (!value->isBool())
        typeError(key, "a flag");
    return value->toBool();
}

QStringList readStringList(const QString &key)
{
    const auto value = store().value(key);
    if (!value)
        return {};
    if (!value->isArray())
        typeError(key, "a list of strings");
    QStringList list;
    // One element that is not a string rejects the whole list; it is not skipped.
    for (const QJsonValue &element : value->toArray()) {
        if (!element.isString())
            typeError(key, "a list of strings");
        list.append(element.toString());
    }
    return list;
}

} // namespace

QString SettingsStore::normaliseServerUrl(const QString &text)
{
    QString url = text.trimmed();
    if (url.isEmpty())
        return {};
    if (!url.contains(QLatin1String("://")))
        url.prepend(QLatin1String("https://"));
    static const QRegularExpression trailingSlashes(QStringLiteral("/+$"));
    url.remove(trailingSlashes);
    return url;
}

QCoro::Task<QString> SettingsStore::bridgeToken()
{
    co_return readString(keyToken);
}

QCoro::Task<> SettingsStore::setBridgeToken(QString token)
{
    store().setValue(keyToken, token);
    co_return;
}

QCoro::Task<QString> SettingsStore::serverUrl()
{
    co_return readString(keyServerUrl);
}

QCoro::Task<> SettingsStore::setServerUrl(QString address)
{
    store().setValue(keyServerUrl, normaliseServerUrl(address));
    co_return;
}

QCoro::Task<bool> SettingsStore::showInDock()
{
    co_return readBool(keyShowInDock, true);
}

QCoro::Task<> SettingsStore::setShowInDock(bool show)
{
    store().setValue(keyShowInDock, show);
    co_return;
}

QCoro::Task<bool> SettingsStore::autoStart()
{
    co_return readBool(keyAutoStart, true);
}

// A missing token and an empty one both count as not paired; a token that is not a string throws.
QCoro::Task<bool> SettingsStore::isPaired()
{
    co_return !readString(keyToken).isEmpty();
}

QCoro::Task<> SettingsStore::rememberServer(QString address)
{
    const QString normalised = normaliseServerUrl(address);
    if (normalised.isEmpty())
        co_return;
    QStringList recent = readStringList(keyRecentServers);
    // Removing before prepending moves a known server to the front instead of listing it twice.
    // When five are stored, a new one pushes out the last.
    recent.removeAll(normalised);
    recent.prepend(normalised);
    store().setValue(keyRecentServers, QJsonArray::fromStringList(recent.mid(0, maxRecentServers)));
}

QCoro::Task<QStringList> SettingsStore::recentServers()
{
    co_return readStringList(keyRecentServers);
}

QCoro::Task<bool> SettingsStore::purgeLegacyKeys()
{
    // True when at least one key was removed; the loop goes on after a hit so that all three are
    // tried.
    bool removed = false;
    for (const QString &key :
         {QStringLiteral("device_token"), QStringLiteral("poll_interval_seconds"),
          QStringLiteral("connection_mode")}) {
        if (store().remove(key))
            removed = true;
    }
    co_return removed;
}

// Replaces the store for later calls. A null backend empties the slot, and the next access opens
// the default file again.
void SettingsStore::setBackend(std::shared_ptr<KeyValueStore> backend)
{
    backendSlot() = std::move(backend);
}

} // namespace bridge
