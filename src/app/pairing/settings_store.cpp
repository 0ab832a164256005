/*
 * Reads and writes the program's settings through one key-value store shared by the whole process,
 * opened at first use unless another was set before. Typed reads check the stored value against
 * the kind its key should hold and throw SettingsTypeError on a misfit, while an absent key gives
 * a default. The coroutines here never suspend: their work is done when the call returns, and a
 * failure waits in the task until it is awaited. Changing the token also drops what was learnt and
 * chosen under the old one.
 */
#include "pairing/settings_store.h"

#include "platform/json_file_store.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace bridge {

// KnownPrinters reads and writes this key itself through backend. It has no row in the table
// below, so damageIn does not look at it.
const QString SettingsStore::keyKnownPrinters = QStringLiteral("known_printers");

namespace {

const QString keyToken = QStringLiteral("bridge_token");
const QString keyServerUrl = QStringLiteral("server_url");
const QString keyShowInDock = QStringLiteral("show_in_dock");
const QString keyTrayNoticeShown = QStringLiteral("tray_notice_shown");
const QString keyAutoStart = QStringLiteral("auto_start");
const QString keyRecentServers = QStringLiteral("recent_servers");
const QString keyFollowMovedPrinters = QStringLiteral("follow_moved_printers");
const QString keyQueueAssignments = QStringLiteral("queue_assignments");
constexpr qsizetype maxRecentServers = 5;

enum class Kind { String, Flag, StringList, StringMap };

// What each setting holds, and how a type error names it.
struct Setting
{
    const QString &key;
    Kind kind;
};

// The kinds damageIn checks. The rows refer to the key strings instead of copying them, so the
// keys stay defined above, where they are initialised first.
const Setting settings[] = {{keyToken, Kind::String},
                            {keyServerUrl, Kind::String},
                            {keyShowInDock, Kind::Flag},
                            {keyTrayNoticeShown, Kind::Flag},
                            {keyAutoStart, Kind::Flag},
                            {keyRecentServers, Kind::StringList},
                            {keyFollowMovedPrinters, Kind::Flag},
                            {keyQueueAssignments, Kind::StringMap}};

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::String:
        return "a string";
    case Kind::Flag:
        return "a flag";
    case Kind::StringList:
        return "a list of strings";
    case Kind::StringMap:
        return "an object of strings";
    }
    return "";
}

bool holds(const QJsonValue &value, Kind kind)
{
    switch (kind) {
    case Kind::String:
        return value.isString();
    case Kind::Flag:
        return value.isBool();
    case Kind::StringList: {
        if (!value.isArray())
            return false;
        const QJsonArray array = value.toArray();
        // An empty list passes, as all_of is true when there is nothing to test.
        return std::all_of(array.begin(), array.end(),
                           [](const QJsonValue &element) { return element.isString(); });
    }
    case Kind::StringMap: {
        if (!value.isObject())
            return false;
        const QJsonObject object = value.toObject();
        return std::all_of(object.begin(), object.end(),
                           [](const QJsonValue &element) { return element.isString(); });
    }
    }
    return false;
}

QString typeErrorText(const QString &key, Kind kind)
{
    return QStringLiteral("setting \"%1\" is not %2").arg(key, QLatin1String(kindName(kind)));
}

// A static inside a function is built at its first use, so the slot is ready even for a call made
// while other globals are still being set up.
std::shared_ptr<KeyValueStore> &backendSlot()
{
    static std::shared_ptr<KeyValueStore> store;
    return store;
}

// The reference is good only while the slot holds this store. setBackend may destroy it, so fetch
// it anew for each use and do not keep it.
KeyValueStore &store()
{
    auto &slot = backendSlot();
    if (!slot)
        slot = JsonFileStore::openDefault(&SettingsStore::damageIn);
    return *slot;
}

// The stored value, checked against what the key holds; none when absent.
std::optional<QJsonValue> read(const QString &key, Kind kind)
{
    auto value = store().value(key);
    // A wrong type throws instead of giving the default, so a damaged setting is not mistaken for
    // one never made.
    if (value && !holds(*value, kind))
        throw SettingsTypeError(typeErrorText(key, kind).toStdString());
    return value;
}

QString readString(const QString &key)
{
    return read(key, Kind::String).value_or(QJsonValue()).toString();
}

// The fallback stands in only for an absent key; a stored false stays false.
bool readBool(const QString &key, bool fallback)
{
    return read(key, Kind::Flag).value_or(QJsonValue(fallback)).toBool();
}

QStringList readStringList(const QString &key)
{
    QStringList list;
    for (const QJsonValue &element : read(key, Kind::StringList).value_or(QJsonArray()).toArray())
        list.append(element.toString());
    return list;
}

} // namespace

