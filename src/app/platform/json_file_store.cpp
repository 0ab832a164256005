#include "platform/json_file_store.h"

#include "platform/secret_codec.h"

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

JsonFileStore::JsonFileStore(QString filePath, QSet<QString> secretKeys,
                             std::unique_ptr<SecretCodec> codec)
    : m_filePath(std::move(filePath)), m_secretKeys(std::move(secretKeys)),
      m_codec(std::move(codec))
{
    QFile file(m_filePath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly))
        throw storeError(QStringLiteral("cannot read the settings file"), m_filePath);
    const QByteArray text = file.readAll();
    if (text.trimmed().isEmpty())
        return;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw storeError(QStringLiteral("the settings file is not a JSON object"), m_filePath);
    m_values = doc.object();
}

JsonFileStore::~JsonFileStore() = default;

std::unique_ptr<JsonFileStore> JsonFileStore::openDefault()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    return std::make_unique<JsonFileStore>(dir + QStringLiteral("/settings.json"),
                                           QSet<QString>{QStringLiteral("bridge_token")},
                                           SecretCodec::platformDefault());
}

std::optional<QJsonValue> JsonFileStore::value(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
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
    write(next);
    m_values = std::move(next);
}

bool JsonFileStore::remove(const QString &key)
{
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
        QFile::setPermissions(dir.path(), ownerOnlyDir);
    }
    // QSaveFile writes a temporary file beside the target and renames it over
    // the old one only when every byte is on disk, so a failed write leaves
    // the previous settings whole.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        throw storeError(QStringLiteral("cannot write the settings file"), m_filePath);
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
