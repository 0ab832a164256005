/*
 * Keeps settings in memory as one JSON object and writes the whole object back on each change.
 * Secrets stay in their protected form in memory as on disk: setValue() protects them on the way
 * in and value() unprotects them at each read. The constructor loads the file, has damageIn()
 * judge it, and on damage empties the store and calls setAside(). Changes are built on a copy that
 * replaces the current values after the write has succeeded, so memory does not run ahead of the
 * file.
 */
#include "platform/json_file_store.h"

#include "platform/debug_log.h"
#include "platform/secret_codec.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

namespace bridge {

namespace {
constexpr auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr auto ownerOnlyDir = ownerOnly | QFileDevice::ExeOwner;

KeyValueStoreError storeError(const QString &what, const QString &path)
{
    return KeyValueStoreError(QStringLiteral("%1: %2").arg(what, path).toStdString());
}
} // namespace

// A missing or blank file is a normal empty start. A file that exists but cannot be opened throws
// instead of counting as damaged, so it is neither moved nor replaced by an empty store.
JsonFileStore::JsonFileStore(QString filePath, QSet<QString> secretKeys,
                             std::unique_ptr<SecretCodec> codec, Check check)
    : m_filePath(std::move(filePath)), m_secretKeys(std::move(secretKeys)),
      m_codec(std::move(codec))
{
    QFile file(m_filePath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly))
        throw storeError(QStringLiteral("cannot read the settings file"), m_filePath);
    const QByteArray text = file.readAll();
    file.close();
    if (text.trimmed().isEmpty())
        return;
    const QString damage = damageIn(text, check);
    if (!damage.isEmpty()) {
        // damageIn() may already have loaded the values it then rejected.
        m_values = {};
        setAside(damage);
    }
}

QString JsonFileStore::damageIn(const QByteArray &text, const Check &check)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("not JSON: %1 at offset %2")
            .arg(error.errorString())
            .arg(error.offset);
    if (!doc.isObject())
        return QStringLiteral("not a JSON object");
    // Loaded before the verdict, because value() reads the secrets from here. A secret key that is
    // absent passes; one that cannot be unprotected condemns the whole file.
    m_values = doc.object();
    for (const QString &key : std::as_const(m_secretKeys)) {
        try {
            (void)value(key);
        } catch (const KeyValueStoreError &e) {
            return QStringLiteral("\"%1\" cannot be read: %2")
                .arg(key, QString::fromUtf8(e.what()));
        }
    }
    // The check sees the values as stored, with secrets still protected.
    return check ? check(m_values) : QString();
}

void JsonFileStore::setAside(const QString &reason)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = QStringLiteral("%1.damaged-%2").arg(m_filePath, stamp);
    // Two files set aside within the same second get different names: the second ends in -2, the
    // third in -3.
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = QStringLiteral("%1.damaged-%2-%3").arg(m_filePath, stamp).arg(n);
    // Where it cannot be moved, the folder cannot be written either, so the
    // file stays in place until a write fails.
    if (QFile::rename(m_filePath, aside)) {
        debugLog(QStringLiteral("[bridge] the settings file was damaged (%1); moved it to %2 and "
                                "started without it")
                     .arg(reason, aside));
        // Each copy may hold a token: only the newest is kept to look at.
        const QFileInfo info(m_filePath);
        const QDir folder = info.absoluteDir();
        const QStringList older = folder.entryList({info.fileName() + QStringLiteral(".damaged-*")},
                                                   QDir::Files | QDir::Hidden);
        // Reached after the rename worked, so the older copies go when a newer one is in place.
        for (const QString &name : older) {
            if (name != QFileInfo(aside).fileName())
                QFile::remove(folder.filePath(name));
        }
    } else {
        debugLog(QStringLiteral("[bridge] the settings file was damaged (%1) and cannot be moved "
                                "aside; started without it")
                     .arg(reason));
    }
}

// Defined here, where SecretCodec is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
JsonFileStore::~JsonFileStore() = default;

// Qt builds this path from the application's names, so they must be set before the first call.
QString JsonFileStore::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
}

std::unique_ptr<JsonFileStore> JsonFileStore::openDefault(Check check)
{
    return std::make_unique<JsonFileStore>(defaultFolder() + QStringLiteral("/settings.json"),
                                           QSet<QString>{QStringLiteral("bridge_token")},
                                           SecretCodec::platformDefault(), std::move(check));
}

std::optional<QJsonValue> JsonFileStore::value(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    // Protection covers strings. Another kind of value under a secret key is stored and returned
    // as it is.
    if (m_secretKeys.contains(key) && it->isString())
        return QJsonValue(m_codec->unprotect(it->toString()));
    return *it;
}

void JsonFileStore::setValue(const QString &key, const QJsonValue &value)
{
    QJsonObject next = m_values;
    if (m_secretKeys.contains(key) && value.isString())
        next.insert(key, m_codec->protect(value.toString()));
    else
        next.insert(key, value);
    // Both protect() and write() can throw; as the assignment comes last, the store then still
    // holds the old values.
    write(next);
    m_values = std::move(next);
}

bool JsonFileStore::remove(const QString &key)
{
    // An unknown key costs no write.
    if (!m_values.contains(key))
        return false;
    QJsonObject next = m_values;
    next.remove(key);
    write(next);
    m_values = std::move(next);
    return true;
}

void JsonFileStore::write(const QJsonObject &values)
{
    const QFileInfo info(m_filePath);
    QDir dir = info.absoluteDir();
    if (!dir.exists()) {
        if (!dir.mkpath(QStringLiteral(".")))
            throw storeError(QStringLiteral("cannot create the settings folder"), dir.path());
        // Applied to a folder made here; one that already existed keeps its permissions.
        QFile::setPermissions(dir.path(), ownerOnlyDir);
    }
    // QSaveFile writes a temporary file beside the target and renames it over
    // the old one only when every byte is on disk, so a failed write leaves
    // the previous settings whole.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        throw storeError(QStringLiteral("cannot write the settings file"), m_filePath);
    // Set before the text is written, so that on Unix the temporary file is closed to others by
    // the time it holds the settings.
    file.setPermissions(ownerOnly);
    const QByteArray text = QJsonDocument(values).toJson(QJsonDocument::Indented);
    // Check the flush on its own: on a short write (disk full, size limit)
    // commit() alone may still rename the truncated file over the old one.
    if (file.write(text) != text.size() || !file.flush()) {
        file.cancelWriting();
        throw storeError(QStringLiteral("cannot write the settings file"), m_filePath);
    }
    if (!file.commit())
        throw storeError(QStringLiteral("cannot write the settings file"), m_filePath);
}

} // namespace bridge