// Returns the text for the first misfit, or an empty string when every listed setting that is
// present fits. It works on the values passed in and must not go through store: it is handed over
// while the default store is being opened, when the slot is still empty.
QString SettingsStore::damageIn(const QJsonObject &values)
{
    for (const Setting &setting : settings) {
        const auto it = values.constFind(setting.key);
        if (it != values.constEnd() && !holds(*it, setting.kind))
            return typeErrorText(setting.key, setting.kind);
    }
    return {};
}

// Text with "://" keeps its scheme, other text gets https. "shop" and " shop/" thus end as the
// same string, which rememberServer needs to spot a repeat. Blank text stays empty and gains no
// scheme.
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

// The token is compared as a raw value, not through readString, so a stored one of the wrong type
// counts as different and is replaced instead of throwing. Setting the same token again keeps the
// printers and queues.
QCoro::Task<> SettingsStore::setBridgeToken(QString token)
{
    // What was learnt of the printers, and the queues chosen for them, belong
    // to the pairing they were learnt under: no new pairing ever finds them.
    if (store().value(keyToken) != std::optional<QJsonValue>(token)) {
        // Both go before the token is written, so a failure on the way never leaves the new token
        // beside the old pairing's data.
        store().remove(keyKnownPrinters);
        store().remove(keyQueueAssignments);
    }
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

QCoro::Task<bool> SettingsStore::trayNoticeShown()
{
    co_return readBool(keyTrayNoticeShown, false);
}

QCoro::Task<> SettingsStore::setTrayNoticeShown(bool shown)
{
    store().setValue(keyTrayNoticeShown, shown);
    co_return;
}

QCoro::Task<bool> SettingsStore::autoStart()
{
    co_return readBool(keyAutoStart, true);
}

QCoro::Task<bool> SettingsStore::followMovedPrinters()
{
    co_return readBool(keyFollowMovedPrinters, true);
}

QCoro::Task<> SettingsStore::setFollowMovedPrinters(bool follow)
{
    store().setValue(keyFollowMovedPrinters, follow);
    co_return;
}

QCoro::Task<bool> SettingsStore::isPaired()
{
    // An empty token counts as none, so storing one unpairs.
    co_return !readString(keyToken).isEmpty();
}

QCoro::Task<> SettingsStore::rememberServer(QString address)
{
    const QString normalised = normaliseServerUrl(address);
    if (normalised.isEmpty())
        co_return;
    QStringList recent = readStringList(keyRecentServers);
    // Taking out the old entry first turns a repeat into a move to the front: with A, B, C, D, E
    // stored, C gives C, A, B, D, E. A new F gives F, A, B, C, D, and E falls off at the limit of
    // five.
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
    bool removed = false;
    for (const QString &key :
         {QStringLiteral("device_token"), QStringLiteral("poll_interval_seconds"),
          QStringLiteral("connection_mode")}) {
        // The loop goes on after a hit, so one run covers all three keys and the result tells
        // whether at least one was removed.
        if (store().remove(key))
            removed = true;
    }
    co_return removed;
}

KeyValueStore &SettingsStore::backend()
{
    return store();
}

QCoro::Task<QHash<qint64, QString>> SettingsStore::queueAssignments()
{
    QHash<qint64, QString> assignments;
    const QJsonObject stored =
        read(keyQueueAssignments, Kind::StringMap).value_or(QJsonObject()).toObject();
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        bool isNumber = false;
        const qint64 printerId = it.key().toLongLong(&isNumber);
        // A key that is no printer id names no printer of the server's.
        if (isNumber && !it->toString().isEmpty())
            assignments.insert(printerId, it->toString());
    }
    co_return assignments;
}

QCoro::Task<> SettingsStore::assignQueue(qint64 printerId, QString queue)
{
    // A stored map of the wrong type throws here, before anything is written.
    QJsonObject stored =
        read(keyQueueAssignments, Kind::StringMap).value_or(QJsonObject()).toObject();
    const QString key = QString::number(printerId);
    // An empty queue name withdraws the choice for this printer.
    if (queue.isEmpty())
        stored.remove(key);
    else
        stored.insert(key, queue);
    // When the last choice goes, the key goes too, so no empty object is left in the store.
    if (stored.isEmpty())
        store().remove(keyQueueAssignments);
    else
        store().setValue(keyQueueAssignments, stored);
    co_return;
}

QCoro::Task<> SettingsStore::clearQueueAssignments()
{
    store().remove(keyQueueAssignments);
    co_return;
}

void SettingsStore::setBackend(std::shared_ptr<KeyValueStore> backend)
{
    // A null backend empties the slot, and the next use opens the default store again.
    backendSlot() = std::move(backend);
}

} // namespace bridge
