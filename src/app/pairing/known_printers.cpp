/*
 * Keeps what was learnt of printers as one JSON object in the settings store, keyed by the printer
 * id in decimal text. Nothing is cached here: each call that needs the object reads it afresh, and
 * a change writes the whole of it back. No call suspends, so within one thread no other call can
 * slip between the read and the write. A member of the wrong type counts as not known.
 */
#include "pairing/known_printers.h"

#include "pairing/settings_store.h"
#include "platform/key_value_store.h"

#include <QJsonObject>

namespace bridge {

namespace {

const QString keyIdentity = QStringLiteral("identity");
const QString keyLastAddress = QStringLiteral("last_address");

QJsonObject stored()
{
    // Anything but an object reads as empty, and the next fact remembered replaces it.
    const std::optional<QJsonValue> value =
        SettingsStore::backend().value(SettingsStore::keyKnownPrinters);
    return value && value->isObject() ? value->toObject() : QJsonObject();
}

KnownPrinter fromJson(const QJsonValue &value)
{
    KnownPrinter known;
    const QJsonObject json = value.toObject();
    if (json.value(keyIdentity).isObject())
        known.identity = PrinterIdentity::fromJson(json.value(keyIdentity).toObject());
    // An empty address counts as none, so a blank one that was remembered reads back as not known.
    const QJsonValue address = json.value(keyLastAddress);
    if (address.isString() && !address.toString().isEmpty())
        known.lastAddress = address.toString();
    return known;
}

QJsonObject toJson(const KnownPrinter &known)
{
    QJsonObject json;
    if (known.identity)
        json.insert(keyIdentity, known.identity->toJson());
    if (known.lastAddress)
        json.insert(keyLastAddress, *known.lastAddress);
    return json;
}

// Writes only a change, since every write goes to disk.
void update(qint64 printerId, const std::function<void(KnownPrinter &)> &change)
{
    QJsonObject all = stored();
    const QString key = QString::number(printerId);
    KnownPrinter known = fromJson(all.value(key));
    change(known);
    // Without the key test, a new entry with nothing in it would equal the empty object a missing
    // key gives, and would not be stored.
    if (all.contains(key) && all.value(key).toObject() == toJson(known))
        return;
    all.insert(key, toJson(known));
    SettingsStore::backend().setValue(SettingsStore::keyKnownPrinters, all);
}

} // namespace

QCoro::Task<QHash<qint64, KnownPrinter>> KnownPrinters::all()
{
    QHash<qint64, KnownPrinter> printers;
    const QJsonObject json = stored();
    for (auto it = json.begin(); it != json.end(); ++it) {
        bool ok = false;
        // A key such as "12x" fails to convert and is skipped, not listed as printer 0.
        const qint64 id = it.key().toLongLong(&ok);
        if (ok)
            printers.insert(id, fromJson(it.value()));
    }
    co_return printers;
}

QCoro::Task<KnownPrinter> KnownPrinters::find(qint64 printerId)
{
    co_return fromJson(stored().value(QString::number(printerId)));
}

QCoro::Task<> KnownPrinters::rememberIdentity(qint64 printerId, PrinterIdentity identity)
{
    update(printerId, [&identity](KnownPrinter &known) { known.identity = identity; });
    co_return;
}

QCoro::Task<> KnownPrinters::rememberAddress(qint64 printerId, QString address)
{
    update(printerId, [&address](KnownPrinter &known) { known.lastAddress = address.trimmed(); });
    co_return;
}

QCoro::Task<> KnownPrinters::forget(qint64 printerId)
{
    QJsonObject all = stored();
    const QString key = QString::number(printerId);
    if (!all.contains(key))
        co_return;
    all.remove(key);
    SettingsStore::backend().setValue(SettingsStore::keyKnownPrinters, all);
    co_return;
}

QCoro::Task<> KnownPrinters::clear()
{
    SettingsStore::backend().remove(SettingsStore::keyKnownPrinters);
    co_return;
}

} // namespace bridge
